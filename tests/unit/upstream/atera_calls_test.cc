// The Atera listing and delete, and the Elasticsearch lookup, against the test double.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "one_off_session.h"
#include "test_server.h"
#include "upstream/atera.h"
#include "upstream/elasticsearch.h"

namespace atera {
namespace {

using testing::oneOffSession;

using testserver::RecordedRequest;
using testserver::reply;
using testserver::Response;
using testserver::TestServer;

std::string page(const std::string& items, const std::string& tail) {
  return "{\"items\":[" + items + "]" + tail + "}";
}

TEST(GetAlertsTest, ReadsThePageCountOfTheFirstPageOnly) {
  struct Case {
    const char* name;
    std::string first;
    std::vector<std::string> expected_targets;
    std::vector<int64_t> expected_ids;
  };
  const std::string base = "/api/v3/alerts?itemsInPage=50&alertStatus=Open";
  const Case cases[] = {
      {"one page", page("{\"AlertID\":1}", ",\"totalPages\":1"), {base}, {1}},
      {"zero pages", page("{\"AlertID\":1}", ",\"totalPages\":0"), {base}, {1}},
      {"no count", page("{\"AlertID\":1}", ""), {base}, {1}},
      {"three pages",
       page("{\"AlertID\":1}", ",\"totalPages\":3"),
       {base, base + "&page=2", base + "&page=3"},
       {1, 2, 3}},
      // A stop inside "items" leaves the later count unread: one page only.
      {"stopped before the count",
       page("{\"AlertID\":1,\"Created\":\"2021-01-01T00:00:00\"},{\"AlertID\":5}",
            ",\"totalPages\":3"),
       {base},
       {1}},
      {"no items but a count", "{\"totalPages\":2}", {base, base + "&page=2"}, {2}},
      {"not JSON", "<html>502</html>", {base}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const RecordedRequest& r) {
      if (r.target == base) return reply(200, c.first);
      // Later pages say fewer pages; the first page's count still holds.
      const std::string n = r.target.substr(r.target.size() - 1);
      return reply(200, page("{\"AlertID\":" + n + "}", ",\"totalPages\":1"));
    });
    std::vector<Alert> alerts =
        getAlerts(oneOffSession(), server.url("/api/v3/"), "key-1", "Open", nullptr);
    std::vector<int64_t> ids;
    for (const Alert& a : alerts) ids.push_back(a.AlertID);
    EXPECT_EQ(ids, c.expected_ids);
    std::vector<std::string> targets;
    for (const RecordedRequest& r : server.requests()) {
      targets.push_back(r.target);
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.header("X-Api-Key").value_or(""), "key-1");
    }
    // The first page goes alone; the later ones side by side, in any order.
    if (!targets.empty()) std::sort(targets.begin() + 1, targets.end());
    EXPECT_EQ(targets, c.expected_targets);
  }
}

TEST(GetAlertsTest, AFailingLaterPageAddsNothingAndTheLoopGoesOn) {
  TestServer server([](const RecordedRequest& r) {
    if (r.target.find("&page=2") != std::string::npos) return reply(500, "Internal error");
    if (r.target.find("&page=3") != std::string::npos)
      return reply(200, page("{\"AlertID\":3}", ""));
    return reply(200, page("{\"AlertID\":1}", ",\"totalPages\":3"));
  });
  ::testing::internal::CaptureStderr();
  std::vector<Alert> alerts =
      getAlerts(oneOffSession(), server.url("/api/v3/"), "k", "Open", nullptr);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].AlertID, 1);
  EXPECT_EQ(alerts[1].AlertID, 3);
  EXPECT_NE(log.find("Erreur pour la requete GET vers '" + server.url("/api/v3/") +
                     "alerts?itemsInPage=50&alertStatus=Open&page=2' code de retour HTTP : 500"),
            std::string::npos)
      << log;
}

