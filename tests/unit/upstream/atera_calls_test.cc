// The Atera listing and delete, and the Elasticsearch lookup, against the test double.
#include <gtest/gtest.h>

#include <mutex>

#include "one_off_session.h"
#include "test_server.h"
#include "upstream/atera.h"
#include "upstream/elasticsearch.h"

namespace atera {
namespace {

using testing::oneOffSession;

using testserver::RecordedRequest;
using testserver::reply;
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
    EXPECT_EQ(a.Delete(oneOffSession(), server.url("/api/v3/"), "key-2"), c.expected);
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
    EXPECT_EQ(log.empty(), c.status / 100 == 2) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace atera
