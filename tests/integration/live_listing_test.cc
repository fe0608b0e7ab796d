// The pass against a list that changes while it is read: the fake cuts each page from its list
// at the moment the page is asked for, and a test changes the list exactly when a given page is
// asked for. Whatever moves, an alert that is in the list all along is in the answer once, and
// the only DELETEs are those of duplicate copies; the DELETEs of the queue never overlap a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alerts/collection_pass.h"
#include "alerts/delete_queue.h"
#include "fake_settings.h"
#include "fake_upstream.h"
#include "metrics/collector.h"
#include "upstream/http_client.h"
#include "upstream/listing_window.h"

namespace atera {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr size_t kPerPage = 5;

// Every alert has its own title, "alert <AlertID>", except the copies made by copyJson, which
// carry the title (and the rest of the key) of their original.
std::string alertJson(int64_t id, const std::string& title) {
  return "{\"AlertID\":" + std::to_string(id) + ",\"Title\":\"" + title +
         "\",\"Severity\":\"Warning\",\"AlertCategoryID\":\"Disk\",\"CustomerName\":\"ACME\","
         "\"DeviceName\":\"PC-1\",\"DeviceGuid\":\"g-1\",\"Created\":\"2026-01-01T00:00:00Z\"}";
}
std::string alertJson(int64_t id) { return alertJson(id, "alert " + std::to_string(id)); }

class TitleSink : public metrics::MetricSink {
 public:
  void send(metrics::Metric metric) override {
    if (metric.desc->fqName() != "atera_alert") return;
    for (const auto& p : metric.labels) {
      if (p.name == "title") titles.emplace(p.value);
    }
  }
  std::multiset<std::string> titles;
};

// One change of the list, made when the request of `page` first arrives (before it is cut).
struct Change {
  int64_t page;
  std::function<void(fake::FakeUpstream&)> apply;
};

// Runs the changes of `changes` as their pages are asked for, each once.
void changeOnPages(fake::FakeUpstream& upstream, std::vector<Change> changes) {
  auto state = std::make_shared<std::pair<std::mutex, std::vector<Change>>>();
  state->second = std::move(changes);
  upstream.setOverride([&upstream, state](const testserver::RecordedRequest& r) {
    if (r.method != "GET" || !r.target.starts_with("/api/v3/alerts?"))
      return std::optional<testserver::Response>();
    const size_t at = r.target.find("&page=");
    const int64_t page = at == std::string::npos ? 1 : std::stoll(r.target.substr(at + 6));
    std::lock_guard<std::mutex> lock(state->first);
    for (auto it = state->second.begin(); it != state->second.end();) {
      if (it->page == page) {
        it->apply(upstream);
        it = state->second.erase(it);
      } else {
        ++it;
      }
    }
    return std::optional<testserver::Response>();
  });
}

// The list of every case: alerts 1..19 and, after alert 1, a copy of alert 3 (AlertID 99): four
// full pages. The copy comes first of the two, so its DELETE is the only one allowed.
std::vector<int64_t> baseIds() {
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 19; ++id) ids.push_back(id);
  ids.insert(ids.begin() + 1, 99);
  return ids;
}

std::string listJson(const std::vector<int64_t>& ids) {
  std::string alerts;
  for (int64_t id : ids) {
    if (!alerts.empty()) alerts += ",";
    alerts += id == 99 ? alertJson(99, "alert 3") : alertJson(id);
  }
  return "{\"alerts\":[" + alerts + "],\"agents\":[{\"DeviceGuid\":\"g-1\",\"OSType\":\"Linux\"}]}";
}

// One pass with a DELETE queue of its own, as the exporter runs it; returns once the queue's
// DELETEs are answered. *log (when given) gets what the pass and the queue wrote.
// With `window`, the pass asks for the pages it remembers beside page 1.
PassReport onePass(const Settings& settings, TitleSink& sink, std::string* log = nullptr,
                   ListingWindow* window = nullptr) {
  HttpClient client(HttpClientOptions::fromEnvironment());
  DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
  CaptureStderr();
  const PassReport report = runCollectionPass(client, settings, ZoneLoader::fromEnvironment(),
                                              newAlertDescs(), sink, {nullptr, deletes, window});
  deletes.waitIdle();
  const std::string written = GetCapturedStderr();
  if (log != nullptr) *log = written;
  return report;
}

