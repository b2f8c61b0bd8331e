/*
 * Recovers a session's last recorded token usage by walking its transcript from the last line back
 * to the first. Each line is parsed as JSON on its own, and the first one met that yields a
 * non-zero token total ends the search. Lines that fail to parse or carry no usable usage are
 * passed over; a missing home, path or file, or invalid UTF-8, gives no result.
 */
#include "acp/transcript_usage.h"

#include <cstdlib>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "acp/transcript_location.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace velkor::acp {

using nlohmann::json;

namespace {

// Compares against max - b, which cannot wrap, before adding: with b = 5, an a above max - 5
// yields max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::optional<TranscriptUsage> read_last_usage_from_jsonl(const std::string& cwd,
                                                          const std::string& session_id) {
  auto home = transcript_home_dir();
  if (!home) return std::nullopt;
  // The id becomes a file name: only one plain path component is looked up.
  auto path = transcript_path(*home, cwd, session_id);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view all(*text);
  // Without this, the text after the final newline would count as an empty last line.
  if (!all.empty() && all.back() == '\n') all.remove_suffix(1);
  while (true) {
    auto nl = all.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? all : all.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      json value = json::parse(line);
      const json* usage = nullptr;
      if (value.is_object()) {
        auto ptr = json::json_pointer("/message/usage");
        if (value.contains(ptr)) {
          usage = &value.at(ptr);
        } else if (auto u = value.find("usage"); u != value.end()) {
          usage = &*u;
        }
      }
      if (usage && usage->is_object()) {
        std::uint64_t used = 0;
        for (const char* key : {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                "cache_creation_input_tokens"}) {
          auto it = usage->find(key);
          // Negative, fractional or missing counts are left out. For example 100, 20 and 3000 with
          // no fourth key give 3120.
          if (it != usage->end() && it->is_number_unsigned())
            used = saturating_add(used, it->get<std::uint64_t>());
        }
        // A record whose counts are all zero does not end the search; an earlier line may still
        // hold real figures.
        if (used > 0) {
          TranscriptUsage out;
          out.used = used;
          if (auto cost = usage->find("cost"); cost != usage->end() && cost->is_number()) {
            out.cost_amount = cost->get<double>();
            out.cost_currency = "USD";
          }
          return out;
        }
      }
    } catch (const std::exception&) {
    }
    if (nl == std::string_view::npos) break;
    all = all.substr(0, nl);
  }
  return std::nullopt;
}

}  // namespace velkor::acp
