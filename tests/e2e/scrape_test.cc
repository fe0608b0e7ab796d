// The whole exporter against the fake upstream: listing, pruning, lookups, time zones and the
// exposition a scrape answers with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "exporter_fixture.h"

namespace atera::testing {
namespace {

std::string sample(const std::string& category, const std::string& created,
                   const std::string& customer, const std::string& host, const std::string& os,
                   const std::string& severity, const std::string& title) {
  return "atera_alert{category=\"" + category + "\",created=\"" + created + "\",customer=\"" +
         customer + "\",host=\"" + host + "\",ostype=\"" + os + "\",severity=\"" + severity +
         "\",title=\"" + title + "\"} 1";
}

using ScrapeTest = ExporterTest;

TEST_F(ScrapeTest, PublishesOneSampleAnAlertWithTheOsTypeAndParisTime) {
  setData(alertJson(1, "Disk full", "PC-1", "g-1", "2021-03-01T10:00:00Z") + "," +
              alertJson(2, "CPU hot", "PC-2", "g-2", "2021-07-14T07:05:00.25Z") + "," +
              alertJson(3, "No doc", "PC-3", "g-3", "2021-07-14T07:05:00Z") + "," +
              // Created absent: the zero instant, placed by Paris's earliest rule.
              "{\"AlertID\":4,\"Title\":\"Old\",\"DeviceName\":\"PC-4\",\"DeviceGuid\":\"g-4\"}",
          agentJson("g-1", "Windows") + "," + agentJson("g-2", "Linux") + "," +
              "{\"DeviceGuid\":\"g-4\",\"OS\":\"no type\"}");
  start();
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("# HELP atera_alert Shows atera alerts occured and open\n"
                        "# TYPE atera_alert counter\n"),
            std::string::npos);
  std::vector<std::string> expected = {
      sample("", "0001-01-01 00:09:21 +0009 LMT", "", "PC-4", "", "", "Old"),
      sample("Disk", "2021-03-01 11:00:00 +0100 CET", "ACME", "PC-1", "Windows", "Critical",
             "Disk full"),
      sample("Disk", "2021-07-14 09:05:00 +0200 CEST", "ACME", "PC-3", "", "Critical", "No doc"),
      sample("Disk", "2021-07-14 09:05:00.25 +0200 CEST", "ACME", "PC-2", "Linux", "Critical",
             "CPU hot"),
  };
  EXPECT_EQ(alertLines(r.body), expected);
  // One listing request with the key header, one lookup an alert with basic credentials.
  auto listings = upstreamRequests("GET", "/api/v3/alerts");
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].target, "/api/v3/alerts?itemsInPage=50&alertStatus=Open");
  EXPECT_EQ(listings[0].header("X-Api-Key").value_or(""), kApiKey);
  auto lookups = upstreamRequests("GET", "/atera-agents/_doc/");
  ASSERT_EQ(lookups.size(), 4u);
  EXPECT_EQ(lookups[0].header("Authorization").value_or("").rfind("Basic ", 0), 0u);
  // The missing document is logged with its URL and 404; nothing else goes wrong.
  std::string log = exporter_->stderrText();
  EXPECT_NE(log.find("Erreur pour la requete GET vers '" + fake_->baseUrl() +
                     "/atera-agents/_doc/g-3' code de retour HTTP : 404"),
            std::string::npos)
      << log;
}

TEST_F(ScrapeTest, FollowsPagesStrictlyByTheFirstPagesCount) {
  // Page 2 claims fewer pages and page 3 fails with an HTML error: page 3 is still asked for,
  // and the failing page only adds a log line.
  fake_->setOverride(
      [](const testserver::RecordedRequest& r) -> std::optional<testserver::Response> {
        if (r.method != "GET" || r.target.rfind("/api/v3/alerts", 0) != 0) return std::nullopt;
        auto page = [](const std::string& items, int total) {
          return testserver::reply(
              200, "{\"items\":[" + items + "],\"totalPages\":" + std::to_string(total) + "}");
        };
        if (r.target.find("&page=") == std::string::npos) {
          return page(alertJson(1, "A", "H1", "g1", "2021-01-01T00:00:00Z"), 4);
        }
        if (r.target.find("&page=2") != std::string::npos) {
          return page(alertJson(2, "B", "H2", "g2", "2021-01-01T00:00:00Z"), 2);
        }
        if (r.target.find("&page=3") != std::string::npos) {
          return testserver::reply(500, "<html>Internal Server Error</html>");
        }
        return page(alertJson(4, "D", "H4", "g4", "2021-01-01T00:00:00Z"), 1);
      });
  setData("", "");
  start({{"TIME_ZONE", "UTC"}});
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200);
  auto lines = alertLines(r.body);
  ASSERT_EQ(lines.size(), 3u) << r.body;
  EXPECT_NE(lines[0].find("host=\"H1\""), std::string::npos);
  EXPECT_NE(lines[1].find("host=\"H2\""), std::string::npos);
  EXPECT_NE(lines[2].find("host=\"H4\""), std::string::npos);
  // The first page alone, then pages 2 to 4 side by side (in any order).
  std::vector<std::string> targets;
  for (const auto& l : upstreamRequests("GET", "/api/v3/alerts")) targets.push_back(l.target);
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0], "/api/v3/alerts?itemsInPage=50&alertStatus=Open");
  std::sort(targets.begin() + 1, targets.end());
  EXPECT_EQ(targets[1], "/api/v3/alerts?itemsInPage=50&alertStatus=Open&page=2");
  EXPECT_EQ(targets[3], "/api/v3/alerts?itemsInPage=50&alertStatus=Open&page=4");
  EXPECT_EQ(count(exporter_->stderrText(), "code de retour HTTP : 500"), 1u);
}

