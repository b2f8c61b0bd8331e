// The parts of the application handles that need no GTK; they build into
// the library the daemon executable links (the rest of src/shell does not).

#include <atomic>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "shell/app.h"
#include "shell/core_link.h"
#include "util/oneshot.h"
#include "util/timeout.h"

namespace velkor::shell {

namespace {

std::atomic<const detail::CoreLink*> installed_core_link{nullptr};

}  // namespace

void detail::install_core_link(const CoreLink* link) { installed_core_link.store(link); }

bool AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  const detail::CoreLink* link = installed_core_link.load();
  return core_ && link && link->emit(*core_, event, payload);
}

std::optional<std::filesystem::path> AppHandle::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

boost::asio::awaitable<void> Channel::room() const {
  const detail::CoreLink* link = installed_core_link.load();
  auto core = core_.lock();
  if (!core || !link || !link->channel_room) co_return;
  auto [tx, rx] = make_oneshot<bool>();
  auto holder = std::make_shared<std::optional<OneshotSender<bool>>>(std::move(tx));
  // Run once; dropped unrun (the core went away), it wakes the wait too.
  auto wake = [holder] {
    if (*holder) std::move(**holder).send(true);
    holder->reset();
  };
  if (link->channel_room(*core, window_, std::move(wake))) co_return;
  core.reset();
  // Bounded like the daemon's wait for its clients: a page that never runs
  // what it was sent slows its terminals down but never stops them.
  auto waiting = rx.recv();
  auto bounded = with_timeout(std::move(waiting), std::chrono::seconds(10));
  (void)co_await std::move(bounded);
}

std::optional<Channel> Channel::from_arg(const AppHandle& app, const std::string& window,
                                         const nlohmann::json& arg) {
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!arg.is_string()) return std::nullopt;
  const auto& text = arg.get_ref<const std::string&>();
  if (!std::string_view(text).starts_with(kPrefix)) return std::nullopt;
  auto digits = std::string_view(text).substr(kPrefix.size());
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  Channel ch;
  ch.core_ = app.core();
  ch.window_ = window;
  ch.id_ = id;
  return ch;
}

bool Channel::send(const nlohmann::json& message) const {
  auto core = core_.lock();
  const detail::CoreLink* link = installed_core_link.load();
  return core && link && link->send_to_channel(*core, window_, id_, message);
}

bool Channel::send_text(JsonText message) const {
  auto core = core_.lock();
  const detail::CoreLink* link = installed_core_link.load();
  return core && link && link->send_text_to_channel(*core, window_, id_, std::move(message));
}

}  // namespace velkor::shell
