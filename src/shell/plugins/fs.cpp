#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <sstream>

#include "shell/plugins/plugins.h"
#include "util/runtime.h"

namespace velkor::shell {

namespace {

namespace fs = std::filesystem;

nlohmann::json read_dir(const fs::path& path) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : fs::directory_iterator(path)) {
    std::error_code ec;
    entries.push_back({{"name", entry.path().filename().string()},
                       {"isDirectory", entry.is_directory(ec)},
                       {"isFile", entry.is_regular_file(ec)},
                       {"isSymlink", entry.is_symlink(ec)}});
  }
  return entries;
}

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("failed to open file at path: " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FsPlugin final : public Plugin {
 public:
  std::string name() const override { return "fs"; }
  std::optional<std::string> permission(std::string_view command) const override {
    if (command == "read_dir") return "fs:allow-read-dir";
    if (command == "read_text_file") return "fs:allow-read-text-file";
    if (command == "watch") return "fs:allow-watch";
    if (command == "unwatch") return "fs:allow-unwatch";
    return std::nullopt;
  }
  void invoke(std::string_view command, Invocation inv) override {
    if (command == "watch" || command == "unwatch") {
      inv.reply.reject("watching files is not supported");
      return;
    }
    if (!inv.args.contains("path") || !inv.args["path"].is_string()) {
      inv.reply.reject("invalid args for command " + std::string(command) +
                       ": missing required key path");
      return;
    }
    fs::path path = inv.args["path"].get<std::string>();
    bool dir = command == "read_dir";
    // Taken before `inv` is moved into the task.
    auto& pool = inv.app.runtime().blocking_pool();
    boost::asio::post(pool, [inv = std::move(inv), path, dir] {
      try {
        if (dir) {
          inv.reply.resolve(read_dir(path));
        } else {
          inv.reply.resolve(read_text_file(path));
        }
      } catch (const std::exception& e) {
        inv.reply.reject(std::string(e.what()));
      }
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace velkor::shell
