#include "remote/local_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "util/async_mutex.h"
#include "util/json/record_io.h"
#include "util/process.h"
#include "util/utf8.h"

namespace velkor::remote {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Reading a public key from its private key: a line of text, at once.
constexpr std::size_t kKeyOutputLimit = 64 * 1024;
constexpr std::chrono::milliseconds kDeriveLimit{60'000};
// Making a key reads no input and takes a moment; a minute is plenty.
constexpr std::chrono::milliseconds kGenerateLimit{60'000};

// One key search-or-generation at a time in this process.
AsyncMutex& key_mutex() {
  static AsyncMutex mutex;
  return mutex;
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Err(std::strerror(errno));
  return content.str();
}

// The trimmed key line, when the file is readable UTF-8 holding something.
std::optional<std::string> usable_key(const fs::path& public_path) {
  auto content = read_file(public_path);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  std::string key(trim_unicode(*content));
  if (key.empty()) return std::nullopt;
  return key;
}

std::string display(const fs::path& path) { return lossy_utf8(path.native()); }

Result<void> make_key_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Err("Could not create " + display(dir) + ": " + ec.message());
  }
  // The key directory itself is private from the start.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int error = errno;
  if (error == EEXIST && fs::is_directory(dir, ec)) return {};
  return Err("Could not create " + display(dir) + ": " + std::strerror(error));
}

// The public half of the key at `private_path`, read from the private key
// itself (`ssh-keygen -y`); the key is only read. A key with a passphrase,
// or a file that is no key, gives an error that says what is missing.
asio::awaitable<Result<LocalSshKey>> derive_public_key(const asio::any_io_executor& executor,
                                                       const fs::path& private_path) {
  const std::string public_path = display(private_path) + ".pub";
  ProcessSpec spec;
  spec.argv = {"ssh-keygen", "-y", "-P", "", "-f", private_path.native()};
  spec.stdin_mode = InputSource::null;
  spec.kill_on_drop = true;
  spec.output_limit = kKeyOutputLimit;
  auto run = co_await run_process(executor, std::move(spec), kDeriveLimit, CancelToken::never());
  if (!run)
    co_return Err("ssh-keygen failed to run (is OpenSSH installed?): " + run.error().reason);
  std::string key(trim_unicode(lossy_utf8(run->out)));
  if (run->status.success() && !run->timed_out && !run->over_limit && !key.empty()) {
    co_return LocalSshKey{std::move(key), display(private_path), false};
  }
  std::string reason(trim_unicode(lossy_utf8(run->err)));
  if (reason.empty()) reason = run->status.describe();
  co_return Err("Found the private key " + display(private_path) + " but not its public key " +
                public_path + ", and could not derive it (ssh-keygen -y: " + reason +
                "). Put the public key back at " + public_path +
                " (for a key with a passphrase: ssh-keygen -y -f " + display(private_path) + " > " +
                public_path + "). The private key was left untouched.");
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const LocalSshKey& key) { out = record_json(key); }

asio::awaitable<Result<LocalSshKey>> remote_local_public_key_impl() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) co_return Err("Could not determine your home directory.");
  const fs::path key_dir = fs::path(home) / ".ssh";

  AsyncMutexGuard guard = co_await key_mutex().lock();
  for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa"}) {
    const fs::path private_path = key_dir / name;
    if (auto key = usable_key(fs::path(private_path.native() + ".pub"))) {
      co_return LocalSshKey{std::move(*key), display(private_path), false};
    }
  }

  const fs::path private_path = key_dir / "id_ed25519";
  auto executor = co_await asio::this_coro::executor;
  std::error_code exists_error;
  if (fs::exists(fs::symlink_status(private_path, exists_error))) {
    // A private key whose public half is missing: never generate over it.
    co_return co_await derive_public_key(executor, private_path);
  }

  if (auto made = make_key_dir(key_dir); !made) co_return Err(made.error());
  ProcessSpec spec;
  spec.argv = {"ssh-keygen",         "-t", "ed25519", "-N", "", "-C", "velkor-drom", "-f",
               private_path.native()};
  spec.stdin_mode = InputSource::null;
  spec.stdout_mode = OutputTarget::inherit();
  spec.stderr_mode = OutputTarget::inherit();
  spec.kill_on_drop = true;
  auto run = co_await run_process(executor, std::move(spec), kGenerateLimit, CancelToken::never());
  if (!run)
    co_return Err("ssh-keygen failed to run (is OpenSSH installed?): " + run.error().reason);
  if (run->timed_out) co_return Err("ssh-keygen did not finish generating a key within a minute.");
  if (!run->status.success()) {
    co_return Err("ssh-keygen exited with an error while generating a key.");
  }

  const fs::path public_path(private_path.native() + ".pub");
  auto content = read_file(public_path);
  if (!content) {
    co_return Err("Generated the key but could not read " + display(public_path) + ": " +
                  content.error());
  }
  std::string key(trim_unicode(lossy_utf8(*content)));
  co_return LocalSshKey{std::move(key), display(private_path), true};
}

}  // namespace velkor::remote
