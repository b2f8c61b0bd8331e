#include <mutex>

#include "shell/plugins/plugins.h"
#include "shell/plugins/store_file.h"

namespace velkor::shell {

namespace {

namespace fs = std::filesystem;

class StorePlugin final : public Plugin {
 public:
  explicit StorePlugin(std::function<fs::path()> store_path) : store_path_(std::move(store_path)) {}

  std::string name() const override { return "store"; }

  VoidResult setup(const AppHandle&) override {
    path_ = store_path_();
    std::lock_guard lock(mutex_);
    load();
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

  void invoke(std::string_view command, Invocation inv) override {
    auto args = plugin_args(command, inv);
    if (!args) return inv.reply.reject(args.error());
    std::lock_guard lock(mutex_);
    if (command == "get" || command == "has" || command == "delete" || command == "set") {
      auto k = args->string("key");
      if (!k) return inv.reply.reject(k.error());
      if (command == "get") {
        inv.reply.resolve(data_.contains(*k) ? data_[*k] : nlohmann::json());
      } else if (command == "has") {
        inv.reply.resolve(data_.contains(*k));
      } else if (command == "delete") {
        bool removed = data_.erase(*k) > 0;
        if (removed) return reply_after_save(inv, removed);
        inv.reply.resolve(false);
      } else {
        data_[*k] = args->value("value").value_or(nullptr);
        reply_after_save(inv, nullptr);
      }
      return;
    }
    if (command == "clear") {
      data_ = nlohmann::json::object();
      return reply_after_save(inv, nullptr);
    }
    if (command == "save") return reply_after_save(inv, nullptr);
    if (command == "reload") {
      load();
      inv.reply.resolve(nullptr);
      return;
    }
    nlohmann::json out = nlohmann::json::array();
    for (auto& [k, v] : data_.items()) {
      if (command == "keys")
        out.push_back(k);
      else if (command == "values")
        out.push_back(v);
      else if (command == "entries")
        out.push_back(nlohmann::json::array({k, v}));
    }
    if (command == "length") {
      inv.reply.resolve(data_.size());
    } else {
      inv.reply.resolve(out);
    }
  }

 private:
  void load() {
    auto file = load_store_file(path_);
    data_ = std::move(file.data);
    blocked_ = std::move(file.blocked);
  }

  void reply_after_save(const Invocation& inv, nlohmann::json result) {
    auto saved = save();
    if (saved) {
      inv.reply.resolve(std::move(result));
    } else {
      inv.reply.reject(saved.error());
    }
  }

  VoidResult save() {
    if (blocked_) return Err(*blocked_);
    return save_store_file(path_, data_);
  }

  std::function<fs::path()> store_path_;
  fs::path path_;
  std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();
  std::optional<std::string> blocked_;
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin(std::function<std::filesystem::path()> store_path) {
  return std::make_unique<StorePlugin>(std::move(store_path));
}

}  // namespace velkor::shell
