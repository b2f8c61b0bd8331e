// WorkflowUsageMap: the latest usage snapshot of each agent session and the
// turn counts, filled by the ACP client on the desktop. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velkor::workflow {

struct UsageSnapshot {
  std::uint64_t tokens_used = 0;
  std::uint64_t context_size = 0;
  std::optional<double> cost_amount;
  std::optional<std::string> cost_currency;
};

class WorkflowUsageMap {
 public:
  void insert(const std::string& session_key, UsageSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    snapshots_[session_key] = std::move(snapshot);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, UsageSnapshot> snapshots_;
  std::map<std::string, std::uint64_t> turn_counts_;
};

}  // namespace velkor::workflow
