// Scrapes that carry Prometheus's X-Prometheus-Scrape-Timeout-Seconds are answered within it:
// when their pass has not ended at the deadline (the timeout less 0.5 s, at least half of it),
// with the newest complete pass, or 503 before the first; the pass goes on for the scrapes after.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exporter_fixture.h"
#include "process_probe.h"

namespace atera::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class DeadlineTest : public ExporterTest {
 protected:
  // A scrape with the header at `timeout` (none when nullopt); *took gets its wall time.
  RawResponse scrapeWithin(const std::optional<std::string>& timeout,
                           Clock::duration* took = nullptr) {
    const auto sent = Clock::now();
    RawResponse r =
        scrape(timeout ? "X-Prometheus-Scrape-Timeout-Seconds: " + *timeout + "\r\n" : "");
    if (took != nullptr) *took = Clock::now() - sent;
    return r;
  }

  void threeAlerts() {
    setData(alertJson(1, "Disk", "PC-1", "g1", "2021-01-01T00:00:00Z") + "," +
                alertJson(2, "CPU", "PC-2", "g2", "2021-01-01T00:00:00Z") + "," +
                alertJson(3, "RAM", "PC-3", "g3", "2021-01-01T00:00:00Z"),
            "");
  }
};

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(DeadlineTest, AScrapePastItsDeadlineShowsTheNewestCompletePass) {
  setData(alertJson(1, "Disk", "PC-1", "g1", "2021-01-01T00:00:00Z") + "," +
              alertJson(2, "CPU", "PC-2", "g2", "2021-01-01T00:00:00Z"),
          "");
  start();
  RawResponse first = scrapeWithin(std::nullopt);
  ASSERT_EQ(first.status, 200);
  const double firstEnded = *sampleValue(first.body, "atera_exporter_pass_timestamp_seconds");

  // Atera slows down to 3 s a page, and a third alert opens.
  threeAlerts();
  fake_->setListingDelay(std::chrono::seconds(3));
  Clock::duration took{};
  RawResponse late = scrapeWithin("1", &took);
  ASSERT_EQ(late.status, 200) << late.body;
  EXPECT_GE(took, milliseconds(450));
  EXPECT_LT(took, milliseconds(1500)) << secondsOf(took);
  EXPECT_EQ(alertLines(late.body), alertLines(first.body));
  EXPECT_EQ(sampleValue(late.body, "atera_exporter_pass_timestamp_seconds"), firstEnded);
  EXPECT_EQ(sampleValue(late.body, "atera_exporter_scrapes_past_deadline_total"), 1);
  // Its own scrape counters: this scrape is counted.
  EXPECT_EQ(sampleValue(late.body, "promhttp_metric_handler_requests_total{code=\"200\"}"), 1);

  // The slow pass goes on and ends; the next scrape past its deadline shows it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  RawResponse next = scrapeWithin("1", &took);
  ASSERT_EQ(next.status, 200);
  EXPECT_LT(took, milliseconds(1500));
  EXPECT_EQ(alertLines(next.body).size(), 3u);
  EXPECT_GT(*sampleValue(next.body, "atera_exporter_pass_timestamp_seconds"), firstEnded);
  EXPECT_EQ(sampleValue(next.body, "atera_exporter_scrapes_past_deadline_total"), 2);
}

TEST_F(DeadlineTest, BeforeAnyPassHasCompletedTheDeadlineGives503) {
  threeAlerts();
  fake_->setListingDelay(std::chrono::seconds(2));
  start();
  Clock::duration took{};
  RawResponse r = scrapeWithin("1", &took);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "no collection pass has completed yet\n");
  EXPECT_GE(took, milliseconds(450));
  EXPECT_LT(took, milliseconds(1500));
  // The pass it started ends and serves the next scrape, which counts the 503.
  RawResponse after = scrapeWithin("10");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(alertLines(after.body).size(), 3u);
  EXPECT_EQ(sampleValue(after.body, "promhttp_metric_handler_requests_total{code=\"503\"}"), 1);
  EXPECT_EQ(sampleValue(after.body, "atera_exporter_scrapes_past_deadline_total"), 1);
}

// Each header value against a pass of 1.5 s, after one complete pass.
TEST_F(DeadlineTest, TheHeaderDecidesWhetherAScrapeWaitsForItsPass) {
  threeAlerts();
  start();
  ASSERT_EQ(scrapeWithin(std::nullopt).status, 200);
  fake_->setListingDelay(milliseconds(1500));
  struct Case {
    const char* header;
    bool at_deadline;  // else: answered when the pass ends
    milliseconds at_least, below;
  };
  const Case cases[] = {
      {"10", false, milliseconds(1400), milliseconds(4000)},
      {"2.5", false, milliseconds(1400), milliseconds(2000)},  // deadline 2 s
      {"0.6", true, milliseconds(250), milliseconds(1000)},    // deadline 0.3 s
      {"0", false, milliseconds(1400), milliseconds(4000)},
      {"-1", false, milliseconds(1400), milliseconds(4000)},
      {"abc", false, milliseconds(1400), milliseconds(4000)},
      {"", false, milliseconds(1400), milliseconds(4000)},
  };
  double counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("header \"") + c.header + "\"");
    Clock::duration took{};
    RawResponse r = scrapeWithin(c.header, &took);
    ASSERT_EQ(r.status, 200);
    EXPECT_GE(took, c.at_least) << secondsOf(took);
    EXPECT_LT(took, c.below) << secondsOf(took);
    if (c.at_deadline) ++counted;
    EXPECT_EQ(sampleValue(r.body, "atera_exporter_scrapes_past_deadline_total"), counted);
    EXPECT_EQ(alertLines(r.body).size(), 3u);
    // The pass a scrape left behind ends before the next row.
    if (c.at_deadline) std::this_thread::sleep_for(milliseconds(1500));
  }
}

