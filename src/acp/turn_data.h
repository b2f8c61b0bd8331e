// The record of a session's current (or last) prompt turn, and the two
// buffers of streamed text not yet emitted. The turn record is shared by the
// session thread (launch, client callbacks, command loop) and readers on
// other threads through the session's handle; the buffers stay on the
// session thread. Each sits behind its own mutex, which is held only for
// short sections without any wait inside and never two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velkor::acp {

// A value behind a mutex, shared by handle. Lock for short sections only;
// never across a co_await.
template <typename T>
struct Locked {
  std::mutex mutex;
  T value;
};

template <typename T>
using Shared = std::shared_ptr<Locked<T>>;

template <typename T>
Shared<T> make_shared_locked(T value = T{}) {
  auto out = std::make_shared<Locked<T>>();
  out->value = std::move(value);
  return out;
}

struct ModifiedFile {
  std::string path;
  std::uint64_t size = 0;  // bytes of a text-file write; 0 when taken from a tool call
  bool operator==(const ModifiedFile&) const = default;
};

struct PlanEntryPayload {
  std::string content;
  std::string status;    // "pending", "in_progress", "completed"
  std::string priority;  // "high", "medium", "low"
  bool operator==(const PlanEntryPayload&) const = default;
};
void to_json(nlohmann::json& j, const PlanEntryPayload& e);

struct TurnData {
  std::string session_key;
  std::string agent_session_id;
  std::string finished_at;  // seconds since the epoch, decimal; empty while running
  std::string user_message;
  std::string assistant_text;
  std::string thought_text;
  std::vector<nlohmann::json> tool_calls;
  std::vector<ModifiedFile> modified_files;
  std::vector<PlanEntryPayload> plan_entries;
  std::string status;  // "completed", "cancelled", "error: …"; empty while running
};

struct ChunkBuffer {
  std::string text;
  std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();
};

using SharedTurnData = Shared<TurnData>;
using SharedChunkBuffer = Shared<ChunkBuffer>;

}  // namespace velkor::acp
