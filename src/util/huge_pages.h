// A hint for large buffers that are written once, front to back (a reply's
// JSON text of tens of megabytes): back them with transparent huge pages, so
// that first touches fault once per 2 MiB instead of once per 4 KiB. On a
// virtual machine a page fault costs tens of microseconds, and writing such
// a buffer was bound by them. Only a hint: where the kernel has no huge pages
// to give (or THP is off) nothing changes. Any thread.
#pragma once

#include <cstddef>

namespace velkor {

// Advises the whole 2 MiB-aligned part of [data, data + size); buffers under
// a few megabytes are left alone.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace velkor
