// The worker role: a stub that nothing in the system starts yet.
#pragma once

#include <cstdint>

namespace velkor::app::worker {

// Announces itself on standard error, sleeps one second and says goodbye.
void run(std::uint64_t id);

}  // namespace velkor::app::worker
