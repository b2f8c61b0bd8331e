// Where an agent keeps the transcript of one ACP session: a JSON-lines file
// "<home>/.claude/projects/<folder>/<session id>.jsonl", the folder named
// after the session's working directory. Used by the usage recovery of a
// loaded session and by the transcript views. Pure functions apart from
// reading the environment; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace velkor::acp {

// The working path with every '/', ':', '\' and '_' replaced by '-'; every
// other byte is kept, so the name is as long as the path.
std::string transcript_folder_name(const std::string& working_path);

// USERPROFILE when it is set and valid UTF-8, else HOME by the same rule (a
// variable set to "" gives the empty path); none when neither serves.
std::optional<std::string> transcript_home_dir();

// home / ".claude" / "projects": the folder every transcript lies in.
std::filesystem::path transcripts_folder(const std::string& home);

// transcripts_folder(home) / folder / "<session id>.jsonl". The session
// id must be one plain file-name component and the folder name must not be
// "." or ".." (nor hold a NUL), so the file always lies directly in its
// folder under the projects directory; anything else is refused with a
// message naming the value. An empty folder name (an empty working path)
// puts the file in the projects directory itself.
Result<std::filesystem::path> transcript_path(const std::string& home,
                                              const std::string& working_path,
                                              const std::string& session_id);

}  // namespace velkor::acp
