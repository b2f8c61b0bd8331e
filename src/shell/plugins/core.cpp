// The plugins every application has: events, windows and the application's
// identity.
#include "shell/plugins/plugins.h"

namespace velkor::shell {

namespace {

// The window a command acts on: a string `label` in the arguments wins, and in all other cases it
// is the calling window. `contains` has to come first, because a const `operator[]` on a missing
// key is undefined behaviour.
std::string target_window(const Invocation& inv) {
  if (inv.args.is_object() && inv.args.contains("label") && inv.args["label"].is_string()) {
    return inv.args["label"].get<std::string>();
  }
  return inv.window;
}

// Lets a page raise events through the application; `listen` and `unlisten` need the same
// permission as `emit` but are answered with null at once.
class EventPlugin final : public Plugin {
 public:
  std::string name() const override { return "event"; }
  std::optional<std::string> permission(std::string_view command) const override {
    if (command == "emit" || command == "listen" || command == "unlisten") {
      return "core:event:default";
    }
    return std::nullopt;
  }
  void invoke(std::string_view command, Invocation inv) override {
    if (command != "emit") {
      // Listening happens in the page; every event reaches every web view.
      inv.reply.resolve(nullptr);
      return;
    }
    const auto& args = inv.args;
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      inv.reply.reject("invalid args for command emit: missing required key event");
      return;
    }
    // A missing payload is not an error: listeners get JSON null.
    nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
    // `emit` answers false for a name it refuses, and the caller sees that as a rejection.
    if (inv.app.emit(args["event"].get<std::string>(), payload)) {
      inv.reply.resolve(nullptr);
    } else {
      inv.reply.reject("invalid event name");
    }
  }
};

// Window commands, each with a permission of its own except `label`, which falls under the default
// set. The target comes from `target_window`, so a page can name another window than its own.
class WindowPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }
  std::optional<std::string> permission(std::string_view command) const override {
    if (command == "set_title") return "core:window:allow-set-title";
    if (command == "set_focus") return "core:window:allow-set-focus";
    if (command == "close") return "core:window:allow-close";
    if (command == "destroy") return "core:window:allow-destroy";
    if (command == "label") return "core:window:default";
    return std::nullopt;
  }
  void invoke(std::string_view command, Invocation inv) override {
    std::string label = target_window(inv);
    if (command == "label") {
      inv.reply.resolve(label);
      return;
    }
    if (command == "set_title") {
      // `contains` is false for anything but an object, so arguments of another shape are rejected
      // here before the lookup.
      if (!inv.args.contains("value") || !inv.args["value"].is_string()) {
        inv.reply.reject("invalid args for command set_title: missing required key value");
        return;
      }
      inv.app.set_window_title(label, inv.args["value"].get<std::string>());
    } else if (command == "set_focus") {
      inv.app.focus_window(label);
    } else if (command == "close") {
      inv.app.close_window(label);
    } else {
      // This last branch takes whatever the tests above did not match. A command added to
      // `permission` needs its own branch before it, or it would destroy the window.
      inv.app.destroy_window(label);
    }
    // Null says only that the request was handed to the application; no outcome of the calls above
    // is passed on.
    inv.reply.resolve(nullptr);
  }
};

// Answers from the application's context and reads no arguments; all three commands share one
// permission.
class AppPlugin final : public Plugin {
 public:
  std::string name() const override { return "app"; }
  std::optional<std::string> permission(std::string_view command) const override {
    if (command == "name" || command == "version" || command == "identifier") {
      return "core:app:default";
    }
    return std::nullopt;
  }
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
