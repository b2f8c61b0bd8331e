#include "shell/plugins/plugins.h"

namespace velkor::shell {

namespace {

class ProcessPlugin final : public CommandTablePlugin {
 public:
  ProcessPlugin()
      : CommandTablePlugin(
            "process", {{"exit", "process:allow-exit"}, {"restart", "process:allow-restart"}}) {}
  void invoke(std::string_view command, Invocation inv) override {
    if (command == "exit") {
      // A status that does not read is an argument error: the process goes
      // on.
      auto args = plugin_args(command, inv);
      if (!args) return inv.reply.reject(args.error());
      auto code = args->i32("code");
      if (!code) return inv.reply.reject(code.error());
      inv.reply.resolve(nullptr);
      inv.app.exit(*code);
    } else {
      inv.reply.resolve(nullptr);
      inv.app.restart();
    }
  }
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace velkor::shell