TEST_F(ScrapeTest, PrunesDuplicateGroupsDeletingAllButOne) {
  // Three copies of one alert at the start, and two groups whose copies close the list.
  std::string alerts = alertJson(10, "Disk", "PC-1", "g1", "2021-01-01T00:00:00Z") + "," +
                       alertJson(11, "Disk", "PC-1", "g1", "2021-01-02T00:00:00Z") + "," +
                       alertJson(12, "Disk", "PC-1", "g1", "2021-01-03T00:00:00Z") + "," +
                       alertJson(20, "CPU", "PC-2", "g2", "2021-01-01T00:00:00Z") + "," +
                       alertJson(30, "RAM", "PC-3", "g3", "2021-01-01T00:00:00Z") + "," +
                       alertJson(40, "Net", "PC-4", "g4", "2021-01-01T00:00:00Z") + "," +
                       // Same key but another device GUID: no duplicate.
                       alertJson(41, "Net", "PC-4", "g4b", "2021-01-05T00:00:00Z") + "," +
                       alertJson(21, "CPU", "PC-2", "g2", "2021-01-02T00:00:00Z") + "," +
                       alertJson(31, "RAM", "PC-3", "g3", "2021-01-02T00:00:00Z");
  setData(alerts, "");
  start({{"TIME_ZONE", "UTC"}});
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200) << r.body;
  auto lines = alertLines(r.body);
  EXPECT_EQ(lines.size(), 5u) << r.body;
  std::string log = exporter_->stderrText();
  EXPECT_EQ(count(log, " remove : {"), 4u) << log;
  EXPECT_EQ(waitForDeletes(4), 4u);
  auto deletes = upstreamRequests("DELETE", "/api/v3/alerts/");
  EXPECT_EQ(deletes.size(), 4u);
  EXPECT_EQ(fake_->deletedIds().size(), 4u);
  for (const auto& d : deletes) EXPECT_EQ(d.header("X-Api-Key").value_or(""), kApiKey);
  // Exactly one member of each group survives.
  for (const char* host : {"PC-1", "PC-2", "PC-3"}) {
    size_t n = 0;
    for (auto& l : lines) n += l.find(std::string("host=\"") + host + "\"") != std::string::npos;
    EXPECT_EQ(n, 1u) << host;
  }
  // The remove line shows the whole alert in its one-line form.
  EXPECT_NE(log.find(" remove : {10 0  Disk Critical 2021-01-01 00:00:00 +0000 UTC "
                     "0001-01-01 00:00:00 +0000 UTC g1  false Disk "),
            std::string::npos)
      << log;
}

