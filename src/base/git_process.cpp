#include "base/git_process.h"

namespace velkor::base {

ProcessSpec git_process(std::string_view program) {
  ProcessSpec spec;
  spec.argv.emplace_back(program);
  spec.env_remove = repository_variables_left_out();
  spec.group = ProcessGroup::own;
  spec.stdin_mode = InputSource::null;
  spec.stdout_mode = OutputTarget::pipe();
  spec.stderr_mode = OutputTarget::pipe();
  return spec;
}

}  // namespace velkor::base
