// Probing a remote host over SSH before it is used: what system and tools it
// offers (`remote_ssh_test`), and whether the daemon installed there runs,
// starting it when it does not (`remote_verify_existing`).
//
// Both are addressed by SSH coordinates, not by window, and run their
// remote steps one after another through the SSH runner. Stateless; each
// call is one task on the async runtime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "util/json/field_list.h"
#include "util/result.h"

namespace velkor::remote {

enum class SudoMode { Passwordless, NeedsPassword, Unavailable };

#define VELKOR_REMOTE_ENV_INFO_FIELDS(X)   \
  X(std::string, os)                       \
  X(std::string, arch)                     \
  X(std::string, distro)                   \
  X(SudoMode, sudo, SudoMode::Unavailable) \
  X(bool, has_rust)                        \
  X(bool, has_node)                        \
  X(bool, has_git)                         \
  X(bool, has_python3)                     \
  X(bool, has_setsid)

struct RemoteEnvInfo {
  VELKOR_FIELDS(VELKOR_REMOTE_ENV_INFO_FIELDS)
  bool operator==(const RemoteEnvInfo&) const = default;
};

#define VELKOR_REMOTE_VERIFY_RESULT_FIELDS(X) \
  X(std::string, daemon_status)               \
  X(bool, restarted_daemon)

struct RemoteVerifyResult {
  VELKOR_FIELDS(VELKOR_REMOTE_VERIFY_RESULT_FIELDS)
  bool operator==(const RemoteVerifyResult&) const = default;
};

// "passwordless", "needspassword", "unavailable".
std::string sudo_mode_name(SudoMode mode);
// The record field: its name.
nlohmann::ordered_json field_json(SudoMode mode);
void to_json(nlohmann::ordered_json& out, const RemoteEnvInfo& info);
void to_json(nlohmann::ordered_json& out, const RemoteVerifyResult& result);

// The shell script that prints the host's facts as KEY=value lines.
const std::string& probe_script();

// Reads the probe's output; refuses a host that is not Linux.
Result<RemoteEnvInfo> parse_probe_output(std::string_view output);

// The remote commands that ask the installed daemon for its status and
// start it (the start's output goes through a fresh `mktemp` file).
const std::string& daemon_status_command();
const std::string& daemon_start_command();

boost::asio::awaitable<Result<RemoteEnvInfo>> remote_ssh_test_impl(std::string host,
                                                                   std::string user,
                                                                   std::uint16_t port);

boost::asio::awaitable<Result<RemoteVerifyResult>> remote_verify_existing_impl(std::string host,
                                                                               std::string user,
                                                                               std::uint16_t port);

}  // namespace velkor::remote
