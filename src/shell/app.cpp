#include "shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "shell/core_link.h"
#include "shell/core_plugins.h"
#include "shell/display_loss.h"
#include "shell/page_origin.h"
#include "shell/page_script.h"
#include "shell/ui_proxy.h"
#include "util/json/strict_reader.h"
#include "util/runtime.h"
#include "velkor_assets.h"

namespace velkor::shell {

namespace {

constexpr const char* kWorld = "velkor";
constexpr const char* kHandler = "velkor";

// ASCII-only JSON is a valid JavaScript expression.
std::string to_js(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
std::string ordered_to_js(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

template <typename T>
struct GObjectHolder {
  T* ptr = nullptr;
  GObjectHolder() = default;
  explicit GObjectHolder(T* p) : ptr(p) {}
  GObjectHolder(const GObjectHolder&) = delete;
  GObjectHolder& operator=(const GObjectHolder&) = delete;
  ~GObjectHolder() {
    if (ptr) g_object_unref(ptr);
  }
};

}  // namespace

bool same_origin(std::string_view uri, std::string_view origin) {
  auto a = parse_origin(uri);
  auto b = parse_origin(origin);
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

// One window with its web view. Lives on the GUI thread only.
struct WindowImpl {
  AppCore* core = nullptr;
  std::string label;
  GtkWidget* window = nullptr;    // owned by GTK's list of toplevels
  WebKitWebView* view = nullptr;  // child of `window`
  GObjectHolder<WebKitUserContentManager> ucm;
  gulong message_signal = 0;

  // While the UI's server does not answer, the page is loaded again after a
  // growing pause, until a load gets an answer.
  guint retry_source = 0;
  guint retry_delay_ms = 0;
  std::string retry_uri;
  bool told_waiting = false;

  // The bridge serves the page only once its listener was checked at its
  // commit (page_origin.h). A refused page is replaced by one that says why:
  // `refusal` is the reason last logged, `refusal_shown` the one on screen,
  // `refusal_source` the idle source about to show it.
  bool page_trusted = false;
  std::string refusal;
  std::string refusal_shown;
  guint refusal_source = 0;

  ~WindowImpl() {
    if (retry_source) g_source_remove(retry_source);
    if (refusal_source) g_source_remove(refusal_source);
    if (ucm.ptr && message_signal) g_signal_handler_disconnect(ucm.ptr, message_signal);
  }
};

struct Listener {
  std::string event;
  std::shared_ptr<std::function<void(const std::string&)>> handler;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  Context ctx;
  StateManager state;
  velkor::Runtime* runtime = nullptr;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup_hook;
  InvokeHandler invoke_handler;
  WindowEventHandler window_event_handler;

  // GUI thread only.
  std::map<std::string, std::unique_ptr<WindowImpl>> windows;
  GMainLoop* loop = nullptr;
  GObjectHolder<WebKitWebContext> web_context;
  // Every plain http and ws request of the windows passes through it.
  std::unique_ptr<UiProxy> ui_proxy;
  std::vector<guint> signal_sources;

  // Any thread.
  mutable std::mutex mutex;
  std::vector<std::string> labels;  // mirror of `windows`
  std::map<ListenerId, Listener> listeners;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  std::atomic<bool> running{false};

  AppHandle handle() { return AppHandle(shared_from_this()); }

  void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Each window's scripts, in the order they were sent, until the GUI
  // thread hands them to its web view; and what its page has still to run
  // of the channel messages sent to it, in bytes of script, with who waits
  // for that to drop to the budget (Channel::room). While the page still
  // runs a channel script, the channel messages that follow wait, and
  // consecutive ones go over together as one script: the web view's cost is
  // per script, and a page that falls behind then takes its messages in
  // fewer, larger scripts. Any thread.
  struct PageScript {
    std::string text;
    bool channel = false;
    std::size_t counted = 0;  // channel bytes in the page backlog
  };
  struct PageBacklog {
    std::size_t bytes = 0;
    std::vector<std::function<void()>> waiters;
    std::deque<PageScript> waiting;
    bool pump_posted = false;
    int channel_running = 0;  // channel scripts the web view has not yet run
  };
  // Channel scripts handed to a web view and not yet run, per window.
  static constexpr int kChannelScriptsAhead = 1;
  // The most channel script text that goes over as one script.
  static constexpr std::size_t kChannelBatchBytes = std::size_t{1} << 20;
  std::mutex backlog_mutex;
  std::map<std::string, PageBacklog> backlogs;

  // `script` for one window's page, after everything sent to it before.
  void enqueue(const std::string& label, std::string script, bool channel) {
    bool post_pump = false;
    {
      std::lock_guard lock(backlog_mutex);
      PageBacklog& page = backlogs[label];
      const bool was_empty = page.waiting.empty();
      const std::size_t size = channel ? script.size() : 0;
      page.bytes += size;
      if (channel && !was_empty && page.waiting.back().channel &&
          page.waiting.back().text.size() + script.size() <= kChannelBatchBytes) {
        page.waiting.back().text += script;
        page.waiting.back().counted += size;
      } else {
        page.waiting.push_back(PageScript{std::move(script), channel, size});
      }
      // A queue that is not empty waits for a pump already posted or for
      // the channel script still running, which pumps when it has run.
      if (!page.pump_posted && was_empty &&
          (!channel || page.channel_running < kChannelScriptsAhead)) {
        page.pump_posted = true;
        post_pump = true;
      }
    }
    if (post_pump) post([self = shared_from_this(), label] { self->pump(label, true); });
  }

  // GUI thread: hands the window's waiting scripts to its web view, up to a
  // channel script that must wait for the one still running.
  void pump(const std::string& label, bool posted) {
    if (windows.find(label) == windows.end()) {
      backlog_forget(label);
      return;
    }
    for (;;) {
      PageScript next;
      {
        std::lock_guard lock(backlog_mutex);
        auto it = backlogs.find(label);
        if (it == backlogs.end()) return;
        PageBacklog& page = it->second;
        if (posted) page.pump_posted = false;
        posted = false;
        if (page.waiting.empty()) return;
        if (page.waiting.front().channel && page.channel_running >= kChannelScriptsAhead) return;
        next = std::move(page.waiting.front());
        page.waiting.pop_front();
        if (next.channel) ++page.channel_running;
      }
      if (!evaluate(label, next) && next.channel) channel_script_ran(label, next.counted);
    }
  }

  // GUI thread: false when the window no longer shows the configured origin
  // (the script is dropped). A channel script counts as run once the page
  // has run it (or it will never run).
  bool evaluate(const std::string& label, const PageScript& script) {
    auto it = windows.find(label);
    if (it == windows.end()) return false;
    WindowImpl& w = *it->second;
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !w.page_trusted || !same_origin(uri, ctx.ui_origin)) return false;
    if (!script.channel) {
      webkit_web_view_evaluate_javascript(w.view, script.text.c_str(),
                                          static_cast<gssize>(script.text.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return true;
    }
    struct Ran {
      std::weak_ptr<AppCore> core;
      std::string label;
      std::size_t size;
    };
    webkit_web_view_evaluate_javascript(
        w.view, script.text.c_str(), static_cast<gssize>(script.text.size()), nullptr, nullptr,
        nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Ran> ran(static_cast<Ran*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          if (auto core = ran->core.lock()) {
            core->channel_script_ran(ran->label, ran->size);
            core->pump(ran->label, false);
          }
        },
        new Ran{weak_from_this(), label, script.counted});
    return true;
  }

  void channel_script_ran(const std::string& label, std::size_t bytes) {
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard lock(backlog_mutex);
      auto it = backlogs.find(label);
      if (it == backlogs.end()) return;
      --it->second.channel_running;
      it->second.bytes -= std::min(bytes, it->second.bytes);
      if (it->second.bytes <= Channel::kPageBacklog) woken.swap(it->second.waiters);
    }
    for (auto& wake : woken) wake();
  }
  bool backlog_room(const std::string& label, std::function<void()> wake) {
    std::lock_guard lock(backlog_mutex);
    if (!has_window(label)) return true;
    PageBacklog& backlog = backlogs[label];
    if (backlog.bytes <= Channel::kPageBacklog) return true;
    backlog.waiters.push_back(std::move(wake));
    return false;
  }
  // The window is gone: nothing waits for its page any more, and what was
  // still to go to it is dropped.
  void backlog_forget(const std::string& label) {
    decltype(backlogs)::node_type gone;
    {
      std::lock_guard lock(backlog_mutex);
      gone = backlogs.extract(label);
    }
    if (!gone) return;
    for (auto& wake : gone.mapped().waiters) wake();
  }

  // A channel message's script, counted in the window's page backlog until
  // the page has run it (or it will never run). It runs on its own: a
  // handler that throws does not keep the next message from its page.
  void eval_counted(const std::string& label, std::string script) {
    enqueue(label, std::move(script), true);
  }

  bool has_window(const std::string& label) {
    std::lock_guard lock(mutex);
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }

  // Evaluates `script` in the page world of one window, when the window is
  // still open and still shows the configured origin.
  void eval_in(const std::string& label, std::string script) {
    enqueue(label, std::move(script), false);
  }

  void eval_everywhere(const std::string& script) {
    std::vector<std::string> open;
    {
      std::lock_guard lock(mutex);
      open = labels;
    }
    for (const auto& label : open) enqueue(label, script, false);
  }

  // `value_js`: the reply's value as ASCII-only JSON text.
  void deliver_reply(const std::string& label, double id, bool ok, std::string value_js) {
    eval_in(label, reply_script(id, ok, std::move(value_js)));
  }

  bool emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!valid_event_name(event)) return false;
    std::vector<std::shared_ptr<std::function<void(const std::string&)>>> targets;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, l] : listeners) {
        if (l.event == event) targets.push_back(l.handler);
      }
    }
    // Written only for a listener: the desktop's own events have none.
    if (!targets.empty()) {
      const std::string text =
          payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      for (auto& t : targets) (*t)(text);
    }
    eval_everywhere(event_script(event, payload));
    return true;
  }

  Reply make_reply(const std::string& label, double id);

  void on_message(WindowImpl& w, WebKitJavascriptResult* result);
  void route(Invocation inv);

  WindowImpl* open_window(const WindowConfig& config);
  void window_event(const std::string& label, WindowEvent event) {
    if (window_event_handler) window_event_handler(handle(), label, event);
  }
  void on_destroyed(WindowImpl* w) {
    std::string label = w->label;
    window_event(label, WindowEvent::Destroyed);
    {
      std::lock_guard lock(mutex);
      labels.erase(std::remove(labels.begin(), labels.end(), label), labels.end());
    }
    // The view outlives this record by a moment (GTK destroys the children
    // after the window's own "destroy"); it must not call back into it.
    if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
    windows.erase(label);
    backlog_forget(label);
    if (windows.empty() && loop) g_main_loop_quit(loop);
  }

  void close_all() {
    post([self = shared_from_this()] {
      std::vector<std::string> open;
      for (auto& [label, w] : self->windows) open.push_back(label);
      for (auto& label : open) self->request_close(label);
    });
  }

  // GUI thread: the same path as the user's close button.
  void request_close(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    window_event(label, WindowEvent::CloseRequested);
    it = windows.find(label);
    if (it != windows.end()) gtk_widget_destroy(it->second->window);
  }

  ~AppCore() {
    for (auto id : signal_sources) g_source_remove(id);
    for (auto& [label, w] : windows) {
      if (!w->window) continue;
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      g_signal_handlers_disconnect_by_data(w->view, w.get());
      gtk_widget_destroy(w->window);
    }
    if (loop) g_main_loop_unref(loop);
  }
};

