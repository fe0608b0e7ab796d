#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace atera {
namespace {

// Serialises whole lines; write(2) alone may split a long line between threads.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

void writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Room for any int the fields could hold, so the compiler can prove nothing is cut.
  char prefix[80];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(message.size() + 21);
  line.append(prefix).append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  writeAll(line);
}

void fatal(std::string_view message, int status) {
  logLine(message);
  std::_Exit(status);
}

void fatalRaw(std::string_view message, int status) {
  {
    std::lock_guard<std::mutex> lock(logMutex());
    writeAll(message);
    writeAll("\n");
  }
  std::_Exit(status);
}

}  // namespace atera
