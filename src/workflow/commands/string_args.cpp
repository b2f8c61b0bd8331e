/*
 * Copies named string arguments of a call into the caller's variables, which must not be null;
 * targets filled before a failing key keep their new values.
 */
#include "workflow/commands/string_args.h"

#include "base/command_registry.h"

namespace velkor::workflow {

VoidResult read_string_args(const base::CommandCall& call,
                            std::initializer_list<StringArg> wanted) {
  auto args = base::CommandArgs::of(call);
  if (!args) return Err(args.error());
  for (const auto& [key, target] : wanted) {
    auto value = args->string(key);
    if (!value) return Err(value.error());
    *target = std::move(*value);
  }
  return {};
}

}  // namespace velkor::workflow
