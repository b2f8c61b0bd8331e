// Writing the values of parsed documents (util/json/strict_reader.h) as
// text, as their generic values are written, without building those values:
// for large answers read from JSON text that the page gets as text (an
// agent's transcript), where a generic value per record would cost many
// times the work. One writer per thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json/strict_reader.h"

namespace velkor {

// Appends the bytes of `to_json(value).dump(-1, ' ', true, replace)`:
// compact, ASCII only (util/json/text_writer.h), object keys in byte order
// with the last of a repeated key, numbers as the generic value holds them.
// Keeps its working storage from one value to the next.
class JsonValueWriter {
 public:
  void append(std::string& out, JsonValue value);

 private:
  struct Member {
    std::string_view key;
    JsonValue value;
  };
  void append_object(std::string& out, JsonValue object);

  // The members of the objects being written, each object's sorted in
  // place above its parent's.
  std::vector<Member> members_;
};

}  // namespace velkor
