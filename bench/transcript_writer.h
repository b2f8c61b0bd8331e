// The 64 MiB agent transcripts the transcript benchmarks read: records of
// an ACP session as an agent streams them (message and thought chunks, most
// of the lines; tool calls and their results, most of the bytes; plans,
// permission requests and turn ends), with escapes and text outside ASCII.
// The same seed gives the same file.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace transcript_writer {

namespace fs = std::filesystem;

// Words of prose and code as they stand in JSON text, some escaped, some
// outside ASCII; split at the spaces.
inline constexpr std::string_view kWords =
    "the file function returns error test build fix value we need to check a for if (x) { } == "
    "42 src/main.cpp \\\"name\\\" \\n \\n\\n \\t caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x94 "
    "\xE2\x9C\x93 \xE2\x86\x92 \xF0\x9F\x99\x82 \\u00e9 std::string return nullptr; // TODO: "
    "and is in with this that line code run tests passed output let me look at change update "
    "struct const auto int std::vector<int> #include <string> 0x1F it's done.";

// The views point into kWords, which has static storage, so they stay valid. After the last word
// find gives npos, which min turns into the size; `at` then passes the end. For "the file" the
// first space is at 3: the word is bytes 0 to 2 and the next starts at 4.
inline std::vector<std::string_view> split_words() {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < kWords.size();) {
    const std::size_t space = std::min(kWords.find(' ', at), kWords.size());
    words.push_back(kWords.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

// All draws come from one generator, so a record depends on every draw before it: adding or
// removing one changes the rest of the file.
class Writer {
 public:
  explicit Writer(unsigned seed) : random_(seed), words_(split_words()) {}

  // Words up to about `min`..`max` bytes.
  std::string text(std::size_t min, std::size_t max) {
    // Both ends are included: 4 and 120 give 4 + (0..116). `min` must not exceed `max`, since the
    // subtraction is unsigned.
    const std::size_t target = min + random_() % (max - min + 1);
    std::string out;
    // Whole words are added until the target is reached, so the text is never shorter and may run
    // over by up to the last word's length. No escape or multi-byte character is cut. The result
    // goes into JSON strings as it is, so each word must already be escaped.
    while (out.size() < target) {
      if (!out.empty()) out.push_back(' ');
      out += words_[random_() % words_.size()];
    }
    return out;
  }

  // One record of a session, its line feed included.
  std::string record(int i) {
    const std::string session = R"("sessionId":"sess_0b7e6c1e8d3e4a579a512f0f3c1d4e5f")";
    // `body` holds the members of `update` without its braces; the three closing braces end
    // update, params and the record.
    auto update = [&](const std::string& body) {
      return R"({"jsonrpc":"2.0","method":"session/update","params":{)" + session +
             R"(,"update":{)" + body + "}}}\n";
    };
    // One draw of 0..99 picks the kind. The limits are cumulative, so a share is the gap to the
    // limit before: 72 fails 55 and 70 and gives a tool call, 8 in 100. The tests must stay in
    // rising order.
    const unsigned roll = random_() % 100;
    // Made from the record's number, as in toolu_100012 for record 12, so a tool result carries an
    // id of its own and not that of an earlier call.
    const std::string call = "toolu_" + std::to_string(100000 + i);
    if (roll < 55) {
      return update(R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
                    text(4, 120) + R"("})");
    }
    if (roll < 70) {
      return update(R"("sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":")" +
                    text(20, 300) + R"("})");
    }
    if (roll < 78) {
      // The remainder keeps to 97 paths that recur: record 100 names module_3.cpp.
      const std::string path = "/home/dev/project/src/module_" + std::to_string(i % 97) + ".cpp";
      return update(R"("sessionUpdate":"tool_call","toolCallId":")" + call + R"(","title":"Read )" +
                    path + R"(","kind":"read","status":"pending","locations":[{"path":")" + path +
                    R"(","line":)" + std::to_string(random_() % 900) +
                    R"(}],"rawInput":{"file_path":")" + path + R"(","offset":0,"limit":2000})");
    }
    if (roll < 86) {
      // The source of most bytes: about 4100 per text at 8 in 100 adds some 330 bytes per record
      // on average, against about 34 from message chunks.
      return update(
          R"("sessionUpdate":"tool_call_update","toolCallId":")" + call +
          R"(","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
          text(200, 8000) + R"("}}],"rawOutput":{"exitCode":0,"durationMs":)" +
          std::to_string(random_() % 5000) + "." + std::to_string(random_() % 10) +
          R"(,"truncated":false})");
    }
    if (roll < 90) {
      std::string entries;
      // 3 to 8 entries, drawn once; the first two are completed, so at least one is pending.
      for (int e = 0, n = 3 + static_cast<int>(random_() % 6); e < n; ++e) {
        if (e) entries += ',';
        entries += R"({"content":")" + text(20, 80) + R"(","priority":"medium","status":")" +
                   (e < 2 ? "completed" : "pending") + R"("})";
      }
      return update(R"("sessionUpdate":"plan","entries":[)" + entries + "]");
    }
    if (roll < 93) {
      return update(R"("sessionUpdate":"user_message_chunk","content":{"type":"text","text":")" +
                    text(20, 400) + R"("})");
    }
    if (roll < 96) {
      // A response has no method or params, so it is built without `update`. The cost's digits
      // follow "0.0" unpadded: 4821 gives 0.04821.
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"result":{"stopReason":"end_turn","usage":{"inputTokens":)" +
             std::to_string(random_() % 200000) + R"(,"outputTokens":)" +
             std::to_string(random_() % 8000) + R"(,"cachedReadTokens":0,"cost":0.0)" +
             std::to_string(random_() % 100000) + "}}}\n";
    }
    if (roll < 98) {
      // The line feed is an ordinary literal, because in a raw string it would be a backslash and
      // an n.
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"session/request_permission","params":{)" + session +
             R"(,"toolCall":{"toolCallId":")" + call +
             R"(","title":"Run cargo test","kind":"execute"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}]}})"
             "\n";
    }
    return update(R"("sessionUpdate":"current_mode_update","currentModeId":"code")");
  }

 private:
  std::mt19937 random_;
  std::vector<std::string_view> words_;
};

// What was written; the page benchmark compares `lines` with the number of values node parsed.
struct Written {
  std::size_t bytes = 0;
  std::size_t lines = 0;
};

inline Written write_transcript(const fs::path& path, std::size_t target) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps line feeds untranslated, so the counted bytes match the file's size.
  std::ofstream out(path, std::ios::binary);
  Writer writer(7);
  Written written;
  // Stops after the first record that reaches the target, so the file ends on a whole line and
  // exceeds the target by less than one record. A target of 0 gives an empty file. The line count
  // doubles as the record number.
  for (; written.bytes < target; ++written.lines) {
    const std::string line = writer.record(static_cast<int>(written.lines));
    out << line;
    written.bytes += line.size();
  }
  return written;
}

}  // namespace transcript_writer
