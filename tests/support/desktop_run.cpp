#include "support/desktop_run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/xvfb.h"
#include "test_build_paths.h"

namespace velkor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DesktopRun::DesktopRun() : env_(gui_environment(tmp_.path())), home_(env_["HOME"]) {}

DesktopRun::~DesktopRun() {
  if (waiter_.joinable()) finish(true);
}

void DesktopRun::start() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot become a subreaper");
  pid_ = spawn_under_xvfb({VELKOR_BINARY, "app"}, env_, log_path(), 140);
  waiter_ = std::thread([this] {
    int s = 0;
    while (::waitpid(pid_, &s, 0) < 0 && errno == EINTR) {
    }
    status_ = s;
    exited_ = true;
  });
}

bool DesktopRun::wait_for_output(const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    if (exited()) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::vector<pid_t> DesktopRun::finish(bool ask) {
  if (ask && !exited()) ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 600 && !exited(); ++i) std::this_thread::sleep_for(100ms);
  if (!exited()) {
    killed_ = true;
    ::kill(-pid_, SIGKILL);
  }
  waiter_.join();

  std::vector<pid_t> leftovers;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pid_t p = ::waitpid(-1, nullptr, WNOHANG);
    if (p > 0) continue;
    if (p < 0 && errno == ECHILD) break;
    if (std::chrono::steady_clock::now() > deadline) {
      for (auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == ::getpid()) {
          pid_t child = std::stoi(entry.path().filename().string());
          leftovers.push_back(child);
          ::kill(child, SIGKILL);
        }
      }
      while (::waitpid(-1, nullptr, 0) > 0) {
      }
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return leftovers;
}

bool DesktopRun::ended_cleanly() const {
  return !killed_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

std::string DesktopRun::output() const {
  std::ifstream in(log_path());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace velkor::test
