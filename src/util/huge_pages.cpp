/*
 * Rounds a buffer inward to whole 2 MiB pages and passes that range to madvise, ignoring the
 * result since the advice is optional.
 */
#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace velkor {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  // Under 8 MiB nothing is advised.
  if (size < 4 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace velkor
