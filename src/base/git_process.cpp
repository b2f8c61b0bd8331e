#include "base/git_process.h"

#include <iterator>

namespace velkor::base {

namespace {

// Variables that change what the system's own git answers without naming a
// repository: how every pathspec is read (all literal, which turns the
// system's ":(literal)", ":/" and ":(exclude)" into plain names; all glob,
// no glob, any case, each of which git refuses beside the system's
// --literal-pathspecs), a quarantine that refuses every ref update, and the
// setting that lets git skip broken refs as if they were not there.
constexpr std::string_view kReadingVariables[] = {
    "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS",  "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",   "GIT_QUARANTINE_PATH", "GIT_REF_PARANOIA",
};

}  // namespace

ProcessSpec git_process(std::string_view program) {
  ProcessSpec spec;
  spec.argv.emplace_back(program);
  spec.env_remove = repository_variables_left_out();
  spec.env_remove.insert(spec.env_remove.end(), std::begin(kReadingVariables),
                         std::end(kReadingVariables));
  spec.group = ProcessGroup::own;
  spec.stdin_mode = InputSource::null;
  spec.stdout_mode = OutputTarget::pipe();
  spec.stderr_mode = OutputTarget::pipe();
  return spec;
}

}  // namespace velkor::base