struct Reply::State {
  std::weak_ptr<AppCore> core;
  std::string window;
  double id = 0;
  std::atomic<bool> done{false};

  void send(bool ok, const nlohmann::ordered_json& value) {
    if (done.exchange(true)) return;
    if (auto c = core.lock()) c->deliver_reply(window, id, ok, ordered_to_js(value));
  }
  void send_text(JsonText value) {
    if (done.exchange(true)) return;
    if (auto c = core.lock()) c->deliver_reply(window, id, true, std::move(value.text));
  }
  ~State() { send(false, "command ended without a reply"); }
};

void Reply::resolve(nlohmann::ordered_json value) const {
  if (state_) state_->send(true, value);
}
void Reply::resolve_text(JsonText text) const {
  if (state_) state_->send_text(std::move(text));
}
void Reply::reject(nlohmann::json error) const {
  if (state_) state_->send(false, error);
}
bool Reply::replied() const { return !state_ || state_->done.load(); }

Reply AppCore::make_reply(const std::string& label, double id) {
  Reply r;
  r.state_ = std::make_shared<Reply::State>();
  r.state_->core = weak_from_this();
  r.state_->window = label;
  r.state_->id = id;
  return r;
}

void AppCore::on_message(WindowImpl& w, WebKitJavascriptResult* result) {
  // The message carries no origin: only the top frame of the configured
  // origin may call, and only when the user's own program served it.
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !w.page_trusted || !same_origin(uri, ctx.ui_origin)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string text(raw);
  g_free(raw);
  // The strict reader, with its depth limit: a message nested without end
  // must not take the GUI thread's stack. One that does not read has no id
  // to answer and is dropped, as one that is not a call.
  Result<JsonDocument> message = parse_json(std::move(text));
  if (!message) return;
  JsonValue root = message->root();
  if (!root.is_object()) return;
  auto [id, cmd, args] = root.find_all("id", "cmd", "args");
  if (!id.valid() || !id.is_number() || !cmd.valid() || !cmd.is_string()) return;
  Invocation inv;
  inv.command = std::string(cmd.as_string());
  inv.reply = make_reply(w.label, id.as_double());
  if (args.valid() && args.is_string()) {
    // The bridge sends the arguments as their own JSON text, so that
    // arguments too deep to read are refused to the call that sent them.
    Result<JsonDocument> read = parse_json(std::string(args.as_string()));
    if (!read) {
      inv.reply.reject("invalid args for command `" + inv.command + "`: " + read.error());
      return;
    }
    inv.args = to_json(read->root());
  } else if (args.valid()) {
    inv.args = to_json(args);
  }
  if (inv.args.is_null()) inv.args = nlohmann::json::object();
  inv.window = w.label;
  inv.app = handle();
  route(std::move(inv));
}

