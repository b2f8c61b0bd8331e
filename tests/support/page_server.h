// Test support for the desktop window tests: a tiny HTTP server that serves
// fixed pages and records every request (pages report results by POST). A
// handler may answer some requests itself (a page that polls for work); the
// requests it answers are not recorded. One request at a time, on the
// server's own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/port_squatter.h"

namespace velkor::test {

using namespace std::chrono_literals;

struct Request {
  std::string method;
  std::string path;
  std::string host;
  std::string body;
};

struct HttpReply {
  std::string type = "application/json";
  std::string body;
};

// Answers a request, or nullopt to leave it to the fixed pages.
using RequestHandler = std::function<std::optional<HttpReply>(const Request&)>;

// A one-request-per-connection HTTP server on the loopback address.
class PageServer {
 public:
  // Serves `pages` (path -> HTML) on 127.0.0.1:`port` (0: any free port).
  PageServer(int port, std::map<std::string, std::string> pages, RequestHandler handler = {})
      : pages_(std::move(pages)), handler_(std::move(handler)) {
    listen_on(port);
  }
  // Serves on a listening socket someone else opened (another user's, see
  // PortSquatter::release); the server closes it. With `accepted_by`, that
  // user takes each connection (`AcceptorAs`), as their own program would.
  struct Adopt {
    int fd;
    std::optional<uid_t> accepted_by = std::nullopt;
  };
  PageServer(Adopt listening, std::map<std::string, std::string> pages)
      : pages_(std::move(pages)), fd_(listening.fd) {
    if (listening.accepted_by)
      acceptor_ = std::make_unique<AcceptorAs>(fd_, *listening.accepted_by);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The socket closes only once the server's thread has let it go, so that
  // no descriptor of that number meanwhile is taken for it.
  ~PageServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_) acceptor_->stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  // Waits for a POST to `path`; nullopt when the deadline passes or the
  // binary has ended.
  std::optional<Request> wait_for(const std::string& path, std::chrono::seconds limit,
                                  const std::function<bool()>& gave_up) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& r : requests_) {
        if (r.method == "POST" && r.path == path) return r;
      }
      if (gave_up() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      cv_.wait_for(lock, 200ms);
    }
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void listen_on(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      error_ = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    for (;;) {
      if (acceptor_) {
        const int c = acceptor_->next();
        if (c < 0) return;  // the acceptor has ended
        handle(c);
        ::close(c);
        continue;
      }
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR && !stopping_) continue;
        return;
      }
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      header_end = data.find("\r\n\r\n");
    }
    Request r;
    std::string head = data.substr(0, header_end);
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    std::size_t pos = line_end;
    while (pos != std::string::npos && pos < head.size()) {
      auto next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "host") r.host = value;
        if (name == "content-length") length = std::stoul(value);
      }
      pos = next;
    }
    r.body = data.substr(header_end + 4);
    while (r.body.size() < length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    std::string body, type = "text/html";
    int status = 200;
    std::string path = r.path.substr(0, r.path.find('?'));
    std::optional<HttpReply> handled;
    if (handler_) handled = handler_(r);
    if (handled) {
      body = std::move(handled->body);
      type = std::move(handled->type);
    } else if (r.method == "GET" && pages_.count(path)) {
      body = pages_.at(path);
    } else if (r.method == "POST") {
      type = "text/plain";
    } else {
      status = 404;
    }
    std::string response = "HTTP/1.1 " + std::to_string(status) +
                           (status == 200 ? " OK" : " Not Found") + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < response.size();) {
      ssize_t n = ::write(c, response.data() + sent, response.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (handled) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  std::map<std::string, std::string> pages_;
  RequestHandler handler_;
  int port_ = 0;
  int fd_ = -1;
  std::unique_ptr<AcceptorAs> acceptor_;
  std::atomic<bool> stopping_{false};
  std::string error_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

}  // namespace velkor::test
