// Lookups shared by the in-memory execution stores: a record kept by id in a
// `std::map`, and one of the tasks it keeps by id in its own map `tasks`.
// The caller holds the store's lock.
#pragma once

#include <map>
#include <string>

#include "util/result.h"

namespace velkor::workflow {

template <typename Record>
struct RecordTask {
  Record* record;
  typename decltype(Record::tasks)::mapped_type* task;
};

// Record `id` and its task `task_id`, or `record_missing` / `task_missing`
// for the one that is not there.
template <typename Record>
Result<RecordTask<Record>> find_record_task(std::map<std::string, Record>& records,
                                            const std::string& id, const std::string& task_id,
                                            const char* record_missing, const char* task_missing) {
  auto it = records.find(id);
  if (it == records.end()) return Err(record_missing);
  auto task_it = it->second.tasks.find(task_id);
  if (task_it == it->second.tasks.end()) return Err(task_missing);
  return RecordTask<Record>{&it->second, &task_it->second};
}

}  // namespace velkor::workflow
