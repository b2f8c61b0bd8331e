// Checking that a text is JSON without reading its values: for a large text
// that is handed on as it stands (a daemon's transcript reply) and has only
// to be shown to be one value first. Pure functions; any thread.
#pragma once

#include <string>

#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor {

struct CheckedJson {
  std::string text;  // as it was given
  JsonKind kind;     // of the value
};

// Scans `text` as `parse_json` does, with the same errors, but leaves its
// strings as they are written, so that the text comes back unchanged and
// is never copied.
Result<CheckedJson> check_json(std::string text);

}  // namespace velkor
