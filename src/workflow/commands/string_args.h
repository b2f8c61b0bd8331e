// Reading several string arguments of one call at once, for the desktop
// commands that take only strings before they start their work.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "handler/handler_fwd.h"
#include "util/result.h"

namespace velkor::workflow {

// One string argument: its key and where its value goes.
using StringArg = std::pair<std::string_view, std::string*>;

// Fills each target from the call's argument of its key, in the order given.
// Fails with the error of the call's arguments, or of the first key that is
// missing or not a string (the targets after it keep their values).
VoidResult read_string_args(const base::CommandCall& call, std::initializer_list<StringArg> wanted);

}  // namespace velkor::workflow