// Scrapes joined to one slow pass are each answered at their own deadline, one without a header
// when the pass ends; the exporter's threads and descriptors come back where they were.
TEST_F(DeadlineTest, ScrapesJoinedToOneSlowPassAreEachAnsweredAtTheirOwnDeadline) {
  threeAlerts();
  start();
  ASSERT_EQ(scrapeWithin(std::nullopt).status, 200);
  std::this_thread::sleep_for(milliseconds(300));
  const pid_t pid = exporter_->pid();
  const long threadsBefore = statusField(pid, "Threads");
  // The exporter keeps its connections to the fake between passes, one descriptor each: those
  // are counted apart, since the slow pass may need one more than the first.
  auto ownDescriptors = [&] {
    return openDescriptors(pid) - static_cast<long>(fake_->server().openConnections());
  };
  const long descriptorsBefore = ownDescriptors();

  fake_->setListingDelay(std::chrono::seconds(3));
  struct Scrape {
    std::optional<std::string> header;
    milliseconds at_least, below;
  };
  const std::vector<Scrape> scrapes = {
      {"1", milliseconds(450), milliseconds(900)},
      {"1.5", milliseconds(950), milliseconds(1400)},
      {"2", milliseconds(1450), milliseconds(1900)},
      {std::nullopt, milliseconds(2900), milliseconds(5000)},
  };
  std::vector<std::future<std::pair<RawResponse, Clock::duration>>> answers;
  for (const Scrape& s : scrapes) {
    answers.push_back(std::async(std::launch::async, [this, header = s.header] {
      Clock::duration took{};
      RawResponse r = scrapeWithin(header, &took);
      return std::make_pair(std::move(r), took);
    }));
  }
  for (size_t i = 0; i < scrapes.size(); ++i) {
    SCOPED_TRACE(scrapes[i].header.value_or("(no header)"));
    auto [r, took] = answers[i].get();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(alertLines(r.body).size(), 3u);
    EXPECT_GE(took, scrapes[i].at_least) << secondsOf(took);
    EXPECT_LT(took, scrapes[i].below) << secondsOf(took);
  }
  // One pass for the four.
  EXPECT_EQ(upstreamRequests("GET", "/api/v3/alerts").size(), 2u);

  fake_->setListingDelay(milliseconds(0));
  long threads = 0, descriptors = 0;
  for (int i = 0; i < 50; ++i) {
    threads = statusField(pid, "Threads");
    descriptors = ownDescriptors();
    if (threads <= threadsBefore && descriptors <= descriptorsBefore) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_LE(threads, threadsBefore);
  EXPECT_LE(descriptors, descriptorsBefore);
}

// Atera's budget affords five passes a minute of 1,000 alerts (20 pages): scraped every second,
// every scrape is answered within its 5 s with every alert, and no minute holds more than the
// budget.
TEST_F(DeadlineTest, ABudgetSpentForAMinuteStillAnswersEveryScrapeInTime) {
  fake_->generate({.alerts = 1000, .duplicate_ratio = 0, .devices = 50});
  start({{"ATERA_REQUESTS_PER_MINUTE", "100"}});
  // One scrape sent every second, whether the one before is answered or not (as several
  // scrapers, or one whose answers take longer than its interval, would).
  std::vector<std::future<std::pair<RawResponse, Clock::duration>>> answers;
  const auto begin = Clock::now();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_until(begin + std::chrono::seconds(i));
    answers.push_back(std::async(std::launch::async, [this] {
      Clock::duration took{};
      RawResponse r = scrapeWithin("5", &took);
      return std::make_pair(std::move(r), took);
    }));
  }
  size_t late = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    auto [r, took] = answers[i].get();
    ASSERT_EQ(r.status, 200);
    EXPECT_LT(took, std::chrono::seconds(5)) << secondsOf(took);
    EXPECT_EQ(alertLines(r.body).size(), 1000u);
    late += sampleValue(r.body, "atera_exporter_scrapes_past_deadline_total").value_or(0) > 0;
  }
  // The budget ran out after five passes: the scrapes after that were answered from the fifth.
  EXPECT_GT(late, 0u);
  // The fake's record of Atera's requests: never more than 100 in any 60 s.
  std::vector<Clock::time_point> starts;
  for (const auto& span : fake_->ateraSpans()) starts.push_back(span.from);
  std::sort(starts.begin(), starts.end());
  size_t most = 0;
  for (size_t i = 0, j = 0; i < starts.size(); ++i) {
    while (starts[i] - starts[j] >= std::chrono::seconds(60)) ++j;
    most = std::max(most, i - j + 1);
  }
  EXPECT_LE(most, 100u);
  EXPECT_GE(starts.size(), 100u);
}

}  // namespace
}  // namespace atera::testing
