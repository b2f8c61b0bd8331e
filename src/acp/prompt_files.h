// Prompt files written into a user's project for agent kinds that read
// their role text from a file (GEMINI.md, .goosehints, .pi/SYSTEM.md, kiro
// agent files). A file the system did not write is never destroyed: when
// the file exists and is not the one we last wrote there, it is moved to a
// backup beside it first ("<name>.velkor-backup", then ".1", ".2", …) and
// the log says so. What we wrote is remembered by content hash in
// prompt_files.json in the configuration directory (under its path lock).
// Failures are logged and otherwise ignored: the agent starts without the
// file. Synchronous; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "util/project_file.h"

namespace velkor::acp {

// Creates the missing parent directories beneath the project, then writes
// `content` whole; nothing is read or written through a link (a link at the
// name is foreign: it is moved aside itself). Returns true when the file now
// holds `content`.
bool write_prompt_file(const ProjectFile& file, const std::string& content);

// True when `name` can be one path component: non-empty, no "/", "\" or
// NUL, not "." or "..".
bool is_plain_component(const std::string& name);

}  // namespace velkor::acp
