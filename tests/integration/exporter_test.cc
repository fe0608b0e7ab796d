// The exporter assembled in-process against the fake upstream: every request passes the web
// gate, then the router, then its route; and an idle exporter can be taken down.
#include "service/exporter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "raw_http.h"
#include "support.h"

namespace atera {
namespace {

using testing::RawConnection;

// alice's password is "test-pass".
constexpr const char* kWebConfig =
    "basic_auth_users:\n"
    "  alice: $2y$04$yRdy8QrAtqd1TqXyUyUHv.U4zS2WQYiTpMYWJIWqOF0Wd7nkdH3Nq\n"
    "http_server_config:\n"
    "  headers:\n"
    "    X-Frame-Options: deny\n";
constexpr const char* kCredentials = "Authorization: Basic YWxpY2U6dGVzdC1wYXNz\r\n";

TEST(ExporterTest, RequestsPassTheGateThenTheRouterThenTheirRoute) {
  fake::FakeOptions fakeOptions;
  fake::FakeUpstream upstream(fakeOptions);
  upstream.generate({.alerts = 3, .duplicate_ratio = 0, .devices = 2, .seed = 1});
  testing::TempDir dir;
  Settings settings;
  settings.port = "0";
  settings.listenAddress = "127.0.0.1";
  settings.AteraAPIKEY = fakeOptions.api_key;
  settings.AteraAPIURL = upstream.baseUrl() + std::string(kAteraAPIPath);
  settings.ElasticURL = upstream.baseUrl();
  settings.ElasticUser = fakeOptions.es_user;
  settings.ElasticPassword = fakeOptions.es_password;
  settings.webConfigFile = dir.write("web.yml", kWebConfig).string();

  Exporter exporter(settings);
  std::string error;
  ASSERT_TRUE(exporter.listen(&error)) << error;
  std::optional<bool> served;
  std::string serveError;
  std::thread serving([&] { served = exporter.serve(&serveError); });

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string bodyPart;
    std::optional<std::string> location;
  };
  const std::string withCredentials = std::string("Host: x\r\n") + kCredentials + "\r\n";
  const std::vector<Case> cases = {
      {"a scrape reaches the metrics route", "GET /metrics HTTP/1.1\r\n" + withCredentials, 200,
       "\natera_alert{", std::nullopt},
      {"the gate refuses a request without credentials", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       401, "Unauthorized", std::nullopt},
      {"the index redirects to the metrics path", "GET / HTTP/1.1\r\n" + withCredentials, 308,
       "Permanent Redirect", "/metrics"},
      {"the router cleans the path", "GET //metrics HTTP/1.1\r\n" + withCredentials, 301, "",
       "/metrics"},
      {"the router knows no other path", "GET /other HTTP/1.1\r\n" + withCredentials, 404,
       "404 page not found", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(exporter.port());
    ASSERT_TRUE(connection.send(c.request));
    auto r = connection.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.bodyPart), std::string::npos) << r->body;
    EXPECT_EQ(r->header("Location"), c.location);
    // Every answer, the router's and the route's included, came back through the gate.
    EXPECT_EQ(r->header("X-Frame-Options"), "deny");
  }

  exporter.stop();
  serving.join();
  EXPECT_EQ(served, true) << serveError;
}

}  // namespace
}  // namespace atera
