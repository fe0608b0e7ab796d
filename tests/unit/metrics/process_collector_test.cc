/*
 * Checks the process_* samples first against a made-up proc tree and then against the running test
 * process. writeProc() lays out the tree for pid 4242 in a temporary directory,
 * newProcessCollector() is given that root and pid, and collect() sends what it could read to a
 * MapSink. The root has to exist before the collector is created, as one test shows. With no
 * arguments the collector reports on its own process.
 */
#include "metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support.h"

namespace atera::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Keyed by family name, so a second sample of the same name would replace the first, and labels
// are dropped. The maps iterate in name order, which is why the expected lists below are
// alphabetical and not in the order of describe().
class MapSink : public MetricSink {
 public:
  void send(Metric m) override {
    values[m.desc->fqName()] = m.value;
    types[m.desc->fqName()] = m.type;
  }
  std::map<std::string, double> values;
  std::map<std::string, ValueType> types;
};

// Keeps the order in which the descriptors are sent, so the test on describe() checks that too.
class DescNames : public DescSink {
 public:
  void send(DescPtr d) override { descs.emplace_back(d->fqName(), d->help()); }
  std::vector<std::pair<std::string, std::string>> descs;
};

// The command name holds spaces and parentheses, so fields have to be counted from the last ")".
// The values used are 250 and 150 ticks of CPU time, a start at tick 5000, 104857600 bytes of
// virtual memory and 2560 resident pages.
constexpr const char* kStat =
    "4242 (odd (name) here) S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 3 0 5000 104857600 2560 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
// Soft and hard limits differ for open files, so a collector that took the wrong column would
// report 524288 instead of 1024. "unlimited" is reported as -1.
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n"
    "Max address space         unlimited            unlimited            bytes     \n";
// The btime line stands between others and has to be found by its key.
constexpr const char* kSystemStat = "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 9\n";

// A proc tree for pid 4242, without the files named in `leaveOut`.
void writeProc(const atera::testing::TempDir& dir, std::vector<std::string> leaveOut = {}) {
  auto want = [&](const std::string& f) {
    return std::find(leaveOut.begin(), leaveOut.end(), f) == leaveOut.end();
  };
  // The names in leaveOut are keys of this function, not paths: "stat" is the process's own file
  // and "system stat" the one at the root of the tree.
  if (want("stat")) dir.write("4242/stat", kStat);
  if (want("limits")) dir.write("4242/limits", kLimits);
  if (want("system stat")) dir.write("stat", kSystemStat);
  if (want("fd")) {
    // Three empty files stand for three open descriptors, as the entries are counted and not read.
    // When "fd" is left out, the directory isn't made either.
    for (const char* fd : {"0", "1", "2"}) dir.write(std::string("4242/fd/") + fd, "");
  }
}

TEST(ProcessCollectorTest, DescribesTheSevenFamilies) {
  DescNames names;
  newProcessCollector()->describe(names);
  EXPECT_THAT(names.descs,
              ElementsAre(Pair("process_cpu_seconds_total",
                               "Total user and system CPU time spent in seconds."),
                          Pair("process_open_fds", "Number of open file descriptors."),
                          Pair("process_max_fds", "Maximum number of open file descriptors."),
                          Pair("process_virtual_memory_bytes", "Virtual memory size in bytes."),
                          Pair("process_virtual_memory_max_bytes",
                               "Maximum amount of virtual memory available in bytes."),
                          Pair("process_resident_memory_bytes", "Resident memory size in bytes."),
                          Pair("process_start_time_seconds",
                               "Start time of the process since unix epoch in seconds.")));
}

