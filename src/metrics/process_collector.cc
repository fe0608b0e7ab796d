#include "metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/kept_file.h"

namespace atera::metrics {
namespace {

// The proc file system counts CPU and start times in clock ticks of 1/100 s (USER_HZ, which
// Linux fixes at 100 for user space whatever the kernel's own tick rate).
constexpr double kTicksPerSecond = 100;

std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  fields.reserve(64);  // /proc/<pid>/stat has 52 fields: one allocation
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// The fields of /proc/<pid>/stat that the families use.
struct ProcStat {
  uint64_t utime, stime, starttime, vsize;
  int64_t rss;
};

std::optional<ProcStat> parseProcStat(std::string_view text) {
  // The command name in parentheses may itself hold blanks and parentheses: the fields start
  // after the last ")".
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = splitFields(text.substr(close + 1));
  // fields[0] is the state (field 3 of proc(5)); utime is field 14, rss field 24.
  if (fields.size() < 22) return std::nullopt;
  auto utime = parseNumber<uint64_t>(fields[11]);
  auto stime = parseNumber<uint64_t>(fields[12]);
  auto starttime = parseNumber<uint64_t>(fields[19]);
  auto vsize = parseNumber<uint64_t>(fields[20]);
  auto rss = parseNumber<int64_t>(fields[21]);
  if (!utime || !stime || !starttime || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *starttime, *vsize, *rss};
}

// The soft limit on the line of /proc/<pid>/limits that starts with `name`; -1 for
// "unlimited".
std::optional<double> softLimit(std::string_view limits, std::string_view name) {
  size_t pos = 0;
  while (pos < limits.size()) {
    size_t end = limits.find('\n', pos);
    if (end == std::string_view::npos) end = limits.size();
    std::string_view line = limits.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ' ') {
      continue;
    }
    auto fields = splitFields(line.substr(name.size()));
    if (fields.empty()) return std::nullopt;
    if (fields[0] == "unlimited") return -1;
    auto value = parseNumber<uint64_t>(fields[0]);
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
  }
  return std::nullopt;
}

std::optional<uint64_t> bootTime(std::string_view stat) {
  size_t pos = 0;
  while (pos < stat.size()) {
    size_t end = stat.find('\n', pos);
    if (end == std::string_view::npos) end = stat.size();
    std::string_view line = stat.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("btime ")) {
      auto fields = splitFields(line);
      if (fields.size() >= 2) return parseNumber<uint64_t>(fields[1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<size_t> countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// The whole of a file kept open, read again from its start (procfs makes a file's text anew
// when it is read from offset 0): no path to look up, nothing to open and close. A first read
// that ends a line short of the buffer is the whole text (procfs hands a one-record file such
// as stat over in one read), so the usual case takes one call, not a second one for the end.
std::optional<std::string> readKeptFile(int fd) {
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() == static_cast<size_t>(n) && static_cast<size_t>(n) < sizeof buf &&
        content.back() == '\n') {
      break;
    }
  }
  return content;
}

// The count countEntries gives for a process's own fd directory on procfs (kept open as
// `dirFd`), without listing it: Linux 6.2 and later give the number of open descriptors as the
// directory's size, and the listing would hold one more, its own. Nothing when the size says
// nothing (older kernels).
std::optional<size_t> countOwnDescriptors(int dirFd) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  return static_cast<size_t>(st.st_size) + 1;
}

// A soft limit of this process as /proc/<pid>/limits shows it: -1 for unlimited.
std::optional<double> ownSoftLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<double>(limit.rlim_cur);
}

class ProcessCollector : public Collector {
 public:
  ProcessCollector(std::string procRoot, long pid)
      : proc_root_(std::move(procRoot)),
        pid_dir_(proc_root_ + "/" + std::to_string(pid)),
        cpu_(newDesc("process_cpu_seconds_total",
                     "Total user and system CPU time spent in seconds.", {})),
        open_fds_(newDesc("process_open_fds", "Number of open file descriptors.", {})),
        max_fds_(newDesc("process_max_fds", "Maximum number of open file descriptors.", {})),
        vsize_(newDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {})),
        max_vsize_(newDesc("process_virtual_memory_max_bytes",
                           "Maximum amount of virtual memory available in bytes.", {})),
        rss_(newDesc("process_resident_memory_bytes", "Resident memory size in bytes.", {})),
        start_time_(newDesc("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.", {})) {
    struct stat st {};
    available_ = ::stat(proc_root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    struct statfs fs {};
    own_ = available_ && pid == static_cast<long>(::getpid()) &&
           ::statfs(proc_root_.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    if (own_) {
      stat_file_ = std::make_unique<KeptFile>(pid_dir_ + "/stat", O_RDONLY);
      fd_dir_ = std::make_unique<KeptFile>(pid_dir_ + "/fd", O_RDONLY | O_DIRECTORY);
    }
  }

  void describe(DescSink& sink) override {
    for (const auto& d : {cpu_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_time_}) {
      sink.send(d);
    }
  }

  void collect(MetricSink& sink) override {
    if (!available_) return;
    auto gauge = [&sink](const DescPtr& d, double v) {
      sink.send(mustNewConstMetric(d, ValueType::kGauge, v, {}));
    };
    const bool keptStat = stat_file_ != nullptr && stat_file_->fd() >= 0;
    if (auto text = keptStat ? readKeptFile(stat_file_->fd()) : readWholeFile(pid_dir_ + "/stat")) {
      if (auto st = parseProcStat(*text)) {
        sink.send(mustNewConstMetric(cpu_, ValueType::kCounter,
                                     static_cast<double>(st->utime + st->stime) / kTicksPerSecond,
                                     {}));
        gauge(vsize_, static_cast<double>(st->vsize));
        gauge(rss_, static_cast<double>(st->rss) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
        if (auto btime = cachedBootTime()) {
          gauge(start_time_,
                static_cast<double>(*btime) + static_cast<double>(st->starttime) / kTicksPerSecond);
        }
      }
    }
    std::optional<size_t> fds;
    if (fd_dir_ != nullptr && fd_dir_->fd() >= 0) fds = countOwnDescriptors(fd_dir_->fd());
    if (!fds) fds = countEntries(pid_dir_ + "/fd");
    if (fds) gauge(open_fds_, static_cast<double>(*fds));
    if (own_) {
      // The limits file's soft limits, without formatting and parsing the whole table.
      if (auto v = ownSoftLimit(RLIMIT_NOFILE)) gauge(max_fds_, *v);
      if (auto v = ownSoftLimit(RLIMIT_AS)) gauge(max_vsize_, *v);
    } else if (auto limits = readWholeFile(pid_dir_ + "/limits")) {
      if (auto v = softLimit(*limits, "Max open files")) gauge(max_fds_, *v);
      if (auto v = softLimit(*limits, "Max address space")) gauge(max_vsize_, *v);
    }
  }

 private:
  // The boot time from the system's stat file, read once: the file lists every CPU's and
  // interrupt's counts, far more to produce than the one line the start time needs.
  std::optional<uint64_t> cachedBootTime() {
    const uint64_t known = boot_time_.load(std::memory_order_relaxed);
    if (known != 0) return known;
    auto system = readWholeFile(proc_root_ + "/stat");
    if (!system) return std::nullopt;
    std::optional<uint64_t> btime = bootTime(*system);
    if (btime && *btime != 0) boot_time_.store(*btime, std::memory_order_relaxed);
    return btime;
  }

  const std::string proc_root_;
  const std::string pid_dir_;
  const DescPtr cpu_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_time_;
  bool available_ = false;  // set once at creation
  bool own_ = false;        // this process on procfs: its own calls stand in for some files
  // For this process: its stat file and fd directory, opened at creation and read through the
  // descriptors on every collect (the figures are made anew by each read).
  std::unique_ptr<KeptFile> stat_file_, fd_dir_;
  std::atomic<uint64_t> boot_time_{0};  // 0 until read
};

}  // namespace

std::shared_ptr<Collector> newProcessCollector() {
  return newProcessCollector("/proc", static_cast<long>(::getpid()));
}

std::shared_ptr<Collector> newProcessCollector(std::string procRoot, long pid) {
  return std::make_shared<ProcessCollector>(std::move(procRoot), pid);
}

}  // namespace atera::metrics