void AppCore::route(Invocation inv) {
  try {
    std::string_view cmd = inv.command;
    if (cmd.starts_with("plugin:")) {
      auto bar = cmd.find('|');
      if (bar != std::string_view::npos) {
        auto name = cmd.substr(7, bar - 7);
        auto sub = cmd.substr(bar + 1);
        for (auto& p : plugins) {
          if (p->name() != name) continue;
          auto perm = p->permission(sub);
          if (!perm) break;
          if (std::find(ctx.capabilities.begin(), ctx.capabilities.end(), *perm) ==
              ctx.capabilities.end()) {
            inv.reply.reject(inv.command + " not allowed by the application's capabilities");
            return;
          }
          std::string sub_name(sub);
          p->invoke(sub_name, std::move(inv));
          return;
        }
      }
    } else if (invoke_handler && invoke_handler(inv)) {
      return;
    }
    inv.reply.reject("Command " + inv.command + " not found");
  } catch (const std::exception& e) {
    inv.reply.reject(std::string(e.what()));
  }
}

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->core->window_event(w->label, WindowEvent::CloseRequested);
  return FALSE;  // let GTK destroy the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->core->on_destroyed(w);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->core->window_event(w->label, WindowEvent::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->core->window_event(w->label, WindowEvent::Unfocused);
  return FALSE;
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->core->window_event(w->label, WindowEvent::Resized);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->core->on_message(*w, result);
}

