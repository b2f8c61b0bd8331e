// The window's own HTTP proxy: WebKit sends every plain http and ws request
// of the window through it, the UI's loopback origin included. For each
// request to the UI's port the proxy opens a connection of its own and
// relays the request only when the program that accepted that very
// connection belongs to the user; a connection another user's program
// answered is closed before a byte is sent on it, and the window is told
// whose it was. The program that listens on the port is no proof of who
// answers: a listener can change hands between the window's check and its
// connection, or hold a connection it took while it listened.
//
// Other plain http origins are refused: the window's content security
// policy lets the page reach no other http origin, and https and wss do not
// pass through here. Only the user's own programs may use the proxy.
//
// Listens on 127.0.0.1 on a port the kernel picks; runs on a thread of its
// own, which its destructor ends together with every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor::shell {

class UiProxy {
 public:
  // Told, on the proxy's thread, why a connection to the UI's port was
  // refused: another user's program answered it (the text names the port
  // and that user).
  using OnRefusal = std::function<void(const std::string& refusal)>;

  // Starts the proxy for `ui_origin` ("http://localhost:5000"), whose host
  // must be this machine's loopback.
  static Result<std::unique_ptr<UiProxy>> start(std::string_view ui_origin, OnRefusal on_refusal);
  ~UiProxy();
  UiProxy(const UiProxy&) = delete;
  UiProxy& operator=(const UiProxy&) = delete;

  // The proxy's address for WebKit: "http://127.0.0.1:<port>".
  std::string uri() const;
  // The refusal of the latest connection to the UI's port, unless a later
  // one reached the user's own program or found nothing there. Any thread.
  std::optional<std::string> refusal() const;

  struct Impl;

 private:
  explicit UiProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::shell