TEST(ProcessCollectorTest, ValuesFromAProcTree) {
  atera::testing::TempDir dir;
  writeProc(dir);
  MapSink sink;
  newProcessCollector(dir.path().string(), 4242)->collect(sink);
  // Resident memory is given in pages, whose size depends on the machine. With 4096-byte pages the
  // expected value is 2560 * 4096 = 10485760.
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // At 100 ticks a second, CPU time is (250 + 150) / 100 = 4 seconds, and the start time is
  // 1700000000 + 5000 / 100 = 1700000050.
  EXPECT_THAT(sink.values, ElementsAre(Pair("process_cpu_seconds_total", 4.0),
                                       Pair("process_max_fds", 1024), Pair("process_open_fds", 3),
                                       Pair("process_resident_memory_bytes", 2560 * page),
                                       Pair("process_start_time_seconds", 1700000050.0),
                                       Pair("process_virtual_memory_bytes", 104857600.0),
                                       Pair("process_virtual_memory_max_bytes", -1)));
  EXPECT_EQ(sink.types["process_cpu_seconds_total"], ValueType::kCounter);
  EXPECT_EQ(sink.types["process_open_fds"], ValueType::kGauge);
}

TEST(ProcessCollectorTest, UnreadableFilesLeaveOutTheirSamples) {
  struct Case {
    std::vector<std::string> leaveOut;
    std::vector<std::string> present;
  };
  // The process's stat file feeds CPU time, both memory sizes and the start time, which also needs
  // the system's stat file. The limits file feeds the two maxima and the fd directory the open
  // count. Lists of present names must be sorted, as they are compared with the map's keys.
  const Case cases[] = {
      {{"stat"}, {"process_max_fds", "process_open_fds", "process_virtual_memory_max_bytes"}},
      {{"system stat"},
       {"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
        "process_resident_memory_bytes", "process_virtual_memory_bytes",
        "process_virtual_memory_max_bytes"}},
      {{"limits", "fd"},
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_start_time_seconds",
        "process_virtual_memory_bytes"}},
  };
  for (const auto& c : cases) {
    // Takes the first entry, so a case must leave out at least one file.
    SCOPED_TRACE(c.leaveOut[0]);
    atera::testing::TempDir dir;
    writeProc(dir, c.leaveOut);
    MapSink sink;
    newProcessCollector(dir.path().string(), 4242)->collect(sink);
    std::vector<std::string> names;
    for (const auto& [name, value] : sink.values) names.push_back(name);
    EXPECT_EQ(names, c.present);
  }
}

// The boot time is read until a reading succeeds, then kept: the system's stat file is read no
// more, and a later change of it (there is none on a real system) doesn't move the start time.
TEST(ProcessCollectorTest, BootTimeIsReadUntilKnownThenKept) {
  atera::testing::TempDir dir;
  writeProc(dir, {"system stat"});
  auto collector = newProcessCollector(dir.path().string(), 4242);
  MapSink before;
  collector->collect(before);
  // Uses count() because operator[] would insert a zero for the missing name.
  EXPECT_EQ(before.values.count("process_start_time_seconds"), 0U);
  dir.write("stat", kSystemStat);
  // A fresh sink for each collect: a reused one would still hold the earlier start time and hide a
  // sample that wasn't sent.
  MapSink known;
  collector->collect(known);
  EXPECT_EQ(known.values["process_start_time_seconds"], 1700000050.0);
  // If this were read, the start time would become 1800000050.
  dir.write("stat", "btime 1800000000\n");
  MapSink kept;
  collector->collect(kept);
  EXPECT_EQ(kept.values["process_start_time_seconds"], 1700000050.0);
}

TEST(ProcessCollectorTest, UnparsableContentLeftOutSilently) {
  atera::testing::TempDir dir;
  writeProc(dir);
  // Replaces the good files with a stat line that ends too early and a limit that isn't a number.
  // The new limits file has no address space line, so that maximum goes missing as well.
  dir.write("4242/stat", "4242 (short) S 1 2 3\n");
  dir.write("4242/limits", "Max open files            lots        lots       files\n");
  MapSink sink;
  newProcessCollector(dir.path().string(), 4242)->collect(sink);
  std::vector<std::string> names;
  for (const auto& [name, value] : sink.values) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("process_open_fds"));
}

