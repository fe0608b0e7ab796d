// The process log: whole lines on standard error, each prefixed with the local date and time
// ("YYYY/MM/DD HH:MM:SS message"). Local time follows TZ, else the host setting, else UTC.
//
// Thread-safe: lines from different threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace atera {

// Writes one log line. A line feed is appended unless `message` already ends with one; line
// feeds inside `message` are written as they are (the line then spans several lines).
void logLine(std::string_view message);

// The println form: operands joined by single blanks.
template <typename... Parts>
void logPrintln(const Parts&... parts) {
  std::string line;
  bool first = true;
  ((line.append(first ? "" : " ").append(std::string_view(parts)), first = false), ...);
  logLine(line);
}

// Logs `message` as one line and ends the process with `status` at once, without unwinding.
[[noreturn]] void fatal(std::string_view message, int status);

// Ends the process with `status` after writing `message` and a line feed to standard error
// as it is, without the date prefix (the must-succeed forms of the metrics registry use it).
[[noreturn]] void fatalRaw(std::string_view message, int status);

}  // namespace atera
