// The collector of this process's run-time statistics: its operating-system threads, the
// allocator's statistics (base/allocator.h: glibc's or jemalloc's) and one build-information
// family. The names are ours (atera_exporter_*); the process_* families are the process
// collector's.
//
// Thread-safe: collect may run in several scrapes at once; the allocator's figures it keeps
// between calls are guarded by a mutex of their own.
#pragma once

#include <chrono>
#include <memory>

#include "metrics/collector.h"

namespace atera::metrics {

// Families (all gauges):
//   atera_exporter_os_threads           threads of the process (the count of /proc/self/status
//                                       "Threads:", read from /proc/self/task's link count)
//   atera_exporter_malloc_arena_bytes   bytes the allocator took from the system for its heap
//   atera_exporter_malloc_mmap_bytes    bytes in chunks the allocator mapped on their own
//                                       (glibc only; none under jemalloc)
//   atera_exporter_malloc_in_use_bytes  bytes of allocated chunks within the arenas
//   atera_exporter_malloc_free_bytes    free bytes the allocator keeps within the arenas
//   atera_exporter_build_info           1, labelled version, revision and compiler
// A statistic that can't be read is left out silently.
//
// The thread count is read at every collect. The allocator's figures (glibc's mallinfo2 locks
// and walks every arena of the heap, chunk by chunk) are read again only when
// the last reading is older than `mallocRefresh` (at most once a second by default), so that
// a process scraped many times a second doesn't walk its heap for each scrape.
inline constexpr std::chrono::steady_clock::duration kMallocRefresh = std::chrono::seconds(1);
std::shared_ptr<Collector> newRuntimeCollector(
    std::chrono::steady_clock::duration mallocRefresh = kMallocRefresh);

}  // namespace atera::metrics
