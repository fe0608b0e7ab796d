#include "base/allocator.h"

#include <malloc.h>

#include <cstddef>
#include <cstdint>

// mallinfo2 (64-bit counters) exists from glibc 2.33 on.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#define ATERA_HAVE_MALLINFO2 1
#endif

// jemalloc's control entry point (jemalloc/jemalloc.h), weak: null when jemalloc is not linked.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace atera {
namespace {

std::optional<double> jemallocStat(const char* name) {
  size_t value = 0;
  size_t length = sizeof value;
  if (mallctl(name, &value, &length, nullptr, 0) != 0) return std::nullopt;
  return static_cast<double>(value);
}

}  // namespace

bool jemallocServes() { return mallctl != nullptr; }

void releaseFreeMemory() {
  if (jemallocServes()) {
    // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused dirty pages.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

AllocatorFigures readAllocatorFigures() {
  AllocatorFigures f;
  if (jemallocServes()) {
    // Its statistics are a snapshot taken when the epoch advances.
    uint64_t epoch = 1;
    size_t length = sizeof epoch;
    if (mallctl("epoch", &epoch, &length, &epoch, length) != 0) return f;
    f.arena = jemallocStat("stats.mapped");
    f.in_use = jemallocStat("stats.allocated");
    if (f.arena && f.in_use) f.free = *f.arena - *f.in_use;
    return f;
  }
#ifdef ATERA_HAVE_MALLINFO2
  const struct mallinfo2 info = ::mallinfo2();
  f.arena = static_cast<double>(info.arena);
  f.mmap = static_cast<double>(info.hblkhd);
  f.in_use = static_cast<double>(info.uordblks);
  f.free = static_cast<double>(info.fordblks);
#endif
  return f;
}

}  // namespace atera
