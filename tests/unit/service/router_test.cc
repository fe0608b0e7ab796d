/*
 * Sends hand-built requests through Router and indexHandler in memory and checks status, body and
 * headers, with no server or socket. Routes are registered first, then serve passes the answer to
 * a callback. serveNow turns that callback into a return value for routes that answer at once,
 * while the asynchronous test keeps the callback and calls it from another thread. headerOf gives
 * an empty optional for a missing header, so the tables can also state that a header must be
 * absent.
 */
#include "service/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace atera {
namespace {

// Names are compared byte for byte and the first match wins, so a header under another
// capitalisation counts as missing. An empty value and a missing header stay distinct.
std::optional<std::string> headerOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

HttpRequest request(std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// The answer of a request whose route answers before returning.
HttpResponse serveNow(Router& router, const HttpRequest& r) {
  // The callback captures these locals by reference, so it must run before serve returns; a route
  // that kept it for later would write to dead variables.
  std::optional<HttpResponse> answer;
  int answers = 0;
  router.serve(r, [&](HttpResponse out) {
    ++answers;
    answer = std::move(out);
  });
  // ASSERT macros need a void function, so a wrong count is recorded here and the test goes on.
  // Without an answer the caller gets a default response instead of reading an empty optional.
  EXPECT_EQ(answers, 1);
  return answer.value_or(HttpResponse{});
}

TEST(RouterTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "/a/../../b/./c/.." goes step by step: the first ".." removes a, the second has nothing left
  // to remove at the root, "." is dropped and the last ".." removes c, leaving "/b". A trailing
  // slash survives only if the input ends in one, so "/a/b/.." gives "/a" but "/a/b/../" gives
  // "/a/". Names such as "..a" and "..." are ordinary, and "%2F" is not decoded at this level.
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"///a//b", "/a/b"},
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/./a", "/a"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/.", "/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/../../b/./c/..", "/b"},
      {"/..a/a../.../b", "/..a/a../.../b"},
      {"/a b/%2F", "/a b/%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
    // Cleaning a clean path must change nothing, or a redirect to a cleaned path could lead to yet
    // another redirect.
    EXPECT_EQ(cleanPath(cleanPath(c.in)), c.want);
  }
}