// A listing of `pages` pages whose answers take `delay`; records, for each page request from
// the second, how many page requests the server held at once (an answer leaves when its delay
// is over, so that count never exceeds what the client had in flight).
class PagesInFlight {
 public:
  PagesInFlight(int pages, std::chrono::milliseconds delay)
      : server_([this, pages, delay](const RecordedRequest& r) {
          std::lock_guard<std::mutex> lock(mutex_);
          const auto now = std::chrono::steady_clock::now();
          std::erase_if(answers_, [now](auto t) { return t <= now; });
          answers_.push_back(now + delay);
          max_ = std::max(max_, answers_.size());
          const size_t at = r.target.find("&page=");
          const std::string n = at == std::string::npos ? "1" : r.target.substr(at + 6);
          Response out = reply(
              200, page("{\"AlertID\":" + n + "}", ",\"totalPages\":" + std::to_string(pages)));
          out.delay = delay;
          return out;
        }) {}

  std::string url() const { return server_.url("/api/v3/"); }
  size_t maxInFlight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_;
  }

 private:
  std::mutex mutex_;                                            // guards the two members below
  std::vector<std::chrono::steady_clock::time_point> answers_;  // when those held will leave
  size_t max_ = 0;
  TestServer server_;
};

TEST(GetAlertsTest, LaterPagesGoSideBySideWithinTheConcurrency) {
  struct Case {
    size_t concurrency;
    size_t at_least, at_most;
  };
  for (const Case& c : {Case{8, 2, 8}, Case{1, 1, 1}, Case{3, 2, 3}}) {
    SCOPED_TRACE(c.concurrency);
    PagesInFlight server(20, std::chrono::milliseconds(60));
    ListingOptions options;
    options.concurrency = c.concurrency;
    std::vector<Alert> alerts =
        getAlerts(oneOffSession(), server.url(), "k", "Open", nullptr, nullptr, options);
    ASSERT_EQ(alerts.size(), 20u);
    for (size_t i = 0; i < alerts.size(); ++i) EXPECT_EQ(alerts[i].AlertID, int64_t(i + 1));
    EXPECT_GE(server.maxInFlight(), c.at_least);
    EXPECT_LE(server.maxInFlight(), c.at_most);
  }
}

