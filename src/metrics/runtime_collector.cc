#include "metrics/runtime_collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/allocator.h"
#include "metrics/kept_file.h"

#ifndef ATERA_VERSION
#define ATERA_VERSION "unknown"
#endif
#ifndef ATERA_REVISION
#define ATERA_REVISION "unknown"
#endif

namespace atera::metrics {
namespace {

std::string compilerText() {
#if defined(__clang__)
  return "clang " + std::string(__clang_version__);
#elif defined(__GNUC__)
  return "gcc " + std::string(__VERSION__);
#else
  return "unknown";
#endif
}

// The number on the "Threads:" line of /proc/self/status.
std::optional<double> statusThreads() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  constexpr std::string_view kKey = "\nThreads:";
  size_t at = text.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kKey.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() + i) return std::nullopt;
  return static_cast<double>(value);
}

// The process's threads. Linux counts them in the link count of /proc/self/task (two for the
// directory itself, one per thread: the same counter as the status file's "Threads:" line), so
// one stat call gives them, where the status file has the kernel format some fifty lines (the
// memory figures among them) for the one wanted; `taskDir` is the directory kept open (the
// count is made anew by each fstat), or -1 when it could not be opened. Read from the status
// file when the link count holds no thread (a procfs that does not count them).
std::optional<double> osThreads(int taskDir) {
  struct stat task {};
  if (taskDir >= 0 && ::fstat(taskDir, &task) == 0 && task.st_nlink > 2) {
    return static_cast<double>(task.st_nlink - 2);
  }
  return statusThreads();
}

class RuntimeCollector : public Collector {
 public:
  explicit RuntimeCollector(std::chrono::steady_clock::duration mallocRefresh)
      : threads_(newDesc("atera_exporter_os_threads",
                         "Number of operating-system threads of the process.", {})),
        arena_(newDesc("atera_exporter_malloc_arena_bytes",
                       "Bytes the memory allocator obtained from the system for its heap.", {})),
        mmap_(newDesc("atera_exporter_malloc_mmap_bytes",
                      "Bytes in chunks the memory allocator mapped individually.", {})),
        in_use_(newDesc("atera_exporter_malloc_in_use_bytes",
                        "Bytes of allocated chunks within the memory allocator's arenas.", {})),
        free_(newDesc("atera_exporter_malloc_free_bytes",
                      "Free bytes the memory allocator keeps within its arenas.", {})),
        build_info_(newDesc("atera_exporter_build_info",
                            "A metric with a constant '1' value labeled by version, revision and "
                            "compiler from which the exporter was built.",
                            {"version", "revision", "compiler"})),
        compiler_(compilerText()),
        malloc_refresh_(mallocRefresh),
        task_dir_("/proc/self/task", O_RDONLY | O_DIRECTORY) {
    const std::string_view build[] = {ATERA_VERSION, ATERA_REVISION, compiler_};
    build_labels_ = mustNewLabelSet(build_info_, build);
    // The C library sets its allocator's state up at its first call; under a sanitizer, whose
    // allocator replaces it, that first call may otherwise come from two scrapes at once (this
    // one and a trim after a large answer), which that set-up does not survive. The reading is
    // kept as the first figures.
    std::lock_guard lock(mu_);
    readMalloc(std::chrono::steady_clock::now());
  }

  void describe(DescSink& sink) override {
    for (const auto& d : {threads_, arena_, mmap_, in_use_, free_, build_info_}) sink.send(d);
  }

  void collect(MetricSink& sink) override {
    auto gauge = [&sink](const DescPtr& d, double v) {
      sink.send(mustNewConstMetric(d, ValueType::kGauge, v, {}));
    };
    if (auto threads = osThreads(task_dir_.fd())) gauge(threads_, *threads);
    const AllocatorFigures figures = mallocFigures();
    if (figures.arena) gauge(arena_, *figures.arena);
    if (figures.mmap) gauge(mmap_, *figures.mmap);
    if (figures.in_use) gauge(in_use_, *figures.in_use);
    if (figures.free) gauge(free_, *figures.free);
    sink.send(mustNewConstMetricWithLabels(build_info_, ValueType::kGauge, 1, build_labels_));
  }

 private:
  // The figures of the last reading, read again first when it is older than malloc_refresh_.
  // Scrapes that come while one reads wait for its figures rather than walk the heap too.
  AllocatorFigures mallocFigures() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (now - read_at_ >= malloc_refresh_) readMalloc(now);
    return figures_;
  }

  void readMalloc(std::chrono::steady_clock::time_point now) {
    figures_ = readAllocatorFigures();
    read_at_ = now;
  }

  const DescPtr threads_, arena_, mmap_, in_use_, free_, build_info_;
  const std::string compiler_;
  const std::chrono::steady_clock::duration malloc_refresh_;
  const KeptFile task_dir_;  // /proc/self/task
  LabelSet build_labels_;    // the build-information sample's, made once (set in the constructor)
  std::mutex mu_;            // guards the two members below
  AllocatorFigures figures_;
  std::chrono::steady_clock::time_point read_at_;
};

}  // namespace

std::shared_ptr<Collector> newRuntimeCollector(std::chrono::steady_clock::duration mallocRefresh) {
  return std::make_shared<RuntimeCollector>(mallocRefresh);
}

}  // namespace atera::metrics
