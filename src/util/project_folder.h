// A project folder named from outside (the page, the wire): it must already
// be there. Commands that write into a project never create the folder
// chain of a path that does not exist, and a relative path would land in
// the process's own working folder.
// Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "util/result.h"

namespace velkor {

// Why a path from outside does not name a place by itself, or nothing when
// it does: "must be an absolute path" for a relative one (it would be taken
// from wherever this process was started), `must not end in "." or ".."`
// for one whose last part is such a step (it names a folder by a way into
// it, and removing or making "there" acts on a folder no one named).
// Empty components ("//", a trailing "/") are no steps. Text only: nothing
// on the file system is looked at.
std::optional<std::string_view> unnamed_place_fault(std::string_view path);

// "<what> contains a NUL byte", or "<what> <fault>: <path>" with the fault
// of `unnamed_place_fault`; nothing when `path` names its place by itself.
VoidResult require_named_place(std::string_view path, std::string_view what);

// In this order: "<what> contains a NUL byte", "<what> must be an absolute
// path: <path>" (or the other fault of `unnamed_place_fault`), "<what> does
// not exist: <path>", "<what> is not a folder: <path>" (links followed).
VoidResult require_project_folder(std::string_view path, std::string_view what);

}  // namespace velkor
