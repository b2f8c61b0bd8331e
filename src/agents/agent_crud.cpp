/*
 * Creates, rewrites and deletes agent files on the machine where it runs. Each command first turns
 * its scope or source into a base folder. Creation hands the form to write_agent, which settles
 * the file name. Update and delete check the id, take the lock of the file's path, and look the
 * file up with find_agent_file. From then on they work through the opened folder and the bare file
 * name, so the lookup and the change concern the same folder.
 */
#include "agents/agent_crud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/sources.h"
#include "agents/storage.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/open_beneath.h"
#include "util/os_error.h"
#include "util/project_folder.h"
#include "util/utf8.h"

namespace velkor::agents {

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) { return std::getenv(name); }

// The id becomes a file name by adding ".md" and is also part of the lock path, so an id such as
// "../x" has to be refused before either is built.
VoidResult check_id(const std::string& id) {
  if (!is_plain_file_component(id)) return Err("Invalid agent id '" + id + "'");
  return {};
}

// An agent file of a scope, opened for a change: the scope's agents folder
// (no link in it), the file's name there, and its path for messages.
struct AgentFile {
  // Owns the descriptor of the agents folder; it has to stay open until the last read, write or
  // unlink made relative to it.
  UniqueFd dir;
  std::string name;
  fs::path path;
};

// Absence is a state and not an error, because the callers differ: update reports it, delete takes
// it as done.
enum class Found { file, missing };