// The pages side by side give what one after another gives: the same alerts in the same order,
// the same completeness and the same lines (each written when its page's answer arrives).
TEST(GetAlertsTest, SideBySideGivesWhatOneAfterAnotherGives) {
  struct Case {
    const char* name;
    std::function<Response(int page)> answer;  // the answers of pages 2 to 6
  };
  auto items = [](int from, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += (i ? "," : "") + std::string("{\"AlertID\":") + std::to_string(from + i) + "}";
    return out;
  };
  const Case cases[] = {
      {"a failing page",
       [&](int p) {
         return p == 3 ? reply(500, "Internal error") : reply(200, page(items(p * 10, 3), ""));
       }},
      {"a page that is not JSON",
       [&](int p) {
         return p == 4 ? reply(200, "<html>oops</html>") : reply(200, page(items(p * 10, 3), ""));
       }},
      {"a page cut at an unreadable time",
       [&](int p) {
         if (p != 2) return reply(200, page(items(p * 10, 3), ""));
         return reply(200, page("{\"AlertID\":20},{\"AlertID\":21,\"Created\":\"yesterday\"},"
                                "{\"AlertID\":22}",
                                ""));
       }},
      {"later pages say other counts",
       [&](int p) {
         return reply(200, page(items(p * 10, 2), ",\"totalPages\":" + std::to_string(p % 3)));
       }},
      {"an alert on two pages",
       [&](int p) { return reply(200, page(items(p == 5 ? 40 : p * 10, 3), "")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const RecordedRequest& r) {
      const size_t at = r.target.find("&page=");
      if (at == std::string::npos) return reply(200, page(items(1, 2), ",\"totalPages\":6"));
      const int p = std::stoi(r.target.substr(at + 6));
      Response out = c.answer(p);
      // Later pages answer sooner: side by side, the answers arrive out of order.
      out.delay = std::chrono::milliseconds(10 * (7 - p));
      return out;
    });
    std::vector<int64_t> ids[2];
    bool complete[2] = {false, false};
    std::vector<std::string> lines[2];
    for (int k = 0; k < 2; ++k) {
      ListingOptions options;
      options.concurrency = k == 0 ? 1 : 8;
      ::testing::internal::CaptureStderr();
      for (const Alert& a : getAlerts(oneOffSession(), server.url("/api/v3/"), "k", "Open", nullptr,
                                      &complete[k], options)) {
        ids[k].push_back(a.AlertID);
      }
      std::istringstream log(::testing::internal::GetCapturedStderr());
      for (std::string line; std::getline(log, line);) lines[k].push_back(line.substr(20));
      std::sort(lines[k].begin(), lines[k].end());
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(complete[0], complete[1]);
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_FALSE(ids[0].empty());
  }
}

TEST(GetAlertsTest, APageAnswered429IsAskedAgainAfterItsRetryAfter) {
  struct Case {
    const char* name;
    int refusals;   // 429s before page 2 is answered 200
    bool complete;  // what the listing says
    size_t alerts;  // in the listing
  };
  const Case cases[] = {
      {"answered on the second try", 1, true, 2},
      {"answered on the third try", 2, true, 2},
      {"refused three times", 3, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> refused{0};
    TestServer server([&](const RecordedRequest& r) {
      if (r.target.find("&page=2") == std::string::npos)
        return reply(200, page("{\"AlertID\":1}", ",\"totalPages\":2"));
      if (refused < c.refusals) {
        ++refused;
        return reply(429, "{}", {{"Retry-After", "0"}});
      }
      return reply(200, page("{\"AlertID\":2}", ""));
    });
    RequestCounts counts;
    HttpClientOptions options = HttpClientOptions::fromEnvironment();
    options.counts = &counts;
    HttpClient client(std::move(options));
    HttpSession session(client);
    bool complete = false;
    ::testing::internal::CaptureStderr();
    std::vector<Alert> alerts =
        getAlerts(session, server.url("/api/v3/"), "k", "Open", nullptr, &complete);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(alerts.size(), c.alerts);
    EXPECT_EQ(complete, c.complete);
    std::map<std::string, uint64_t> byCode;
    for (const auto& row : counts.rows()) byCode[row.code] += row.count;
    const uint64_t asked429 = static_cast<uint64_t>(std::min(c.refusals, 3));
    EXPECT_EQ(byCode["429"], asked429);
    EXPECT_EQ(byCode["200"], c.refusals >= 3 ? 1u : 2u);
    // Only the last answer of the page may write its line.
    EXPECT_EQ(log.find("code de retour HTTP : 429") != std::string::npos, !c.complete) << log;
  }
}

TEST(GetAlertsTest, RetryAfterGivesTheWaitWithinTenSeconds) {
  using std::chrono::milliseconds;
  const int64_t now = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string value;
    milliseconds expected;
  };
  const Case cases[] = {
      {"", milliseconds(1000)},
      {"0", milliseconds(0)},
      {"3", milliseconds(3000)},
      {"120", milliseconds(10000)},
      {"99999999999999999999", milliseconds(10000)},
      {"Tue, 14 Nov 2023 22:13:25 GMT", milliseconds(5000)},
      {"Tue, 14 Nov 2023 23:13:25 GMT", milliseconds(10000)},
      {"Tue, 14 Nov 2023 22:00:00 GMT", milliseconds(0)},
      {"soon", milliseconds(1000)},
      {"-5", milliseconds(1000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryAfterDelay(c.value, now), c.expected) << c.value;
  }
}

TEST(AlertDeleteTest, SendsADeleteOfTheAlertNumberAndReportsTheStatus) {
  struct Case {
    int64_t id;
    int status;
    bool expected;
    std::string target;
  };
  const Case cases[] = {{12345, 200, true, "/api/v3/alerts/12345"},
                        {12345, 204, true, "/api/v3/alerts/12345"},
                        {-7, 404, false, "/api/v3/alerts/-7"},
                        {0, 500, false, "/api/v3/alerts/0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    TestServer server(
        [&](const RecordedRequest&) { return reply(c.status, c.status == 204 ? "" : "answer"); });
    Alert a;
    a.AlertID = c.id;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(a.Delete(oneOffSession(), server.url("/api/v3/"), "key-2").deleted(), c.expected);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("key-2"), std::string::npos);  // the key never reaches the log
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "DELETE");
    EXPECT_EQ(server.requests()[0].target, c.target);
    EXPECT_EQ(server.requests()[0].header("X-Api-Key").value_or(""), "key-2");
  }
}

TEST(AteraBasicAuthTest, EncodesUserColonPasswordByteForByte) {
  EXPECT_EQ(basicAuth("elastic", "changeme"), "ZWxhc3RpYzpjaGFuZ2VtZQ==");
  EXPECT_EQ(basicAuth("user", ""), "dXNlcjo=");
  EXPECT_EQ(basicAuth("a:b", " c"), "YTpiOiBj");
  EXPECT_EQ(basicAuth("", ""), "Og==");
}

TEST(GetOSTypeTest, EncodesTheIdAsOnePathSegmentAndReturnsTheSourceOsType) {
  struct Case {
    std::string id;
    int status;
    std::string body;
    std::string expected_target;
    std::string expected_os;
  };
  const Case cases[] = {
      {"52e6b438-f2a7-4269-9944-0c5ca6a3a450", 200,
       R"({"found":true,"_source":{"OSType":"Windows"}})",
       "/atera-agents/_doc/52e6b438-f2a7-4269-9944-0c5ca6a3a450", "Windows"},
      {"a/b?c#d.e f", 200, R"({"_source":{"OSType":" Linux "}})",
       "/atera-agents/_doc/a%2Fb%3Fc%23d%2Ee%20f", " Linux "},
      {"", 400, R"({"error":"no id"})", "/atera-agents/_doc/", ""},
      {"missing", 404, R"({"_index":"atera-agents","found":false})", "/atera-agents/_doc/missing",
       ""},
      {"no-type", 200, R"({"_source":{"OS":"Windows 11"}})", "/atera-agents/_doc/no-type", ""},
      // An unreadable time ahead of the OS type stops the decoding before it.
      {"bad-time", 200, R"({"_source":{"Created":"yesterday","OSType":"Mac"}})",
       "/atera-agents/_doc/bad-time", ""},
      {"not-json", 200, "<html>", "/atera-agents/_doc/not-json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_target);
    TestServer server([&](const RecordedRequest&) { return reply(c.status, c.body); });
    std::string base = server.url("/");
    base.pop_back();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getOSType(oneOffSession(), base, "elastic", "s3cret", c.id), c.expected_os);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, c.expected_target);
    EXPECT_EQ(server.requests()[0].header("Authorization").value_or(""),
              "Basic " + basicAuth("elastic", "s3cret"));
    // The lookup writes nothing: the pass writes the failure lines of its lookups.
    EXPECT_EQ(log, "");

    // The asynchronous form hands on the status the pass's failure line needs, and no body.
    OSTypeAnswer got;
    bool called = false;
    {
      testing::OneOffSession session;
      getOSTypeAsync(session, base, basicAuth("elastic", "s3cret"), c.id, [&](OSTypeAnswer lookup) {
        called = true;
        got = std::move(lookup);
      });
      static_cast<HttpSession&>(session).run();
    }
    ASSERT_TRUE(called);
    EXPECT_EQ(got.answer.status, c.status);
    EXPECT_FALSE(got.answer.failure.has_value());
    EXPECT_EQ(got.answer.body, "");
    EXPECT_EQ(got.os_type, c.expected_os);
  }
}

}  // namespace
}  // namespace atera
