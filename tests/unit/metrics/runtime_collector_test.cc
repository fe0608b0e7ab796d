#include "metrics/runtime_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace atera::metrics {
namespace {

const Family* findFamily(const GatherResult& r, const std::string& name) {
  for (const auto& f : r.families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(RuntimeCollectorTest, PassesTheRegistryChecksAndReportsThreads) {
  Registry registry;
  registry.mustRegister(newRuntimeCollector());
  // A second thread, parked until the gathering is done: the count must see both.
  std::promise<void> release;
  std::thread extra([done = release.get_future()]() mutable { done.wait(); });
  {
    auto r = registry.gather();
    release.set_value();
    extra.join();
    ASSERT_TRUE(r.ok()) << r.error;
    const Family* threads = findFamily(r, "atera_exporter_os_threads");
    ASSERT_NE(threads, nullptr);
    EXPECT_GE(threads->metrics[0].value, 2);
    for (const char* name :
         {"atera_exporter_malloc_arena_bytes", "atera_exporter_malloc_mmap_bytes",
          "atera_exporter_malloc_in_use_bytes", "atera_exporter_malloc_free_bytes"}) {
      SCOPED_TRACE(name);
      const Family* f = findFamily(r, name);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->type, FamilyType::kGauge);
      EXPECT_GE(f->metrics[0].value, 0);
    }
  }
}

// The "Threads:" line of this process's status file, as the kernel counts them.
double statusFileThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stod(line.substr(8));
  }
  return -1;
}

// The thread count is the status file's, however many threads run: parked threads started
// before the gathering and still running after it are counted, each of them.
TEST(RuntimeCollectorTest, ThreadCountIsTheStatusFiles) {
  Registry registry;
  registry.mustRegister(newRuntimeCollector());
  const double alone = statusFileThreads();
  ASSERT_GE(alone, 1);
  for (int extra : {0, 1, 7}) {
    SCOPED_TRACE(extra);
    std::promise<void> release;
    std::shared_future<void> done = release.get_future().share();
    std::vector<std::thread> parked;
    parked.reserve(extra);
    for (int i = 0; i < extra; ++i) parked.emplace_back([done] { done.wait(); });
    const double before = statusFileThreads();
    const GatherResult r = registry.gather();
    const double after = statusFileThreads();
    release.set_value();
    for (std::thread& t : parked) t.join();
    ASSERT_TRUE(r.ok()) << r.error;
    const Family* threads = findFamily(r, "atera_exporter_os_threads");
    ASSERT_NE(threads, nullptr);
    ASSERT_EQ(threads->metrics.size(), 1u);
    // At least the parked ones more (a sanitizer's runtime may start a thread of its own).
    EXPECT_GE(before, alone + extra);
    EXPECT_EQ(after, before);
    EXPECT_EQ(threads->metrics[0].value, before);
  }
}

TEST(RuntimeCollectorTest, BuildInfo) {
  Registry registry;
  registry.mustRegister(newRuntimeCollector());
  auto r = registry.gather();
  const Family* info = findFamily(r, "atera_exporter_build_info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, FamilyType::kGauge);
  ASSERT_EQ(info->metrics.size(), 1u);
  const Metric& m = info->metrics[0];
  EXPECT_EQ(m.value, 1);
  ASSERT_EQ(m.labels.size(), 3u);
  EXPECT_EQ(m.labels[0].name, "compiler");
  EXPECT_FALSE(m.labels[0].value.empty());
  EXPECT_EQ(m.labels[1].name, "revision");
  EXPECT_FALSE(m.labels[1].value.empty());
  EXPECT_EQ(m.labels[2].name, "version");
  EXPECT_THAT(m.labels[2].value, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

double mmapBytes(Registry& registry) {
  const GatherResult r = registry.gather();
  const Family* f = findFamily(r, "atera_exporter_malloc_mmap_bytes");
  return f == nullptr ? -1 : f->metrics[0].value;
}

// The allocator's figures are read at most once per refresh period: a block mapped on its own
// shows at the next scrape with no period, and not before the period ends with one. (Under a
// sanitizer the blocks come from its own allocator, which the C library's figures don't see.)
TEST(RuntimeCollectorTest, AllocatorFiguresAreReadOncePerRefreshPeriod) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  Registry live;
  live.mustRegister(newRuntimeCollector(std::chrono::seconds(0)));
  Registry kept;
  kept.mustRegister(newRuntimeCollector(std::chrono::hours(1)));
  const double liveBefore = mmapBytes(live);
  const double keptBefore = mmapBytes(kept);
  ASSERT_GE(liveBefore, 0);
  ASSERT_GE(keptBefore, 0);

  constexpr size_t kBlock = 64 << 20;  // far above the threshold for a mapping of its own
  static void* volatile block = nullptr;
  block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBlock);
  const double liveAfter = mmapBytes(live);
  const double keptAfter = mmapBytes(kept);
  std::free(block);
  block = nullptr;

  EXPECT_GE(liveAfter - liveBefore, static_cast<double>(kBlock));
  EXPECT_EQ(keptAfter, keptBefore);
}

}  // namespace
}  // namespace atera::metrics