constexpr guint kFirstRetryMs = 250;
constexpr guint kLongestRetryMs = 2000;

void refuse_ui_page(WindowImpl* w, const char* uri, std::string refusal);

// A load of the UI's page that starts drops a refusal notice not shown yet:
// shown later, the notice would cancel that load, and with it the retry
// that a failed load schedules.
void drop_refusal_notice(WindowImpl* w) {
  if (w->refusal_source) {
    g_source_remove(w->refusal_source);
    w->refusal_source = 0;
  }
}

// Loads a page of the UI's origin once the listener on its port is shown
// to be the user's; otherwise refuses it without asking anything of that
// port.
void load_ui_page(WindowImpl* w, const std::string& uri) {
  if (auto refusal = foreign_ui_listener(w->core->ctx.ui_origin, false)) {
    refuse_ui_page(w, uri.c_str(), std::move(*refusal));
    return;
  }
  drop_refusal_notice(w);
  webkit_web_view_load_uri(w->view, uri.c_str());
}

gboolean on_retry(gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->retry_source = 0;
  const std::string uri = w->retry_uri;
  load_ui_page(w, uri);
  return G_SOURCE_REMOVE;
}

// Loads `uri` again after a growing pause (unless a retry is due already).
void schedule_retry(WindowImpl* w, const char* uri) {
  w->retry_uri = uri;
  if (!w->retry_source) {
    w->retry_delay_ms =
        w->retry_delay_ms == 0 ? kFirstRetryMs : std::min(w->retry_delay_ms * 2, kLongestRetryMs);
    w->retry_source = g_timeout_add(w->retry_delay_ms, on_retry, w);
  }
}

