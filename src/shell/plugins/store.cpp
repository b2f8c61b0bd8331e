#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shell/plugins/plugins.h"
#include "shell/plugins/store_file.h"
#include "util/runtime.h"

namespace velkor::shell {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

using StoreCommands = asio::strand<asio::thread_pool::executor_type>;

// One command's work, given the moment its wait for another process's lock
// runs out.
using StoreWork = std::function<void(const Invocation&, LockDeadline)>;

// Runs `work` on `commands` (the blocking pool, after the store's earlier
// commands), never on the window's thread: a read of an unreadable file or a
// change waits for the lock every process of the user takes. The wait counts
// from now, when the page asked, not from when the commands before it are
// done. Without a pool (a plugin used with no application), in place.
void run_store_command(const std::optional<StoreCommands>& commands, Invocation inv,
                       StoreWork work) {
  const LockDeadline deadline = shared_lock_deadline();
  auto job = [inv = std::move(inv), work = std::move(work), deadline] {
    try {
      work(inv, deadline);
    } catch (const std::exception& e) {
      inv.reply.reject(std::string(e.what()));
    }
  };
  if (!commands) return job();
  asio::post(*commands, std::move(job));
}

class StorePlugin final : public Plugin {
 public:
  explicit StorePlugin(std::function<fs::path()> store_path) : store_path_(std::move(store_path)) {}

  std::string name() const override { return "store"; }

  VoidResult setup(const AppHandle& app) override {
    path_ = store_path_();
    if (app) commands_.emplace(asio::make_strand(app.runtime().blocking_pool()));
    // An unreadable file is kept aside now, as at every read; off the
    // window's thread, so that a start never waits for another process.
    run_store_command(commands_, Invocation{}, [path = path_](const Invocation&, LockDeadline by) {
      (void)load_store_file(path, by);
    });
    return {};
  }

  std::optional<std::string> permission(std::string_view command) const override {
    static constexpr std::string_view kCommands[] = {"get",    "set",  "has",    "delete",
                                                     "clear",  "keys", "values", "entries",
                                                     "length", "save", "reload"};
    for (auto c : kCommands) {
      if (c == command) return "store:default";
    }
    return std::nullopt;
  }

  // Every command reads the file as it is now and every change is applied
  // to it as it is now: other processes of the user share it.
  void invoke(std::string_view command, Invocation inv) override {
    auto args = plugin_args(command, inv);
    if (!args) return inv.reply.reject(args.error());
    std::string key;
    if (command == "get" || command == "has" || command == "delete" || command == "set") {
      auto k = args->string("key");
      if (!k) return inv.reply.reject(k.error());
      key = std::move(*k);
    }
    nlohmann::json value = command == "set" ? args->value("value").value_or(nullptr) : nullptr;
    run_store_command(commands_, std::move(inv),
                      [path = path_, command = std::string(command), key = std::move(key),
                       value = std::move(value)](const Invocation& inv, LockDeadline by) {
                        run(path, command, key, value, inv, by);
                      });
  }

 private:
  static void run(const fs::path& path, const std::string& command, const std::string& key,
                  const nlohmann::json& value, const Invocation& inv, LockDeadline by) {
    if (command == "get") {
      nlohmann::json data = load_store_file(path, by).data;
      inv.reply.resolve(data.contains(key) ? data[key] : nlohmann::json());
      return;
    }
    if (command == "has") return inv.reply.resolve(load_store_file(path, by).data.contains(key));
    if (command == "delete") {
      return reply_to(inv,
                      change_store_file(
                          path, [&](nlohmann::json& data) { return data.erase(key) > 0; }, by));
    }
    if (command == "set" || command == "clear") {
      auto changed = change_store_file(
          path,
          [&](nlohmann::json& data) {
            if (command == "set") {
              data[key] = value;
            } else {
              data = nlohmann::json::object();
            }
            return true;
          },
          by);
      return reply_done(inv, changed);
    }
    if (command == "save" || command == "reload") {
      // Every change is in the file already; a file that cannot be replaced
      // is still reported.
      auto file = load_store_file(path, by);
      if (command == "save" && file.blocked) return inv.reply.reject(*file.blocked);
      inv.reply.resolve(nullptr);
      return;
    }
    nlohmann::json data = load_store_file(path, by).data;
    nlohmann::json out = nlohmann::json::array();
    for (auto& [k, v] : data.items()) {
      if (command == "keys")
        out.push_back(k);
      else if (command == "values")
        out.push_back(v);
      else if (command == "entries")
        out.push_back(nlohmann::json::array({k, v}));
    }
    if (command == "length") {
      inv.reply.resolve(data.size());
    } else {
      inv.reply.resolve(out);
    }
  }

  // The change's own answer (whether it removed something).
  static void reply_to(const Invocation& inv, const Result<bool>& result) {
    if (result) {
      inv.reply.resolve(*result);
    } else {
      inv.reply.reject(result.error());
    }
  }
  // Null once the change is written.
  static void reply_done(const Invocation& inv, const Result<bool>& result) {
    if (result) {
      inv.reply.resolve(nullptr);
    } else {
      inv.reply.reject(result.error());
    }
  }

  std::function<fs::path()> store_path_;
  fs::path path_;
  // The store's commands, one at a time, on the blocking pool.
  std::optional<StoreCommands> commands_;
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin(std::function<std::filesystem::path()> store_path) {
  return std::make_unique<StorePlugin>(std::move(store_path));
}

}  // namespace velkor::shell
