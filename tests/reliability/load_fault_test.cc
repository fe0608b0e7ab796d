// The real exporter under concurrent scrapes while the fake upstream misbehaves in every way the
// exporter must survive, with idle and trickling connections held open against it; and the
// transport failures it answers by stopping, or, when told to, by going on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "exporter_fixture.h"
#include "process_probe.h"

namespace atera::testing {
namespace {

using testserver::Fault;
using testserver::RecordedRequest;
using testserver::Response;

constexpr int kDevices = 20;
const std::string kTimedOut =
    R"(timeout: no complete answer within 2 s \(UPSTREAM_TIMEOUT_SECONDS\))";

std::string listingPage(int firstId, int count, int totalPages, const std::string& padding = "") {
  std::string items;
  for (int i = 0; i < count; ++i) {
    int id = firstId + i;
    if (i > 0) items += ",";
    items += alertJson(id, "Alert " + std::to_string(id), "PC-" + std::to_string(id % kDevices),
                       "g-" + std::to_string(id % kDevices), "2021-07-14T07:05:00Z");
  }
  std::string body = "{\"items\":[" + items + "],\"totalPages\":" + std::to_string(totalPages);
  if (!padding.empty()) body += ",\"padding\":\"" + padding + "\"";
  return body + "}";
}

Response html(int status) {
  return testserver::reply(status,
                           "<html><head><title>" + std::to_string(status) +
                               "</title></head><body><h1>Service Unavailable</h1></body></html>",
                           {{"Content-Type", "text/html"}});
}

// The upstream's misbehaviour, chosen request by request so that simultaneous passes meet
// different faults. None of them is a transport failure (that would end the exporter).
class FaultyUpstream {
 public:
  static constexpr int kModes = 8;
  std::optional<Response> answer(const RecordedRequest& r) {
    const std::string& t = r.target;
    if (t.rfind("/api/v3/alerts", 0) == 0 && r.method == "GET") {
      if (t.find("&page=") != std::string::npos) return secondPage();
      if (t.find("&hop=1") != std::string::npos)
        return testserver::reply(200, listingPage(1, 15, 2));
      return firstPage(static_cast<int>(first_pages_++ % kModes), t);
    }
    if (t.rfind("/atera-agents/_doc/", 0) == 0) {
      uint64_t n = lookups_++;
      if (t.find("?r=1") != std::string::npos) return std::nullopt;
      if (n % 7 == 3) return html(500);
      if (n % 11 == 5) {
        Response cut = testserver::reply(200, agentJson("g-1", "Windows"));
        cut.fault = Fault::kCutBodyAfterHeaders;
        return cut;
      }
      if (n % 13 == 7) {
        Response slow = testserver::reply(200, agentJson("g-2", "Linux"));
        slow.delay = std::chrono::milliseconds(300);
        return slow;
      }
      if (n % 17 == 9) return testserver::reply(307, "", {{"Location", t + "?r=1"}});
    }
    return std::nullopt;  // the fake's own answer (agent documents, deletes)
  }

 private:
  Response firstPage(int mode, const std::string& target) {
    switch (mode) {
      case 1: {  // slow
        Response r = testserver::reply(200, listingPage(1, 15, 2));
        r.delay = std::chrono::milliseconds(1500);
        return r;
      }
      case 2:
        return html(503);
      case 3: {
        Response r = testserver::reply(200, listingPage(1, 15, 2));
        r.fault = Fault::kCutBodyAfterHeaders;
        return r;
      }
      case 4:
        return testserver::reply(200, "{\"items\":[{\"AlertID\":1,,\"Title\":}]\x01\xff garbage");
      case 5:  // huge: 4 MiB of padding around 120 alerts
        return testserver::reply(200, listingPage(1, 120, 1, std::string(4 << 20, 'x')));
      case 6: {  // a duplicate storm: 150 copies of five alerts, each removed copy deleted
        std::string items;
        for (int i = 0; i < 150; ++i) {
          if (i > 0) items += ",";
          int k = i % 5;
          items += alertJson(1000 + i, "Storm " + std::to_string(k), "PC-" + std::to_string(k),
                             "g-" + std::to_string(k), "2021-07-14T07:05:00Z");
        }
        return testserver::reply(200, "{\"items\":[" + items + "],\"totalPages\":1}");
      }
      case 7:
        return testserver::reply(302, "", {{"Location", target + "&hop=1"}});
      default:
        return testserver::reply(200, listingPage(1, 15, 2));
    }
  }

