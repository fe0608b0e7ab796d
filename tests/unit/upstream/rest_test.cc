#include "upstream/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "one_off_session.h"
#include "support.h"
#include "test_server.h"
#include "upstream/http_client.h"

namespace atera {
namespace {

using testing::oneOffSession;

using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testserver::reply;
using testserver::TestServer;

TEST(RestTest, GetReturnsBodyWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    bool logged;
  };
  const Case cases[] = {
      {200, R"({"ok":true})", false},
      {200, "", false},
      {299, "edge", false},
      {204, "", false},
      {404, R"({"found":false})", true},
      {500, "boom", true},
      {300, "multiple", true},
      {304, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](const testserver::RecordedRequest&) { return reply(c.status, c.body); });
    std::string url = server.url("/atera-agents/_doc/abc");
    CaptureStderr();
    HttpAnswer answer = getRestMethod(oneOffSession(), url, {"Authorization", "Basic dTpw"});
    // The REST layer writes nothing; its caller writes the lines it is given.
    EXPECT_EQ(GetCapturedStderr(), "");
    // 204 and 304 carry no body by definition.
    EXPECT_EQ(answer.body, c.status == 204 || c.status == 304 ? "" : c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.logged) {
      EXPECT_THAT(statusFailureLines(HttpMethod::kGet, url, answer),
                  ElementsAre("Erreur pour la requete GET vers '" + url +
                              "' code de retour HTTP : " + std::to_string(c.status)));
    } else {
      EXPECT_THAT(statusFailureLines(HttpMethod::kGet, url, answer), ElementsAre());
    }
  }
}

TEST(RestTest, DeleteSucceedsOnlyOn2xxAndLogsTheBodyOtherwise) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::vector<std::string> after_failure_line;  // lines after the failure line
  };
  const Case cases[] = {
      {200, "{}", true, {}},
      {204, "", true, {}},
      {404, "not found", false, {"not found"}},
      {500, "", false, {""}},                                          // empty body: an empty line
      {409, "line one\nline two\n", false, {"line one", "line two"}},  // spans lines
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&](const testserver::RecordedRequest&) { return reply(c.status, c.body); });
    std::string url = server.url("/api/v3/alerts/12345");
    CaptureStderr();
    const DeleteResult result = delRestMethod(oneOffSession(), url, {"X-API-KEY", "key"});
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(result.deleted(), c.ok);
    std::vector<std::string> want;
    if (!c.ok) {
      want.push_back("Erreur pour la requete DELETE vers '" + url +
                     "' code de retour HTTP : " + std::to_string(c.status));
      want.push_back(c.body);
    }
    EXPECT_EQ(statusFailureLines(HttpMethod::kDelete, url, result.answer), want);
    if (!c.ok) {
      // Written, the body's own line breaks make it several lines.
      CaptureStderr();
      for (const std::string& line : want) logLine(line);
      std::vector<std::string> lines =
          testing::logMessages(GetCapturedStderr(), /*continuations=*/true);
      lines.erase(lines.begin());
      EXPECT_EQ(lines, c.after_failure_line);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "DELETE");
    EXPECT_EQ(server.requests()[0].target, "/api/v3/alerts/12345");
  }
}

TEST(RestTest, RequestCarriesExactlyTheStandardHeaders) {
  struct Case {
    std::string key;
    std::string value;
    std::string sent_name;  // canonical
  };
  const Case cases[] = {
      {"X-API-KEY", "k1", "X-Api-Key"},
      {"x-api-key", "k2", "X-Api-Key"},
      {"authorization", "Basic dTpw", "Authorization"},
      {"content-type", "text/plain", "Content-Type"},  // replaces the default
      {"X-Empty", "", "X-Empty"},
  };
  for (bool del : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key + (del ? " DELETE" : " GET"));
      TestServer server([](const testserver::RecordedRequest&) { return reply(200, "{}"); });
      if (del)
        delRestMethod(oneOffSession(), server.url("/x?a=1"), {c.key, c.value});
      else
        getRestMethod(oneOffSession(), server.url("/x?a=1"), {c.key, c.value});
      const auto recorded = server.requests();
      ASSERT_EQ(recorded.size(), 1u);
      const auto& r = recorded[0];
      EXPECT_EQ(r.method, del ? "DELETE" : "GET");
      EXPECT_EQ(r.target, "/x?a=1");
      std::vector<std::string> names;
      for (const auto& h : r.headers) names.push_back(h.first);
      EXPECT_THAT(names, ::testing::Contains(c.sent_name));
      EXPECT_EQ(r.header(c.sent_name), c.value);
      EXPECT_EQ(r.headerCount("Content-Type"), 1u);
      EXPECT_EQ(r.header("Content-Type"),
                c.sent_name == "Content-Type" ? c.value : "application/json; charset=utf-8");
      EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
      EXPECT_TRUE(r.header("User-Agent").has_value());
      EXPECT_FALSE(r.header("User-Agent")->empty());
      for (const char* absent :
           {"Content-Length", "Transfer-Encoding", "Expect", "Cookie", "Accept", "Referer"}) {
        EXPECT_FALSE(r.header(absent).has_value()) << absent;
      }
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(RestTest, GzipBodiesAreDecoded) {
  const std::string plain = R"({"items":[],"totalPages":1})";
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    TestServer server([&](const testserver::RecordedRequest&) {
      auto r = reply(status, plain);
      r.gzip = true;
      return r;
    });
    CaptureStderr();
    EXPECT_EQ(getRestMethod(oneOffSession(), server.url("/"), {"X-Api-Key", "k"}).body, plain);
    GetCapturedStderr();
  }
}

TEST(RestTest, BodyCutShortIsWhatArrived) {
  TestServer server([](const testserver::RecordedRequest&) {
    auto r = reply(200, std::string(1000, 'a') + std::string(1000, 'b'));
    r.fault = testserver::Fault::kCutBodyAfterHeaders;
    return r;
  });
  CaptureStderr();
  std::string body = getRestMethod(oneOffSession(), server.url("/"), {"X-Api-Key", "k"}).body;
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(body, std::string(1000, 'a'));
}

TEST(RestTest, FailureLinesNeverShowAPassword) {
  TestServer server([](const testserver::RecordedRequest&) { return reply(401, "no"); });
  std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/x";
  CaptureStderr();
  const HttpAnswer answer = getRestMethod(oneOffSession(), url, {"X-Api-Key", "k"});
  EXPECT_EQ(GetCapturedStderr(), "");
  for (HttpMethod method : {HttpMethod::kGet, HttpMethod::kDelete}) {
    const std::vector<std::string> lines = statusFailureLines(method, url, answer);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
    EXPECT_NE(lines[0].find("'http://user:***@127.0.0.1:"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace atera
