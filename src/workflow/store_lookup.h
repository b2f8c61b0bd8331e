// Lookups and status changes shared by the in-memory execution stores: a
// record kept by id in a `std::map`, one of the tasks it keeps by id in its
// own map `tasks`, and the times a status change stamps on them. The caller
// holds the store's lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/status.h"
#include "model/timestamp.h"
#include "util/result.h"

namespace velkor::workflow {

// A copy of record `id`, or none.
template <typename Record>
std::optional<Record> copy_of_record(const std::map<std::string, Record>& records,
                                     const std::string& id) {
  auto it = records.find(id);
  if (it == records.end()) return std::nullopt;
  return it->second;
}

// Runs `read` on record `id`; false when there is none.
template <typename Record>
bool read_record_at(const std::map<std::string, Record>& records, const std::string& id,
                    const std::function<void(const Record&)>& read) {
  auto it = records.find(id);
  if (it == records.end()) return false;
  read(it->second);
  return true;
}

// Record `id`, or `missing`.
template <typename Record>
Result<Record*> find_record(std::map<std::string, Record>& records, const std::string& id,
                            const char* missing) {
  auto it = records.find(id);
  if (it == records.end()) return Err(missing);
  return &it->second;
}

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
  Result<Record*> record = find_record(records, id, record_missing);
  if (!record) return Err(record.error());
  auto task_it = (*record)->tasks.find(task_id);
  if (task_it == (*record)->tasks.end()) return Err(task_missing);
  return RecordTask<Record>{*record, &task_it->second};
}

// Sets execution `id`'s status (or answers `missing`): Completed stamps its
// completion time, the first Running its start time.
template <typename Execution>
VoidResult set_execution_status(std::map<std::string, Execution>& executions, const std::string& id,
                                const char* missing, model::ExecutionStatus status,
                                const model::Clock& clock) {
  Result<Execution*> found = find_record(executions, id, missing);
  if (!found) return Err(found.error());
  Execution& execution = **found;
  execution.status = status;
  if (status == model::ExecutionStatus::Completed) {
    execution.completed_at = clock();
  } else if (status == model::ExecutionStatus::Running && !execution.started_at) {
    execution.started_at = clock();
  }
  return {};
}

// Moves Initializing execution `id` (or answers `missing`) to Running,
// stamping its start time unless it has one; any other status is "<what>
// already started (status: <status>)" and changes nothing.
template <typename Execution>
VoidResult begin_execution_run(std::map<std::string, Execution>& executions, const std::string& id,
                               const char* missing, std::string_view what,
                               const model::Clock& clock) {
  Result<Execution*> found = find_record(executions, id, missing);
  if (!found) return Err(found.error());
  Execution& execution = **found;
  if (execution.status != model::ExecutionStatus::Initializing) {
    return Err(std::string(what) +
               " already started (status: " + std::string(name_of(execution.status)) + ")");
  }
  execution.status = model::ExecutionStatus::Running;
  if (!execution.started_at) execution.started_at = clock();
  return {};
}

// Marks a task or an agent finished at `now`: its completion time and, when
// it has a start time, the whole seconds between the two.
template <typename Item>
void stamp_finished(Item& item, model::Timestamp now) {
  item.completed_at = now;
  if (item.started_at) item.elapsed_secs = model::elapsed_whole_secs(*item.started_at, now);
}

}  // namespace velkor::workflow
