// Sharing one pass between simultaneous scrapes, reusing a recent one, and the exporter's own
// families that the alert collector renders beside `atera_alert`.
#include "alerts/shared_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../metrics/gunzip.h"
#include "alerts/collector.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"

namespace atera {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

metrics::DescPtr alertDesc() {
  return metrics::newDesc(kAteraAlertName, kAteraAlertHelp, ateraAlertLabels());
}

// The descriptors of a collector whose alerts are built on `alert`.
AlertDescs descsOf(const metrics::DescPtr& alert) {
  return {alert, metrics::newDesc(kAteraAlertCreatedName, kAteraAlertCreatedHelp,
                                  alert->variableLabels())};
}

metrics::Metric alertSample(const metrics::DescPtr& desc, const std::string& host) {
  return metrics::mustNewConstMetric(desc, metrics::ValueType::kCounter, 1,
                                     {host, "ACME", "Critical", "Disk", "", "T", "c"});
}

// A pass that stays open until the test releases it, and counts how often it ran.
class HeldPass {
 public:
  explicit HeldPass(size_t samples) : samples_(samples) {}

  PassReport run(metrics::MetricSink& sink) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++runs_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    // Sent from two threads, as the transfer engine and the pass's own thread do.
    std::thread other([&] {
      for (size_t i = 0; i < samples_ / 2; ++i)
        sink.send(alertSample(desc_, "a" + std::to_string(i)));
    });
    for (size_t i = samples_ / 2; i < samples_; ++i) {
      sink.send(alertSample(desc_, "b" + std::to_string(i)));
    }
    other.join();
    PassReport report;
    report.listed = samples_ + 1;
    report.pruned = 1;
    report.published = samples_;
    return report;
  }
  void waitForRuns(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return runs_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  const metrics::DescPtr& desc() const { return desc_; }

 private:
  const size_t samples_;
  const metrics::DescPtr desc_ = alertDesc();
  std::mutex mutex_;  // guards runs_ and released_
  std::condition_variable changed_;
  int runs_ = 0;
  bool released_ = false;
};

// The share `shared` gives this caller, waiting on this thread for a pass that runs.
PassShare obtain(SharedPass& shared) {
  // Held by the waiter as well: the pass's thread may still be inside set_value when this
  // thread, woken, returns.
  auto joined = std::make_shared<std::promise<PassShare>>();
  std::future<PassShare> ended = joined->get_future();
  std::optional<PassShare> now =
      shared.obtainOrJoin([joined](PassShare share) { joined->set_value(std::move(share)); });
  if (now.has_value()) return std::move(*now);
  return ended.get();
}

// Waits (bounded) until `n` callers wait for the pass in progress.
template <typename Shared>
bool waitForJoiners(const Shared& shared, size_t n) {
  for (int i = 0; i < 20000; ++i) {
    if (shared.waitingForPass() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(SharedPassTest, CallersArrivingDuringAPassShareItAndLaterOnesRunANewOne) {
  constexpr size_t kJoiners = 4;
  HeldPass held(40);
  SharedPass shared([&](metrics::MetricSink& sink) { return held.run(sink); },
                    steady_clock::duration::zero());

  PassShare first;
  std::thread leader([&] { first = obtain(shared); });
  held.waitForRuns(1);
  std::vector<PassShare> joined(kJoiners);
  std::vector<std::thread> joiners;
  for (size_t i = 0; i < kJoiners; ++i) {
    joiners.emplace_back([&, i] { joined[i] = obtain(shared); });
  }
  // Released whatever happens, so that a failure can't leave threads hanging.
  const bool allJoined = waitForJoiners(shared, kJoiners);
  held.release();
  leader.join();
  for (auto& t : joiners) t.join();
  ASSERT_TRUE(allJoined);

  EXPECT_EQ(held.runs(), 1);
  EXPECT_EQ(shared.passesRun(), 1u);
  ASSERT_NE(first.shared, nullptr) << "others saw this pass, so it can't be the leader's own";
  EXPECT_EQ(first.outcome().families->sampleCount(), 40u);
  EXPECT_EQ(first.outcome().report.published, 40u);
  for (const PassShare& s : joined) EXPECT_EQ(s.shared, first.shared);

  EXPECT_EQ(shared.newest(), first.shared);

  // The pass has ended: the next caller runs a new one, which is kept as the newest (for scrapes
  // that can't wait for a pass) even without reuse.
  PassShare next = obtain(shared);
  EXPECT_EQ(held.runs(), 2);
  EXPECT_EQ(shared.passesRun(), 2u);
  ASSERT_NE(next.shared, nullptr);
  EXPECT_NE(next.shared, first.shared);
  EXPECT_EQ(shared.newest(), next.shared);
  EXPECT_EQ(next.outcome().families->sampleCount(), 40u);
}

// Callers that find a pass running leave a callback and return at once, their threads free; the
// caller that ran the pass hands each of them the outcome, once, before it returns its own.
TEST(SharedPassTest, JoinersLeaveACallbackAndReturnAtOnce) {
  constexpr size_t kJoiners = 4;
  HeldPass held(10);
  SharedPass shared([&](metrics::MetricSink& sink) { return held.run(sink); },
                    steady_clock::duration::zero());
  std::optional<PassShare> led;
  std::thread::id passThread;
  std::thread leader([&] {
    passThread = std::this_thread::get_id();
    led = shared.obtainOrJoin(
        [](PassShare) { ADD_FAILURE() << "the caller that runs the pass is not called back"; });
  });
  held.waitForRuns(1);

  // Written on the pass's thread, read here once it has been joined.
  std::vector<PassShare> handed(kJoiners);
  std::vector<int> calls(kJoiners, 0);
  std::vector<std::thread::id> calledOn(kJoiners);
  auto joining = std::async(std::launch::async, [&] {
    size_t returnedEmpty = 0;
    for (size_t i = 0; i < kJoiners; ++i) {
      std::optional<PassShare> now = shared.obtainOrJoin([&, i](PassShare share) {
        ++calls[i];
        calledOn[i] = std::this_thread::get_id();
        handed[i] = std::move(share);
      });
      returnedEmpty += !now.has_value();
    }
    return returnedEmpty;
  });
  // Released whatever happens, so that a failure can't leave threads hanging.
  const bool returned = joining.wait_for(seconds(20)) == std::future_status::ready;
  const size_t waiting = shared.waitingForPass();
  held.release();
  leader.join();
  ASSERT_TRUE(returned) << "a joiner waited for the pass";
  EXPECT_EQ(joining.get(), kJoiners);
  EXPECT_EQ(waiting, kJoiners);

  EXPECT_EQ(held.runs(), 1);
  EXPECT_EQ(shared.passesRun(), 1u);
  EXPECT_EQ(shared.waitingForPass(), 0u);
  ASSERT_TRUE(led.has_value());
  ASSERT_NE(led->shared, nullptr);
  EXPECT_EQ(led->outcome().families->sampleCount(), 10u);
  for (size_t i = 0; i < kJoiners; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i], 1);
    EXPECT_EQ(calledOn[i], passThread);
    EXPECT_EQ(handed[i].shared, led->shared);
  }
}

// joinRunning joins only a pass in progress: with no pass running, or a fresh outcome kept, it
// keeps nothing (the callback stays with the caller, never called) and runs nothing.
TEST(SharedPassTest, JoinRunningJoinsOnlyAPassInProgress) {
  HeldPass held(3);
  SharedPass shared([&](metrics::MetricSink& sink) { return held.run(sink); }, seconds(30));
  SharedPass::Joined unwanted = [](PassShare) { ADD_FAILURE() << "called without a pass"; };
  EXPECT_FALSE(shared.joinRunning(unwanted)) << "before any pass";
  EXPECT_TRUE(unwanted) << "left with the caller";
  EXPECT_EQ(held.runs(), 0);

  PassShare led;
  std::thread::id passThread;
  std::thread leader([&] {
    passThread = std::this_thread::get_id();
    led = obtain(shared);
  });
  held.waitForRuns(1);
  int calls = 0;  // written on the pass's thread, read once it has been joined
  PassShare handed;
  std::thread::id calledOn;
  SharedPass::Joined joined = [&](PassShare share) {
    ++calls;
    calledOn = std::this_thread::get_id();
    handed = std::move(share);
  };
  const bool joinedRunning = shared.joinRunning(joined);
  const size_t waiting = shared.waitingForPass();
  held.release();
  leader.join();
  EXPECT_TRUE(joinedRunning);
  EXPECT_EQ(waiting, 1u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(calledOn, passThread);
  ASSERT_NE(led.shared, nullptr);
  EXPECT_EQ(handed.shared, led.shared);

  EXPECT_FALSE(shared.joinRunning(unwanted)) << "a fresh outcome is kept";
  EXPECT_TRUE(unwanted);
  EXPECT_EQ(held.runs(), 1);
  EXPECT_EQ(shared.passesRun(), 1u);
}

TEST(SharedPassTest, ReusesTheLastOutcomeWithinTheWindowAfterItEnded) {
  steady_clock::time_point now{};  // the fake steady clock, moved by the test and by the pass
  double wall = 1'700'000'000;
  int runs = 0;
  PassClocks clocks;
  clocks.steady = [&] { return now; };
  clocks.wall = [&] { return wall; };
  SharedPass shared(
      [&](metrics::MetricSink&) {
        ++runs;
        now += seconds(2);  // the pass takes two seconds
        wall += 2;
        PassReport report;
        report.listed = static_cast<size_t>(runs);
        return report;
      },
      seconds(30), clocks);

  PassShare first = obtain(shared);
  ASSERT_NE(first.shared, nullptr) << "kept for reuse, so shared";
  EXPECT_EQ(first.outcome().duration_seconds, 2.0);
  EXPECT_EQ(first.outcome().ended_unix_seconds, 1'700'000'002.0);

  struct Step {
    const char* name;
    steady_clock::duration after_end;  // time since the last pass ended
    int runs;                          // passes run by then
  };
  const std::vector<Step> steps = {
      {"right after", seconds(0), 1},
      {"just inside the window", seconds(29), 1},
      {"at the window's end", seconds(1), 2},  // 30 s after the first pass ended
      {"inside the new pass's window", seconds(10), 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    now += s.after_end;
    PassShare got = obtain(shared);
    EXPECT_EQ(runs, s.runs);
    EXPECT_EQ(got.outcome().report.listed, static_cast<size_t>(s.runs));
    if (s.runs == 1) {
      EXPECT_EQ(got.shared, first.shared);
    }
    // Without waiting: the same kept outcome at once, and no callback.
    std::optional<PassShare> now =
        shared.obtainOrJoin([](PassShare) { ADD_FAILURE() << "called back for a kept outcome"; });
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->shared, got.shared);
    EXPECT_EQ(runs, s.runs);
  }
  EXPECT_EQ(shared.passesRun(), 2u);
}

// Two callers that joined: one waiting on its thread, one that left a callback and returned.
TEST(SharedPassTest, WaitersOfAPassThatThrowsGetAnEmptyOutcome) {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  SharedPass shared(
      [&](metrics::MetricSink&) -> PassReport {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        throw std::runtime_error("pass failed");
      },
      steady_clock::duration::zero());
  std::thread leader([&] { EXPECT_THROW(obtain(shared), std::runtime_error); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return started; });
  }
  PassShare joined;
  std::thread joiner([&] { joined = obtain(shared); });
  const bool waited = waitForJoiners(shared, 1);
  int calls = 0;
  PassShare handed;
  const bool returned = !shared
                             .obtainOrJoin([&](PassShare share) {
                               ++calls;
                               handed = std::move(share);
                             })
                             .has_value();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  leader.join();
  joiner.join();
  ASSERT_TRUE(waited);
  ASSERT_NE(joined.shared, nullptr);
  EXPECT_TRUE(joined.outcome().families == nullptr);
  EXPECT_TRUE(returned);
  EXPECT_EQ(calls, 1);
  ASSERT_NE(handed.shared, nullptr);
  EXPECT_EQ(handed.shared, joined.shared);
  EXPECT_EQ(shared.waitingForPass(), 0u);
  // A pass that threw is no newest outcome for a scrape past its deadline to show.
  EXPECT_EQ(shared.newest(), nullptr);
}

// Gathers `registry` with `extra` and indexes its samples as "name{v1,v2,...}" -> value.
std::map<std::string, double> gatherSamples(metrics::Registry& registry,
                                            std::span<metrics::Collector* const> extra,
                                            std::map<std::string, metrics::FamilyType>* types) {
  metrics::GatherResult result = registry.gather(extra);
  EXPECT_TRUE(result.ok()) << result.error;
  std::map<std::string, double> out;
  for (const metrics::Family* f : result.all()) {
    (*types)[f->name] = f->type;
    for (const auto& m : f->metrics) {
      std::string key = f->name + "{";
      for (const auto& l : m.labels) key.append(l.name).append("=").append(l.value).append(",");
      out[key + "}"] = m.value;
    }
  }
  return out;
}

// A gathering given a pass (PassSamples) shows its samples, its health and the pass service's
// figures, beside the process's figures the registered collector sends; the share stays whole,
// so it can be shown again. Without a pass, only the process's figures.
TEST(AteraCollectorTest, AGatheringShowsThePassItIsGivenBesideTheProcessFigures) {
  const metrics::DescPtr desc = alertDesc();
  SharedPass passes(
      [&](metrics::MetricSink& sink) {
        for (int i = 0; i < 6; ++i) sink.send(alertSample(desc, "h" + std::to_string(i)));
        PassReport report;
        report.listed = 7;
        report.pruned = 1;
        report.published = 6;
        return report;
      },
      steady_clock::duration::zero());
  RequestCounts counts;
  counts.add(kUpstreamAtera, "GET", 200);
  counts.add(kUpstreamAtera, "GET", 429);
  counts.add(kUpstreamElasticsearch, "GET", 404);
  auto collector = std::make_shared<ateraCollector>(descsOf(desc), counts, nullptr, nullptr);
  metrics::Registry registry;
  std::string error;
  ASSERT_TRUE(registry.registerCollector(collector, &error)) << error;

  const PassShare share = obtain(passes);
  passes.countPastDeadline();
  passes.countPastDeadline();
  PassSamples shown(*collector, passes, share);
  metrics::Collector* const extra[] = {&shown};
  std::map<std::string, metrics::FamilyType> types;
  const std::map<std::string, double> a = gatherSamples(registry, extra, &types);
  std::map<std::string, metrics::FamilyType> typesAgain;
  EXPECT_EQ(gatherSamples(registry, extra, &typesAgain), a) << "a share is shown whole each time";

  const std::map<std::string, double> expected_health = {
      {"atera_exporter_pass_alerts{stage=listed,}", 7},
      {"atera_exporter_pass_alerts{stage=repeated,}", 0},
      {"atera_exporter_pass_alerts{stage=pruned,}", 1},
      {"atera_exporter_pass_alerts{stage=published,}", 6},
      {"atera_exporter_pass_listing_complete{}", 1},
      {"atera_exporter_pass_listing_changed{}", 0},
      {"atera_exporter_passes_total{}", 1},
      {"atera_exporter_scrapes_past_deadline_total{}", 2},
      {"atera_exporter_deletes_pending{}", 0},
      {"atera_exporter_budget_wait_seconds_total{}", 0},
      {"atera_exporter_upstream_requests_total{code=200,method=GET,upstream=atera,}", 1},
      {"atera_exporter_upstream_requests_total{code=429,method=GET,upstream=atera,}", 1},
      {"atera_exporter_upstream_requests_total{code=404,method=GET,upstream=elasticsearch,}", 1},
  };
  for (const auto& [key, value] : expected_health) {
    SCOPED_TRACE(key);
    ASSERT_EQ(a.count(key), 1u);
    EXPECT_EQ(a.at(key), value);
  }
  size_t alerts = 0;
  for (const auto& [key, value] : a) alerts += key.rfind("atera_alert{", 0) == 0;
  EXPECT_EQ(alerts, 6u);
  EXPECT_GE(a.at("atera_exporter_pass_duration_seconds{}"), 0);
  EXPECT_GT(a.at("atera_exporter_pass_timestamp_seconds{}"), 1.6e9);

  using metrics::FamilyType;
  const std::map<std::string, FamilyType> expected_types = {
      {"atera_alert", FamilyType::kCounter},
      {"atera_exporter_budget_wait_seconds_total", FamilyType::kCounter},
      {"atera_exporter_deletes_pending", FamilyType::kGauge},
      {"atera_exporter_pass_alerts", FamilyType::kGauge},
      {"atera_exporter_pass_duration_seconds", FamilyType::kGauge},
      {"atera_exporter_pass_listing_changed", FamilyType::kGauge},
      {"atera_exporter_pass_listing_complete", FamilyType::kGauge},
      {"atera_exporter_pass_timestamp_seconds", FamilyType::kGauge},
      {"atera_exporter_passes_total", FamilyType::kCounter},
      {"atera_exporter_scrapes_past_deadline_total", FamilyType::kCounter},
      {"atera_exporter_upstream_requests_total", FamilyType::kCounter},
  };
  EXPECT_EQ(types, expected_types);

  // Without a pass: no alert and no pass family, and no pass is run for it.
  std::map<std::string, metrics::FamilyType> processOnly;
  gatherSamples(registry, {}, &processOnly);
  EXPECT_EQ(processOnly, (std::map<std::string, FamilyType>{
                             {"atera_exporter_budget_wait_seconds_total", FamilyType::kCounter},
                             {"atera_exporter_deletes_pending", FamilyType::kGauge},
                             {"atera_exporter_upstream_requests_total", FamilyType::kCounter},
                         }));
  EXPECT_EQ(passes.passesRun(), 1u);
}

// Forwards samples one by one, shared sets included (the sink's default sendFamilies).
class OneByOneSink : public metrics::MetricSink {
 public:
  explicit OneByOneSink(metrics::MetricSink& to) : to_(to) {}
  void send(metrics::Metric metric) override { to_.send(std::move(metric)); }

 private:
  metrics::MetricSink& to_;
};

// What PassSamples shows, its pass's samples sent one by one: the exposition a share must match.
class OneByOneSamples : public metrics::Collector {
 public:
  OneByOneSamples(const ateraCollector& collector, const SharedPass& passes, PassShare share)
      : collector_(collector), passes_(passes), share_(std::move(share)) {}
  void describe(metrics::DescSink& sink) override { (void)sink; }
  void collect(metrics::MetricSink& sink) override {
    OneByOneSink oneByOne(sink);
    collector_.render(share_.outcome(), passes_.passesRun(), passes_.pastDeadline(), oneByOne);
  }

 private:
  const ateraCollector& collector_;
  const SharedPass& passes_;
  const PassShare share_;
};

constexpr metrics::Format kFormats[] = {metrics::Format::kText, metrics::Format::kProtoDelimited,
                                        metrics::Format::kProtoText,
                                        metrics::Format::kProtoCompactText};

// The body of a gathering of `registry` with `shown`, in `format`, gzip-compressed or not.
std::string exposition(metrics::Registry& registry, metrics::Collector& shown,
                       metrics::Format format, bool gzip, metrics::GzipStream& stream) {
  metrics::Collector* const extra[] = {&shown};
  const metrics::GatherResult gathered = registry.gather(extra);
  EXPECT_TRUE(gathered.ok()) << gathered.error;
  std::string body;
  if (!gzip) {
    metrics::encodeGathering(gathered, format, &body);
    return body;
  }
  std::string room, error;
  EXPECT_TRUE(metrics::compressGathering(gathered, format, stream, &room, &body, &error)) << error;
  return body;
}

// A pass of `n` alerts (and their creation times) whose hosts and titles name its run.
struct CountedPasses {
  AlertDescs descs = newAlertDescs();
  std::atomic<int> runs{0};
  size_t alerts = 400;

  PassReport run(metrics::MetricSink& sink) {
    const std::string tag = "run" + std::to_string(++runs) + "-";
    for (size_t i = 0; i < alerts; ++i) {
      const std::vector<std::string> labels = {
          tag + "host" + std::to_string(i),
          "ACME",
          "Critical",
          "Disk",
          "Windows",
          tag + "low disk space on volume " + std::to_string(i),
          "2024-01-02 03:04:05 +0100 CET"};
      sink.send(metrics::mustNewConstMetric(descs.created, metrics::ValueType::kGauge,
                                            1.7e9 + static_cast<double>(i), labels));
      sink.send(metrics::mustNewConstMetric(descs.alert, metrics::ValueType::kCounter, 1, labels));
    }
    PassReport report;
    report.listed = report.published = alerts;
    return report;
  }
};

// A reused pass is shown from the encodings its outcome keeps: in every format, gzip or not,
// the bytes its samples sent one by one give, and the same bytes again at the next scrape. Once
// a new pass replaces it, scrapes show the new alerts and none of the old ones.
TEST(AteraCollectorTest, AReusedPassShowsTheSameBytesAndANewPassReplacesThem) {
  CountedPasses counted;
  steady_clock::time_point now = steady_clock::now();
  PassClocks clocks;
  clocks.steady = [&now] { return now; };
  clocks.wall = [] { return 1'700'000'000.0; };
  SharedPass passes([&counted](metrics::MetricSink& sink) { return counted.run(sink); },
                    seconds(30), clocks);
  RequestCounts counts;
  counts.add(kUpstreamAtera, "GET", 200);
  auto collector = std::make_shared<ateraCollector>(counted.descs, counts, nullptr, nullptr);
  metrics::Registry registry;
  registry.mustRegister(collector);
  metrics::GzipStream stream;

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    std::map<std::pair<int, bool>, std::string> first;
    for (int scrape = 0; scrape < 2; ++scrape) {
      const PassShare share = obtain(passes);
      EXPECT_EQ(counted.runs.load(), pass);
      PassSamples shown(*collector, passes, share);
      OneByOneSamples oneByOne(*collector, passes, share);
      for (metrics::Format format : kFormats) {
        for (bool gzip : {false, true}) {
          SCOPED_TRACE(std::to_string(static_cast<int>(format)) + (gzip ? " gzip" : "") +
                       " scrape " + std::to_string(scrape));
          const std::string want = exposition(registry, oneByOne, format, gzip, stream);
          const std::string got = exposition(registry, shown, format, gzip, stream);
          EXPECT_TRUE(got == want);
          std::string& kept = first[{static_cast<int>(format), gzip}];
          if (scrape == 0) kept = got;
          EXPECT_TRUE(got == kept);
          const std::string plain = gzip ? metrics::gunzip(got) : got;
          EXPECT_NE(plain.find("run" + std::to_string(pass) + "-host399"), std::string::npos);
          EXPECT_EQ(plain.find("run" + std::to_string(pass - 1) + "-host"), std::string::npos);
        }
      }
      now += seconds(10);
    }
    now += seconds(30);  // past the reuse window: the next scrape runs a new pass
  }
}

// Scrapes of one kept outcome at once, each format and gzip or not, race to make its
// encodings: every body is the one its samples sent one by one give (run under TSan too).
TEST(AteraCollectorTest, SimultaneousScrapesOfOneOutcomeShowItWhole) {
  CountedPasses counted;
  SharedPass passes([&counted](metrics::MetricSink& sink) { return counted.run(sink); },
                    std::chrono::hours(1));
  RequestCounts counts;
  auto collector = std::make_shared<ateraCollector>(counted.descs, counts, nullptr, nullptr);
  metrics::Registry registry;
  registry.mustRegister(collector);
  const PassShare share = obtain(passes);
  std::map<std::pair<int, bool>, std::string> expected;
  {
    OneByOneSamples oneByOne(*collector, passes, share);
    metrics::GzipStream stream;
    for (metrics::Format format : kFormats) {
      for (bool gzip : {false, true}) {
        expected[{static_cast<int>(format), gzip}] =
            exposition(registry, oneByOne, format, gzip, stream);
      }
    }
  }
  constexpr int kThreads = 8;
  constexpr int kScrapes = 16;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < kThreads; ++t) {
    scrapers.emplace_back([&, t] {
      metrics::GzipStream stream;
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int s = 0; s < kScrapes; ++s) {
        const int pick = t / 2 + s;  // two threads on each format at every step
        const metrics::Format format = kFormats[pick % 4];
        const bool gzip = pick / 4 % 2 == 1;
        PassSamples shown(*collector, passes, obtain(passes));
        if (exposition(registry, shown, format, gzip, stream) !=
            expected.at({static_cast<int>(format), gzip})) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : scrapers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(counted.runs.load(), 1);
}

}  // namespace
}  // namespace atera
