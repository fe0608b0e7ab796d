// Reads a running process's thread count, open descriptors and resident memory from /proc, and
// summarises latencies, for the tests that check the exporter gives back what a load took.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace atera::testing {

struct ProcessFigures {
  long threads = -1;
  long fds = -1;
  long rss_kb = -1;
};

// The figures of `pid`; fields stay -1 when /proc can't be read.
inline ProcessFigures processFigures(pid_t pid) {
  ProcessFigures f;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(dir / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  if (!ec) f.fds = n;
  return f;
}

inline std::string describe(const ProcessFigures& f) {
  return "threads " + std::to_string(f.threads) + ", fds " + std::to_string(f.fds) + ", RSS " +
         std::to_string(f.rss_kb / 1024) + " MiB";
}

// The q-quantile (0..1) of `samples` in milliseconds, nearest rank; 0 when empty.
inline double quantileMs(std::vector<std::chrono::microseconds> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return static_cast<double>(samples[std::min(rank, samples.size() - 1)].count()) / 1000.0;
}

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
