// WorkflowUsageMap: usage figures shared by the agent runtime and the
// workflow without their talking to each other: the latest usage snapshot of
// every agent session (written by the agent runtime on the desktop) and the
// coordinator turn count of each workflow task. Desktop managed state, alive
// for the whole process; the daemon has none.
//
// Both maps are concurrent: any thread may call any operation at any time,
// each operation is atomic for its key, and readers get copies. Entries are
// never removed.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace velkor::model {

struct UsageSnapshot {
  std::uint64_t tokens_used = 0;
  std::uint64_t context_size = 0;
  std::optional<double> cost_amount;  // present together with cost_currency
  std::optional<std::string> cost_currency;
};

// "tokens_used", "context_size" always; "cost_amount" only when present and
// finite; "cost_currency" only when present.
void to_json(nlohmann::json& out, const UsageSnapshot& snapshot);
void to_json(nlohmann::ordered_json& out, const UsageSnapshot& snapshot);

// Session key → latest snapshot; a newer snapshot replaces the older.
class UsageSnapshotMap {
 public:
  void insert(const std::string& session_key, UsageSnapshot snapshot);
  std::optional<UsageSnapshot> get(const std::string& session_key) const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, UsageSnapshot> entries;
  };
  Shard& shard(const std::string& key) const;
  mutable std::array<Shard, kShards> shards_;
};

// Key → count of turns.
class TurnCounts {
 public:
  void increment(const std::string& key);
  std::uint32_t get(const std::string& key) const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::uint32_t> counts;
  };
  Shard& shard(const std::string& key) const;
  mutable std::array<Shard, kShards> shards_;
};

class WorkflowUsageMap {
 public:
  // Adds one turn to the key's count (a new key starts at 1).
  void record_turn(const std::string& key) { turns.increment(key); }
  // The key's count; 0 for a key never recorded.
  std::uint32_t turns_for(const std::string& key) const { return turns.get(key); }

  // Stores a session's latest snapshot (same as `snapshots.insert`).
  void insert(const std::string& session_key, UsageSnapshot snapshot) {
    snapshots.insert(session_key, std::move(snapshot));
  }

  UsageSnapshotMap snapshots;
  TurnCounts turns;
};

}  // namespace velkor::model
