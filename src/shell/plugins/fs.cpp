/*
 * Reads folders and text files for the page and reports file changes to it. Reads are posted to
 * the runtime's blocking pool and settle their reply from there, while `watch` and `unwatch` stay
 * on the calling thread, because the monitors and the map that owns them have no lock. A watch
 * lives in that map under a numeric id; its GIO signals carry a raw pointer to it, so erasing the
 * entry must also disconnect them, which its destructor does.
 */
#include <gio/gio.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>

#include "shell/plugins/plugins.h"
#include "util/file_read.h"
#include "util/nul_check.h"
#include "util/runtime.h"

namespace velkor::shell {

namespace {

namespace fs = std::filesystem;

// Lists direct entries in whatever order the system gives. A path that cannot be opened throws,
// and the caller turns that into a rejection.
nlohmann::json read_dir(const fs::path& path) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : fs::directory_iterator(path)) {
    // With an error code, a type query that fails gives false instead of ending the listing. The
    // first two queries follow links, so a link to a folder has both `isDirectory` and `isSymlink`
    // true.
    std::error_code ec;
    entries.push_back({{"name", entry.path().filename().string()},
                       {"isDirectory", entry.is_directory(ec)},
                       {"isFile", entry.is_regular_file(ec)},
                       {"isSymlink", entry.is_symlink(ec)}});
  }
  return entries;
}

// Never blocks on a FIFO or device, and reads at most the common cap.
Result<std::string> read_text_file(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) return Err("failed to read file at path: " + path.string() + ": " + text.error());
  return text;
}

// One `watch` call: a monitor per path, reporting into the caller's channel.
// GUI thread only.
struct Watch {
  Channel channel;
  // Holds one reference to each monitor, released in the destructor.
  std::vector<GFileMonitor*> monitors;

  ~Watch() {
    for (auto* m : monitors) {
      // Disconnecting comes first, so that no signal reaches `on_changed` with a pointer to an
      // object being destroyed.
      g_signal_handlers_disconnect_by_data(m, this);
      g_file_monitor_cancel(m);
      g_object_unref(m);
    }
  }
};

// Empty when there is no file or it has no local path; GIO returns an allocated string that is
// freed here.
std::string file_path(GFile* file) {
  if (!file) return {};
  char* p = g_file_get_path(file);
  std::string out = p ? p : "";
  g_free(p);
  return out;
}

void on_changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  const char* type = "other";
  switch (event) {
    case G_FILE_MONITOR_EVENT_CREATED:
    case G_FILE_MONITOR_EVENT_MOVED_IN:
      type = "create";
      break;
    case G_FILE_MONITOR_EVENT_CHANGED:
    case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
      type = "modify";
      break;
    case G_FILE_MONITOR_EVENT_DELETED:
    case G_FILE_MONITOR_EVENT_MOVED_OUT:
      type = "remove";
      break;
    case G_FILE_MONITOR_EVENT_RENAMED:
      type = "rename";
      break;
    default:
      return;  // hints such as "changes done" carry nothing new
  }
  nlohmann::json paths = nlohmann::json::array({file_path(file)});
  // A rename carries two paths, old then new: `a` renamed to `b` in `/d` sends `["/d/a","/d/b"]`.
  if (other) paths.push_back(file_path(other));
  watch->channel.send({{"type", type}, {"paths", paths}});
}

class FsPlugin final : public CommandTablePlugin {
 public:
  FsPlugin()
      : CommandTablePlugin("fs", {{"read_dir", "fs:allow-read-dir"},
                                  {"read_text_file", "fs:allow-read-text-file"},
                                  {"watch", "fs:allow-watch"},
                                  {"unwatch", "fs:allow-unwatch"}}) {}
  void invoke(std::string_view command, Invocation inv) override {
    if (command == "watch") return watch(std::move(inv));
    auto args = plugin_args(command, inv);
    if (!args) return inv.reply.reject(args.error());
    if (command == "unwatch") {
      auto rid = args->u64("rid");
      if (!rid) return inv.reply.reject(rid.error());
      // Destroying the entry stops its monitors. An unknown id removes nothing and still succeeds,
      // so a repeated `unwatch` does no harm.
      watches_.erase(*rid);
      inv.reply.resolve(nullptr);
      return;
    }
    auto path_arg = args->string("path");
    if (!path_arg) return inv.reply.reject(path_arg.error());
    fs::path path = std::move(*path_arg);
    // The task gets this flag because `command` is only a view and may not outlive the call.
    bool dir = command == "read_dir";
    // Taken before `inv` is moved into the task.
    auto& pool = inv.app.runtime().blocking_pool();
    boost::asio::post(pool, [inv = std::move(inv), path, dir] {
      // Nothing may escape into the pool's thread; a failed listing throws and has to reach the
      // page as a rejection.
      try {
        if (dir) {
          inv.reply.resolve(read_dir(path));
        } else if (auto text = read_text_file(path)) {
          inv.reply.resolve(std::move(*text));
        } else {
          inv.reply.reject(text.error());
        }
      } catch (const std::exception& e) {
        inv.reply.reject(std::string(e.what()));
      }
    });
  }

 private:
  // Watches each of `paths` (a file, or a folder and its direct entries)
  // and streams {type, paths} messages into `onEvent`; replies with the id
  // that `unwatch` takes.
  void watch(Invocation inv) {
    auto args = plugin_args("watch", inv);
    if (!args) return inv.reply.reject(args.error());
    auto paths = args->strings("paths");
    if (!paths) return inv.reply.reject(paths.error());
    auto channel = Channel::from_arg(inv.app, inv.window, args->value("onEvent").value_or(nullptr));
    if (!channel) {
      inv.reply.reject("invalid args for command watch: expected paths and onEvent");
      return;
    }
    // The temporary is destroyed while its monitor list is still empty, so its destructor releases
    // nothing.
    auto w = std::make_unique<Watch>(Watch{*channel, {}});
    for (const auto& p : *paths) {
      // `c_str()` below would end at an embedded NUL and watch a shorter path. This return, like
      // the one for a failed monitor, drops `w` and with it the monitors of earlier paths: a call
      // watches all its paths or none.
      if (auto clean = refuse_nul(p, "path"); !clean) return inv.reply.reject(clean.error());
      GFile* file = g_file_new_for_path(p.c_str());
      GError* error = nullptr;
      GFileMonitor* monitor = g_file_monitor(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
      g_object_unref(file);
      if (!monitor) {
        inv.reply.reject(std::string(error ? error->message : "cannot watch ") + (error ? "" : p));
        if (error) g_error_free(error);
        return;
      }
      w->monitors.push_back(monitor);
      // The raw pointer stays good after the move into the map, since only the `unique_ptr` moves
      // and not the `Watch`.
      g_signal_connect(monitor, "changed", G_CALLBACK(on_changed), w.get());
    }
    std::uint64_t rid = next_rid_++;
    watches_.emplace(rid, std::move(w));
    inv.reply.resolve(rid);
  }

  // Ids count up from 1 and are not reused after `unwatch`, so a stale id cannot end a newer
  // watch.
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Watch>> watches_;
};

}  // namespace

std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace velkor::shell
