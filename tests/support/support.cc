/*
 * Lends tests pieces of the system (variables, directories, locales, processes) through objects
 * whose destructors undo what their constructors did. ChildProcess sends its child's output to
 * files in a TempDir of its own, and stdoutText, stderrText and waitForStderr read those files
 * afresh through readFile, so they work both while the child runs and after it has ended. wait is
 * where the child is reaped and its status stored; from then on kill sends nothing.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace atera::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv or unsetenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // An empty old_ means the variable did not exist, which is not the same as holding "".
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "atera-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so path_ can be taken only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which in a destructor would end
  // the program.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative,
                                     const std::string& content) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

DecimalCommaLocale::DecimalCommaLocale() {
  // Kept as a string because later setlocale calls may overwrite the text behind the returned
  // pointer.
  old_c_ = std::setlocale(LC_ALL, nullptr);
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr &&
        std::string(std::localeconv()->decimal_point) == ",") {
      // The C++ library may not know a name that the C library accepts; the C locale alone then
      // counts as active.
      try {
        std::locale::global(std::locale(name));
      } catch (...) {
      }
      active_ = true;
      return;
    }
  }
  // A candidate that loaded but has a decimal point has already replaced the C locale, so the old
  // one is put back.
  std::setlocale(LC_ALL, old_c_.c_str());
}

DecimalCommaLocale::~DecimalCommaLocale() {
  std::setlocale(LC_ALL, old_c_.c_str());
  std::locale::global(std::locale::classic());
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice. The socket is closed before
  // returning, so another process can take the port before the caller binds it.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::filesystem::path binaryDir() {
  const char* d = std::getenv("ATERA_BINARY_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::current_path();
}

std::filesystem::path sourceDir() {
  const char* d = std::getenv("ATERA_SOURCE_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::current_path();
}

std::string findProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string dir = dirs.substr(from, to - from);
    from = to + 1;
    // With PATH unset the list starts with ':', which yields an empty first piece.
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::filesystem::path cwd,
                           std::map<std::string, std::optional<std::string>> extraEnv,
                           bool inheritEnvironment) {
  out_path_ = io_dir_.path() / "stdout";
  err_path_ = io_dir_.path() / "stderr";
  // Keyed by name so that extraEnv replaces or erases an inherited variable instead of adding a
  // second entry.
  std::map<std::string, std::string> env;
  for (char** e = environ; inheritEnvironment && *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : extraEnv) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // Pointers are taken only once envStrings is complete, as its growth would move the strings. All
  // these lists are built before the fork: in a child of a threaded process, allocating could
  // block on a lock that another thread held.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Only 0, 1 and 2: a descriptor more would show in the figures of the child's descriptors.
    for (int fd : {in, out, err}) {
      if (fd > 2) ::close(fd);
    }
    // execve does not search PATH, and a relative argv[0] is resolved after this chdir, from cwd.
    // _exit leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent; a failure shows as status 127.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // Killing alone would leave a zombie, so the child is also reaped, within ten seconds at most.
  if (!status_) {
    kill(SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // The sign tells the two endings apart: exit(3) gives 3, SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill(int signal) {
  // Once the child is reaped its pid may go to another process, which must not get the signal.
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

std::string ChildProcess::stdoutText() const { return readFile(out_path_); }
std::string ChildProcess::stderrText() const { return readFile(err_path_); }

bool ChildProcess::waitForStderr(const std::string& needle,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderrText().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches text written during the final sleep, and makes a zero timeout check
  // once.
  return stderrText().find(needle) != std::string::npos;
}

std::string escapeRegex(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // For example, "a.b" becomes "a\.b".
    if (std::string_view(".[]{}()\\*+?|^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> logMessages(const std::string& log, bool continuations) {
  static const std::regex kStamp("^" + std::string(kLogStampPattern));
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t lf = log.find('\n', pos);
    // A last line without a newline still counts, while a closing newline adds no empty entry:
    // "a\nb\n" has two lines.
    std::string line = log.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? log.size() : lf + 1;
    std::smatch m;
    if (std::regex_search(line, m, kStamp)) {
      // "2006/01/02 15:04:05 started" gives "started".
      out.push_back(m.suffix().str());
    } else {
      out.push_back(continuations ? line : "");
    }
  }
  return out;
}

}  // namespace atera::testing
