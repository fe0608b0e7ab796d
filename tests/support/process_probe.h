// Reads a running process's figures from /proc (threads, open descriptors, resident and peak
// memory, CPU time) and summarises latencies, for the tests that check the exporter gives back
// what a load took and for the benchmarks that measure it. Every function reads /proc afresh and
// keeps no state: thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace atera::testing {

// A numeric field of /proc/<pid>/status in its own unit ("Threads", "VmRSS" and "VmHWM" in kB,
// ...); -1 when the file or the field can't be read.
long statusField(pid_t pid, std::string_view name);

// The number of descriptors `pid` holds open; -1 when /proc/<pid>/fd can't be read.
long openDescriptors(pid_t pid);

// The CPU time `pid` has used so far, user and system, in seconds; 0 when it can't be read.
double cpuSeconds(pid_t pid);

struct ProcessFigures {
  long threads = -1;
  long fds = -1;
  long rss_kb = -1;
};

// The figures of `pid`; fields stay -1 when /proc can't be read.
ProcessFigures processFigures(pid_t pid);

std::string describe(const ProcessFigures& f);

// The q-quantile (0..1) of `samples` in milliseconds, nearest rank; 0 when empty.
double quantileMs(std::vector<std::chrono::microseconds> samples, double q);

// True when this binary was built with a sanitizer, which slows everything several times.
constexpr bool kUnderSanitizer =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace atera::testing