TEST(LiveListingTest, AlertsInTheListAllAlongAreShownOnceAndOnlyCopiesAreDeleted) {
  struct Case {
    const char* name;
    std::vector<Change> changes;
    size_t repeated_one_by_one;  // sightings dropped, with pages one after another
    bool changed;
    std::vector<int64_t> opened;  // alerts opened during the pass, which the answer must show
  };
  auto openAt = [](size_t position, int64_t id) {
    return [position, id](fake::FakeUpstream& u) { u.openAlert(position, alertJson(id)); };
  };
  auto resolve = [](int64_t id) {
    return [id](fake::FakeUpstream& u) { ASSERT_TRUE(u.resolveAlert(id)); };
  };
  const std::vector<Case> cases = {
      {"a static list", {}, 0, false, {}},
      // The last alert of page 1 is pushed to the top of page 2 and read twice.
      {"opened at the head between page 1 and page 2", {{2, openAt(0, 501)}}, 1, true, {501}},
      // The list grows past the pages the first page counted: the last one spills over.
      {"opened at the tail as the last page is asked for", {{4, openAt(100, 502)}}, 0, true, {502}},
      // The first alert of page 2 is pulled onto the end of page 1, which was read already.
      {"resolved before a page boundary after the page before it was read",
       {{2, resolve(2)}},
       0,
       true,
       {}},
      {"several changes in one listing",
       {{2, openAt(0, 503)}, {3, resolve(4)}, {4, openAt(12, 504)}, {5, resolve(18)}},
       2,
       true,
       {503, 504}},
  };
  // Pages one after another, side by side after page 1, and every page at once (the previous
  // listing had the four pages of the list).
  for (int mode = 0; mode < 3; ++mode) {
    const size_t concurrency = mode == 0 ? 1 : 8;
    const bool allAtOnce = mode == 2;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", concurrency " + std::to_string(concurrency) +
                   (allAtOnce ? ", every page at once" : ""));
      fake::FakeUpstream upstream(fake::FakeOptions{.max_page_size = kPerPage});
      std::string error;
      ASSERT_TRUE(upstream.loadJson(listJson(baseIds()), &error)) << error;
      const std::vector<int64_t> before = upstream.listedIds();
      changeOnPages(upstream, c.changes);
      Settings settings = testing::settingsFor(upstream);
      settings.listingConcurrency = static_cast<int>(concurrency);
      TitleSink sink;
      ListingWindow window(concurrency, true);
      window.setLastPages(4);
      const PassReport report = onePass(settings, sink, nullptr, allAtOnce ? &window : nullptr);

      // Every alert listed before the pass and still listed after it is shown exactly once;
      // the copy 99 shares its labels with alert 3.
      const std::vector<int64_t> after = upstream.listedIds();
      const std::set<int64_t> still(after.begin(), after.end());
      for (int64_t id : before) {
        if (id == 99 || (still.count(id) == 0 && id != 3)) continue;
        EXPECT_EQ(sink.titles.count("alert " + std::to_string(id)), 1u) << id;
      }
      // An alert opened during the pass is found by the pages read again, unless other changes
      // raced it (pages side by side).
      for (int64_t id : c.opened) {
        if (concurrency > 1 && c.changes.size() > 1) break;
        EXPECT_EQ(sink.titles.count("alert " + std::to_string(id)), 1u) << "opened " << id;
      }
      // The one DELETE is the copy's: no alert without a duplicate left Atera.
      EXPECT_EQ(upstream.deletedIds(), std::vector<int64_t>{99});
      EXPECT_EQ(report.pruned, 1u);
      // Pages asked at once may all see the list after a change: nothing to read again then.
      if (!allAtOnce) {
        EXPECT_EQ(report.listing_changed, c.changed);
      }
      EXPECT_TRUE(report.listing_complete);
      if (concurrency == 1) {
        EXPECT_EQ(report.repeated, c.repeated_one_by_one);
      }
      EXPECT_EQ(report.published, sink.titles.size());
      EXPECT_EQ(report.listed, report.repeated + report.pruned + report.published);
    }
  }
}

