#include "util/free_memory.h"

#include <malloc.h>

#include <atomic>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/blocking.h"

namespace velkor {

namespace {

std::atomic<bool> trim_pending{false};

// Lets the next ask start a trim once the pending one has run, or was
// dropped with its context.
struct PendingTrim {
  ~PendingTrim() { trim_pending = false; }
};

}  // namespace

void keep_large_blocks_apart() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargeBlockBytes));
}

void give_back_free_memory(const boost::asio::any_io_executor& timers) {
  if (trim_pending.exchange(true)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(timers, kFreeMemoryDelay);
  auto pending = std::make_shared<PendingTrim>();
  timer->async_wait([timer, pending](const boost::system::error_code& ec) {
    if (ec) return;
    boost::asio::post(blocking_work_pool(), [pending]() mutable {
      // What is freed while this trim runs is asked for anew.
      pending.reset();
      ::malloc_trim(0);
    });
  });
}

}  // namespace velkor
