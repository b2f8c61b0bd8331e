/*
 * Builds the path of a session's transcript file under the home directory's projects folder, from
 * the working path and session id, and returns an error for parts that could lead elsewhere.
 */
#include "acp/transcript_location.h"

#include <cstdlib>

#include "acp/prompt_files.h"
#include "util/utf8.h"

namespace velkor::acp {

// The mapping cannot be reversed: "/srv/my_app" and "/srv/my/app" both become "-srv-my-app", so
// two working paths can share a folder.
std::string transcript_folder_name(const std::string& working_path) {
  std::string out = working_path;
  for (auto& c : out) {
    if (c == '/' || c == ':' || c == '\\' || c == '_') c = '-';
  }
  return out;
}

std::optional<std::string> transcript_home_dir() {
  // USERPROFILE wins when both are set; a value that is not valid UTF-8 is passed over for the
  // next name.
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value && is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

std::filesystem::path transcripts_folder(const std::string& home) {
  return std::filesystem::path(home) / ".claude" / "projects";
}

Result<std::filesystem::path> transcript_path(const std::string& home,
                                              const std::string& working_path,
                                              const std::string& session_id) {
  if (!is_plain_component(session_id)) {
    return Err("Invalid session id '" + session_id + "': it must be one plain file name");
  }
  const std::string folder = transcript_folder_name(working_path);
  // The mapping leaves no separator in the name; "." and ".." (and NUL) are
  // all that could still lead the path out of the projects directory.
  if (folder == "." || folder == ".." || folder.find('\0') != std::string::npos) {
    return Err("Invalid working path '" + working_path + "' for a transcript");
  }
  std::filesystem::path path = transcripts_folder(home);
  // With an empty working path the file sits directly in the projects directory.
  if (!folder.empty()) path /= folder;
  return path / (session_id + ".jsonl");
}

}  // namespace velkor::acp
