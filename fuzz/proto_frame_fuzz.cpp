// Fuzz target of the frame readers: no crash, no hang, no sanitizer report;
// a frame that reads writes back to a text that reads as the same message,
// and writing is stable from then on. The same bytes are tried as a desktop
// frame, as a daemon frame and as a request payload.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto/messages.h"
#include "util/json/strict_reader.h"

namespace {

void fail_if(bool bad) {
  if (bad) std::abort();
}

template <typename Message, typename Read, typename Write>
void round_trip(const std::string& text, Read read, Write write) {
  auto message = read(text);
  if (!message) return;
  std::string written = write(*message);
  auto again = read(written);
  fail_if(!again);
  fail_if(!(*again == *message));
  fail_if(write(*again) != written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::proto;
  std::string text(reinterpret_cast<const char*>(data), size);

  round_trip<ClientMsg>(
      text, [](const std::string& t) { return read_client_msg(t); },
      [](const ClientMsg& m) { return write_client_msg(m); });
  round_trip<ServerMsg>(
      text, [](const std::string& t) { return read_server_msg(t); },
      [](const ServerMsg& m) { return write_server_msg(m); });

  auto frame = read_client_frame(text);
  if (!frame) {
    auto answers = answers_to_unreadable_frame(frame.error());
    fail_if(answers.empty());
    for (const auto& answer : answers) fail_if(!read_server_msg(write_server_msg(answer)));
  }

  if (auto doc = velkor::parse_json(text)) {
    if (auto request = read_ws_request(doc->root())) {
      auto again = velkor::parse_json(write_ws_request(*request));
      fail_if(!again);
      auto reread = read_ws_request(again->root());
      fail_if(!reread || !(*reread == *request));
    }
    if (auto response = read_ws_response(doc->root())) (void)diagnostic_text(*response);
  }
  return 0;
}
