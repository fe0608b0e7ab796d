// The collection pass against the fake upstream: one Elasticsearch lookup per device and pass,
// its result on every alert of the device, the per-alert failure lines, the connections of the
// pass, and what the pass reports and counts.
#include "alerts/collection_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alerts/delete_queue.h"
#include "fake_settings.h"
#include "fake_upstream.h"
#include "metrics/collector.h"
#include "support.h"
#include "upstream/http_client.h"
#include "upstream/request_counts.h"

namespace atera {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Keeps the `atera_alert` samples in `metrics` and the creation-time samples in `created`.
class CapturingSink : public metrics::MetricSink {
 public:
  void send(metrics::Metric metric) override {
    (metric.desc->fqName() == "atera_alert" ? metrics : created).push_back(std::move(metric));
  }
  // host label -> ostype label of every sample.
  std::multimap<std::string, std::string> osTypeByHost() const {
    std::multimap<std::string, std::string> out;
    for (const metrics::Metric& m : metrics) {
      std::string host, os;
      for (const auto& p : m.labels) {
        if (p.name == "host") host = p.value;
        if (p.name == "ostype") os = p.value;
      }
      out.emplace(host, os);
    }
    return out;
  }
  std::vector<metrics::Metric> metrics;
  std::vector<metrics::Metric> created;
};

struct Device {
  std::string name;
  std::string guid;
  std::string os;  // empty: no agent document (the lookup gets 404)
};

std::string alertJson(int64_t id, const Device& d, const std::string& title) {
  return "{\"AlertID\":" + std::to_string(id) + ",\"Title\":\"" + title +
         "\",\"Severity\":\"Warning\",\"AlertCategoryID\":\"Disk\",\"CustomerName\":\"ACME\","
         "\"DeviceName\":\"" +
         d.name + "\",\"DeviceGuid\":\"" + d.guid + "\",\"Created\":\"2026-01-01T00:00:00Z\"}";
}

metrics::DescPtr alertDesc() {
  return metrics::newDesc(
      "atera_alert", "help",
      {"host", "customer", "severity", "category", "ostype", "title", "created"});
}

metrics::DescPtr createdDesc() {
  return metrics::newDesc(
      "atera_alert_created_timestamp_seconds", "help",
      {"host", "customer", "severity", "category", "ostype", "title", "created"});
}

std::vector<std::pair<std::string, std::string>> labelPairs(const metrics::Metric& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : m.labels) out.emplace_back(p.name, p.value);
  return out;
}

