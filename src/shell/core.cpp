// The plugins every application has: events, windows and the application's
// identity.
#include "shell/core_plugins.h"

namespace velkor::shell {

Result<CallArgs> plugin_args(std::string_view command, const Invocation& inv) {
  return CallArgs::of(std::string(command), inv.args);
}

CommandTablePlugin::CommandTablePlugin(std::string name, std::vector<Command> commands)
    : name_(std::move(name)), commands_(std::move(commands)) {}

// Gives each name the same capability. The table keeps string_views, not copies, so both the names
// and the capability must outlive the plugin, as string literals do.
CommandTablePlugin::CommandTablePlugin(std::string name,
                                       std::initializer_list<std::string_view> commands,
                                       std::string_view permission)
    : name_(std::move(name)) {
  for (std::string_view command : commands) commands_.push_back({command, permission});
}

std::string CommandTablePlugin::name() const { return name_; }

// Scans the table in order and the first match wins. An unknown command gives nullopt, which is
// different from a command with an empty capability.
std::optional<std::string> CommandTablePlugin::permission(std::string_view command) const {
  for (const Command& c : commands_) {
    if (c.name == command) return std::string(c.permission);
  }
  return std::nullopt;
}

namespace {

// The window named by `label`, else the calling window.
Result<std::string> target_window(const CallArgs& args, const Invocation& inv) {
  // An absent label falls back to the calling window, while a label that cannot be read is passed
  // on as an error rather than replaced by that default.
  auto label = args.optional_string("label");
  if (!label) return Err(label.error());
  return label->value_or(inv.window);
}

class EventPlugin final : public CommandTablePlugin {
 public:
  EventPlugin()
      : CommandTablePlugin("event", {"emit", "listen", "unlisten"}, "core:event:default") {}
  void invoke(std::string_view command, Invocation inv) override {
    // Every command but emit lands here and is answered with null without its arguments being
    // read, so a command added to the table needs its own branch before this one.
    if (command != "emit") {
      // Listening happens in the page; every event reaches every web view.
      inv.reply.resolve(nullptr);
      return;
    }
    auto args = plugin_args(command, inv);
    if (!args) return inv.reply.reject(args.error());
    auto event = args->string("event");
    if (!event) return inv.reply.reject(event.error());
    // A missing payload is sent as JSON null. The arguments are plain json, so the payload's
    // object keys are already sorted when emit converts it to its ordered form.
    nlohmann::json payload = args->value("payload").value_or(nullptr);
    if (inv.app.emit(*event, payload)) {
      inv.reply.resolve(nullptr);
    } else {
      inv.reply.reject("invalid event name");
    }
  }
};

// Runs window commands on the labelled window, or on the caller's own when no label is given. The
// handle's methods return nothing, so the null reply says only that the request was passed on, not
// that such a window exists.
class WindowPlugin final : public CommandTablePlugin {
 public:
  WindowPlugin()
      : CommandTablePlugin("window", {{"set_title", "core:window:allow-set-title"},
                                      {"set_focus", "core:window:allow-set-focus"},
                                      {"close", "core:window:allow-close"},
                                      {"destroy", "core:window:allow-destroy"},
                                      {"label", "core:window:default"}}) {}
  void invoke(std::string_view command, Invocation inv) override {
    auto args = plugin_args(command, inv);
    if (!args) return inv.reply.reject(args.error());
    auto target = target_window(*args, inv);
    if (!target) return inv.reply.reject(target.error());
    const std::string& label = *target;
    // Answers with the resolved target: the caller's own label by default, or the label argument
    // echoed back without a check that a window bears it.
    if (command == "label") {
      inv.reply.resolve(label);
      return;
    }
    if (command == "set_title") {
      // The title is read before the handle is called, so a bad value rejects the call and leaves
      // the window unchanged.
      auto title = args->string("value");
      if (!title) return inv.reply.reject(title.error());
      inv.app.set_window_title(label, *title);
    } else if (command == "set_focus") {
      inv.app.focus_window(label);
    } else if (command == "close") {
      inv.app.close_window(label);
    } else {
      // The last branch takes whatever the tests above did not, which today is only destroy. A new
      // table entry without a branch of its own would destroy the target window.
      inv.app.destroy_window(label);
    }
    inv.reply.resolve(nullptr);
  }
};

// Answers from the application's Context and reads no arguments; the final else stands for
// identifier, the one remaining name in the table.
class AppPlugin final : public CommandTablePlugin {
 public:
  AppPlugin() : CommandTablePlugin("app", {"name", "version", "identifier"}, "core:app:default") {}
  void invoke(std::string_view command, Invocation inv) override {
    const auto& ctx = inv.app.context();
    if (command == "name")
      inv.reply.resolve(ctx.product_name);
    else if (command == "version")
      inv.reply.resolve(ctx.version);
    else
      inv.reply.resolve(ctx.identifier);
  }
};

}  // namespace

std::unique_ptr<Plugin> make_core_event_plugin() { return std::make_unique<EventPlugin>(); }
std::unique_ptr<Plugin> make_core_window_plugin() { return std::make_unique<WindowPlugin>(); }
std::unique_ptr<Plugin> make_core_app_plugin() { return std::make_unique<AppPlugin>(); }

}  // namespace velkor::shell