  Response secondPage() {
    uint64_t n = second_pages_++;
    if (n % 4 == 1) return html(502);
    Response r = testserver::reply(200, listingPage(16, 15, 2));
    if (n % 4 == 2) r.fault = Fault::kCutBodyAfterHeaders;
    if (n % 4 == 3) r.delay = std::chrono::milliseconds(400);
    return r;
  }

  std::atomic<uint64_t> first_pages_{0};
  std::atomic<uint64_t> second_pages_{0};
  std::atomic<uint64_t> lookups_{0};
};

class LoadFaultTest : public ExporterTest {
 protected:
  void SetUp() override {
    std::string agents;
    for (int d = 0; d < kDevices; ++d) {
      if (d > 0) agents += ",";
      agents += agentJson("g-" + std::to_string(d), d % 2 ? "Linux" : "Windows");
    }
    setData("", agents);
    fake_->setOverride([this](const RecordedRequest& r) { return faults_.answer(r); });
  }

  // One scrape on a fresh connection; the status, or 0 when no answer came.
  int timedScrape(std::chrono::microseconds* took) {
    auto t0 = std::chrono::steady_clock::now();
    RawConnection c(port_, 120);
    int status = 0;
    if (c.connected() &&
        c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
      if (auto r = c.read()) status = r->status;
    }
    *took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  t0);
    return status;
  }

