// The agent sessions' threads of this process (acp/runner.h starts them).
#pragma once

#include <chrono>
#include <cstddef>

namespace velkor::acp {

// Session threads of this process that have not ended yet, counted from
// before each starts until it has dropped the last thing it held (its
// sink, its channels, its log calls). A process that ends waits for none
// to be left before it tears down what they use.
std::size_t running_session_threads();

// Waits up to `limit` for `running_session_threads()` to reach zero; false
// when some are still running then.
bool await_session_threads_end(std::chrono::milliseconds limit);

}  // namespace velkor::acp
