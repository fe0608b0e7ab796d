// The process's memory allocator: the C library's (glibc's malloc), or jemalloc when the
// executable is linked with it. Which one serves the process is found at run time, by whether
// jemalloc's mallctl entry point is there, so that the libraries and the tests, built without
// it, keep the C library's.
//
// Thread-safe: both allocators take these calls from any thread.
#pragma once

#include <optional>

namespace atera {

// Whether jemalloc serves this process's allocations.
bool jemallocServes();

// Hands the allocator's free memory back to the system: glibc's malloc_trim, or a purge of
// every jemalloc arena.
void releaseFreeMemory();

// The allocator's figures, in bytes; a figure the allocator does not keep is absent.
//   arena:  taken from the system for the heap (glibc: outside memory maps; jemalloc: every
//           extent it has mapped, its "stats.mapped")
//   mmap:   in chunks mapped on their own (glibc only: jemalloc maps every extent alike)
//   in_use: handed out to the program and not freed
//   free:   kept by the allocator without being in use (jemalloc: mapped minus allocated)
struct AllocatorFigures {
  std::optional<double> arena, mmap, in_use, free;
};
// Reads them now. glibc's walk every arena of the heap under its lock; jemalloc's are counters
// refreshed for the reading.
AllocatorFigures readAllocatorFigures();

}  // namespace atera