  FaultyUpstream faults_;
};

TEST_F(LoadFaultTest, SurvivesUpstreamFaultsUnderConcurrentScrapesAndGivesResourcesBack) {
  start();
  // Warm-up: one pass through every fault, so that pools and caches reach their working size
  // before the baseline is read.
  for (int i = 0; i < FaultyUpstream::kModes; ++i) {
    std::chrono::microseconds took;
    int status = timedScrape(&took);
    ASSERT_TRUE(status == 200 || status == 500) << status << exporter_->stderrText();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcessFigures before = processFigures(exporter_->pid());
  ASSERT_GT(before.threads, 0);
  uint64_t kept = 0;  // idle connections the exporter keeps to the fake, at the last look

  const auto loadTime = std::chrono::seconds(kUnderSanitizer ? 15 : 30);
  const auto quickBound = std::chrono::seconds(kUnderSanitizer ? 10 : 2);
  std::atomic<int> inFlight{0};
  std::mutex mu;  // guards the figures below
  std::vector<std::chrono::microseconds> scrapeTimes, quickTimes;
  std::vector<int> badStatuses;
  int quickDuringScrapes = 0, quickFailures = 0, trickleRuns = 0, trickleHangs = 0;

  // Two equal rounds: what the first leaves behind is the allocator's working size; a leak
  // keeps growing in the second.
  ProcessFigures loaded, middle, after;
  for (int round = 0; round < 2; ++round) {
    const auto deadline = std::chrono::steady_clock::now() + loadTime / 2;
    // Connections that only sit there: some never send a byte, some stop inside the head.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 24; ++i) {
      idle.push_back(std::make_unique<RawConnection>(port_, 5));
      ASSERT_TRUE(idle.back()->connected());
      if (i % 3 == 0) idle.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }

    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < deadline) {
          ++inFlight;
          std::chrono::microseconds took;
          int status = timedScrape(&took);
          --inFlight;
          std::lock_guard<std::mutex> lock(mu);
          scrapeTimes.push_back(took);
          if (status != 200 && status != 500) badStatuses.push_back(status);
        }
      });
    }
    // Clients that send their request a few bytes at a time.
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        while (std::chrono::steady_clock::now() < deadline) {
          RawConnection c(port_, 30);
          bool sent = c.connected();
          for (size_t p = 0; sent && p < request.size(); p += 4) {
            sent = c.send(request.substr(p, 4));
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
          }
          std::optional<RawResponse> r = sent ? c.read() : std::nullopt;
          std::lock_guard<std::mutex> lock(mu);
          ++trickleRuns;
          if (!r || r->status != 308) ++trickleHangs;
        }
      });
    }
    // Quick requests while the scrapes run.
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < deadline) {
        bool duringScrape = inFlight.load() > 0;
        auto t0 = std::chrono::steady_clock::now();
        std::optional<RawResponse> r = rawRequest(port_, "GET", "/");
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - t0);
        {
          std::lock_guard<std::mutex> lock(mu);
          quickTimes.push_back(took);
          if (!r || r->status != 308 || took > quickBound) ++quickFailures;
          if (duringScrape) ++quickDuringScrapes;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    for (auto& t : threads) t.join();
    loaded = processFigures(exporter_->pid());
    idle.clear();

    // Request threads and connections wind down once their clients are gone.
    for (int i = 0; i < 100; ++i) {
      after = processFigures(exporter_->pid());
      // The client keeps idle connections to the fake for the next pass: each holds one
      // descriptor of the exporter's.
      kept = fake_->server().openConnections();
      if (after.threads <= before.threads + 2 &&
          after.fds <= before.fds + 4 + static_cast<int64_t>(kept))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    if (round == 0) middle = after;
  }

  std::printf("scrapes %zu, latency p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f ms\n",
              scrapeTimes.size(), quantileMs(scrapeTimes, 0.5), quantileMs(scrapeTimes, 0.9),
              quantileMs(scrapeTimes, 0.99), quantileMs(scrapeTimes, 1.0));
  std::printf("quick requests %zu (%d during scrapes), p50 %.1f ms, max %.1f ms; trickling %d\n",
              quickTimes.size(), quickDuringScrapes, quantileMs(quickTimes, 0.5),
              quantileMs(quickTimes, 1.0), trickleRuns);
  std::printf("before: %s\nloaded: %s\nmiddle: %s\nafter:  %s\n", describe(before).c_str(),
              describe(loaded).c_str(), describe(middle).c_str(), describe(after).c_str());

  EXPECT_EQ(exporter_->wait(std::chrono::milliseconds(0)), std::nullopt) << "the exporter ended:\n"
                                                                         << exporter_->stderrText();
  EXPECT_GE(scrapeTimes.size(), 8u * FaultyUpstream::kModes / 2);
  EXPECT_TRUE(badStatuses.empty())
      << badStatuses.size() << " scrapes without 200 or 500, first " << badStatuses.front();
  EXPECT_GT(quickDuringScrapes, 0);
  EXPECT_EQ(quickFailures, 0) << "of " << quickTimes.size() << " quick requests";
  EXPECT_GT(trickleRuns, 0);
  EXPECT_EQ(trickleHangs, 0) << "of " << trickleRuns << " trickling requests";
  EXPECT_LE(after.threads, before.threads + 2);
  EXPECT_LE(after.fds, before.fds + 4 + static_cast<int64_t>(kept));
  EXPECT_LE(kept, 100u);  // the client keeps at most 100 idle connections
  // Freed memory may stay with the allocator (eight simultaneous 4 MiB pages raise its working
  // size once); a leak grows with the hundreds of scrapes of the second round.
  // The margin is the spread of that working size from round to round (seen up to 36 MiB).
  // Under a sanitizer freed memory waits in its quarantine, so the resident size says nothing
  // about leaks there; LeakSanitizer checks them in that build instead.
  if (!kUnderSanitizer) {
    EXPECT_LE(after.rss_kb, middle.rss_kb + 64 * 1024);
    EXPECT_LE(after.rss_kb, before.rss_kb + 256 * 1024);
  }
  // Every fault was met while loaded.
  std::string log = exporter_->stderrText();
  EXPECT_NE(log.find("code de retour HTTP : 503"), std::string::npos);
  EXPECT_NE(log.find("Erreur pour la requete DELETE vers"), std::string::npos);
}

