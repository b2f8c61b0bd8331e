// The 18 IPC commands of agent sessions, as one list for the dispatcher.
// Each has one handler per request (`handle(const Services&, proto::ops::X)`
// in session_commands.cpp), which runs the body of session_ops.h /
// session_init.h on the process's `Services::sessions`: on the desktop for
// a local window, in the daemon for a remote one. The request's fields come
// from the call as proto/op_list.inc says (session keys resolved for the
// calling window, paths translated for a remote one). Two commands keep a
// desktop side of their own: `acp_get_session_meta` (another window's key
// answers null without asking anyone) and `acp_set_session_model` (an Ok
// reply from the daemon reads as null).
//
// Called once at start-up, before any call arrives.
#pragma once

#include "base/base_fwd.h"

namespace velkor::acp {

void register_session_commands(base::CommandRegistry& registry);

}  // namespace velkor::acp
