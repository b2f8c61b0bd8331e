// AcpState: the process's registry of agent sessions, shared by copy (every
// field is a shared handle). This is the slice the desktop start-up and the
// window-close task use: the session map, the agent process ids, and the
// interactive coordinator's two per-window memories. Maps are locked only
// for short, await-free sections; `kill_all_children` runs on the GUI
// thread.
#pragma once

#include <sys/types.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace velkor::acp {

// A command to one session thread.
struct AcpCmdShutdown {};
using AcpCmd = std::variant<AcpCmdShutdown>;

using AcpCmdChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AcpCmd)>;
inline constexpr std::size_t kAcpCmdCapacity = 32;

// One live session: the way to reach its thread.
struct AcpHandle {
  std::shared_ptr<AcpCmdChannel> cmd_tx;
  std::string session_id;
  std::uint32_t pid = 0;
};

template <typename T>
struct Locked {
  std::mutex mutex;
  T value;
};

struct AcpState {
  std::shared_ptr<Locked<std::map<std::string, AcpHandle>>> sessions =
      std::make_shared<Locked<std::map<std::string, AcpHandle>>>();
  std::shared_ptr<Locked<std::vector<std::uint32_t>>> child_pids =
      std::make_shared<Locked<std::vector<std::uint32_t>>>();
  std::shared_ptr<Locked<std::map<std::string, std::vector<std::string>>>> handoff_memory =
      std::make_shared<Locked<std::map<std::string, std::vector<std::string>>>>();
  std::shared_ptr<Locked<std::map<std::string, std::string>>> original_intents =
      std::make_shared<Locked<std::map<std::string, std::string>>>();

  // Sends SIGKILL to every recorded agent process (0 is skipped); the list
  // is left as it is. Synchronous.
  void kill_all_children() const;
};

}  // namespace velkor::acp