// Connection refused, the connection lost before the answer's head, or no whole answer within
// UPSTREAM_TIMEOUT_SECONDS (an upstream that accepts and never answers, or stops half way): the
// exporter ends with status 1 and one line naming the method and the URL of the request that
// failed, within a few seconds.
TEST_F(ExporterTest, TransportFailuresEndTheExporterWithOneLine) {
  using std::chrono::milliseconds;
  constexpr milliseconds kHang = std::chrono::minutes(10);
  struct Case {
    const char* name;
    const char* method;  // of the failing request
    const char* path;    // its path, or the start of it
    Fault fault;         // on that request; kNone and no delay: Atera refuses connections
    milliseconds delay;  // before that request's answer
    std::string shown;   // the failure line after the date, the base address as @
  };
  const Case cases[] = {
      {"listing refused", "GET", "/api/v3/alerts?", Fault::kNone, milliseconds(0),
       R"(Get "@/api/v3/alerts\?itemsInPage=50&alertStatus=Open": [^\n]+)"},
      {"listing reset", "GET", "/api/v3/alerts?", Fault::kResetBeforeHeaders, milliseconds(0),
       R"(Get "@/api/v3/alerts\?itemsInPage=50&alertStatus=Open": [^\n]+)"},
      {"lookup closed", "GET", "/atera-agents/_doc/g-1", Fault::kCloseBeforeHeaders,
       milliseconds(0), R"(Get "@/atera-agents/_doc/g-1": [^\n]+)"},
      // Late enough that the answer, which doesn't wait for the DELETE, is surely written.
      {"delete reset", "DELETE", "/api/v3/alerts/", Fault::kResetBeforeHeaders, milliseconds(500),
       R"(Delete "@/api/v3/alerts/[12]": [^\n]+)"},
      {"listing never answers", "GET", "/api/v3/alerts?", Fault::kNone, kHang,
       R"(Get "@/api/v3/alerts\?itemsInPage=50&alertStatus=Open": )" + kTimedOut},
      {"lookup never answers", "GET", "/atera-agents/_doc/g-1", Fault::kNone, kHang,
       R"(Get "@/atera-agents/_doc/g-1": )" + kTimedOut},
      {"lookup stops half way", "GET", "/atera-agents/_doc/g-1", Fault::kStallAfterHeaders,
       milliseconds(0), R"(Get "@/atera-agents/_doc/g-1": )" + kTimedOut},
      {"delete never answers", "DELETE", "/api/v3/alerts/", Fault::kNone, kHang,
       R"(Delete "@/api/v3/alerts/[12]": )" + kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newFake();
    // Two copies of one alert, so that one is deleted.
    setData(alertJson(1, "Disk", "PC-1", "g-1", "2021-01-01T00:00:00Z") + "," +
                alertJson(2, "Disk", "PC-1", "g-1", "2021-01-01T00:00:00Z"),
            agentJson("g-1", "Windows"));
    std::string base = fake_->baseUrl();
    if (c.fault == Fault::kNone && c.delay.count() == 0) {
      base = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
      ASSERT_NO_FATAL_FAILURE(start({{"ATERA_URL", base}}));
    } else {
      fake_->setOverride([c](const RecordedRequest& r) -> std::optional<Response> {
        if (r.method != c.method || r.target.rfind(c.path, 0) != 0) return std::nullopt;
        Response failing = testserver::reply(200, "{}");
        failing.fault = c.fault;
        failing.delay = c.delay;
        return failing;
      });
      ASSERT_NO_FATAL_FAILURE(start({{"UPSTREAM_TIMEOUT_SECONDS", "2"}}));
    }
    const auto sent = std::chrono::steady_clock::now();
    RawConnection client(port_, 30);
    client.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // A DELETE goes after the answer, so its failure ends the exporter once the scrape is
    // answered; any other failure ends it before.
    const bool afterAnswer = std::string(c.method) == "DELETE";
    EXPECT_EQ(client.read().has_value(), afterAnswer);
    EXPECT_EQ(exporter_->wait(std::chrono::seconds(30)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
    const std::string log = exporter_->stderrText();
    const std::string stamp(kLogStampPattern);
    std::string shown = c.shown;
    shown.replace(shown.find('@'), 1, escapeRegex(base));
    // The lines of a normal start and pass, then the failure line, and nothing after it.
    const std::regex expected("(" + stamp + R"((?!Get "|Delete ")[^\n]*\n)*)" + stamp + shown +
                              "\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    EXPECT_NE(log.find("Server start and listen on port"), std::string::npos);
    EXPECT_EQ(exporter_->stdoutText(), "");
  }
}

// With UPSTREAM_FAILURE=continue the same failures write the same one line and the exporter goes
// on: the scrape is answered 200 with what the pass has, the request counts as an error, and the
// next pass, with the upstream well again, is whole. 60 alerts (two pages), alerts 1 and 2 are
// copies (so alert 1 is deleted), each alert its own device from 3 on.
TEST_F(ExporterTest, WithContinueATransportFailureCostsOnlyItsRequest) {
  using std::chrono::milliseconds;
  const std::string firstPage = "/api/v3/alerts?itemsInPage=50&alertStatus=Open";
  enum class Way { kRefused, kReset, kTimedOut };
  struct Target {
    const char* name;
    const char* method;
    std::string target;      // the request that fails, in the first pass
    std::string shown_path;  // the path in its failure line (a refused one was sent elsewhere)
    size_t alerts;           // atera_alert samples of the first scrape
    bool complete;           // its listing_complete
    std::string counted;     // the series counting the failure as an error
  };
  const std::string errorSeries = "atera_exporter_upstream_requests_total{code=\"error\",";
  const Target targets[] = {
      {"first page", "GET", firstPage, firstPage, 0, false,
       errorSeries + "method=\"GET\",upstream=\"atera\"}"},
      {"second page", "GET", firstPage + "&page=2", firstPage + "&page=2", 49, false,
       errorSeries + "method=\"GET\",upstream=\"atera\"}"},
      {"lookup", "GET", "/atera-agents/_doc/g-7", "/atera-agents/_doc/g-7", 59, true,
       errorSeries + "method=\"GET\",upstream=\"elasticsearch\"}"},
      {"delete", "DELETE", "/api/v3/alerts/1", "/api/v3/alerts/1", 59, true,
       errorSeries + "method=\"DELETE\",upstream=\"atera\"}"},
  };
  std::string alerts = alertJson(1, "Disk", "PC-1", "g-1", "2021-01-01T00:00:00Z");
  std::string agents;
  for (int id = 2; id <= 60; ++id) {
    const std::string n = std::to_string(id == 2 ? 1 : id);
    alerts += "," + alertJson(id, "Disk", "PC-" + n, "g-" + n, "2021-01-01T00:00:00Z");
    agents += std::string(agents.empty() ? "" : ",") + agentJson("g-" + n, "Windows");
  }
  const int closedPort = freeLoopbackPort();
  for (const Target& t : targets) {
    for (Way way : {Way::kRefused, Way::kReset, Way::kTimedOut}) {
      const char* wayName = way == Way::kRefused ? "refused"
                            : way == Way::kReset ? "reset"
                                                 : "timed out";
      SCOPED_TRACE(std::string(t.name) + ", " + wayName);
      newFake();
      setData(alerts, agents);
      const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/gone";
      // Failing until its line is written: libcurl sends a GET again by itself when a kept
      // connection dies under it.
      auto healed = std::make_shared<std::atomic<bool>>(false);
      fake_->setOverride(
          [&t, way, refusedUrl, healed](const RecordedRequest& r) -> std::optional<Response> {
            if (r.method != t.method || r.target != t.target || healed->load()) {
              return std::nullopt;
            }
            // Refused: sent on (307 keeps the method) to a port nobody listens on.
            if (way == Way::kRefused) return testserver::reply(307, "", {{"Location", refusedUrl}});
            Response failing = testserver::reply(200, "{}");
            if (way == Way::kReset) failing.fault = Fault::kResetBeforeHeaders;
            if (way == Way::kTimedOut) failing.delay = std::chrono::minutes(10);
            return failing;
          });
      ASSERT_NO_FATAL_FAILURE(
          start({{"UPSTREAM_FAILURE", "continue"}, {"UPSTREAM_TIMEOUT_SECONDS", "2"}}));
      const RawResponse first = scrape();
      EXPECT_EQ(first.status, 200);
      const std::string op = std::string(t.method) == "GET" ? "Get \"" : "Delete \"";
      // The DELETE goes after the answer: its line comes later.
      EXPECT_TRUE(exporter_->waitForStderr(op, std::chrono::seconds(10)));
      healed->store(true);
      const std::string url = way == Way::kRefused ? refusedUrl : fake_->baseUrl() + t.shown_path;
      const std::string cause = way == Way::kTimedOut ? kTimedOut : "[^\n]+";
      const std::string log = exporter_->stderrText();
      // One failure line, as with exit, among the lines of a normal start and pass.
      const std::string stamp(kLogStampPattern);
      const std::regex expected("(" + stamp + R"((?!Get "|Delete ")[^\n]*\n)*)" + stamp +
                                escapeRegex(op + url + "\": ") + cause + "\n(" + stamp +
                                R"((?!Get "|Delete ")[^\n]*\n)*)");
      EXPECT_TRUE(std::regex_match(log, expected)) << log;
      EXPECT_EQ(alertLines(first.body).size(), t.alerts);
      EXPECT_EQ(sampleValue(first.body, "atera_exporter_pass_listing_complete"),
                t.complete ? 1 : 0);
      if (std::string(t.name) == "lookup") {
        // The device whose lookup failed keeps an empty OS type, as with an error answer.
        EXPECT_NE(first.body.find("host=\"PC-7\",ostype=\"\""), std::string::npos) << first.body;
        EXPECT_NE(first.body.find("host=\"PC-8\",ostype=\"Windows\""), std::string::npos);
      }
      // The next pass is whole; a failed DELETE shows in its counts. The first pass's DELETE,
      // when it went through, is in first: the listing would shift under it.
      if (std::string(t.method) == "GET") {
        const size_t deleted = t.alerts > 0 ? 1 : 0;  // no listing, no duplicate
        EXPECT_EQ(waitForDeletes(deleted), deleted);
      }
      const RawResponse second = scrape();
      EXPECT_EQ(second.status, 200);
      EXPECT_EQ(alertLines(second.body).size(), 59u);
      EXPECT_EQ(sampleValue(second.body, "atera_exporter_pass_listing_complete"), 1);
      EXPECT_EQ(sampleValue(second.body, t.counted), 1);
      EXPECT_FALSE(exporter_->wait(milliseconds(0)).has_value()) << "the exporter ended";
    }
  }
}

// Prometheus gives up on a slow scrape and closes its connection. Once the pass those scrapes
// started has answered, nothing of them is left: no thread, no descriptor, no upstream
// connection, and the scrapes that had not started yet run no pass of their own.
TEST_F(ExporterTest, AbandonedScrapesLeaveNothingBehind) {
  setData(alertJson(1, "Disk", "PC-1", "g-1", "2021-01-01T00:00:00Z"), agentJson("g-1", "Windows"));
  std::atomic<bool> slow{false};
  std::atomic<int> listings{0};
  fake_->setOverride([&](const RecordedRequest& r) -> std::optional<Response> {
    if (r.method != "GET" || r.target.rfind("/api/v3/alerts?", 0) != 0) return std::nullopt;
    ++listings;
    if (!slow) return std::nullopt;
    Response late = testserver::reply(200, listingPage(1, 1, 1));
    late.delay = std::chrono::seconds(4);
    return late;
  });
  ASSERT_NO_FATAL_FAILURE(start());
  // One whole scrape first, so that what the first pass sets up once is in the figures before.
  ASSERT_EQ(scrape().status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcessFigures before = processFigures(exporter_->pid());
  ASSERT_GT(before.fds, 0);
  // The first pass's connections, kept for the next ones.
  const uint64_t keptBefore = fake_->server().openConnections();
  slow = true;
  listings = 0;

  {
    std::vector<std::unique_ptr<RawConnection>> scrapes;
    for (int i = 0; i < 30; ++i) {
      scrapes.push_back(std::make_unique<RawConnection>(port_, 10));
      ASSERT_TRUE(scrapes.back()->connected());
      scrapes.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }  // every client closes its connection

  // The listing answers 4 s after the first scrape; give the pass that long and a margin.
  ProcessFigures after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = processFigures(exporter_->pid());
  } while ((after.threads != before.threads || after.fds != before.fds ||
            fake_->server().openConnections() != keptBefore) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(after.threads, before.threads) << describe(before) << " / " << describe(after);
  EXPECT_EQ(after.fds, before.fds) << describe(before) << " / " << describe(after);
  EXPECT_EQ(fake_->server().openConnections(), keptBefore);
  // The thirty scrapes shared one pass; the ones still waiting for a worker when their client
  // left never ran.
  EXPECT_EQ(listings.load(), 1);
  EXPECT_EQ(exporter_->wait(std::chrono::milliseconds(0)), std::nullopt) << exporter_->stderrText();
  // And the exporter still answers.
  slow = false;
  EXPECT_EQ(scrape().status, 200);
}

}  // namespace
}  // namespace atera::testing