// An AlertID is one alert whatever the listing shows: seen twice it is kept once and never
// deleted; two alerts without an AlertID (0) are copies like any others.
TEST(LiveListingTest, OneAlertIdIsOneAlert) {
  fake::FakeUpstream upstream(fake::FakeOptions{.max_page_size = kPerPage});
  // Alert 5 on page 1 and again on page 2 (as a listing that moved would show it); two copies
  // without an AlertID.
  const std::string alerts = alertJson(1) + "," + alertJson(2) + "," + alertJson(3) + "," +
                             alertJson(4) + "," + alertJson(5) + "," + alertJson(5) + "," +
                             alertJson(0, "no id") + "," + alertJson(0, "no id");
  std::string error;
  ASSERT_TRUE(upstream.loadJson("{\"alerts\":[" + alerts + "],\"agents\":[]}", &error)) << error;
  const Settings settings = testing::settingsFor(upstream);
  TitleSink sink;
  std::string log;
  const PassReport report = onePass(settings, sink, &log);
  EXPECT_EQ(report.listed, 8u);
  EXPECT_EQ(report.repeated, 1u);
  EXPECT_EQ(report.pruned, 1u);
  EXPECT_EQ(report.published, 6u);
  EXPECT_EQ(sink.titles.count("alert 5"), 1u);
  EXPECT_EQ(upstream.deletedIds(), std::vector<int64_t>{0});
  EXPECT_EQ(log.find("remove : {5 "), std::string::npos) << log;
}

// The window kept from pass to pass: a pass with no previous listing asks page 1 alone; the next
// asks every page the previous one had beside page 1; a shorter list's pages past its end come
// back empty; when page 1 fails, the pages asked beside it stand.
TEST(LiveListingTest, TheFirstRoundAsksForThePreviousListingsPages) {
  fake::FakeUpstream upstream(fake::FakeOptions{.max_page_size = kPerPage,
                                                .atera_latency = std::chrono::milliseconds(100)});
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 20; ++id) ids.push_back(id);
  std::string error;
  ASSERT_TRUE(upstream.loadJson(listJson(ids), &error)) << error;
  const Settings settings = testing::settingsFor(upstream);
  HttpClient client(HttpClientOptions::fromEnvironment());
  DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
  ListingWindow window(8, true);
  struct Pass {
    PassReport report;
    std::vector<fake::FakeUpstream::AteraSpan> pages;  // in arrival order
    std::set<std::string> titles;
  };
  auto pass = [&] {
    const size_t before = upstream.ateraSpans().size();
    TitleSink sink;
    CaptureStderr();
    Pass p;
    p.report = runCollectionPass(client, settings, ZoneLoader::fromEnvironment(), newAlertDescs(),
                                 sink, {nullptr, deletes, &window});
    GetCapturedStderr();
    const auto spans = upstream.ateraSpans();
    p.pages.assign(spans.begin() + static_cast<std::ptrdiff_t>(before), spans.end());
    p.titles.insert(sink.titles.begin(), sink.titles.end());
    return p;
  };
  // Whether every page after the first arrived before page 1's answer left.
  auto allAtOnce = [](const Pass& p) {
    for (size_t i = 1; i < p.pages.size(); ++i) {
      if (p.pages[i].from >= p.pages[0].to) return false;
    }
    return true;
  };

  const Pass first = pass();
  ASSERT_EQ(first.pages.size(), 4u);
  EXPECT_FALSE(allAtOnce(first));  // nothing known yet: page 1, then the three it reports
  EXPECT_EQ(first.report.published, 20u);
  EXPECT_EQ(window.lastPages(), 4);

  const Pass second = pass();
  ASSERT_EQ(second.pages.size(), 4u);
  EXPECT_TRUE(allAtOnce(second));
  EXPECT_EQ(second.titles, first.titles);
  EXPECT_TRUE(second.report.listing_complete);

  // The list shrinks to two pages: four are asked, the last two past its end.
  for (int64_t id = 11; id <= 20; ++id) ASSERT_TRUE(upstream.resolveAlert(id));
  const Pass shrunk = pass();
  EXPECT_EQ(shrunk.pages.size(), 4u);
  EXPECT_EQ(shrunk.report.published, 10u);
  EXPECT_TRUE(shrunk.report.listing_complete);
  EXPECT_EQ(window.lastPages(), 2);

  // Page 1 fails: page 2, asked beside it, is still shown, and the listing is partial.
  upstream.setOverride([](const testserver::RecordedRequest& r) {
    std::optional<testserver::Response> out;
    if (r.target.ends_with("alertStatus=Open")) out = testserver::reply(500, "{}");
    return out;
  });
  const Pass failed = pass();
  EXPECT_EQ(failed.pages.size(), 2u);
  EXPECT_FALSE(failed.report.listing_complete);
  EXPECT_EQ(failed.report.published, 5u);
  EXPECT_EQ(failed.titles.count("alert 6"), 1u);
  upstream.setOverride(nullptr);
  deletes.waitIdle();
  EXPECT_TRUE(upstream.deletedIds().empty());
}