TEST_F(ScrapeTest, AFailedDeleteIsLoggedAndTheCopyHasNoSample) {
  fake_->setOverride(
      [](const testserver::RecordedRequest& r) -> std::optional<testserver::Response> {
        if (r.method == "DELETE") return testserver::reply(404, "not found");
        return std::nullopt;
      });
  setData(alertJson(7, "Disk", "PC-1", "g1", "2021-01-01T00:00:00Z") + "," +
              alertJson(8, "Disk", "PC-1", "g1", "2021-01-02T00:00:00Z"),
          "");
  start({{"TIME_ZONE", "UTC"}});
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(alertLines(r.body).size(), 1u);
  // The DELETE goes after the answer; its lines once its answer is in.
  ASSERT_EQ(waitForDeletes(1), 1u);
  std::string log;
  for (int i = 0; i < 500; ++i) {
    log = exporter_->stderrText();
    if (log.find("Erreur pendant la supression") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(log.find("Erreur pour la requete DELETE vers '" + fake_->baseUrl() +
                     "/api/v3/alerts/7' code de retour HTTP : 404\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" not found\n"), std::string::npos);
  EXPECT_NE(log.find(" Erreur pendant la supression de l'alerte dans atera 7\n"), std::string::npos)
      << log;
}

// No sample depends on a DELETE's answer: the scrape is answered while the DELETEs are still
// out, a scrape meanwhile sends none again for those alerts, and the pending gauge empties.
// A DELETE is answered after 3 s; Atera removes the alert when it arrives. The scrape that
// pruned the copies is answered before their DELETEs are; the next listing waits for them, so
// that they can't move its pages, and then finds the copies gone.
TEST_F(ScrapeTest, DeletesGoAfterTheAnswerAndTheNextListingWaitsForThem) {
  fake_->setOverride(
      [this](const testserver::RecordedRequest& r) -> std::optional<testserver::Response> {
        if (r.method != "DELETE") return std::nullopt;
        fake_->resolveAlert(std::stoll(r.target.substr(r.target.rfind('/') + 1)));
        testserver::Response slow = testserver::reply(200, "{}");
        slow.delay = std::chrono::seconds(3);
        return slow;
      });
  setData(alertJson(7, "Disk", "PC-1", "g1", "2021-01-01T00:00:00Z") + "," +
              alertJson(8, "Disk", "PC-1", "g1", "2021-01-02T00:00:00Z") + "," +
              alertJson(9, "Disk", "PC-1", "g1", "2021-01-03T00:00:00Z") + "," +
              alertJson(10, "CPU", "PC-2", "g2", "2021-01-01T00:00:00Z"),
          "");
  start({{"TIME_ZONE", "UTC"}});
  const auto sent = std::chrono::steady_clock::now();
  RawResponse first = scrape();
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_LT(answered - sent, std::chrono::seconds(3));
  EXPECT_EQ(alertLines(first.body).size(), 2u);
  EXPECT_EQ(sampleValue(first.body, "atera_exporter_deletes_pending"), 2);

  // The second listing starts once both DELETEs are answered: the copies are gone, nothing is
  // pruned or sent again.
  EXPECT_EQ(waitForDeletes(2), 2u);
  RawResponse second = scrape();
  ASSERT_EQ(second.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2900));
  EXPECT_EQ(alertLines(second.body), alertLines(first.body));
  EXPECT_EQ(sampleValue(second.body, "atera_exporter_pass_alerts{stage=\"pruned\"}"), 0);
  EXPECT_EQ(sampleValue(second.body, "atera_exporter_deletes_pending"), 0);
  EXPECT_EQ(count(exporter_->stderrText(), " remove : {"), 2u);
  EXPECT_EQ(upstreamRequests("DELETE", "/api/v3/alerts/").size(), 2u);
  // The second listing's page came after both DELETEs had been answered.
  std::vector<fake::FakeUpstream::AteraSpan> pages, deletes;
  for (const auto& span : fake_->ateraSpans())
    (span.method == "GET" ? pages : deletes).push_back(span);
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_EQ(deletes.size(), 2u);
  for (const auto& d : deletes) EXPECT_LE(d.to, pages[1].from);
}

TEST_F(ScrapeTest, UnknownZoneKeepsTheDecodedZone) {
  setData(alertJson(1, "A", "H1", "g1", "2021-03-01T10:00:00Z") + "," +
              alertJson(2, "B", "H2", "g2", "2021-03-01T12:30:00+02:30"),
          "");
  start({{"TIME_ZONE", "Mars/Olympus_Mons"}});
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200);
  auto lines = alertLines(r.body);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("created=\"2021-03-01 10:00:00 +0000 UTC\""), std::string::npos);
  // A numeric offset that the local zone (UTC here) doesn't have shows as an unnamed zone.
  EXPECT_NE(lines[1].find("created=\"2021-03-01 12:30:00 +0230 +0230\""), std::string::npos)
      << lines[1];
}

TEST_F(ScrapeTest, IdenticalLabelSetsGiveOneSampleAndTheScrapeSucceeds) {
  // Same labels, different device GUIDs: both survive pruning.
  setData(alertJson(1, "A", "H1", "g1", "2021-03-01T10:00:00Z") + "," +
              alertJson(2, "A", "H1", "g1-other", "2021-03-01T10:00:00Z"),
          agentJson("g1", "Linux") + "," + agentJson("g1-other", "Linux"));
  start();
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(alertLines(r.body).size(), 1u);
  EXPECT_NE(r.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0"),
            std::string::npos);
}

TEST_F(ScrapeTest, InvalidBytesInAFieldReachTheLabelAsValidUtf8) {
  fake_->setOverride(
      [](const testserver::RecordedRequest& r) -> std::optional<testserver::Response> {
        if (r.target.rfind("/api/v3/alerts", 0) != 0) return std::nullopt;
        return testserver::reply(200, "{\"items\":[" +
                                          alertJson(1, "Caf\xe9 \\ud83d\\ude00 \\ud800!", "H\xff",
                                                    "g1", "2021-01-01T00:00:00Z") +
                                          "],\"totalPages\":1}");
      });
  setData("", "");
  start({{"TIME_ZONE", "UTC"}});
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200) << r.body;
  auto lines = alertLines(r.body);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("host=\"H\xef\xbf\xbd\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("title=\"Caf\xef\xbf\xbd \xf0\x9f\x98\x80 \xef\xbf\xbd!\""),
            std::string::npos)
      << lines[0];
}

TEST_F(ScrapeTest, NoOpenAlertsMeansNoFamilyLines) {
  setData("", "");
  start();
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200);
  // Neither samples nor the HELP and TYPE lines of the family; the pass itself is reported.
  EXPECT_TRUE(alertLines(r.body).empty());
  EXPECT_EQ(r.body.find("# HELP atera_alert "), std::string::npos);
  EXPECT_EQ(r.body.find("# TYPE atera_alert "), std::string::npos);
  EXPECT_EQ(sampleValue(r.body, "atera_exporter_pass_alerts{stage=\"listed\"}"), 0);
  EXPECT_EQ(sampleValue(r.body, "atera_exporter_pass_listing_complete"), 1);
  EXPECT_NE(r.body.find("process_cpu_seconds_total"), std::string::npos);
  EXPECT_TRUE(upstreamRequests("GET", "/atera-agents/").empty());
}