// Shown from an idle source: a refusal is decided inside WebKit's own
// signals, where no other load may start.
gboolean on_show_refusal(gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->refusal_source = 0;
  w->refusal_shown = w->refusal;
  const std::string html = notice_page_html("The user interface was not loaded", w->refusal);
  webkit_web_view_load_html(w->view, html.c_str(), "about:blank");
  return G_SOURCE_REMOVE;
}

// A page of the UI's origin that another user's program would serve: the
// window loads nothing from it, says why (in the log once for each reason)
// and asks again later, until the user's own server answers there.
void refuse_ui_page(WindowImpl* w, const char* uri, std::string refusal) {
  w->page_trusted = false;
  if (refusal != w->refusal) {
    std::fprintf(stderr, "velkor-drom: not loading %s: %s\n", uri, refusal.c_str());
    std::fflush(stderr);
    w->refusal = std::move(refusal);
  }
  if (w->refusal_shown != w->refusal && !w->refusal_source)
    w->refusal_source = g_idle_add(on_show_refusal, w);
  schedule_retry(w, uri);
}

bool navigation_allowed(const std::string& uri, const std::string& origin) {
  if (uri.starts_with("about:")) return true;
  if (uri.starts_with("blob:")) return same_origin(std::string_view(uri).substr(5), origin);
  return same_origin(uri, origin);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  if (!uri || !navigation_allowed(uri, w->core->ctx.ui_origin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Before anything is asked of the UI's port: whose program listens there.
  if (same_origin(uri, w->core->ctx.ui_origin)) {
    if (auto refusal = foreign_ui_listener(w->core->ctx.ui_origin, false)) {
      webkit_policy_decision_ignore(decision);
      refuse_ui_page(w, uri, std::move(*refusal));
      return TRUE;
    }
    drop_refusal_notice(w);
  }
  return FALSE;
}

// A page of the UI's origin that could not be loaded (its server is not
// running yet, or has gone): say once what the window waits for and load
// it again later. Loads that were cancelled or refused are left alone.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!failing_uri || !same_origin(failing_uri, w->core->ctx.ui_origin)) return FALSE;
  if (error && (error->domain == WEBKIT_POLICY_ERROR ||
                g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))) {
    return FALSE;
  }
  // The proxy found another user's program answering on the UI's port.
  if (auto refusal = w->core->ui_proxy ? w->core->ui_proxy->refusal() : std::nullopt) {
    refuse_ui_page(w, failing_uri, std::move(*refusal));
    return TRUE;
  }
  if (!w->told_waiting) {
    w->told_waiting = true;
    std::fprintf(stderr,
                 "velkor-drom: waiting for the user interface at %s (nothing answers there yet: "
                 "start the UI's development server; the window loads it once it answers)\n",
                 failing_uri);
    std::fflush(stderr);
  }
  schedule_retry(w, failing_uri);
  drop_refusal_notice(w);
  w->refusal.clear();  // a later refusal is logged and shown again
  w->refusal_shown.clear();
  // Said meanwhile by a page of no origin, which the bridge never serves.
  const std::string html = notice_page_html(
      "Waiting for the user interface",
      std::string("Nothing answers at ") + failing_uri + " yet" +
          (error && error->message ? std::string(" (") + error->message + ")" : std::string()) +
          ". Start the user interface's server; the window loads it once it answers.");
  webkit_web_view_load_html(w->view, html.c_str(), "about:blank");
  return TRUE;
}