// The window halves after each page answered 429 or 5xx (not below 4) and grows by one for each
// 2xx page, up to its ceiling: LISTING_CONCURRENCY, or over HTTP/2 the stream limit unless the
// operator set it.
TEST(ListingWindowTest, HalvesUnderStrainAndGrowsBack) {
  struct Case {
    const char* name;
    size_t configured;
    bool fixed;
    bool http2;
    const char* events;  // s: strained, a: a 2xx page
    size_t expected;
  };
  const Case cases[] = {
      {"the configured window", 64, false, false, "", 64},
      {"halved", 64, false, false, "s", 32},
      {"halved down to the floor", 64, false, false, "ssssssss", 4},
      {"grown back by one a page", 64, false, false, "ssaaa", 19},
      {"never above its ceiling", 64, false, false, "aaaaa", 64},
      {"a window below the floor stays", 2, true, false, "s", 2},
      {"HTTP/2: the stream limit", 64, false, true, "", ListingWindow::kHttp2Streams},
      {"HTTP/2 with the window set", 8, true, true, "", 8},
      {"HTTP/2 halved", 64, false, true, "s", ListingWindow::kHttp2Streams / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingWindow window(c.configured, c.fixed);
    EXPECT_LE(window.use(c.http2), std::max(c.configured, ListingWindow::kHttp2Streams));
    for (const char* e = c.events; *e != '\0'; ++e) {
      if (*e == 's')
        window.strained();
      else
        window.answered();
    }
    EXPECT_EQ(window.use(c.http2), c.expected);
    EXPECT_EQ(window.inForce(), c.expected);
  }
}

// A pass whose pages meet 503s leaves the window smaller; clean passes grow it back.
TEST(LiveListingTest, AStrainedAteraNarrowsTheWindow) {
  fake::FakeUpstream upstream(fake::FakeOptions{.max_page_size = kPerPage});
  std::string error;
  ASSERT_TRUE(upstream.loadJson(listJson(baseIds()), &error)) << error;
  const Settings settings = testing::settingsFor(upstream);
  HttpClient client(HttpClientOptions::fromEnvironment());
  DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
  ListingWindow window(64, true);
  auto pass = [&] {
    TitleSink sink;
    CaptureStderr();
    const PassReport r = runCollectionPass(client, settings, ZoneLoader::fromEnvironment(),
                                           newAlertDescs(), sink, {nullptr, deletes, &window});
    GetCapturedStderr();
    return r;
  };
  upstream.setOverride([](const testserver::RecordedRequest& r) {
    std::optional<testserver::Response> out;
    if (r.target.ends_with("&page=3") || r.target.ends_with("&page=4")) {
      out = testserver::reply(503, "{}");
    }
    return out;
  });
  EXPECT_FALSE(pass().listing_complete);
  const size_t strained = window.inForce();
  EXPECT_LT(strained, 64u);
  upstream.setOverride(nullptr);
  EXPECT_TRUE(pass().listing_complete);
  EXPECT_EQ(window.inForce(), std::min<size_t>(strained + 4, 64));  // four 2xx pages
  deletes.waitIdle();
}

// What the queue holds while a listing is read, and what the pass tells it after.
TEST(LiveListingTest, AListingHoldsTheQueueAndDropsDeletesOfWhatItShows) {
  fake::FakeUpstream upstream;
  std::string alerts;
  for (int64_t id = 1; id <= 6; ++id) alerts += (id > 1 ? "," : "") + alertJson(id);
  std::string error;
  ASSERT_TRUE(upstream.loadJson("{\"alerts\":[" + alerts + "],\"agents\":[]}", &error)) << error;
  const Settings settings = testing::settingsFor(upstream);
  HttpClient client(HttpClientOptions::fromEnvironment());
  DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);

  struct Case {
    const char* name;
    std::optional<ListingSeen> seen;  // none: the hold goes without end()
    std::vector<int64_t> sent;        // of 1, 2, 3 queued during the hold
  };
  const Case cases[] = {
      // An incomplete listing drops only what it shows: 1 may be on a page it missed.
      {"incomplete", ListingSeen{.shown = {2, 5}, .pruned = {4}, .complete = false}, {1, 3, 4}},
      // A complete one confirms exactly its own copies.
      {"complete", ListingSeen{.shown = {2, 5}, .pruned = {3}, .complete = true}, {3}},
      // A pass that ends without telling what it saw changes nothing.
      {"a hold that goes without its end", std::nullopt, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(upstream.loadJson("{\"alerts\":[" + alerts + "],\"agents\":[]}", &error));
    const size_t earlier = upstream.deletedIds().size();
    {
      DeleteQueue::ListingHold hold = deletes.holdForListing();
      EXPECT_EQ(deletes.add({1, 2, 3}), 3u);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(upstream.deletedIds().size(), earlier) << "a DELETE started during the hold";
      if (c.seen) hold.end(*c.seen);
    }
    deletes.waitIdle();
    std::vector<int64_t> sent = upstream.deletedIds();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(earlier));
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, c.sent);
  }
}

