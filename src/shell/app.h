// Our desktop framework layer over GTK 3 and WebKitGTK: windows that host a
// web view, the IPC bridge (the page's `invoke(command, args)` reaches the
// invoke handler as an `Invocation`), events to every web view and to
// listeners inside the process, per-call message channels back to the page,
// managed state found by type, plugins, a setup hook and a window-event
// handler.
//
// Threads: `Builder::run` runs the GTK main loop on the calling thread (the
// GUI thread). The invoke handler, plugin commands, the setup hook and the
// window-event handler are called on it. `AppHandle`, `Reply` and `Channel`
// are cheap shared handles that may be used from any thread: whatever must
// touch GTK is posted to the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/core/noncopyable.hpp>
#include <nlohmann/json.hpp>

#include "shell/context.h"
#include "shell/state.h"
#include "util/json/text_writer.h"
#include "util/result.h"
#include "util/runtime.h"

namespace velkor::shell {

class AppCore;
class AppHandle;
class Plugin;

enum class WindowEvent { CloseRequested, Destroyed, Focused, Unfocused, Resized };

using ListenerId = std::uint64_t;

// Resolves or rejects the page's promise of one call, exactly once; later
// calls are ignored. A call whose last Reply copy is dropped unanswered is
// rejected with "command ended without a reply". Object keys reach the page
// in the value's own order (a plain `nlohmann::json` value: sorted).
// `resolve_text` hands the page JSON text written beforehand, as it stands:
// it must come from the ASCII-only writers of util/json/text_writer.h.
class Reply {
 public:
  Reply() = default;
  void resolve(nlohmann::ordered_json value) const;
  void resolve_text(JsonText text) const;
  void reject(nlohmann::json error) const;
  bool replied() const;

 private:
  friend class AppCore;
  struct State;
  std::shared_ptr<State> state_;
};

// A message channel that the page passed as a call argument (a `Channel`
// object of the injected script). Messages arrive in the page in the order
// sent.
class Channel {
 public:
  // Reads a channel argument; nullopt when `arg` is not one.
  static std::optional<Channel> from_arg(const AppHandle& app, const std::string& window,
                                         const nlohmann::json& arg);
  // Delivers one message to the page's channel; false when the window is
  // gone.
  bool send(const nlohmann::json& message) const;
  // The same for a message written beforehand as JSON text by the
  // ASCII-only writers of util/json/text_writer.h, handed on as it stands.
  bool send_text(JsonText message) const;
  // Returns once the window's page has at most `kPageBacklog` bytes of
  // channel messages still to run, or at once when the window or the
  // application is gone, or after 10 s (as the daemon's terminals wait for
  // their clients). A producer that awaits it before each `send` is held
  // up by a page that falls behind instead of queueing without bound.
  boost::asio::awaitable<void> room() const;
  static constexpr std::size_t kPageBacklog = std::size_t{4} << 20;
  std::uint64_t id() const { return id_; }

 private:
  std::weak_ptr<AppCore> core_;
  std::string window_;
  std::uint64_t id_ = 0;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Delivers an event to every web view and every listener. False when the
  // name is refused (names hold letters, digits, "-", "/", ":", "_") or the
  // application has ended. Object keys keep the payload's own order.
  bool emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  // Listeners run on the thread that emits; they get the payload as JSON
  // text.
  ListenerId listen(std::string event, std::function<void(const std::string&)> handler) const;
  void unlisten(ListenerId id) const;

  StateManager& state() const;
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return state().manage<T>(std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return state().try_get<T>();
  }

  // The async runtime installed by the builder.
  velkor::Runtime& runtime() const;
  boost::asio::any_io_executor executor() const;

  // Runs `fn` on the GUI thread (at once when called there).
  void run_on_main(std::function<void()> fn) const;
  // Labels of the windows that host a web view, at this moment.
  std::vector<std::string> webview_windows() const;
  // GUI thread only: adds a plugin after start (the log plugin from the
  // setup hook) and runs its setup.
  VoidResult add_plugin(std::unique_ptr<Plugin> plugin) const;

  void close_window(const std::string& label) const;  // as if the user closed it
  void destroy_window(const std::string& label) const;
  void set_window_title(const std::string& label, const std::string& title) const;
  void focus_window(const std::string& label) const;
  // Closes every window; `Builder::run` then returns `code`.
  void exit(int code) const;
  // Ends the event loop and asks the start-up to run the program again.
  void restart() const;

  const Context& context() const;
  // Where packaged resources live: the folder of the executable.
  std::optional<std::filesystem::path> resource_dir() const;

  explicit operator bool() const { return static_cast<bool>(core_); }
  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

// One call from a page.
struct Invocation {
  std::string command;
  nlohmann::json args;  // an object; camelCase keys
  std::string window;   // label of the calling window
  Reply reply;
  AppHandle app;
};

// A framework plugin: commands addressed as "plugin:<name>|<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called once on the GUI thread when the application starts (or when the
  // plugin is added later).
  virtual VoidResult setup(const AppHandle& app) { return {}; }
  // The capability `command` needs, or nullopt when the plugin has no such
  // command.
  virtual std::optional<std::string> permission(std::string_view command) const = 0;
  // On the GUI thread; replies through `inv.reply`, now or later.
  virtual void invoke(std::string_view command, Invocation inv) = 0;
};

using SetupHook = std::function<VoidResult(const AppHandle&)>;
// Returns false when the name is none of its commands, having done nothing.
using InvokeHandler = std::function<bool(Invocation&)>;
using WindowEventHandler =
    std::function<void(const AppHandle&, const std::string& label, WindowEvent)>;

struct RunOutcome {
  int exit_code = 0;
  bool restart = false;
};

class Builder : boost::noncopyable {
 public:
  Builder();
  ~Builder();

  Builder& runtime(velkor::Runtime& rt);
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    state().manage<T>(std::move(value));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);

  // Initialises GTK, starts plugins, runs the setup hook, opens the
  // context's windows and runs the event loop until the last window has
  // closed. Fails when there is no display, a plugin or the setup hook
  // fails. Call once, on the main thread.
  Result<RunOutcome> run(Context context);

 private:
  StateManager& state();
  std::shared_ptr<AppCore> core_;
};

// Origin check used for IPC and navigation: true when `uri` has exactly the
// scheme, host and port of `origin` ("http://localhost:5000").
bool same_origin(std::string_view uri, std::string_view origin);

}  // namespace velkor::shell
