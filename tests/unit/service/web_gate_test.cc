#include "service/web_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "function_handler.h"
#include "support.h"

namespace atera {
namespace {

HttpResponse routed(const HttpRequest&) {
  HttpResponse r;
  r.status = 404;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

// The gate's answer when the next handler answers before returning.
HttpResponse serveNow(WebGate& gate, const HttpRequest& request) {
  std::optional<HttpResponse> answer;
  int answers = 0;
  gate.serve(request, [&](HttpResponse r) {
    ++answers;
    answer = std::move(r);
  });
  EXPECT_EQ(answers, 1);
  return answer.value_or(HttpResponse{});
}

TEST(WebGateTest, RateLimitThenHeadersOnEveryAnswer) {
  testing::TempDir dir;
  auto file = dir.write("web.yml",
                        "rate_limit:\n  interval: 1h\n  burst: 2\n"
                        "http_server_config:\n  headers:\n    x-content-type-options: NoSniff\n"
                        "    Content-Security-Policy: default-src 'none'\n");
  std::string error;
  testing::FunctionHandler next(routed, testing::neverBlocks);
  auto gate = WebGate::open(file, next, &error);
  ASSERT_NE(gate, nullptr) << error;
  EXPECT_EQ(gate->tlsContext(), nullptr);
  HttpRequest request{"GET", "/x", {}};
  EXPECT_FALSE(gate->mayBlock(request));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = serveNow(*gate, request);
    statuses.push_back(r.status);
    SCOPED_TRACE(i);
    // The configured value replaces the handler's header of the same name; nothing doubles.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/plain; charset=utf-8"},
                             {"X-Content-Type-Options", "NoSniff"},
                             {"Content-Security-Policy", "default-src 'none'"}}));
  }
  // Two tokens, then one an hour.
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 429}));
}

TEST(WebGateTest, UnauthenticatedRequestsNeverReachTheHandler) {
  testing::TempDir dir;
  auto file = dir.write(
      "web.yml",
      "basic_auth_users:\n  alice: $2y$04$yRdy8QrAtqd1TqXyUyUHv.U4zS2WQYiTpMYWJIWqOF0Wd7nkdH3Nq\n");
  std::string error;
  int calls = 0;
  testing::FunctionHandler next(
      [&](const HttpRequest& r) {
        ++calls;
        return routed(r);
      },
      testing::neverBlocks);
  auto gate = WebGate::open(file, next, &error);
  ASSERT_NE(gate, nullptr) << error;
  HttpRequest bare{"GET", "/", {}};
  HttpResponse r = serveNow(*gate, bare);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Unauthorized\n");
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(gate->mayBlock(bare)) << "nothing to compute";

  HttpRequest right{"GET", "/", {{"authorization", "Basic YWxpY2U6dGVzdC1wYXNz"}}};
  EXPECT_TRUE(gate->mayBlock(right)) << "bcrypt ahead";
  EXPECT_EQ(serveNow(*gate, right).status, 404);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(gate->mayBlock(right)) << "remembered";

  // What comes after the gate counts as well: nothing to compute here, but a scrape next.
  testing::FunctionHandler blocking(routed);  // every request may block
  auto front = WebGate::open(file, blocking, &error);
  ASSERT_NE(front, nullptr) << error;
  EXPECT_TRUE(front->mayBlock(bare)) << "the next handler may block";
}

// A handler that answers later, from another thread, still gets the configured headers; the
// gate answers nothing in its place.
TEST(WebGateTest, AnswerGivenLaterGetsTheHeaders) {
  testing::TempDir dir;
  auto file = dir.write("web.yml", "http_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  std::string error;
  Respond kept;
  testing::FunctionHandler next(
      [&](const HttpRequest&, Respond respond) { kept = std::move(respond); },
      testing::neverBlocks);
  auto gate = WebGate::open(file, next, &error);
  ASSERT_NE(gate, nullptr) << error;
  std::promise<HttpResponse> answered;
  std::atomic<int> answers{0};
  gate->serve(HttpRequest{"GET", "/metrics", {}}, [&](HttpResponse r) {
    ++answers;
    answered.set_value(std::move(r));
  });
  EXPECT_EQ(answers, 0);
  ASSERT_TRUE(kept);
  std::thread later([&] { kept(routed(HttpRequest{})); });
  later.join();
  HttpResponse r = answered.get_future().get();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"X-Frame-Options", "deny"}}));
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace atera
