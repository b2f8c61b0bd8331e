// The fields every record of a task shares, listed once (util/json/field_list.h).
//
// `VELKOR_TASK_BRIEF_FIELDS` is what a task says of itself to the user: each
// record of a task (the tasks.json entry, the definition, the plan's and the
// workflow's run records, every view of a task) lists it right after the
// task's id, and `take_task_brief` copies it from one to the next, so a field
// added here is read, carried and shown everywhere a task is.
//
// `VELKOR_TASK_ENTRY_FIELDS` is the rest of what a tasks.json entry holds
// that a definition keeps as read: its dependencies and what the file
// records of earlier runs (status text, model overrides, the workflow
// execution that ran it, agent sessions); `take_task_entry` copies it.
//
// Header only, no behaviour beyond the copies. Any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json/field_list.h"

namespace velkor::model {

// Agent names to models, agent keys to session ids.
using TextMap = std::map<std::string, std::string>;

#define VELKOR_TASK_BRIEF_FIELDS(X) \
  X(std::string, title)             \
  X(std::string, description)

#define VELKOR_TASK_ENTRY_FIELDS(X)                    \
  X(std::vector<std::string>, depends_on)              \
  X(std::string, status) /* as the file wrote it */    \
  X(TextMap, model_overrides)                          \
  X(std::optional<std::string>, workflow_execution_id) \
  X(TextMap, sessions)

// Sets the brief fields of `to` from `from` (moved from an rvalue).
template <typename From, typename To>
void take_task_brief(From&& from, To& to) {
  VELKOR_TASK_BRIEF_FIELDS(VELKOR_TAKE_FIELD_)
}

// Sets the entry fields of `to` from `from` (moved from an rvalue).
template <typename From, typename To>
void take_task_entry(From&& from, To& to) {
  VELKOR_TASK_ENTRY_FIELDS(VELKOR_TAKE_FIELD_)
}

}  // namespace velkor::model