// WORKER_THREADS sets the pool's size: the process has that many workers more or fewer.
TEST_F(ScrapeTest, WorkerThreadsSetsTheNumberOfWorkers) {
  setData("", "");
  std::map<int, double> threads;
  for (int workers : {2, 6}) {
    SCOPED_TRACE(workers);
    start({{"WORKER_THREADS", std::to_string(workers)}});
    RawResponse r = scrape();
    ASSERT_EQ(r.status, 200);
    const std::optional<double> count = sampleValue(r.body, "atera_exporter_os_threads");
    ASSERT_TRUE(count.has_value()) << r.body;
    threads[workers] = *count;
  }
  EXPECT_EQ(threads[6] - threads[2], 4);
}

// `count` alerts numbered from `first`, each on a device of its own.
std::string distinctAlerts(int first, int count) {
  std::string alerts;
  for (int i = first; i < first + count; ++i) {
    if (i != first) alerts += ",";
    alerts += alertJson(i, "T" + std::to_string(i), "H" + std::to_string(i),
                        "g" + std::to_string(i), "2021-01-01T00:00:00Z");
  }
  return alerts;
}

TEST_F(ScrapeTest, ScrapesArrivingDuringAPassShareItAndDeleteEachCopyOnce) {
  // 100 distinct alerts and 20 copies of the first 20, over three slow pages.
  std::string alerts = distinctAlerts(1000, 100);
  for (int i = 0; i < 20; ++i) {
    alerts +=
        "," + alertJson(2000 + i, "T" + std::to_string(1000 + i), "H" + std::to_string(1000 + i),
                        "g" + std::to_string(1000 + i), "2021-01-01T00:00:00Z");
  }
  fake::FakeOptions options;
  options.api_key = kApiKey;
  options.es_user = kEsUser;
  options.es_password = kEsPassword;
  options.latency = std::chrono::milliseconds(300);
  fake_ = std::make_unique<fake::FakeUpstream>(options);
  setData(alerts, "");
  start({{"TIME_ZONE", "UTC"}});

  auto a = std::async(std::launch::async, [&] { return scrape(); });
  // The second scrape leaves once the first pass is inside its listing.
  for (int i = 0; i < 2000 && upstreamRequests("GET", "/api/v3/alerts").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto b = std::async(std::launch::async, [&] { return scrape(); });
  RawResponse ra = a.get();
  RawResponse rb = b.get();
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  // One listing sequence, one lookup an alert, one DELETE a copy (sent after the answers).
  auto listings = upstreamRequests("GET", "/api/v3/alerts");
  ASSERT_EQ(listings.size(), 3u);
  EXPECT_EQ(listings[0].target, "/api/v3/alerts?itemsInPage=50&alertStatus=Open");
  EXPECT_EQ(upstreamRequests("GET", "/atera-agents/").size(), 100u);
  EXPECT_EQ(waitForDeletes(20), 20u);
  EXPECT_EQ(fake_->deletedIds().size(), 20u);
  EXPECT_EQ(count(exporter_->stderrText(), "Erreur pour la requete DELETE"), 0u)
      << exporter_->stderrText();
  // Both answers hold every alert and show the same pass; each counts its own scrapes.
  EXPECT_EQ(alertLines(ra.body).size(), 100u);
  EXPECT_EQ(alertLines(ra.body), alertLines(rb.body));
  for (const RawResponse* r : {&ra, &rb}) {
    EXPECT_EQ(sampleValue(r->body, "atera_exporter_passes_total"), 1);
    EXPECT_EQ(sampleValue(r->body, "atera_exporter_pass_alerts{stage=\"pruned\"}"), 20);
  }
  EXPECT_EQ(sampleValue(ra.body, "atera_exporter_pass_timestamp_seconds"),
            sampleValue(rb.body, "atera_exporter_pass_timestamp_seconds"));

  // The pass has ended: the next scrape runs a new one.
  RawResponse rc = scrape();
  ASSERT_EQ(rc.status, 200);
  // 100 alerts now: two pages, asked at once with the third the previous listing had (now past
  // the end, answered empty).
  EXPECT_EQ(upstreamRequests("GET", "/api/v3/alerts").size(), 6u);
  EXPECT_EQ(sampleValue(rc.body, "atera_exporter_passes_total"), 2);
  EXPECT_EQ(sampleValue(rc.body, "promhttp_metric_handler_requests_total{code=\"200\"}"), 2);
}

// The exporter keeps its connections between passes: the next scrape opens none while the ones
// it left idle are still there. A peer (or a middlebox) that closes or resets them between
// passes costs no failed scrape and no log line, and the process stays up under the default
// UPSTREAM_FAILURE=exit.
TEST_F(ScrapeTest, ConnectionsAreKeptBetweenPassesAndOnesThePeerDroppedAreReplaced) {
  std::string alerts;
  for (int i = 0; i < 120; ++i) {
    alerts += (i ? "," : "") +
              alertJson(1 + i, "Disk " + std::to_string(i), "PC-1", "g-1", "2021-01-01T00:00:00Z");
  }
  setData(alerts, agentJson("g-1", "Linux"));
  start();
  // A pass has at most its three pages and its one lookup in flight at once, so however its
  // requests happen to overlap, five passes on kept connections open no more than four (one
  // connection per request would open at least twenty).
  constexpr uint64_t kMostInFlight = 3 + 1;
  for (int i = 0; i < 5; ++i) {
    RawResponse r = scrape();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(alertLines(r.body).size(), 120u);
  }
  EXPECT_LE(fake_->server().connectionsAccepted(), kMostInFlight);
  ASSERT_GT(fake_->server().openConnections(), 0u);

  for (auto drop : {testserver::Response::Drop::kClose, testserver::Response::Drop::kReset}) {
    SCOPED_TRACE(drop == testserver::Response::Drop::kClose ? "closed" : "reset");
    // This pass's answers leave every connection they came on dropped by the peer.
    fake_->setDropAfterAnswers(drop);
    ASSERT_EQ(scrape().status, 200);
    fake_->setDropAfterAnswers(testserver::Response::Drop::kNone);
    for (int i = 0; i < 200 && fake_->server().openConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(fake_->server().openConnections(), 0u);
    RawResponse r = scrape();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(alertLines(r.body).size(), 120u);
    EXPECT_EQ(sampleValue(r.body, "atera_exporter_pass_listing_complete"), 1);
  }
  EXPECT_EQ(exporter_->wait(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(exporter_->stderrText().find("Get \""), std::string::npos) << exporter_->stderrText();
  EXPECT_EQ(exporter_->stderrText().find("Erreur"), std::string::npos) << exporter_->stderrText();
}

// More simultaneous scrapes than the server has workers, while the pass waits on a slow lookup:
// each joins that one pass (a scrape waiting for it holds no worker, so none queues behind the
// others and starts a pass of its own afterwards), and all are answered when it ends.
TEST_F(ScrapeTest, EightScrapesDuringASlowLookupShareOnePassAndAreAllAnswered) {
  setData(alertJson(1, "Disk", "PC-1", "g-1", "2021-01-01T00:00:00Z"), agentJson("g-1", "Linux"));
  std::atomic<int> listings{0};
  std::atomic<int> lookups{0};
  fake_->setOverride(
      [&](const testserver::RecordedRequest& r) -> std::optional<testserver::Response> {
        if (r.method == "GET" && r.target.rfind("/api/v3/alerts?", 0) == 0) ++listings;
        if (r.target.rfind("/atera-agents/_doc/", 0) != 0) return std::nullopt;
        ++lookups;
        testserver::Response slow = testserver::reply(
            200, R"({"_index":"atera-agents","_id":"g-1","found":true,"_source":)" +
                     agentJson("g-1", "Linux") + "}");
        slow.delay = std::chrono::seconds(4);
        return slow;
      });
  start({{"TIME_ZONE", "UTC"}});

  constexpr int kScrapes = 8;
  std::vector<std::future<RawResponse>> scrapes;
  scrapes.push_back(std::async(std::launch::async, [&] { return scrape(); }));
  // The others leave once the first scrape's pass waits on its lookup.
  for (int i = 0; i < 2000 && lookups == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(lookups, 1);
  for (int i = 1; i < kScrapes; ++i) {
    scrapes.push_back(std::async(std::launch::async, [&] { return scrape(); }));
  }
  std::vector<RawResponse> answers;
  for (auto& s : scrapes) answers.push_back(s.get());

  EXPECT_EQ(listings, 1);
  EXPECT_EQ(lookups, 1);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const RawResponse& r = answers[i];
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(alertLines(r.body),
              (std::vector<std::string>{sample("Disk", "2021-01-01 00:00:00 +0000 UTC", "ACME",
                                               "PC-1", "Linux", "Critical", "Disk")}));
    EXPECT_EQ(sampleValue(r.body, "atera_exporter_passes_total"), 1);
  }
  EXPECT_EQ(exporter_->wait(std::chrono::milliseconds(0)), std::nullopt) << exporter_->stderrText();
}

TEST_F(ScrapeTest, ARateLimitedPageMarksTheListingIncompleteAndKeepsTheOtherPages) {
  setData(distinctAlerts(1, 120), agentJson("g1", "Windows"));
  fake_->setOverride(
      [](const testserver::RecordedRequest& r) -> std::optional<testserver::Response> {
        if (r.method == "GET" && r.target.find("/api/v3/alerts") == 0 &&
            r.target.find("&page=2") != std::string::npos) {
          return testserver::reply(429, "{\"Message\":\"Too many requests\"}");
        }
        return std::nullopt;
      });
  start({{"TIME_ZONE", "UTC"}});
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200) << r.body;
  // Pages 1 and 3: alerts 1 to 50 and 101 to 120.
  auto lines = alertLines(r.body);
  EXPECT_EQ(lines.size(), 70u);
  std::string alerts;
  for (const auto& line : lines) alerts += line + "\n";
  EXPECT_EQ(count(alerts, "host=\"H50\""), 1u);
  EXPECT_EQ(count(alerts, "host=\"H51\""), 0u);
  EXPECT_EQ(count(alerts, "host=\"H101\""), 1u);
  const std::vector<std::pair<std::string, double>> expected = {
      {"atera_exporter_pass_listing_complete", 0},
      {"atera_exporter_pass_alerts{stage=\"listed\"}", 70},
      {"atera_exporter_pass_alerts{stage=\"pruned\"}", 0},
      {"atera_exporter_pass_alerts{stage=\"published\"}", 70},
      // Asked twice more after the first 429 (a second apart: no Retry-After), every answer
      // counted.
      {"atera_exporter_upstream_requests_total{code=\"429\",method=\"GET\",upstream=\"atera\"}", 3},
      {"atera_exporter_upstream_requests_total{code=\"200\",method=\"GET\",upstream=\"atera\"}", 2},
      {"atera_exporter_upstream_requests_total{code=\"200\",method=\"GET\",upstream="
       "\"elasticsearch\"}",
       1},
      {"atera_exporter_upstream_requests_total{code=\"404\",method=\"GET\",upstream="
       "\"elasticsearch\"}",
       69},
      {"atera_exporter_passes_total", 1},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sampleValue(r.body, name), value);
  }
  // Only the last answer writes the page's line.
  EXPECT_EQ(count(exporter_->stderrText(), "code de retour HTTP : 429"), 1u);

  // The next pass gets every page: complete again, the 429 still counted.
  fake_->setOverride(nullptr);
  RawResponse again = scrape();
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(alertLines(again.body).size(), 120u);
  EXPECT_EQ(sampleValue(again.body, "atera_exporter_pass_listing_complete"), 1);
  EXPECT_EQ(sampleValue(again.body,
                        "atera_exporter_upstream_requests_total{code=\"429\","
                        "method=\"GET\",upstream=\"atera\"}"),
            3);
}

// Atera's rate limit answered once: the page is asked again after its Retry-After and the
// listing is whole; both answers are counted.
TEST_F(ScrapeTest, APageAnswered429OnceIsAskedAgainAfterItsRetryAfter) {
  setData(distinctAlerts(1, 120), agentJson("g1", "Windows"));
  std::atomic<int> refused{0};
  fake_->setOverride(
      [&refused](const testserver::RecordedRequest& r) -> std::optional<testserver::Response> {
        if (r.method == "GET" && r.target.find("&page=2") != std::string::npos &&
            refused.fetch_add(1) == 0) {
          return testserver::reply(429, "{}", {{"Retry-After", "1"}});
        }
        return std::nullopt;
      });
  start({{"TIME_ZONE", "UTC"}});
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(alertLines(r.body).size(), 120u);
  size_t fromPage2 = 0;  // alerts 51 to 100
  for (const std::string& line : alertLines(r.body))
    fromPage2 += line.find("host=\"H75\"") != std::string::npos;
  EXPECT_EQ(fromPage2, 1u);
  const std::vector<std::pair<std::string, double>> expected = {
      {"atera_exporter_pass_listing_complete", 1},
      {"atera_exporter_upstream_requests_total{code=\"429\",method=\"GET\",upstream=\"atera\"}", 1},
      {"atera_exporter_upstream_requests_total{code=\"200\",method=\"GET\",upstream=\"atera\"}", 3},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sampleValue(r.body, name), value);
  }
  // The page was asked twice, a second apart, and its 429 wrote no line.
  std::vector<testserver::RecordedRequest> page2;
  for (const auto& req : upstreamRequests("GET", "/api/v3/alerts")) {
    if (req.target.find("&page=2") != std::string::npos) page2.push_back(req);
  }
  EXPECT_EQ(page2.size(), 2u);
  EXPECT_EQ(count(exporter_->stderrText(), "code de retour HTTP : 429"), 0u);
}

TEST_F(ScrapeTest, ACleanPassReportsTheStagesOfItsListing) {
  // Five alerts, one of them listed three times: two copies pruned.
  setData(distinctAlerts(1, 5) + "," + alertJson(6, "T1", "H1", "g1", "2021-01-02T00:00:00Z") +
              "," + alertJson(7, "T1", "H1", "g1", "2021-01-03T00:00:00Z"),
          agentJson("g1", "Windows") + "," + agentJson("g2", "Linux"));
  start({{"TIME_ZONE", "UTC"}});
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(alertLines(r.body).size(), 5u);
  const std::vector<std::pair<std::string, double>> expected = {
      {"atera_exporter_pass_listing_complete", 1},
      {"atera_exporter_pass_alerts{stage=\"listed\"}", 7},
      {"atera_exporter_pass_alerts{stage=\"pruned\"}", 2},
      {"atera_exporter_pass_alerts{stage=\"published\"}", 5},
      {"atera_exporter_upstream_requests_total{code=\"200\",method=\"GET\",upstream=\"atera\"}", 1},
      {"atera_exporter_upstream_requests_total{code=\"200\",method=\"GET\",upstream="
       "\"elasticsearch\"}",
       2},
      {"atera_exporter_upstream_requests_total{code=\"404\",method=\"GET\",upstream="
       "\"elasticsearch\"}",
       3},
      {"atera_exporter_passes_total", 1},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sampleValue(r.body, name), value);
  }
  const double duration = sampleValue(r.body, "atera_exporter_pass_duration_seconds").value_or(-1);
  EXPECT_GE(duration, 0);
  EXPECT_LT(duration, 60);
  const double ended = sampleValue(r.body, "atera_exporter_pass_timestamp_seconds").value_or(0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(ended, now);
  EXPECT_GT(ended, now - 60);
  EXPECT_NE(r.body.find("# TYPE atera_exporter_upstream_requests_total counter\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("# TYPE atera_exporter_pass_alerts gauge\n"), std::string::npos);

  // The two DELETEs go after the answer; the next scrape counts them and has none pending.
  ASSERT_EQ(waitForDeletes(2), 2u);
  RawResponse next = scrape();
  EXPECT_EQ(sampleValue(next.body,
                        "atera_exporter_upstream_requests_total{code=\"200\",method=\"DELETE\","
                        "upstream=\"atera\"}"),
            2);
  EXPECT_EQ(sampleValue(next.body, "atera_exporter_deletes_pending"), 0);
}

TEST_F(ScrapeTest, PassCacheSecondsReusesTheLastPassWithinItsWindow) {
  setData(distinctAlerts(1, 3), "");
  constexpr auto kWindow = std::chrono::seconds(2);
  start({{"TIME_ZONE", "UTC"}, {"PASS_CACHE_SECONDS", "2"}});
  RawResponse first = scrape();
  const auto firstEnded = std::chrono::steady_clock::now();
  ASSERT_EQ(first.status, 200);
  const size_t requests = fake_->server().requests().size();
  ASSERT_EQ(requests, 4u);  // one page, three lookups

  RawResponse reused = scrape();
  const bool inWindow = std::chrono::steady_clock::now() - firstEnded < kWindow;
  ASSERT_EQ(reused.status, 200);
  ASSERT_TRUE(inWindow) << "the machine took the whole window for one scrape";
  EXPECT_EQ(fake_->server().requests().size(), requests);
  EXPECT_EQ(alertLines(reused.body), alertLines(first.body));
  EXPECT_EQ(sampleValue(reused.body, "atera_exporter_pass_timestamp_seconds"),
            sampleValue(first.body, "atera_exporter_pass_timestamp_seconds"));
  EXPECT_EQ(sampleValue(reused.body, "atera_exporter_passes_total"), 1);
  EXPECT_EQ(sampleValue(reused.body, "promhttp_metric_handler_requests_total{code=\"200\"}"), 1);

  // After the window a scrape runs a new pass.
  std::this_thread::sleep_until(firstEnded + kWindow + std::chrono::milliseconds(100));
  RawResponse fresh = scrape();
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fake_->server().requests().size(), 2 * requests);
  EXPECT_EQ(sampleValue(fresh.body, "atera_exporter_passes_total"), 2);
  EXPECT_GT(sampleValue(fresh.body, "atera_exporter_pass_timestamp_seconds").value_or(0),
            sampleValue(first.body, "atera_exporter_pass_timestamp_seconds").value_or(0) + 1.5);
}

// The sample lines of `family` in an exposition: its labels text ("{...}") -> its value.
std::map<std::string, double> familySamples(const std::string& body, const std::string& family) {
  std::map<std::string, double> out;
  const std::string head = family + "{";
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind(head, 0) != 0) continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(family.size(), blank - family.size())] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// The labels text of the one `atera_alert` sample of `host` ("" when there is none).
std::string alertLabelsOf(const std::string& body, const std::string& host) {
  std::string found;
  for (const auto& [labels, value] : familySamples(body, "atera_alert")) {
    if (labels.find("host=\"" + host + "\"") != std::string::npos) {
      EXPECT_EQ(found, "") << "two samples for " << host;
      found = labels;
    }
  }
  return found;
}

TEST_F(ScrapeTest, CreationTimeSamplesHoldTheCreatedInstants) {
  const struct {
    const char* host;
    const char* created;          // as Atera gives it; nullptr: absent (the zero instant)
    std::optional<double> value;  // the creation-time sample; none for the zero instant
  } rows[] = {
      {"PC-Z", "2021-03-01T10:00:00Z", 1614592800.0},
      {"PC-OFFSET", "2021-07-14T09:05:00.25+02:00", 1626246300.25},
      {"PC-INDIA", "2021-07-14T12:35:00+05:30", 1626246300.0},
      {"PC-WEST", "2021-11-07T01:30:00.5-04:00", 1636263000.5},
      {"PC-1969", "1969-12-31T23:59:59.5Z", -0.5},
      {"PC-ZERO", nullptr, std::nullopt},
  };
  std::string alerts;
  int64_t id = 1;
  for (const auto& row : rows) {
    if (!alerts.empty()) alerts += ",";
    alerts += row.created != nullptr
                  ? alertJson(id, "t", row.host, "g" + std::to_string(id), row.created)
                  : "{\"AlertID\":" + std::to_string(id) + ",\"Title\":\"t\",\"DeviceName\":\"" +
                        row.host + "\",\"DeviceGuid\":\"g" + std::to_string(id) + "\"}";
    ++id;
  }
  // Two alerts with one label set (different device GUIDs, so both survive pruning).
  alerts += "," + alertJson(50, "t", "PC-TWIN", "g-twin-a", "2022-01-01T00:00:00Z") + "," +
            alertJson(51, "t", "PC-TWIN", "g-twin-b", "2022-01-01T00:00:00Z");
  setData(alerts, agentJson("g-twin-a", "Linux") + "," + agentJson("g-twin-b", "Linux"));

  // The zone changes the created label, never the value.
  for (const char* zone : {"Europe/Paris", "Asia/Kolkata", "Mars/Olympus_Mons"}) {
    SCOPED_TRACE(zone);
    start({{"TIME_ZONE", zone}});
    RawResponse r = scrape();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("# TYPE atera_alert_created_timestamp_seconds gauge\n"),
              std::string::npos);
    const auto created = familySamples(r.body, "atera_alert_created_timestamp_seconds");
    size_t expected = 1;  // the twins' one sample
    for (const auto& row : rows) {
      SCOPED_TRACE(row.host);
      const std::string labels = alertLabelsOf(r.body, row.host);
      ASSERT_NE(labels, "") << r.body;
      auto it = created.find(labels);
      if (!row.value) {
        EXPECT_EQ(it, created.end()) << "a sample for the zero instant";
        continue;
      }
      ++expected;
      ASSERT_NE(it, created.end()) << r.body;
      EXPECT_EQ(it->second, *row.value);
    }
    const std::string twin = alertLabelsOf(r.body, "PC-TWIN");
    ASSERT_EQ(created.count(twin), 1u) << r.body;
    EXPECT_EQ(created.at(twin), 1640995200.0);
    EXPECT_EQ(created.size(), expected) << r.body;
    EXPECT_NE(r.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0"),
              std::string::npos);
  }
}

