#include "shell/plugins/plugins.h"

namespace velkor::shell {

namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  std::optional<std::string> permission(std::string_view command) const override {
    if (command == "exit") return "process:allow-exit";
    if (command == "restart") return "process:allow-restart";
    return std::nullopt;
  }
  void invoke(std::string_view command, Invocation inv) override {
    if (command == "exit") {
      int code = 0;
      if (inv.args.contains("code") && inv.args["code"].is_number_integer()) {
        code = inv.args["code"].get<int>();
      }
      inv.reply.resolve(nullptr);
      inv.app.exit(code);
    } else {
      inv.reply.resolve(nullptr);
      inv.app.restart();
    }
  }
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace velkor::shell
