// Gives back, once start-up is over, the pages the process only read from its executable and
// its shared libraries while it started: the dynamic loader's and the libraries' initialisers,
// the configuration step and the kernel's fault-around read in several megabytes of code and
// read-only data that an idle exporter never touches again, and they stay in its resident size
// (VmRSS, process_resident_memory_bytes). Unmapping them (madvise MADV_DONTNEED) leaves them in
// the page cache: a page used again comes back on its next touch, from the same file, at the cost
// of a minor fault, exactly as after the kernel reclaims it under memory pressure.
//
// Only mappings that can't hold a page of the process's own are given back: private file
// mappings that are not writable and hold no anonymous (copied-on-write) page, such as text,
// read-only data and unwinding tables. A writable mapping, or a read-only one the loader wrote
// before protecting it (RELRO), keeps every page, since unmapping would lose what was written.
//
// Thread-safe: both functions keep no state; releaseStartupPages may run while other threads
// execute code in the mappings it gives back (they fault it in again).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace atera {

// One range of addresses to give back, and how much of it is resident now.
struct PageRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  uint64_t resident_bytes = 0;
};

// The ranges of /proc/<pid>/smaps text `smaps` whose resident pages may be given back (see
// above), in the order of the text; those with no resident page are left out.
std::vector<PageRange> releasableRanges(std::string_view smaps);

// Gives back the releasable pages of this process (from /proc/self/smaps) and returns the
// resident bytes those ranges held; 0 when smaps can't be read. A range the kernel refuses
// (locked, say) is skipped.
uint64_t releaseStartupPages();

}  // namespace atera