// The agent file `id` of the scope whose folder is `base`. A missing folder
// or file is `Found::missing`; a link (the folder, or the file itself) is
// refused: a link could lead out of the scope's folder, and the file it
// points to is not the system's to write or remove.
Result<std::pair<Found, AgentFile>> find_agent_file(const fs::path& base, const std::string& id) {
  // Name and path are filled in first, so that a caller can name the file in its message even when
  // the result is missing.
  AgentFile out{UniqueFd(), id + ".md", agents_dir_of(base) / (id + ".md")};
  auto dir = open_agents_dir(base, false);
  if (!dir) {
    if (dir.error().kind == AgentsDirError::missing)
      return std::pair{Found::missing, std::move(out)};
    return Err(dir.error().message);
  }
  out.dir = std::move(*dir);
  // AT_SYMLINK_NOFOLLOW describes the entry itself. Without it a link would show the type of its
  // target and the test below could not see it.
  struct stat st {};
  if (::fstatat(out.dir.get(), out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::pair{Found::missing, std::move(out)};
    return Err("Cannot read agent file " + path_text(out.path) + ": " + errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return Err("Agent file " + path_text(out.path) +
               " is a symbolic link; agent files are never written or removed through a link");
  }
  return std::pair{Found::file, std::move(out)};
}

// The file's keys as the create or update form sends them; the view lives
// as long as the form.
template <typename Form>
AgentFileFields agent_fields_of(const Form& form) {
  // An absent value and an empty text both become an empty view, so they look alike to whoever
  // writes the file.
  auto text = [](const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view();
  };
  return {.name = form.name,
          .description = text(form.description),
          .model = form.model,
          .system_prompt = text(form.system_prompt),
          .system_prompt_mode = form.system_prompt_mode,
          .bin_name = form.bin_name,
          .provider = form.provider,
          .web_search = form.web_search};
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> agent_create_impl(
    proto::ops::AgentCreate args) {
  fs::path base;
  // An absent scope compares unequal to "global", so it selects the project folder, as does any
  // other text.
  if (args.scope == "global") {
    const char* home = env("HOME");
    if (home == nullptr) home = env("USERPROFILE");
    if (home == nullptr)
      co_return Err("HOME / USERPROFILE not set — cannot resolve global agents dir");
    base = home;
  } else {
    if (auto folder = require_project_folder(args.project_path, "Project path"); !folder)
      co_return Err(folder.error());
    base = args.project_path;
  }
  // The slug returned here is the agent's id from now on; it may differ from the name, which is
  // why the reply carries both.
  auto slug = write_agent(base, agent_fields_of(args));
  if (!slug) co_return Err(slug.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = *slug;
  out["name"] = args.name;
  out["scope"] = args.scope.value_or("project");
  co_return out;
}

// Accepts the sources global, project and predefined, and requires the file to exist. The old file
// is read and the new text written under one lock.
boost::asio::awaitable<VoidResult> agent_update_impl(proto::ops::AgentUpdate args) {
  fs::path base;
  if (args.source == "global") {
    const char* home = env("HOME");
    if (home == nullptr) co_return Err("HOME not set");
    base = home;
  } else if (args.source == "project") {
    if (auto folder = require_project_folder(args.project_path, "Project path"); !folder)
      co_return Err(folder.error());
    base = args.project_path;
  } else if (args.source == "predefined") {
    base = build_tree_agents_base();
  } else {
    co_return Err("Cannot update agent with source '" + args.source + "'");
  }
  if (auto valid = check_id(args.id); !valid) co_return valid;

  // Taken before the lookup and held until the coroutine returns. Otherwise another holder of this
  // lock could change the file between the read and the write, and its front matter lines would be
  // lost.
  PathLock lock = PathLocks::instance().lock(agents_dir_of(base) / (args.id + ".md"));
  auto found = find_agent_file(base, args.id);
  if (!found) co_return Err(found.error());
  // These names refer into found, which therefore has to outlive every use of them.
  auto& [state, file] = *found;
  if (state == Found::missing) {
    co_return Err("Agent file not found: " + lossy_utf8(file.path.native()));
  }
  // Keep what the form does not edit: read the old front matter first.
  auto opened = open_beneath(file.dir.get(), file.name, kFileReadFlags);
  if (!opened) co_return Err("Failed to update agent file: " + open_error_text(opened.error()));
  auto old = read_regular_file(std::move(*opened));
  if (!old) {
    co_return Err("Failed to update agent file: Could not read " + path_text(file.path) + ": " +
                  old.error());
  }
  // The form supplies the edited fields and the old text supplies the lines to keep, so a failed
  // read must stop the update before this point.
  std::string text = build_agent_md(agent_fields_of(args), front_matter_lines_to_keep(*old));
  // Links stay refused at the write as well, since the entry could have been replaced after the
  // lookup.
  auto written = atomic_write_at(
      file.dir.get(), file.name, text,
      WriteOptions{.mode = std::nullopt, .follow_links = false, .regular_only = true});
  if (!written) {
    co_return Err("Failed to update agent file: " + written.error().step + " " +
                  path_text(file.path) + ": " + written.error().reason);
  }
  co_return VoidResult{};
}

// Deletes a global or project agent; the source predefined, which update accepts, is refused here.
boost::asio::awaitable<VoidResult> agent_delete_impl(proto::ops::AgentDelete args) {
  const std::string& id = args.id;
  const std::string& source = args.source;
  fs::path base;
  if (source == "global") {
    const char* home = env("HOME");
    if (home == nullptr) co_return Err("HOME not set");
    base = home;
  } else if (source == "project") {
    if (auto folder = require_project_folder(args.project_path, "Project path"); !folder)
      co_return Err(folder.error());
    base = args.project_path;
  } else {
    co_return Err("Cannot delete agent with source '" + source + "'");
  }
  if (auto valid = check_id(id); !valid) co_return valid;
  PathLock lock = PathLocks::instance().lock(agents_dir_of(base) / (id + ".md"));
  auto found = find_agent_file(base, id);
  if (!found) co_return Err(found.error());
  auto& [state, file] = *found;
  // Deleting an agent that is already gone succeeds, so a repeated request does no harm.
  if (state == Found::missing) co_return VoidResult{};
  // Removes the name within the opened folder; with flags 0 a directory of that name makes the
  // call fail.
  if (::unlinkat(file.dir.get(), file.name.c_str(), 0) != 0) {
    co_return Err(std::string("Failed to delete agent file: ") + std::strerror(errno));
  }
  co_return VoidResult{};
}

}  // namespace velkor::agents