size_t countLines(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST(CollectionPassTest, OneLookupPerDeviceAndItsResultOnEveryAlertOfIt) {
  const Device win{"PC-1", "g-win", "Windows"};
  const Device lin{"SRV-2", "g-lin", "Linux"};
  const Device gone{"PC-3", "g-gone", ""};         // 404
  const Device broken{"PC-4", "g-broken", "Mac"};  // answered 500
  struct Case {
    const char* name;
    std::vector<std::pair<Device, int>> alerts;  // device, alerts on it (distinct titles)
  };
  const Case cases[] = {
      {"one device, one alert", {{win, 1}}},
      {"shared devices", {{win, 3}, {lin, 2}}},
      {"a 404 device among others", {{win, 2}, {gone, 3}}},
      {"a failing device among others", {{lin, 1}, {broken, 4}, {win, 2}}},
      {"every kind", {{broken, 2}, {gone, 2}, {win, 1}, {lin, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeUpstream upstream;
    std::string alerts, agents;
    int64_t id = 1;
    size_t total = 0;
    for (const auto& [device, n] : c.alerts) {
      for (int k = 0; k < n; ++k) {
        if (!alerts.empty()) alerts += ",";
        alerts += alertJson(id++, device, "alert " + std::to_string(k));
      }
      total += static_cast<size_t>(n);
      if (!device.os.empty()) {
        if (!agents.empty()) agents += ",";
        agents += "{\"DeviceGuid\":\"" + device.guid + "\",\"OSType\":\"" + device.os + "\"}";
      }
    }
    std::string error;
    ASSERT_TRUE(
        upstream.loadJson("{\"alerts\":[" + alerts + "],\"agents\":[" + agents + "]}", &error))
        << error;
    upstream.setOverride([&](const testserver::RecordedRequest& r) {
      std::optional<testserver::Response> out;
      if (r.target.ends_with("/" + broken.guid)) out = testserver::reply(500, "{}");
      return out;
    });
    const Settings settings = testing::settingsFor(upstream);
    RequestCounts counts;
    HttpClientOptions options = HttpClientOptions::fromEnvironment();
    options.counts = &counts;
    HttpClient client(std::move(options));
    DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
    CapturingSink sink;
    auto desc = alertDesc();
    CaptureStderr();
    PassReport report = runCollectionPass(client, settings, ZoneLoader::fromEnvironment(),
                                          {desc, createdDesc()}, sink, {nullptr, deletes});
    const std::string log = GetCapturedStderr();

    EXPECT_EQ(report.listed, total);
    EXPECT_EQ(report.pruned, 0u);
    EXPECT_EQ(report.published, total);
    EXPECT_TRUE(report.listing_complete);
    // Requests sent: one listing page, then one lookup per device.
    std::map<std::string, int> lookups;
    for (const auto& r : upstream.server().requests()) {
      if (r.target.starts_with("/atera-agents/_doc/")) ++lookups[r.target.substr(19)];
    }
    ASSERT_EQ(lookups.size(), c.alerts.size());
    for (const auto& [guid, n] : lookups) EXPECT_EQ(n, 1) << guid;
    // Labels: every alert of a device carries the device's OS type.
    const auto byHost = sink.osTypeByHost();
    EXPECT_EQ(byHost.size(), total);
    for (const auto& [device, n] : c.alerts) {
      SCOPED_TRACE(device.name);
      const std::string expected = device.guid == broken.guid ? "" : device.os;
      EXPECT_EQ(byHost.count(device.name), static_cast<size_t>(n));
      auto [from, to] = byHost.equal_range(device.name);
      for (auto it = from; it != to; ++it) EXPECT_EQ(it->second, expected);
      // A failed lookup logs its line once per alert of the device; a found one logs nothing.
      const std::string line = "Erreur pour la requete GET vers '" + upstream.baseUrl() +
                               "/atera-agents/_doc/" + device.guid + "' code de retour HTTP : ";
      const bool fails = device.os.empty() || device.guid == broken.guid;
      EXPECT_EQ(countLines(log, line + (device.os.empty() ? "404" : "500") + "\n"),
                fails ? static_cast<size_t>(n) : 0u);
    }
    // Every line of the log is one of those failure lines.
    size_t failing = 0;
    for (const auto& [device, n] : c.alerts) {
      if (device.os.empty() || device.guid == broken.guid) failing += static_cast<size_t>(n);
    }
    EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), failing) << log;
    // Counted once per request sent, with its final status.
    std::map<std::string, uint64_t> counted;
    for (const auto& row : counts.rows())
      counted[row.upstream + " " + row.method + " " + row.code] += row.count;
    EXPECT_EQ(counted["atera GET 200"], 1u);
    uint64_t esCounted = 0;
    for (const auto& [key, n] : counted) {
      if (key.starts_with("elasticsearch GET ")) esCounted += n;
    }
    EXPECT_EQ(esCounted, c.alerts.size());
    // The pass's connections: reused by its requests, and kept by the client for the next.
    EXPECT_LT(upstream.server().connectionsAccepted(), upstream.server().requests().size());
  }
}

TEST(CollectionPassTest, ReportsPrunedDuplicatesAndAnIncompleteListing) {
  const Device d{"PC-1", "g-1", "Windows"};
  fake::FakeUpstream upstream(fake::FakeOptions{.max_page_size = 2});
  // Five alerts over three pages (two per page): two copies of one alert, three distinct. One
  // comes before the copies, so the list is compacted around an alert that stays in place.
  std::string alerts = alertJson(3, d, "other") + "," + alertJson(1, d, "same") + "," +
                       alertJson(2, d, "same") + "," + alertJson(4, d, "third") + "," +
                       alertJson(5, d, "fourth");
  std::string error;
  ASSERT_TRUE(upstream.loadJson(
      "{\"alerts\":[" + alerts + "],\"agents\":[{\"DeviceGuid\":\"g-1\",\"OSType\":\"Windows\"}]}",
      &error))
      << error;
  const Settings settings = testing::settingsFor(upstream);
  HttpClient client(HttpClientOptions::fromEnvironment());
  DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
  auto desc = alertDesc();
  CaptureStderr();
  CapturingSink sink;
  PassReport whole = runCollectionPass(client, settings, ZoneLoader::fromEnvironment(),
                                       {desc, createdDesc()}, sink, {nullptr, deletes});
  EXPECT_EQ(whole.listed, 5u);
  EXPECT_EQ(whole.pruned, 1u);
  EXPECT_EQ(whole.published, 4u);
  EXPECT_TRUE(whole.listing_complete);
  // The copy's DELETE goes out after the pass, from the queue.
  deletes.waitIdle();
  EXPECT_EQ(upstream.deletedIds(), std::vector<int64_t>{1});
  // Every kept alert keeps its texts.
  std::multiset<std::string> titles;
  for (const metrics::Metric& m : sink.metrics) {
    for (const auto& p : m.labels) {
      if (p.name == "title") titles.emplace(p.value);
      if (p.name == "host") {
        EXPECT_EQ(p.value, "PC-1");
      }
    }
  }
  EXPECT_EQ(titles, (std::multiset<std::string>{"other", "same", "third", "fourth"}));

  // The second page answered 503: the listing is incomplete, the pass goes on with the rest.
  upstream.setOverride([](const testserver::RecordedRequest& r) {
    std::optional<testserver::Response> out;
    if (r.target.ends_with("&page=2")) out = testserver::reply(503, "busy");
    return out;
  });
  CapturingSink second;
  PassReport partial = runCollectionPass(client, settings, ZoneLoader::fromEnvironment(),
                                         {desc, createdDesc()}, second, {nullptr, deletes});
  GetCapturedStderr();
  EXPECT_FALSE(partial.listing_complete);
  EXPECT_EQ(partial.listed, 2u);  // the first page of the four alerts left
  EXPECT_EQ(partial.published, 2u);
}

// One sample (and one creation-time sample) per distinct set of the seven label values, the
// first of each: alerts that are not duplicates (other devices) may still show the same labels.
// Sets that differ anywhere stay apart, a byte moved from one value to the next included.
TEST(CollectionPassTest, OneSamplePerDistinctLabelSet) {
  struct Row {
    const char* host;
    const char* customer;
    const char* guid;  // g-win: Windows, g-win2: Windows, g-lin: Linux
    const char* created;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    size_t samples;
  };
  const char* t = "2026-01-01T00:00:00Z";
  const Case cases[] = {
      {"two devices, one label set", {{"PC", "ACME", "g-win", t}, {"PC", "ACME", "g-win2", t}}, 1},
      {"three of one set among others",
       {{"PC", "ACME", "g-win", t},
        {"SRV", "ACME", "g-win", t},
        {"PC", "ACME", "g-win2", t},
        {"PC", "ACME", "g-lin2", t},
        {"PC", "ACME", "g-win3", t}},
       3},
      {"a byte moved from host to customer",
       {{"PC-1A", "CME", "g-win", t}, {"PC-1", "ACME", "g-win2", t}},
       2},
      {"an empty value beside a full one",
       {{"", "PCACME", "g-win", t}, {"PC", "ACME", "g-win2", t}},
       2},
      {"only the OS type differs", {{"PC", "ACME", "g-win", t}, {"PC", "ACME", "g-lin", t}}, 2},
      {"only the creation time differs",
       {{"PC", "ACME", "g-win", t}, {"PC", "ACME", "g-win2", "2026-01-01T00:00:01Z"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeUpstream upstream;
    std::string alerts;
    int64_t id = 1;
    for (const Row& r : c.rows) {
      if (!alerts.empty()) alerts += ",";
      alerts += "{\"AlertID\":" + std::to_string(id++) +
                ",\"Title\":\"Disk full\",\"Severity\":\"Warning\",\"AlertCategoryID\":"
                "\"Disk\",\"CustomerName\":\"" +
                r.customer + "\",\"DeviceName\":\"" + r.host + "\",\"DeviceGuid\":\"" + r.guid +
                "\",\"Created\":\"" + r.created + "\"}";
    }
    std::string error;
    ASSERT_TRUE(
        upstream.loadJson("{\"alerts\":[" + alerts +
                              "],\"agents\":[{\"DeviceGuid\":\"g-win\",\"OSType\":\"Windows\"},"
                              "{\"DeviceGuid\":\"g-win2\",\"OSType\":\"Windows\"},"
                              "{\"DeviceGuid\":\"g-win3\",\"OSType\":\"Windows\"},"
                              "{\"DeviceGuid\":\"g-lin\",\"OSType\":\"Linux\"},"
                              "{\"DeviceGuid\":\"g-lin2\",\"OSType\":\"Linux\"}]}",
                          &error))
        << error;
    Settings settings = testing::settingsFor(upstream);
    settings.TimeZone = "UTC";
    HttpClient client(HttpClientOptions::fromEnvironment());
    DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
    CapturingSink sink;
    const PassReport report =
        runCollectionPass(client, settings, ZoneLoader::fromEnvironment(),
                          {alertDesc(), createdDesc()}, sink, {nullptr, deletes});
    EXPECT_EQ(report.pruned, 0u);
    EXPECT_EQ(report.published, c.samples);
    ASSERT_EQ(sink.metrics.size(), c.samples);
    ASSERT_EQ(sink.created.size(), c.samples);
    std::set<std::vector<std::pair<std::string, std::string>>> distinct;
    for (size_t i = 0; i < sink.metrics.size(); ++i) {
      distinct.insert(labelPairs(sink.metrics[i]));
      EXPECT_EQ(labelPairs(sink.created[i]), labelPairs(sink.metrics[i]));
    }
    EXPECT_EQ(distinct.size(), c.samples);
  }
}

// The pass shows creation times in TIME_ZONE as the loader it is handed finds it: a zone that
// only that loader's ZONEINFO directory holds is used; without it the time stays in UTC. The
// creation-time sample is the same moment either way.
TEST(CollectionPassTest, CreationTimesAreShownInTheZoneOfTheHandedLoader) {
  const std::string kolkata = testing::readFile("/usr/share/zoneinfo/Asia/Kolkata");
  ASSERT_FALSE(kolkata.empty()) << "Asia/Kolkata zone data is missing";
  testing::TempDir zoneinfo;
  zoneinfo.write("Test/Kolkata", kolkata);
  fake::FakeUpstream upstream;
  std::string error;
  ASSERT_TRUE(upstream.loadJson(
      "{\"alerts\":[" + alertJson(1, {"PC-1", "g-1", ""}, "t") + "],\"agents\":[]}", &error))
      << error;
  Settings settings = testing::settingsFor(upstream);
  settings.TimeZone = "Test/Kolkata";
  HttpClient client(HttpClientOptions::fromEnvironment());
  DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
  const struct {
    const char* name;
    ZoneLoader zones;
    const char* created;
  } cases[] = {
      {"loader with that ZONEINFO", ZoneLoader(ZoneSources{zoneinfo.path().string(), "UTC"}),
       "2026-01-01 05:30:00 +0530 IST"},
      {"loader without it", ZoneLoader(ZoneSources{std::nullopt, "UTC"}),
       "2026-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingSink sink;
    CaptureStderr();
    runCollectionPass(client, settings, c.zones, {alertDesc(), createdDesc()}, sink,
                      {nullptr, deletes});
    GetCapturedStderr();
    ASSERT_EQ(sink.metrics.size(), 1u);
    std::string created;
    for (const auto& p : sink.metrics[0].labels) {
      if (p.name == "created") created = p.value;
    }
    EXPECT_EQ(created, c.created);
    // The creation-time sample holds the same moment whatever the zone, with the same labels.
    ASSERT_EQ(sink.created.size(), 1u);
    EXPECT_EQ(sink.created[0].value, 1767225600.0);  // 2026-01-01T00:00:00Z
    EXPECT_EQ(labelPairs(sink.created[0]), labelPairs(sink.metrics[0]));
  }
}

}  // namespace
}  // namespace atera
