/*
 * Turns agent records into markdown files and back. Writing goes from the name to a slug, then to
 * an opened folder, and the text is built in memory before a new file is created under a path
 * lock. Reading runs the other way: bytes are checked as UTF-8, CR LF becomes LF, the text is
 * split into front matter and body, and one shared line walk stores values through a table of keys
 * and destinations that each reader supplies. The readers differ in that table, in how strictly
 * they split and in what they do without front matter. Rewriting uses the same split and line
 * classification to pick the lines worth keeping, so a change to either affects reading and
 * rewriting together.
 */
#include "agents/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <variant>

#include <unicode/uchar.h>

#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/logging.h"
#include "util/open_beneath.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace velkor::agents {

namespace fs = std::filesystem;

namespace {

// Strips every repetition of the character, and each end on its own, so quotes need not be
// balanced: with '"', both ""x and "x" give x. The result is a view into the caller's text.
std::string_view trim_chars(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// A value for one front-matter line: line breaks become blanks.
std::string single_line(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // The CR is dropped here and the LF of the next round supplies the blank, so "a\r\nb" becomes
    // "a b", while "a\n\nb" gets two blanks.
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;  // CR LF: one blank
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return out;
}

// Drops a CR only when an LF follows directly; a lone CR stays. It is a single pass, so "\r\r\n"
// ends as "\r\n", and line readers can still meet a trailing CR.
std::string crlf_to_lf(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Reads a whole file as UTF-8 text; the error is the system's text.
Result<std::string> read_utf8_file(const fs::path& path) {
  auto out = read_regular_file(path);
  if (!out) return out;
  if (!is_valid_utf8(*out)) return Err("stream did not contain valid UTF-8");
  return out;
}

// Front matter and body of a text. `lax`: the opening is "---" alone and the
// closing is searched from just after it; otherwise the opening is "---"
// and LF and the closing is searched from after that LF.
struct Split {
  // Both views point into the text given to `split_front_matter`, so that text must outlive the
  // split; callers keep it in a local variable.
  std::string_view front;
  std::string_view body;  // leading LFs removed
};

// For "---\nname: a\n---\n\nHi" in strict mode the search starts at 4 and finds the closing at 11,
// so the front is "name: a" and the body "Hi". Strict mode finds no closing in "---\n---\n",
// because the only LF before the second "---" belongs to the opening; lax mode accepts it with an
// empty front.
std::optional<Split> split_front_matter(std::string_view text, bool lax) {
  std::string_view opening = lax ? "---" : "---\n";
  if (!text.starts_with(opening)) return std::nullopt;
  std::size_t from = opening.size();
  std::size_t close = text.find("\n---", from);
  if (close == std::string_view::npos) return std::nullopt;
  // Skips the four characters of "\n---". Whatever else stands on the closing line stays at the
  // start of the body, since any line that begins with "---" closes the front matter.
  Split split{text.substr(from, close - from), text.substr(close + 4)};
  while (split.body.starts_with('\n')) split.body.remove_prefix(1);
  return split;
}

// One front-matter line as the readers see it.
struct Line {
  enum class Kind { item, key, other } kind = Kind::other;
  std::string_view key;   // key lines
  std::string_view text;  // the item, or the key line's value (trimmed, quotes not yet stripped)
};

// The item test comes before the colon test, so "- a: b" is an item and not a key. Only the first
// colon splits a key line: "model: x:y" has the value "x:y". Indentation is ignored for both
// kinds.
Line classify(std::string_view raw) {
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  std::string_view trimmed = trim_unicode(raw);
  if (trimmed.size() >= 2 && trimmed[0] == '-' && trimmed[1] == ' ') {
    return {Line::Kind::item, {}, trim_unicode(trimmed.substr(2))};
  }
  std::size_t colon = raw.find(':');
  // Blank lines and lines without a colon end up here as `other`, which closes an open list in the
  // walk. A bare "-" does too, as trimming leaves no blank after the dash.
  if (colon == std::string_view::npos) return {};
  return {Line::Kind::key, trim_unicode(raw.substr(0, colon)), trim_unicode(raw.substr(colon + 1))};
}

// Calls `f` at least once, even for an empty front, and passes an empty last line when the text
// ends in LF: "a\n" gives "a" and "".
template <typename F>
void for_each_line(std::string_view front, F&& f) {
  for (;;) {
    std::size_t lf = front.find('\n');
    f(front.substr(0, lf));
    if (lf == std::string_view::npos) break;
    front.remove_prefix(lf + 1);
  }
}

// Where a reader puts the value of a key line with a non-empty value, and
// the items under a list key (a key line with an empty value). Keys a reader
// does not name are passed over.
struct FrontMatterScalar {
  std::string_view key;
  // Either kind of destination takes the same assignment. An optional one stays unset when its key
  // never has a value, which lets a reader tell "absent" from a default.
  std::variant<std::string*, std::optional<std::string>*> into;
};
struct FrontMatterList {
  std::string_view key;
  std::vector<std::string>* into;
};

// The readers' walk over the lines: a later value of a key replaces an
// earlier one, items are appended.
void read_front_matter(std::string_view front, bool strip_single_quotes,
                       std::initializer_list<FrontMatterScalar> scalars,
                       std::initializer_list<FrontMatterList> lists) {
  // Reached only with a non-empty value. A line such as "model:" therefore never clears what an
  // earlier "model: a" or the caller's default has set.
  auto set_scalar = [&](std::string_view key, std::string value) {
    for (const FrontMatterScalar& field : scalars) {
      if (field.key != key) continue;
      std::visit([&](auto* into) { *into = std::move(value); }, field.into);
      return;
    }
  };
  // Returns null for a key the reader does not list, and the items below such a key are then
  // dropped instead of joining the previous list.
  auto list_of = [&](std::string_view key) -> std::vector<std::string>* {
    for (const FrontMatterList& field : lists) {
      if (field.key == key) return field.into;
    }
    return nullptr;
  };
  std::vector<std::string>* list = nullptr;  // where the items of the open list key go
  for_each_line(front, [&](std::string_view raw) {
    Line line = classify(raw);
    switch (line.kind) {
      case Line::Kind::item:
        // Items are stored as `classify` trimmed them; quotes are stripped from the values of key
        // lines only.
        if (list) list->emplace_back(line.text);
        break;
      case Line::Kind::other:
        list = nullptr;
        break;
      case Line::Kind::key: {
        // Double quotes go first, then single ones if asked for. With both, "'x'" in double quotes
        // outside gives x, but with the single quotes outside the inner double quotes remain.
        std::string_view value = trim_chars(line.text, '"');
        if (strip_single_quotes) value = trim_chars(value, '\'');
        if (value.empty()) {
          list = list_of(line.key);
        } else {
          list = nullptr;
          set_scalar(line.key, std::string(value));
        }
        break;
      }
    }
  });
}

// Compares whole path components, so /a/bc is not inside /a/b as a plain prefix test would claim.
// Equal paths count as inside. Both paths must already be canonical, since ".." and links are not
// resolved here.
bool is_dir_component_inside(const fs::path& file, const fs::path& base) {
  auto b = base.begin();
  auto f = file.begin();
  for (; b != base.end(); ++b, ++f) {
    if (f == file.end() || *f != *b) return false;
  }
  return true;
}

// The file's text when the rules allow it: its real path (symbolic links
// resolved) lies inside one of the bases, it is a regular file of at most
// `max_bytes` and valid UTF-8. The checked path is the one opened, and no
// more than the cap is ever read, so a file that grows meanwhile is still
// refused.
std::optional<std::string> read_allowed_prompt_file(const fs::path& file,
                                                    const PromptFileRules& rules) {
  std::error_code ec;
  // Resolving needs the file to exist; a failure gives nothing, and `preprocess_system_prompt`
  // then falls back to the argument's own text.
  fs::path real = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  bool inside = false;
  // A base that cannot be resolved is skipped without affecting the others, and an empty list of
  // bases allows no file at all.
  for (const fs::path& base : rules.allowed_bases) {
    fs::path real_base = fs::canonical(base, ec);
    if (!ec && is_dir_component_inside(real, real_base)) inside = true;
  }
  if (!inside) {
    log::logger("Agents").warn("system prompt file {} is not in an allowed directory; not read",
                               real.string());
    return std::nullopt;
  }
  // O_NOFOLLOW makes the open fail if the last component has become a link since it was resolved.
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the type
  // check below then refuses.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the answer concerns the very file that
  // is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  std::array<char, 16384> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal before it delivered anything is repeated, not treated as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after each append, so a file of exactly `max_bytes` passes and the text can run over
    // the cap by at most one buffer before the file is refused. The limit holds on bytes actually
    // read, not on a size reported earlier.
    if (out.size() > rules.max_bytes) {
      ::close(fd);
      log::logger("Agents").warn("system prompt file {} is larger than {} bytes; not read",
                                 real.string(), rules.max_bytes);
      return std::nullopt;
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The keys `build_agent_md` owns; `system_prompt` too, since the writer puts
// the prompt in the body and a leftover line would override it.
bool written_key(std::string_view key) {
  // Has to cover the keys that `build_agent_md` writes. A key added there but not here would be
  // kept as an extra line on a rewrite, and since extra lines come later in the front matter, the
  // old value would win over the new one.
  static constexpr std::array<std::string_view, 8> keys = {
      "name",     "description", "model",         "bin_name",
      "provider", "web_search",  "system_prompt", "system_prompt_mode"};
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

bool is_plain_file_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 brings the NUL into the set; built from the literal alone, the view
  // would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Runs of other characters collapse into one dash, with none at either end: "My  Agent (v2)!"
// becomes "my-agent-v2". Only A to Z are lowered; other letters and digits are copied unchanged.
// Different names can share a slug ("a b" and "a-b"), and a name such as "!!!" gives an empty one,
// which `write_agent` refuses.
std::string name_to_slug(std::string_view name) {
  std::string out;
  bool last_was_separator = false;
  for (std::size_t i = 0; i < name.size();) {
    const CodePoint c = next_code_point_lossy(name, i);
    if (is_unicode_alphanumeric(c.value)) {
      if (c.value >= 'A' && c.value <= 'Z') {
        out.push_back(static_cast<char>(c.value - 'A' + 'a'));
      } else {
        out.append(name.substr(i, c.length));
      }
      last_was_separator = false;
    } else if (!out.empty() && !last_was_separator) {
      out.push_back('-');
      last_was_separator = true;
    }
    i += c.length;
  }
  while (out.ends_with('-')) out.pop_back();
  return out;
}

// Collects the lines first and joins them with LF, so the text has no LF of its own at the end.
// The "name" line is written even when the name is empty; the other keys appear only with a value.
std::string build_agent_md(const AgentFileFields& agent,
                           const std::vector<std::string>& extra_lines) {
  std::vector<std::string> lines;
  lines.emplace_back("---");
  lines.push_back("name: " + single_line(agent.name));
  if (!agent.description.empty()) lines.push_back("description: " + single_line(agent.description));
  if (!agent.model.empty()) lines.push_back("model: " + single_line(agent.model));
  auto optional_line = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value && !value->empty()) lines.push_back(std::string(key) + ": " + single_line(*value));
  };
  optional_line("bin_name", agent.bin_name);
  optional_line("provider", agent.provider);
  optional_line("web_search", agent.web_search);
  optional_line("system_prompt_mode", agent.system_prompt_mode);
  // Each extra line stays a single line, but one beginning with "---" would close the front matter
  // early, so callers must not pass such a line; `front_matter_lines_to_keep` leaves them out.
  for (const std::string& line : extra_lines) lines.push_back(single_line(line));
  lines.emplace_back("---");
  if (!agent.system_prompt.empty()) {
    // Gives a blank line between the closing "---" and the prompt. `split_front_matter` removes it
    // again, so it does not become part of the prompt.
    lines.emplace_back("");
    lines.emplace_back(trim_unicode(agent.system_prompt));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

fs::path agents_dir_of(const fs::path& base) { return base / ".claude" / "agents"; }

tl::expected<UniqueFd, AgentsDirError> open_agents_dir(const fs::path& base, bool create) {
  auto fail = [&](AgentsDirError::Kind kind, std::string message) {
    return tl::unexpected(AgentsDirError{kind, std::move(message)});
  };
  // Serves the messages only. The opening itself goes from a descriptor of `base` down to the
  // relative path, so the components below `base` are resolved beneath that folder.
  const fs::path dir = agents_dir_of(base);
  const std::string failed_to =
      create ? "Failed to create agents dir: " : "Cannot open agents dir " + path_text(dir) + ": ";
  // The scope's own folder may be reached through links (a home or a
  // project folder often is); what lies below it may not.
  if (create) {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return fail(AgentsDirError::failed, failed_to + ec.message());
  }
  UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    // Saved at once, because later calls, including those that build the message, may change
    // errno.
    int err = errno;
    // An absent base counts as `missing`, like an absent agents folder below it, so that a reader
    // can pass over a scope without agents quietly. When creating, the same error is a failure.
    if (!create && err == ENOENT) return fail(AgentsDirError::missing, errno_text(err));
    return fail(AgentsDirError::failed, failed_to + errno_text(err));
  }
  const fs::path inside = fs::path(".claude") / "agents";
  OpenResult opened = create ? make_dirs_beneath(root.get(), inside)
                             : open_beneath(root.get(), inside, O_RDONLY | O_DIRECTORY);
  if (opened) return std::move(*opened);
  int err = opened.error();
  // Tested ahead of the other errors in both modes, so that a link gets its own kind and
  // `read_scope_agent_config` can log it.
  if (err == ELOOP) {
    return fail(AgentsDirError::link, "Agents folder " + path_text(dir) +
                                          " leads through a symbolic link; agent files are "
                                          "never written or removed through a link");
  }
  if (!create && err == ENOENT) return fail(AgentsDirError::missing, errno_text(err));
  return fail(AgentsDirError::failed, failed_to + open_error_text(err));
}

Result<std::string> write_agent(const fs::path& base, const AgentFileFields& agent) {
  std::string slug = name_to_slug(agent.name);
  // Refused before the folder is opened, so a name without usable characters does not leave a
  // newly created folder behind.
  if (slug.empty()) return Err("Agent name produces an empty slug");
  auto dir = open_agents_dir(base, true);
  if (!dir) return Err(dir.error().message);
  std::string text = build_agent_md(agent);
  const std::string file_name = slug + ".md";
  fs::path file = agents_dir_of(base) / file_name;
  // Taken before the existence check and kept in scope until the function returns, so that it
  // spans both the check and the write.
  PathLock lock = PathLocks::instance().lock(file);
  // An existing agent (or anything else of that name, a link included) is
  // never replaced: the page can offer to update it instead.
  struct stat st {};
  // Any failure here, not only a missing file, goes on to the write, which then reports its own
  // error.
  if (::fstatat(dir->get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Err("An agent with id '" + slug + "' already exists");
  }
  auto written = atomic_write_at(
      dir->get(), file_name, text,
      WriteOptions{.mode = std::nullopt, .follow_links = false, .create_only = true});
  if (!written) {
    return Err("Failed to write agent file: " + written.error().step + " " + path_text(file) +
               ": " + written.error().reason);
  }
  return slug;
}

std::optional<AgentInfo> parse_agent_md(const fs::path& path, std::string_view source) {
  auto read = read_utf8_file(path);
  if (!read) return std::nullopt;
  return parse_agent_md_bytes(path, std::move(*read), source);
}

std::optional<AgentInfo> parse_agent_md_bytes(const fs::path& path, std::string bytes,
                                              std::string_view source) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::string text = crlf_to_lf(std::move(bytes));
  if (!path.has_stem()) return std::nullopt;
  std::string id = lossy_utf8(path.stem().native());
  // The stem is compared exactly, so "Co-ordinator.md" is still listed.
  if (id == "co-ordinator") return std::nullopt;

  AgentInfo agent;
  agent.id = id;
  // The default for files whose front matter has no name, or that have no front matter at all; a
  // "name" value replaces it.
  agent.name = id;
  agent.source = std::string(source);
  // Read only to decide whether the agent is left out at the end; it is not stored in the record.
  std::optional<std::string> role;
  // Without front matter the agent is still listed, but only with its id, name and source; the
  // text is not taken as its prompt.
  if (auto split = split_front_matter(text, false)) {
    // Set before the keys are read, so a non-empty "system_prompt" line replaces the body.
    // Reversing the two steps would make the body win.
    agent.system_prompt = std::string(split->body);
    read_front_matter(split->front, false,
                      {{"name", &agent.name},
                       {"role", &role},
                       {"model", &agent.model},
                       {"bin_name", &agent.bin_name},
                       {"provider", &agent.provider},
                       {"web_search", &agent.web_search},
                       {"description", &agent.description},
                       {"system_prompt", &agent.system_prompt},
                       {"system_prompt_mode", &agent.system_prompt_mode}},
                      {{"skills", &agent.skills},
                       {"allowed_tools", &agent.allowed_tools},
                       {"auto_approve_tools", &agent.auto_approve_tools}});
  }
  if (role == "coordinator") return std::nullopt;
  return agent;
}

Result<MdConfig> parse_md_config(const fs::path& path) {
  // Reads raw bytes instead of calling `read_utf8_file`, because `parse_md_config_bytes` does the
  // UTF-8 check and words that error itself, with the path in it once.
  auto read = read_regular_file(path);
  if (!read) return Err("Failed to read " + lossy_utf8(path.native()) + ": " + read.error());
  return parse_md_config_bytes(path, std::move(*read));
}

Result<MdConfig> parse_md_config_bytes(const fs::path& path, std::string bytes) {
  if (!is_valid_utf8(bytes))
    return Err("Failed to read " + lossy_utf8(path.native()) +
               ": stream did not contain valid UTF-8");
  return parse_md_config_str(crlf_to_lf(std::move(bytes)));
}

MdConfig parse_md_config_str(std::string_view text) {
  MdConfig config;
  // The fallback when there is no complete front matter: the whole trimmed text is the prompt,
  // including an opening "---" that is never closed. Blank text leaves the prompt unset.
  auto whole_text = [&] {
    std::string_view trimmed = trim_unicode(text);
    if (!trimmed.empty()) config.system_prompt = std::string(trimmed);
    return config;
  };
  auto split = split_front_matter(text, true);
  if (!split) return whole_text();
  // The lax split leaves the LF of the opening line at the start of the front, and trimming
  // removes it. This is the one reader that also strips single quotes from values.
  read_front_matter(trim_unicode(split->front), true,
                    {{"provider", &config.provider},
                     {"web_search", &config.web_search},
                     {"system_prompt", &config.system_prompt}},
                    {{"skills", &config.skills},
                     {"allowed_tools", &config.allowed_tools},
                     {"auto_approve_tools", &config.auto_approve_tools}});
  // The body counts only if no "system_prompt" line gave a value, and a blank body leaves the
  // prompt unset rather than empty.
  if (!config.system_prompt) {
    std::string_view body = trim_unicode(split->body);
    if (!body.empty()) config.system_prompt = std::string(body);
  }
  return config;
}

std::optional<AgentFullConfig> read_agent_config(const fs::path& dir, std::string_view name) {
  // Checked before the path is built: a name such as "../x" would otherwise lead out of `dir`.
  if (!is_plain_file_component(name)) return std::nullopt;
  auto read = read_utf8_file(dir / (std::string(name) + ".md"));
  if (!read) return std::nullopt;
  return agent_config_of(std::move(*read));
}

std::optional<AgentFullConfig> read_scope_agent_config(const fs::path& base,
                                                       std::string_view name) {
  if (!is_plain_file_component(name)) return std::nullopt;
  auto dir = open_agents_dir(base, false);
  // A missing or unopenable folder yields nothing without a log line; only a link is worth a
  // warning, since there the agent may exist and yet be skipped.
  if (!dir) {
    if (dir.error().kind == AgentsDirError::link)
      log::logger("Agents").warn("not reading agent {}: {}", name, dir.error().message);
    return std::nullopt;
  }
  const std::string file_name = std::string(name) + ".md";
  auto opened = open_beneath(dir->get(), file_name, kFileReadFlags);
  if (!opened) {
    if (opened.error() == ELOOP)
      log::logger("Agents").warn("not reading {}: it is a symbolic link",
                                 path_text(agents_dir_of(base) / file_name));
    return std::nullopt;
  }
  auto read = read_regular_file(std::move(*opened));
  if (!read || !is_valid_utf8(*read)) return std::nullopt;
  return agent_config_of(std::move(*read));
}

// Does not check the encoding itself; both callers here do so first. The prompt comes from the
// body alone, as a "system_prompt" key is not in the table and is passed over. Text without front
// matter gives a default configuration.
AgentFullConfig agent_config_of(std::string bytes) {
  std::string text = crlf_to_lf(std::move(bytes));
  AgentFullConfig config;
  if (auto split = split_front_matter(text, false)) {
    config.system_prompt = std::string(split->body);
    read_front_matter(split->front, false,
                      {{"model", &config.model},
                       {"bin_name", &config.bin_name},
                       {"provider", &config.provider},
                       {"web_search", &config.web_search}},
                      {{"skills", &config.skills}});
  }
  return config;
}

std::string preprocess_system_prompt(std::string_view text, const PromptFileRules* rules) {
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  fs::path candidate{std::string(trimmed)};
  std::error_code ec;
  // A NUL would cut the path short for the system, so such text is never tried as a file. The
  // overload with an error code returns false instead of throwing, which matters for a long prompt
  // that exceeds the system's path limits.
  if (trimmed.find('\0') == std::string_view::npos && fs::is_regular_file(candidate, ec)) {
    std::optional<std::string> read;
    if (rules) {
      read = read_allowed_prompt_file(candidate, *rules);
    } else if (auto whole = read_utf8_file(candidate)) {
      read = std::move(*whole);
    }
    // A file that is refused or unreadable falls through, and the argument itself, the path as
    // typed, becomes the prompt. An empty file does count as read and gives an empty prompt.
    if (read) return std::string(trim_unicode(*read));
  }
  return std::string(trimmed);
}

// For the front "model:", "- a", "skills:", "- b" the result is "skills:" and "- b": "model" is a
// written key, so it is dropped together with its item.
std::vector<std::string> front_matter_lines_to_keep(std::string_view text) {
  std::string lf = crlf_to_lf(std::string(text));
  std::vector<std::string> kept;
  auto split = split_front_matter(lf, false);
  if (!split) return kept;
  // The owner of the items that follow: a kept list key, a written key, or
  // none. Items are kept only under a kept key, so removing written keys
  // never hands an item to another list.
  enum class Owner { none, kept, written } owner = Owner::none;
  for_each_line(split->front, [&](std::string_view raw) {
    Line line = classify(raw);
    // Lines are kept with their indentation and quotes; only a trailing CR goes, which would
    // otherwise be written back as a blank.
    std::string_view bare = raw.ends_with('\r') ? raw.substr(0, raw.size() - 1) : raw;
    // Only the first line can begin with "---" without closing the front
    // matter; anywhere else it would.
    if (bare.starts_with("---")) {
      if (line.kind != Line::Kind::item) owner = Owner::none;
      return;
    }
    switch (line.kind) {
      case Line::Kind::item:
        if (owner == Owner::kept) kept.emplace_back(bare);
        break;
      case Line::Kind::other:
        // Ends the list just as `read_front_matter` does, so items after a blank line or comment
        // are dropped here because no reader would assign them to a key.
        owner = Owner::none;
        kept.emplace_back(bare);
        break;
      case Line::Kind::key: {
        // Uses the readers' test for a list key: an empty value, or one made only of double
        // quotes, opens a list. Items after a key that has a value belong to nobody and are
        // dropped.
        bool empty_value = trim_chars(line.text, '"').empty();
        if (written_key(line.key)) {
          owner = empty_value ? Owner::written : Owner::none;
        } else {
          owner = empty_value ? Owner::kept : Owner::none;
          kept.emplace_back(bare);
        }
        break;
      }
    }
  });
  // Blank lines at the end add nothing.
  while (!kept.empty() && trim_unicode(kept.back()).empty()) kept.pop_back();
  return kept;
}

}  // namespace velkor::agents
