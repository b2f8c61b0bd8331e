/*
 * Splits a URI into scheme, host and port, and uses that to decide whether a page may be taken
 * from the program listening on a loopback port. The decision compares the owners of the port's
 * listening sockets with the current user; a refusal comes back as a sentence for the user, and
 * nullopt means no objection. The same file words the refusal and wraps a title and text into an
 * HTML notice page.
 */
#include "shell/page_origin.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "util/listener_owner.h"

namespace velkor::shell {

std::optional<Origin> parse_origin(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  for (char c : uri.substr(0, sep))
    o.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto rest = uri.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
  // closing bracket: [::1]:5000 gives host [::1] and port 5000. Anything but a colon after the
  // bracket is refused.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    o.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // A bare trailing colon counts as no port. Schemes other than these four keep -1.
  if (port.empty()) {
    if (o.scheme == "http" || o.scheme == "ws")
      o.port = 80;
    else if (o.scheme == "https" || o.scheme == "wss")
      o.port = 443;
  } else {
    int value = 0;
    for (char c : port) {
      // Testing the value before multiplying keeps it at or below 655359, so the int cannot
      // overflow however many digits follow. 70000 passes the loop and is refused by the check
      // after it; 700000 is refused here at its sixth digit.
      if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    o.port = value;
  }
  return o;
}

namespace {

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// "user nobody, uid 65534", or the uid alone when it has no name here.
std::string describe_user(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  std::string text;
  // The entry's strings live in the buffer, so the name is copied into text before the buffer
  // goes. A failed lookup leaves text empty and only the uid is shown.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name) {
    text = "user " + std::string(found->pw_name) + ", ";
  }
  return text + "uid " + std::to_string(uid);
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Single
// quotes stay as they are, which suits element text and double-quoted attributes.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> foreign_ui_listener(std::string_view origin, bool need_listener) {
  auto parsed = parse_origin(origin);
  // Ruling out ports of zero and below also drops the -1 of a scheme without a default, and leaves
  // 1 to 65535, which the cast to 16 bits keeps intact.
  if (!parsed || !is_loopback_host(parsed->host) || parsed->port <= 0) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(parsed->port);
  const std::string where = "port " + std::to_string(port);
  std::vector<ListeningSocket> listeners = localhost_listening_sockets(port);
  const uid_t me = ::getuid();
  // Beside a listener of the user's own (the user's server on 127.0.0.1,
  // another user's on ::1), the window's proxy decides for each connection
  // who accepted it and relays only to the user's program; only a port
  // with no listener of the user's is refused before asking anything.
  const bool own = std::any_of(listeners.begin(), listeners.end(),
                               [&](const ListeningSocket& socket) { return socket.owner == me; });
  for (const ListeningSocket& socket : listeners) {
    // Without a listener of the user's own, the first socket found settles it. For uid 1000, a
    // lone listener of uid 65534 is refused, while listeners of 1000 and 65534 together pass.
    if (!own && socket.owner != me) return foreign_program_refusal("listening", port, socket.owner);
  }
  // Reached with an empty list only when nobody listens; callers that do not need a listener then
  // get nullopt.
  if (need_listener && listeners.empty()) {
    return "Nothing listens on " + where +
           " any more: the window cannot tell whose program answered there, and loads nothing "
           "from it. It loads the user interface once your own server answers on " +
           where + ".";
  }
  return std::nullopt;
}

// The word in doing is placed straight into the sentence, so it must read well after "The
// program".
std::string foreign_program_refusal(std::string_view doing, std::uint16_t port, uid_t owner) {
  const std::string where = "port " + std::to_string(port);
  return "The program " + std::string(doing) + " on " + where + " belongs to another user (" +
         describe_user(owner) + "), not to you (" + describe_user(::getuid()) +
         "): the window loads nothing from it and gives it no access. Stop that program, or "
         "start your own user interface server on " +
         where + "; the window loads it once it answers.";
}

std::string notice_page_html(std::string_view title, std::string_view text) {
  const std::string heading = escape_html(title);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + heading +
         "</title></head><body style=\"font-family: sans-serif; margin: 3em; max-width: 46em\">"
         "<h1>" +
         heading + "</h1><p>" + escape_html(text) + "</p></body></html>";
}

}  // namespace velkor::shell
