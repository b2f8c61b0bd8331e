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
    (void)load_store_file(path_);  // an unreadable file is kept aside now, as at every read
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
    if (command == "get" || command == "has" || command == "delete" || command == "set") {
      auto k = args->string("key");
      if (!k) return inv.reply.reject(k.error());
      if (command == "get") {
        nlohmann::json data = load_store_file(path_).data;
        inv.reply.resolve(data.contains(*k) ? data[*k] : nlohmann::json());
      } else if (command == "has") {
        inv.reply.resolve(load_store_file(path_).data.contains(*k));
      } else if (command == "delete") {
        reply_to(inv, change_store_file(path_,
                                        [&](nlohmann::json& data) { return data.erase(*k) > 0; }));
      } else {
        nlohmann::json value = args->value("value").value_or(nullptr);
        auto set = change_store_file(path_, [&](nlohmann::json& data) {
          data[*k] = value;
          return true;
        });
        reply_done(inv, set);
      }
      return;
    }
    if (command == "clear") {
      auto cleared = change_store_file(path_, [](nlohmann::json& data) {
        data = nlohmann::json::object();
        return true;
      });
      return reply_done(inv, cleared);
    }
    if (command == "save" || command == "reload") {
      // Every change is in the file already; a file that cannot be replaced
      // is still reported.
      auto file = load_store_file(path_);
      if (command == "save" && file.blocked) return inv.reply.reject(*file.blocked);
      inv.reply.resolve(nullptr);
      return;
    }
    nlohmann::json data = load_store_file(path_).data;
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

 private:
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
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin(std::function<std::filesystem::path()> store_path) {
  return std::make_unique<StorePlugin>(std::move(store_path));
}

}  // namespace velkor::shell