// A page of the UI's origin whose answer came (committed) is checked again,
// and once it is the user's, the waiting ends.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  w->page_trusted = false;
  if (!uri || !same_origin(uri, w->core->ctx.ui_origin)) return;
  // Whatever was on screen has gone.
  w->refusal_shown.clear();
  // The port may have changed hands since the load was allowed.
  if (auto refusal = foreign_ui_listener(w->core->ctx.ui_origin, true)) {
    webkit_web_view_stop_loading(view);
    refuse_ui_page(w, uri, std::move(*refusal));
    return;
  }
  w->page_trusted = true;
  w->refusal.clear();
  if (w->retry_source) {
    g_source_remove(w->retry_source);
    w->retry_source = 0;
  }
  w->retry_delay_ms = 0;
  w->told_waiting = false;
}

// A request of a page of the UI's origin was answered by another user's
// program: whatever that page is doing, it loses the bridge and gives way
// to the notice, until the user's own server answers again.
void refuse_on_screen_pages(AppCore& core, const std::string& refusal) {
  for (auto& [label, w] : core.windows) {
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !same_origin(uri, core.ctx.ui_origin)) continue;
    const std::string page = uri;
    webkit_web_view_stop_loading(w->view);
    refuse_ui_page(w.get(), page.c_str(), refusal);
  }
}

// A page of another user's program must not come back from a service
// worker it registered, which would answer without a request.
void disable_service_workers(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "ServiceWorkers")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

gboolean on_unix_signal(gpointer data) {
  static_cast<AppCore*>(data)->close_all();
  return G_SOURCE_CONTINUE;
}

}  // namespace

WindowImpl* AppCore::open_window(const WindowConfig& config) {
  auto w = std::make_unique<WindowImpl>();
  w->core = this;
  w->label = config.label;
  w->ucm.ptr = webkit_user_content_manager_new();

  auto add_script = [&](std::string_view source, const char* world) {
    std::string text(source);
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm.ptr, script);
    webkit_user_script_unref(script);
  };
  add_script(assets::shell_bridge_js, nullptr);
  add_script(assets::shell_ipc_world_js, kWorld);
  if (!ctx.content_security_policy.empty()) {
    add_script(std::string(assets::shell_csp_js) + "(" + to_js(ctx.content_security_policy) + ");",
               kWorld);
  }

  w->message_signal =
      g_signal_connect(w->ucm.ptr, (std::string("script-message-received::") + kHandler).c_str(),
                       G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_in_world(w->ucm.ptr, kHandler,
                                                                       kWorld);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.ptr,
                                         "user-content-manager", w->ucm.ptr, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  disable_service_workers(settings);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
  g_signal_connect(w->window, "size-allocate", G_CALLBACK(on_size_allocate), w.get());

  std::string url = ctx.ui_origin + "/" + config.url;
  load_ui_page(w.get(), url);
  gtk_widget_show_all(w->window);

  auto* raw = w.get();
  {
    std::lock_guard lock(mutex);
    labels.push_back(config.label);
  }
  windows.emplace(config.label, std::move(w));
  return raw;
}