TEST(RouterTest, RoutesRedirectsAndRefuses) {
  Router router;
  router.handle("/metrics", [](const HttpRequest& r) {
    HttpResponse out;
    out.body = "metrics " + r.method;
    return out;
  });
  // The path is already taken: the first registration stays in force, as the cases below expect
  // "metrics GET" and never this body.
  router.handle("/metrics", [](const HttpRequest&) {
    HttpResponse out;
    out.body = "second route";
    return out;
  });
  router.handle("/", [](const HttpRequest&) {
    HttpResponse out;
    out.body = "index";
    return out;
  });

  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;                     // for 200, 400 and 404
    std::optional<std::string> location;  // for 301
  };
  // The path is percent-decoded, then cleaned, then matched exactly. "/metr%69cs" decodes to a
  // clean "/metrics" and is served without a redirect, while "/metrics%2F" becomes "/metrics/",
  // which is clean but has no route. A redirect escapes the path again: "/a%20b/../c%3Fd/./"
  // cleans to "/c?d/" and is sent as "/c%3Fd/", since a bare "?" would start a query. The query
  // itself is carried over untouched.
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200, "metrics GET", std::nullopt},
      {"POST", "/metrics", 200, "metrics POST", std::nullopt},
      {"DELETE", "/metrics", 200, "metrics DELETE", std::nullopt},
      {"GET", "/metrics?x=1", 200, "metrics GET", std::nullopt},
      {"GET", "/metr%69cs", 200, "metrics GET", std::nullopt},
      {"GET", "/%6D%65%74%72%69%63%73", 200, "metrics GET", std::nullopt},
      {"GET", "/", 200, "index", std::nullopt},
      {"GET", "/?q=1", 200, "index", std::nullopt},
      {"GET", "/metrics/", 404, "404 page not found\n", std::nullopt},
      {"GET", "/Metrics", 404, "404 page not found\n", std::nullopt},
      {"GET", "/metricsx", 404, "404 page not found\n", std::nullopt},
      {"GET", "/metrics%2F", 404, "404 page not found\n", std::nullopt},
      {"GET", "//metrics", 301, "", "/metrics"},
      {"GET", "/./metrics", 301, "", "/metrics"},
      {"POST", "/x/../metrics", 301, "", "/metrics"},
      {"HEAD", "//metrics?a=b&c=%20", 301, "", "/metrics?a=b&c=%20"},
      {"GET", "/%2E/metrics", 301, "", "/metrics"},
      {"GET", "/a%20b/../c%3Fd/./", 301, "", "/c%3Fd/"},
      {"GET", "/caf%C3%A9/./", 301, "", "/caf%C3%A9/"},
      {"GET", "/a/./%0D%0Ab", 301, "", "/a/%0D%0Ab"},
      {"GET", "http://h:3000//metrics?q", 301, "", "http://h:3000/metrics?q"},
      {"GET", "/%zz", 400, "400 Bad Request", std::nullopt},
      {"GET", "/metrics%4", 400, "400 Bad Request", std::nullopt},
      {"GET", "/%", 400, "400 Bad Request", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = serveNow(router, request(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Checked for every case, so an answer that is no redirect must carry no Location at all.
    EXPECT_EQ(headerOf(r, "Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(headerOf(r, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(headerOf(r, "X-Content-Type-Options"), "nosniff");
    }
  }
}

// The request path is cleaned before the lookup but the registered path is kept as given.
// "//metrics" therefore redirects to "/metrics", which matches no route.
TEST(RouterTest, DoubleSlashRouteIsUnreachable) {
  Router router;
  bool called = false;
  router.handle("//metrics", [&](const HttpRequest&) {
    called = true;
    return HttpResponse{};
  });
  auto first = serveNow(router, request("GET", "//metrics"));
  EXPECT_EQ(first.status, 301);
  EXPECT_EQ(headerOf(first, "Location"), "/metrics");
  EXPECT_EQ(serveNow(router, request("GET", "/metrics")).status, 404);
  EXPECT_FALSE(called);
}

// A route that answers later gets the request and the caller's Respond; the router adds nothing
// and answers nothing itself, and the route's mayBlock is kept.
TEST(RouterTest, AsyncRouteAnswersLaterFromAnotherThread) {
  Router router;
  // Declared outside the route so that the callback outlives the call to serve.
  Respond kept;
  std::string seen;
  router.handleAsync(
      "/metrics",
      [&](const HttpRequest& r, Respond respond) {
        seen = r.method + " " + r.target;
        kept = std::move(respond);
      },
      /*mayBlock=*/true);
  router.handle("/", [](const HttpRequest&) { return HttpResponse{}; });
  EXPECT_TRUE(router.mayBlock(request("GET", "/metrics?x")));
  EXPECT_FALSE(router.mayBlock(request("GET", "/")));

  // The promise carries the answer from the other thread to this one; the separate counter shows
  // when and how often the callback ran.
  std::promise<HttpResponse> answered;
  std::atomic<int> answers{0};
  router.serve(request("GET", "/metrics?x"), [&](HttpResponse r) {
    ++answers;
    answered.set_value(std::move(r));
  });
  EXPECT_EQ(seen, "GET /metrics?x");
  EXPECT_EQ(answers, 0) << "the route has not answered yet";
  // Must stop the test here, before the thread would call an empty callback.
  ASSERT_TRUE(kept);
  std::thread later([&] {
    HttpResponse r;
    r.status = 203;
    r.body = "later";
    kept(std::move(r));
  });
  // The thread uses kept by reference, so it has to end before the test does. After the join the
  // promise is already set and get returns at once.
  later.join();
  HttpResponse r = answered.get_future().get();
  EXPECT_EQ(r.status, 203);
  EXPECT_EQ(r.body, "later");
  EXPECT_EQ(r.headers.size(), 0u);
  EXPECT_EQ(answers, 1);
}

TEST(IndexHandlerTest, RedirectsToMetricsPath) {
  struct Case {
    const char* metricsPath;
    const char* method;
    std::string location;
    bool contentType;
    std::string body;
  };
  // GET gets a content type and a link, HEAD the content type only, other methods neither.
  // Location and body are escaped differently: non-ASCII bytes and line breaks are percent-encoded
  // in the header, while the link escapes HTML characters. Only the path is cleaned, so "x=/../y"
  // in a query stays, and a path starting with "//" is left whole.
  const std::vector<Case> cases = {
      {"/metrics", "GET", "/metrics", true, "<a href=\"/metrics\">Permanent Redirect</a>.\n\n"},
      {"/metrics", "HEAD", "/metrics", true, ""},
      {"/metrics", "POST", "/metrics", false, ""},
      {"/metrics", "DELETE", "/metrics", false, ""},
      {"/a//b/./c/../d/", "GET", "/a/b/d/", true,
       "<a href=\"/a/b/d/\">Permanent Redirect</a>.\n\n"},
      {"/a/../m?x=/../y&z=<q>", "GET", "/m?x=/../y&z=<q>", true,
       "<a href=\"/m?x=/../y&amp;z=&lt;q&gt;\">Permanent Redirect</a>.\n\n"},
      {"//metrics", "GET", "//metrics", true, "<a href=\"//metrics\">Permanent Redirect</a>.\n\n"},
      {"//h/./x", "GET", "//h/./x", true, "<a href=\"//h/./x\">Permanent Redirect</a>.\n\n"},
      {"/\"'&", "GET", "/\"'&", true, "<a href=\"/&#34;&#39;&amp;\">Permanent Redirect</a>.\n\n"},
      {"/caf\xC3\xA9 x", "GET", "/caf%C3%A9 x", true,
       "<a href=\"/caf\xC3\xA9 x\">Permanent Redirect</a>.\n\n"},
      {"/a\r\nSet-Cookie: x", "POST", "/a%0D%0ASet-Cookie: x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.metricsPath);
    // The request's target is "/" throughout; the redirect is built from the configured path, and
    // only the method varies.
    auto r = indexHandler(c.metricsPath, request(c.method, "/"));
    EXPECT_EQ(r.status, 308);
    EXPECT_EQ(headerOf(r, "Location"), c.location);
    EXPECT_EQ(
        headerOf(r, "Content-Type"),
        c.contentType ? std::optional<std::string>("text/html; charset=utf-8") : std::nullopt);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace atera
