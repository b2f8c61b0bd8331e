// Gives the allocator's free memory back to the system a moment after work
// that held a lot of it has let go (a large reply sent or dropped, a client
// gone). glibc keeps freed memory in its arenas for the process, where it
// would stay counted against the process long after the work is done; only
// malloc_trim returns the free pages inside them.
//
// Asks close together share one trim: it runs on the blocking pool
// `kFreeMemoryDelay` after the first ask that found none pending, so that
// what goes away with the asker shortly after (a closed connection's queue,
// the replies of its requests still under way) is free by then. The wait is
// a timer on the executor given: it ends with that executor's context.
// Any thread.
//
// That alone is not enough for a long-running server: glibc raises its
// threshold for serving a block from its own map each time such a block is
// freed, up to 32 MiB, and then keeps up to twice that at the top of each
// thread's arena, where no trim reaches. `keep_large_blocks_apart` fixes
// both thresholds, so that a large block (a reply's text, a file's bytes)
// is a map of its own that goes back to the system when it is freed.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace velkor {

inline constexpr std::chrono::milliseconds kFreeMemoryDelay{500};
// Blocks from this size on are maps of their own; an arena's free top past
// it is given back.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;

// Once, at the start of a long-running process, before its threads.
void keep_large_blocks_apart();

void give_back_free_memory(const boost::asio::any_io_executor& timers);

}  // namespace velkor
