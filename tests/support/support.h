// Shared test helpers: environment and directory scopes, a decimal-comma locale guard, a
// child process runner for end-to-end tests, and the reading of log lines. ScopedEnv and
// DecimalCommaLocale change process-wide state and belong to one thread; the rest is safe to use
// from any thread, one object at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace atera::testing {

// Sets (or, with nullopt, unsets) an environment variable for the life of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` inside the directory and returns its full path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Switches the C and C++ global locales to one with a decimal comma (de_DE or fr_FR, when the
// system has one) for the life of the scope. `active()` tells whether such a locale was found.
class DecimalCommaLocale {
 public:
  DecimalCommaLocale();
  ~DecimalCommaLocale();
  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::string old_c_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// The path of a file built next to the tests (ATERA_BINARY_DIR), or of the source tree.
std::filesystem::path binaryDir();
std::filesystem::path sourceDir();

// A child process with its standard output and error captured to files.
class ChildProcess {
 public:
  // Starts `argv[0]` with `argv` in `cwd`. The child inherits our environment with `extraEnv`
  // set on top (an empty optional unsets), or, when `inheritEnvironment` is false, gets the
  // variables of `extraEnv` only.
  ChildProcess(std::vector<std::string> argv, std::filesystem::path cwd,
               std::map<std::string, std::optional<std::string>> extraEnv = {},
               bool inheritEnvironment = true);
  ~ChildProcess();  // kills the child if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the child to end; returns its exit status, or -signal when a
  // signal ended it, or nullopt when it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int signal = 9);
  std::string stdoutText() const;
  std::string stderrText() const;
  // Polls standard error until it contains `needle` or `timeout` passes.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  TempDir io_dir_;
};

// The full path of the executable `program` in a directory of PATH or in /usr/sbin, /sbin,
// /usr/local/sbin (where Debian puts its servers), empty when there is none.
std::string findProgram(const std::string& program);

// Reads a whole file; empty when it can't be read.
std::string readFile(const std::filesystem::path& path);

// The date and time that open every log line ("2006/01/02 15:04:05 "), as a pattern that both
// std::regex and the POSIX extended expressions of death tests read.
inline constexpr std::string_view kLogStampPattern =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// `s` with every character that means something in a regular expression escaped, for
// std::regex and for the POSIX extended expressions of death tests alike.
std::string escapeRegex(std::string_view s);

// The lines of `log` without their date and time. A line that lacks them is kept whole when
// `continuations` (the later lines of a message that spans several), else given as "" so that
// a missing date shows.
std::vector<std::string> logMessages(const std::string& log, bool continuations = false);

}  // namespace atera::testing