// ---- AppHandle ----

ListenerId AppHandle::listen(std::string event,
                             std::function<void(const std::string&)> handler) const {
  ListenerId id = core_->next_id++;
  std::lock_guard lock(core_->mutex);
  core_->listeners.emplace(
      id, Listener{std::move(event),
                   std::make_shared<std::function<void(const std::string&)>>(std::move(handler))});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mutex);
  core_->listeners.erase(id);
}

StateManager& AppHandle::state() const { return core_->state; }
velkor::Runtime& AppHandle::runtime() const { return *core_->runtime; }
boost::asio::any_io_executor AppHandle::executor() const { return core_->runtime->executor(); }
void AppHandle::run_on_main(std::function<void()> fn) const { core_->post(std::move(fn)); }

std::vector<std::string> AppHandle::webview_windows() const {
  std::lock_guard lock(core_->mutex);
  return core_->labels;
}

VoidResult AppHandle::add_plugin(std::unique_ptr<Plugin> plugin) const {
  auto result = plugin->setup(*this);
  if (!result) return result;
  core_->plugins.push_back(std::move(plugin));
  return {};
}

void AppHandle::close_window(const std::string& label) const {
  core_->post([core = core_, label] { core->request_close(label); });
}

void AppHandle::destroy_window(const std::string& label) const {
  core_->post([core = core_, label] {
    auto it = core->windows.find(label);
    if (it != core->windows.end()) gtk_widget_destroy(it->second->window);
  });
}

void AppHandle::set_window_title(const std::string& label, const std::string& title) const {
  core_->post([core = core_, label, title] {
    auto it = core->windows.find(label);
    if (it != core->windows.end())
      gtk_window_set_title(GTK_WINDOW(it->second->window), title.c_str());
  });
}

void AppHandle::focus_window(const std::string& label) const {
  core_->post([core = core_, label] {
    auto it = core->windows.find(label);
    if (it != core->windows.end()) gtk_window_present(GTK_WINDOW(it->second->window));
  });
}

void AppHandle::exit(int code) const {
  core_->exit_code = code;
  core_->close_all();
}

void AppHandle::restart() const {
  core_->restart = true;
  core_->close_all();
}

const Context& AppHandle::context() const { return core_->ctx; }

// AppHandle::emit, AppHandle::resource_dir and Channel live in handle.cpp,
// which links no GTK; these are what they call on a live core.

namespace {

bool emit_through_core(AppCore& core, std::string_view event,
                       const nlohmann::ordered_json& payload) {
  return core.running.load() && core.emit(event, payload);
}

bool send_text_through_core(AppCore& core, const std::string& window, std::uint64_t id,
                            JsonText message) {
  if (!core.has_window(window)) return false;
  core.eval_counted(window, channel_script(id, message.text));
  return true;
}

bool send_through_core(AppCore& core, const std::string& window, std::uint64_t id,
                       const nlohmann::json& message) {
  return send_text_through_core(core, window, id, JsonText{to_js(message)});
}

bool channel_room_of_core(AppCore& core, const std::string& window, std::function<void()> wake) {
  return core.backlog_room(window, std::move(wake));
}

constexpr detail::CoreLink kGtkCoreLink{&emit_through_core, &send_through_core,
                                        &send_text_through_core, &channel_room_of_core};

}  // namespace

