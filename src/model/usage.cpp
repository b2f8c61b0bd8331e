/*
 * Writes usage snapshots as JSON and keeps two string-keyed maps for concurrent use, one of
 * snapshots and one of turn counts. Each map spreads its keys over 16 shards by hash; an operation
 * picks the shard, locks its mutex and touches only that shard's entries. Threads working on keys
 * in different shards therefore don't wait for each other.
 */
#include "model/usage.h"

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

namespace velkor::model {

namespace {
template <typename Json>
void snapshot_to_json(Json& out, const UsageSnapshot& snapshot) {
  out = Json::object();
  out["tokens_used"] = snapshot.tokens_used;
  out["context_size"] = snapshot.context_size;
  // JSON has no NaN or infinity, so a non-finite amount is left out; a currency is still written
  // on its own.
  if (snapshot.cost_amount && std::isfinite(*snapshot.cost_amount))
    out["cost_amount"] = *snapshot.cost_amount;
  if (snapshot.cost_currency) out["cost_currency"] = *snapshot.cost_currency;
}
}  // namespace

void to_json(nlohmann::json& out, const UsageSnapshot& snapshot) {
  snapshot_to_json(out, snapshot);
}
void to_json(nlohmann::ordered_json& out, const UsageSnapshot& snapshot) {
  snapshot_to_json(out, snapshot);
}

UsageSnapshotMap::Shard& UsageSnapshotMap::shard(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

void UsageSnapshotMap::insert(const std::string& session_key, UsageSnapshot snapshot) {
  Shard& s = shard(session_key);
  std::lock_guard lock(s.mutex);
  s.entries.insert_or_assign(session_key, std::move(snapshot));
}

std::optional<UsageSnapshot> UsageSnapshotMap::get(const std::string& session_key) const {
  Shard& s = shard(session_key);
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(session_key);
  if (it == s.entries.end()) return std::nullopt;
  // The copy is made while the lock is held, so a concurrent `insert` can't change it halfway.
  return it->second;
}

TurnCounts::Shard& TurnCounts::shard(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

void TurnCounts::increment(const std::string& key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mutex);
  // A new key's count is value-initialised to 0, so the first call leaves 1.
  auto& count = s.counts[key];
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;  // saturates, never wraps to 0
}

std::uint32_t TurnCounts::get(const std::string& key) const {
  Shard& s = shard(key);
  std::lock_guard lock(s.mutex);
  auto it = s.counts.find(key);
  return it == s.counts.end() ? 0 : it->second;
}

}  // namespace velkor::model
