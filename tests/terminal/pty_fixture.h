// What the terminal tests share: an output that records what a terminal
// sends (decoded) and lets the test wait for it, and small shell scripts.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "terminal/pty_event.h"
#include "terminal/pty_session.h"
#include "util/base64.h"

namespace velkor::terminal::test {

// Records a terminal's stream. Waiting gives up (throwing) only after a
// generous safety limit; nothing here measures time.
class Recorder {
 public:
  PtySend sender() {
    return [this](const PtyEvent& event) { record(event); };
  }
  PtyOutput output() { return PtyOutput{sender(), {}}; }

  void record(const PtyEvent& event) {
    std::lock_guard lock(m_);
    if (event.type == PtyEvent::Type::Data) {
      if (exits_ > 0) ++after_exit_;
      auto bytes = base64_decode(event.data);
      if (!bytes) bad_ = true;
      text_ += bytes.value_or("");
      largest_ = std::max(largest_, bytes.value_or("").size());
      ++data_;
    } else {
      ++exits_;
      exit_code_ = event.code;
    }
    cv_.notify_all();
  }

  // Waits until the output holds `needle`.
  void wait_for_text(const std::string& needle) {
    wait([&] { return text_.find(needle) != std::string::npos; }, "output holding " + needle);
  }
  void wait_for_exit() {
    wait([&] { return exits_ > 0; }, "the exit");
  }

  std::string text() const {
    std::lock_guard lock(m_);
    return text_;
  }
  int exits() const {
    std::lock_guard lock(m_);
    return exits_;
  }
  // The code the `Exit` carried; -1 before it.
  int exit_code() const {
    std::lock_guard lock(m_);
    return exit_code_;
  }
  int data_after_exit() const {
    std::lock_guard lock(m_);
    return after_exit_;
  }
  // The most bytes one `Data` carried.
  std::size_t largest_data() const {
    std::lock_guard lock(m_);
    return largest_;
  }
  bool undecodable() const {
    std::lock_guard lock(m_);
    return bad_;
  }

 private:
  template <typename Pred>
  void wait(Pred pred, const std::string& what) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), pred))
      throw std::runtime_error("no " + what + "; output so far: " + text_);
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  int data_ = 0;
  std::size_t largest_ = 0;
  int exits_ = 0;
  int after_exit_ = 0;
  int exit_code_ = -1;
  bool bad_ = false;
};

// An executable shell script at `path`.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace velkor::terminal::test