// Passes one after another with DELETEs queued by the one before: a page of a listing and a
// DELETE of the queue are never at Atera at the same time, and every pass shows every alert.
TEST(LiveListingTest, DeletesNeverOverlapTheListingsPages) {
  fake::FakeOptions options;
  options.max_page_size = kPerPage;
  options.atera_latency = std::chrono::milliseconds(20);
  fake::FakeUpstream upstream(options);
  // 30 alerts, and just before each of alerts 1..24 a copy of it (AlertID 100..123), which the
  // pass prunes (the last of equal alerts stays): eleven pages, and more DELETEs than go out at
  // once, so that some wait in the queue when the next pass starts.
  std::vector<std::string> list;
  for (int64_t id = 1; id <= 30; ++id) {
    if (id <= 24) list.push_back(alertJson(99 + id, "alert " + std::to_string(id)));
    list.push_back(alertJson(id));
  }
  std::string alerts;
  for (const std::string& a : list) alerts += (alerts.empty() ? "" : ",") + a;
  std::string error;
  ASSERT_TRUE(upstream.loadJson("{\"alerts\":[" + alerts + "],\"agents\":[]}", &error)) << error;
  Settings settings = testing::settingsFor(upstream);
  settings.listingConcurrency = 8;
  HttpClient client(HttpClientOptions::fromEnvironment());
  DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
  const PassUpstreams upstreams{nullptr, deletes};
  CaptureStderr();
  for (int pass = 0; pass < 6; ++pass) {
    SCOPED_TRACE(pass);
    // The deleted copies come back, so that every pass has DELETEs to queue. The queue may still
    // be deleting the previous pass's copies, which moves the list: each copy is opened just
    // before its original as the list stands then.
    const std::vector<int64_t> listed = upstream.listedIds();
    for (int64_t copy = 100; copy < 124; ++copy) {
      if (std::find(listed.begin(), listed.end(), copy) != listed.end()) continue;
      const int64_t original = copy - 99;
      upstream.openAlertBefore(original, alertJson(copy, "alert " + std::to_string(original)));
    }
    TitleSink sink;
    const PassReport report = runCollectionPass(client, settings, ZoneLoader::fromEnvironment(),
                                                newAlertDescs(), sink, upstreams);
    EXPECT_EQ(sink.titles.size(), 30u);
    EXPECT_EQ(report.published, 30u);
    // Some of the queue's DELETEs go out while the next pass starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * pass));
  }
  deletes.waitIdle();
  GetCapturedStderr();
  const auto spans = upstream.ateraSpans();
  size_t deletesSeen = 0;
  for (const auto& d : spans) {
    if (d.method != "DELETE") continue;
    ++deletesSeen;
    for (const auto& g : spans) {
      if (g.method != "GET") continue;
      EXPECT_TRUE(d.to <= g.from || g.to <= d.from) << "a DELETE overlapped a listing page";
    }
  }
  EXPECT_GE(deletesSeen, 24u);
  // Only copies were deleted.
  for (int64_t id : upstream.deletedIds()) EXPECT_GE(id, 100) << id;
}

}  // namespace
}  // namespace atera
