// The frame of a server message that may carry a large answer: where the
// answer's JSON was written beforehand as text (`WsResponse::json_text`),
// the frame is built in that text's own buffer (in place when the buffer
// holds room for the frame around it), so the answer is never copied.
// Any other message is written as `write_server_msg` writes it.
#pragma once

#include <string>

#include "proto/messages.h"

namespace velkor::proto {

std::string write_server_msg_taking(ServerMsg&& message);

}  // namespace velkor::proto
