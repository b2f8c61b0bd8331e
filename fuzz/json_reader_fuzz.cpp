// Fuzz target of the strict JSON reader: no crash, no hang, no sanitizer
// report; every text it accepts is accepted by nlohmann too and reads as
// the same value; the tagged first pass and the typed readers run on
// whatever it reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json/debug_form.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"

namespace {

// Aborts rather than asserts, so the check also holds in builds with NDEBUG, and the fuzzer keeps
// the input as a crash.
void fail_if(bool bad) {
  if (bad) std::abort();
}

struct Probe {
  std::string name;
  std::optional<std::string> note;
  std::uint16_t cols = 0;
  std::uint64_t count = 0;
  std::vector<std::string> args;
  nlohmann::json extra;
};

// The results are dropped on purpose: most inputs do not fit Probe, and a refusal is a valid
// outcome. Only a crash, a hang or a sanitizer report counts here.
void read_typed(velkor::JsonValue value) {
  Probe p;
  auto done = velkor::read_record(
      value, {.expecting = "struct Probe", .array_form = true},
      {velkor::field("name", p.name), velkor::field("note", p.note),
       velkor::field("cols", p.cols).or_default(),
       velkor::usize_field("count", p.count).or_default(),
       velkor::field("args", p.args).or_default(), velkor::field("extra", p.extra).or_default()});
  (void)done;
  static constexpr std::string_view names[] = {"Ok", "Err", "Json"};
  (void)velkor::read_unit_variant(value, names, velkor::UnitContent::null_or_empty_map);
  (void)velkor::read_variant_identifier(value, names, true);
  (void)velkor::describe_json(value);
  // Goes one level down, so that elements and members are also described as values in their own
  // right.
  if (value.is_array()) {
    for (velkor::JsonValue element : value.elements()) (void)velkor::describe_json(element);
  } else if (value.is_object()) {
    for (velkor::JsonMember member : value.members()) {
      (void)velkor::debug_quote(member.key);
      (void)velkor::describe_json(member.value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built from pointer and length, so NUL bytes inside the input stay part of the text.
  std::string text(reinterpret_cast<const char*>(data), size);

  auto doc = velkor::parse_json(text, velkor::JsonPositions::in_typed_errors);
  // With exceptions off, nlohmann marks refused text as a discarded value instead of throwing.
  nlohmann::json reference = nlohmann::json::parse(text, nullptr, false);
  if (doc) {
    // Checked in one direction only: the strict reader may refuse text that nlohmann accepts, but
    // not the reverse.
    fail_if(reference.is_discarded());
    nlohmann::json mine = velkor::to_json(doc->root());
    fail_if(mine != reference);
    (void)velkor::to_ordered_json(doc->root());
    (void)velkor::debug_json(mine);
    read_typed(doc->root());
  }

  static constexpr std::string_view variants[] = {"Request", "Ack"};
  static const velkor::JsonTag tag{"type", variants, "internally tagged enum ClientMsg"};
  // A successful scan does not yet vouch for the whole text, so nlohmann's verdict is compared
  // only once finish() has succeeded too.
  auto scan = velkor::scan_tagged_json(text, tag);
  if (scan) {
    (void)velkor::read_record_members(scan->members, {});
    auto end = scan->finish();
    if (end) fail_if(reference.is_discarded());
  }
  return 0;
}
