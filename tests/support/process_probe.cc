/*
 * Parses the text that /proc/<pid> offers and answers a file that can't be opened with a fixed
 * value: -1 for counts and sizes, 0 for CPU time. processFigures joins statusField and
 * openDescriptors in one struct, which describe turns into text. Its three figures are read one
 * after another, so they need not belong to the same instant.
 */
#include "process_probe.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace atera::testing {

long statusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow at once, so "Vm" does not match the line "VmRSS: ...".
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      // atol skips the blanks and stops at the unit: "VmRSS:   2048 kB" gives 2048.
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  // An error midway, such as the process ending, discards the partial count.
  return ec ? -1 : n;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command, in parentheses, may hold blanks and parentheses: the fields start after the
  // last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // Both are in clock ticks: at 100 a second, 250 + 50 ticks give 3.0.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ProcessFigures processFigures(pid_t pid) {
  return ProcessFigures{statusField(pid, "Threads"), openDescriptors(pid),
                        statusField(pid, "VmRSS")};
}

std::string describe(const ProcessFigures& f) {
  return "threads " + std::to_string(f.threads) + ", fds " + std::to_string(f.fds) + ", RSS " +
         std::to_string(f.rss_kb / 1024) + " MiB";
}

double quantileMs(std::vector<std::chrono::microseconds> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Adding 0.5 rounds to the nearest index: 5 samples and q = 0.9 give 4.1, so index 4, the
  // largest.
  size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return static_cast<double>(samples[std::min(rank, samples.size() - 1)].count()) / 1000.0;
}

}  // namespace atera::testing