TEST(ProcessCollectorTest, NoProcFileSystemAtCreationMeansNothingEver) {
  atera::testing::TempDir dir;
  const auto root = dir.path() / "proc";
  // The root doesn't exist yet at this point, and that settles the matter for this collector.
  auto collector = newProcessCollector(root.string(), 4242);
  // Even when the tree appears later.
  atera::testing::TempDir unused;
  std::filesystem::create_directories(root / "4242");
  std::filesystem::copy_file(dir.write("x", kStat), root / "4242" / "stat");
  MapSink sink;
  collector->collect(sink);
  // A readable 4242/stat is in place by now, so an empty result can only come from what was found
  // at creation.
  EXPECT_TRUE(sink.values.empty());
}

TEST(ProcessCollectorTest, OwnProcessValuesAreSane) {
  MapSink sink;
  newProcessCollector()->collect(sink);
  // Checked first because operator[] below would read a missing sample as 0.
  ASSERT_EQ(sink.values.size(), 7u);
  EXPECT_GE(sink.values["process_cpu_seconds_total"], 0);
  EXPECT_GE(sink.values["process_open_fds"], 3);
  const double maxFds = sink.values["process_max_fds"];
  // -1 means unlimited and must not be compared with the count.
  EXPECT_TRUE(maxFds == -1 || maxFds >= sink.values["process_open_fds"]);
  EXPECT_GT(sink.values["process_resident_memory_bytes"], 0);
  EXPECT_GE(sink.values["process_virtual_memory_bytes"],
            sink.values["process_resident_memory_bytes"]);
  const double now = static_cast<double>(std::time(nullptr));
  // The boot time has whole seconds only, so the computed start may land a little off the clock,
  // hence the slack of two seconds. The lower bound expects this process to be less than an hour
  // old.
  EXPECT_LE(sink.values["process_start_time_seconds"], now + 2);
  EXPECT_GT(sink.values["process_start_time_seconds"], now - 3600);
}

// For this process the descriptor count and the limits come from its own calls: they are the
// values a listing of /proc/self/fd (which holds one descriptor, its own) and the limits file
// give, and each collect reads them anew.
TEST(ProcessCollectorTest, OwnDescriptorsAndLimitsAreThoseTheFilesGive) {
  // Counts the descriptor that opendir() itself holds, so with only 0, 1 and 2 open it gives 4.
  // The collector's figure has to include that one as well. Names starting with a dot are "." and
  // "..".
  auto listed = [] {
    DIR* d = ::opendir("/proc/self/fd");
    double n = 0;
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
  };
  // The limit's name contains spaces, so it is cut off before the line is split; the next word is
  // the soft limit. A missing line gives -2, which is neither a limit nor the -1 for unlimited, so
  // the comparison fails.
  auto softLimit = [](const std::string& name) {
    std::ifstream in("/proc/self/limits");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name, 0) != 0) continue;
      std::istringstream fields(line.substr(name.size()));
      std::string soft;
      fields >> soft;
      return soft == "unlimited" ? -1 : std::stod(soft);
    }
    return -2.0;
  };
  auto collector = newProcessCollector();
  // The second round holds one more descriptor and uses the same collector, so a count kept from
  // the first round would be one short.
  for (int extra = 0; extra < 2; ++extra) {
    SCOPED_TRACE(extra);
    const int opened = extra == 1 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    MapSink sink;
    collector->collect(sink);
    EXPECT_EQ(sink.values["process_open_fds"], listed());
    EXPECT_EQ(sink.values["process_max_fds"], softLimit("Max open files"));
    EXPECT_EQ(sink.values["process_virtual_memory_max_bytes"], softLimit("Max address space"));
    // Closed only after both counts were taken, or they would differ by one.
    if (opened >= 0) ::close(opened);
  }
}

}  // namespace
}  // namespace atera::metrics