// ---- Builder ----

Builder::Builder() {
  detail::install_core_link(&kGtkCoreLink);
  core_ = std::make_shared<AppCore>();
  core_->plugins.push_back(make_core_event_plugin());
  core_->plugins.push_back(make_core_window_plugin());
  core_->plugins.push_back(make_core_app_plugin());
}
Builder::~Builder() = default;

Builder& Builder::runtime(velkor::Runtime& rt) {
  core_->runtime = &rt;
  return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event_handler = std::move(handler);
  return *this;
}
StateManager& Builder::state() { return core_->state; }

Result<RunOutcome> Builder::run(Context context) {
  auto core = core_;
  core->ctx = std::move(context);
  if (!core->runtime) return Err("no async runtime installed");
  if (!gtk_init_check(nullptr, nullptr)) {
    return Err(
        "cannot open a display: no graphical session is available (set DISPLAY or "
        "WAYLAND_DISPLAY, or run under xvfb-run)");
  }
  core->web_context.ptr = webkit_web_context_new_ephemeral();
  // Nothing a load brought is kept for a later one: a page the window
  // refused (another user's program answered on the UI port) must never
  // come back from a cache once the user's own server is there.
  webkit_web_context_set_cache_model(core->web_context.ptr, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  core->running = true;
  AppHandle app = core->handle();

  // Plugins first, in the order they were added (the core ones lead), then
  // the setup hook, then the windows.
  for (std::size_t i = 0; i < core->plugins.size(); ++i) {
    auto result = core->plugins[i]->setup(app);
    if (!result) {
      core->running = false;
      return Err("plugin " + core->plugins[i]->name() + " failed to start: " + result.error());
    }
  }
  if (core->setup_hook) {
    auto result = core->setup_hook(app);
    if (!result) {
      core->running = false;
      return Err("setup failed: " + result.error());
    }
  }
  // Whose program answered is known for each connection only where the
  // app makes the connection itself: the window's requests go through its
  // own proxy, loopback ones too (no host is left out).
  if (auto ui = parse_origin(core->ctx.ui_origin);
      ui && (ui->host == "localhost" || ui->host == "127.0.0.1" || ui->host == "[::1]")) {
    std::weak_ptr<AppCore> weak = core;
    auto proxy = UiProxy::start(core->ctx.ui_origin, [weak](const std::string& refusal) {
      if (auto live = weak.lock()) {
        live->post([live, refusal] { refuse_on_screen_pages(*live, refusal); });
      }
    });
    if (!proxy) {
      core->running = false;
      return Err("cannot start the window's proxy: " + proxy.error());
    }
    core->ui_proxy = std::move(*proxy);
    const std::string proxy_uri = core->ui_proxy->uri();
    const char* const no_exceptions[] = {nullptr};
    WebKitNetworkProxySettings* proxy_settings =
        webkit_network_proxy_settings_new(nullptr, no_exceptions);
    webkit_network_proxy_settings_add_proxy_for_scheme(proxy_settings, "http", proxy_uri.c_str());
    webkit_network_proxy_settings_add_proxy_for_scheme(proxy_settings, "ws", proxy_uri.c_str());
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(core->web_context.ptr),
        WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy_settings);
    webkit_network_proxy_settings_free(proxy_settings);
  }
  // Set last, so that nothing started before takes the display's I/O error
  // handler back.
  end_children_when_display_is_lost();
  core->loop = g_main_loop_new(nullptr, FALSE);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    core->signal_sources.push_back(g_unix_signal_add(sig, on_unix_signal, core.get()));
  }
  for (const auto& w : core->ctx.windows) core->open_window(w);
  if (!core->windows.empty()) g_main_loop_run(core->loop);
  core->running = false;
  core->ui_proxy.reset();

  // Let pending replies and posts that were queued before the end run or
  // be released.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return RunOutcome{core->exit_code.load(), core->restart.load()};
}

}  // namespace velkor::shell