// DELETE_DUPLICATES=false prunes the copies from the answer like the default, but sends no
// DELETE and logs no "remove :" line; the copies stay in Atera and are pruned again next pass.
TEST_F(ScrapeTest, DeleteDuplicatesFalsePrunesWithoutDeleting) {
  const std::string alerts = alertJson(10, "Disk", "PC-1", "g1", "2021-01-01T00:00:00Z") + "," +
                             alertJson(11, "Disk", "PC-1", "g1", "2021-01-02T00:00:00Z") + "," +
                             alertJson(12, "Disk", "PC-1", "g1", "2021-01-03T00:00:00Z") + "," +
                             alertJson(20, "CPU", "PC-2", "g2", "2021-01-01T00:00:00Z") + "," +
                             alertJson(30, "RAM", "PC-3", "g3", "2021-01-01T00:00:00Z") + "," +
                             alertJson(21, "CPU", "PC-2", "g2", "2021-01-02T00:00:00Z");
  const struct {
    const char* name;
    std::optional<std::string> setting;
    size_t deletes;
  } cases[] = {
      {"default", std::nullopt, 3},
      {"true", "true", 3},
      {"false", "false", 0},
  };
  std::optional<std::string> defaultAnswer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setData(alerts, agentJson("g1", "Windows"));
    fake_->server().clear();
    const size_t deletedBefore = fake_->deletedIds().size();  // the fake keeps its history
    start({{"TIME_ZONE", "UTC"}, {"DELETE_DUPLICATES", c.setting}});
    RawResponse r = scrape();
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer: both alert families and the pass's stages.
    std::string answer;
    for (const char* family : {"atera_alert", "atera_alert_created_timestamp_seconds"}) {
      for (const auto& [labels, value] : familySamples(r.body, family)) {
        answer += family + labels + " " + std::to_string(value) + "\n";
      }
    }
    ASSERT_EQ(alertLines(r.body).size(), 3u) << r.body;
    EXPECT_EQ(sampleValue(r.body, "atera_exporter_pass_alerts{stage=\"listed\"}"), 6);
    EXPECT_EQ(sampleValue(r.body, "atera_exporter_pass_alerts{stage=\"pruned\"}"), 3);
    EXPECT_EQ(sampleValue(r.body, "atera_exporter_pass_alerts{stage=\"published\"}"), 3);
    if (!defaultAnswer) defaultAnswer = answer;
    EXPECT_EQ(answer, *defaultAnswer);

    // The DELETEs go after the answer: wait for them (or, read-only, make sure none comes).
    EXPECT_EQ(waitForDeletes(c.deletes), c.deletes);
    for (int i = 0; i < 500 && fake_->deletedIds().size() - deletedBefore < c.deletes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fake_->deletedIds().size() - deletedBefore, c.deletes);
    EXPECT_EQ(count(exporter_->stderrText(), " remove : {"), c.deletes) << exporter_->stderrText();
    const RawResponse after = scrape();
    EXPECT_EQ(sampleValue(after.body,
                          "atera_exporter_upstream_requests_total{code=\"200\",method=\"DELETE\","
                          "upstream=\"atera\"}")
                  .has_value(),
              c.deletes > 0)
        << after.body;
  }
  // Still read-only on the next pass: the copies are listed and pruned again.
  RawResponse again = scrape();
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(sampleValue(again.body, "atera_exporter_pass_alerts{stage=\"pruned\"}"), 3);
  EXPECT_EQ(upstreamRequests("DELETE", "/").size(), 0u);
  EXPECT_EQ(exporter_->stderrText().find("remove :"), std::string::npos);
}

TEST_F(ScrapeTest, FullScrapePassesPromtoolButForTheFixedFamilyName) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  setData(alertJson(1, "Quote \\\" and \\\\ and \\n", "PC-1", "g1", "2021-03-01T10:00:00Z"),
          agentJson("g1", "Windows"));
  start();
  RawResponse r = scrape();
  ASSERT_EQ(r.status, 200);
  std::string file = dir_.write("scrape.txt", r.body).string();
  std::string out_file = (dir_.path() / "promtool.out").string();
  int status =
      std::system(("promtool check metrics < " + file + " > " + out_file + " 2>&1").c_str());
  std::string out = readFile(out_file);
  // The only finding is the suffix of the fixed family name.
  EXPECT_EQ(WEXITSTATUS(status), 3) << out;
  EXPECT_NE(out.find("atera_alert counter metrics should have \"_total\" suffix"),
            std::string::npos)
      << out;
  EXPECT_EQ(count(out, "\n"), 1u) << out;
}

}  // namespace
}  // namespace atera::testing
