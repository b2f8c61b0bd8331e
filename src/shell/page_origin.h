// The origin the window trusts with its bridge (the UI's, as
// "http://localhost:5000"): how a URI's origin is read, and whether the
// program listening on the origin's port on this machine is the user's own.
// While the user's UI server is down, any local user can listen on its port;
// a page served from there must get nothing (no bridge, not even a request).
//
// Stateless; reads /proc (util/listener_owner.h). Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::shell {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address with its brackets
  int port = -1;       // the scheme's default when the URI names none
};

std::optional<Origin> parse_origin(std::string_view uri);

// Why the window must not take a page of `origin` from the listener on its
// port: some listener a connection to its loopback host could reach belongs
// to another user (the text names the port and that user), or, with
// `need_listener`, nothing listens there any more. None when the page may
// load, and for an origin whose host is not this machine's loopback.
std::optional<std::string> foreign_ui_listener(std::string_view origin, bool need_listener);

// Why the window takes nothing from the program `doing` ("listening",
// "answering") on `port` that user `owner` runs: names the port and both
// users, and says what lets the window load the user interface.
std::string foreign_program_refusal(std::string_view doing, std::uint16_t port, uid_t owner);

// A page of its own that the window shows in place of one it could not or
// would not load: a heading and a paragraph.
std::string notice_page_html(std::string_view title, std::string_view text);

}  // namespace velkor::shell
