// The outbound HTTP client against the local test double: redirects, credentials across hosts,
// connections kept for one session, retries, TLS, proxies, the failures a request comes back
// with, and concurrency.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "one_off_session.h"
#include "process_probe.h"
#include "support.h"
#include "test_server.h"
#include "upstream/http_client.h"
#include "upstream/rest.h"

namespace atera {
namespace {

using testing::oneOffSession;

using ::testing::ContainsRegex;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testserver::Fault;
using testserver::RecordedRequest;
using testserver::reply;
using testserver::Response;
using testserver::TestServer;

class TransportTest : public ::testing::Test {};

// The line of the failure that stopped a request; "answered" when it got an answer.
std::string failureLine(const HttpAnswer& answer) {
  return answer.failure ? answer.failure->line() : "answered " + std::to_string(answer.status);
}
std::string failureLine(const DeleteResult& result) {
  return result.answer.failure ? result.answer.failure->line() : "answered";
}

Response redirect(int status, const std::string& location) {
  return reply(status, "moved", {{"Location", location}});
}

TEST_F(TransportTest, FollowsRedirectsByStatus) {
  struct Case {
    int status;
    bool del;
    const char* second_method;  // method of the request to the location
  };
  const Case cases[] = {
      {301, false, "GET"},   {302, false, "GET"},   {303, false, "GET"}, {307, false, "GET"},
      {308, false, "GET"},   {301, true, "GET"},    {302, true, "GET"},  {303, true, "GET"},
      {307, true, "DELETE"}, {308, true, "DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.del ? " DELETE" : " GET"));
    TestServer server([&](const RecordedRequest& r) {
      return r.target == "/start" ? redirect(c.status, "/dir/../end?x=1") : reply(200, "done");
    });
    CaptureStderr();
    if (c.del) {
      EXPECT_TRUE(
          delRestMethod(oneOffSession(), server.url("/start"), {"X-Api-Key", "k"}).deleted());
    } else {
      EXPECT_EQ(getRestMethod(oneOffSession(), server.url("/start"), {"X-Api-Key", "k"}).body,
                "done");
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.second_method);
    EXPECT_EQ(reqs[1].target, "/end?x=1");  // resolved against the current URL
    EXPECT_EQ(reqs[1].header("X-Api-Key"), "k");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reqs[1].header("Referer"), server.url("/start"));
  }
}

TEST_F(TransportTest, TemporaryRedirectWithoutLocationIsTheFinalAnswer) {
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    TestServer server([&](const RecordedRequest&) { return reply(status, "stay"); });
    std::string url = server.url("/a");
    CaptureStderr();
    const DeleteResult result = delRestMethod(oneOffSession(), url, {"X-Api-Key", "k"});
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(result.deleted());
    EXPECT_EQ(result.answer.status, status);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(TransportTest, NineRedirectsThenAnAnswerSucceed) {
  TestServer server([](const RecordedRequest& r) {
    int n = std::stoi(r.target.substr(1));
    return n < 9 ? redirect(302, "/" + std::to_string(n + 1)) : reply(200, "tenth");
  });
  EXPECT_EQ(getRestMethod(oneOffSession(), server.url("/0"), {"X-Api-Key", "k"}).body, "tenth");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(TransportTest, FailedRedirectsComeBackAsFailures) {
  struct Case {
    const char* name;
    Response answer;
    std::string path_in_line;  // URL of the failing request, relative to the server
    std::string cause;
  };
  const Case cases[] = {
      {"301 without Location", reply(301, ""), "/r", "301 response missing Location header"},
      {"303 without Location", reply(303, ""), "/r", "303 response missing Location header"},
      {"bad Location", redirect(302, "http://[bad"), "/r",
       "failed to parse Location header \"http://[bad\": "},
      {"endless chain", redirect(302, "/r"), "/r", "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const RecordedRequest&) { return c.answer; });
    EXPECT_THAT(failureLine(getRestMethod(oneOffSession(), server.url("/r"), {"X-Api-Key", "k"})),
                ContainsRegex("^Get " + testing::escapeRegex("\"" + server.url(c.path_in_line) +
                                                             "\": " + c.cause)));
    EXPECT_THAT(failureLine(delRestMethod(oneOffSession(), server.url("/r"), {"X-Api-Key", "k"})),
                ContainsRegex("^Delete " +
                              testing::escapeRegex("\"" + server.url(c.path_in_line) + "\": ")));
  }
}

TEST_F(TransportTest, AuthorizationStaysWithinTheRedirectedHost) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;  // host of each request of the chain; the last answers 200
    std::vector<bool> has_authorization;
  };
  const Case cases[] = {
      {"same host", {"127.0.0.1", "127.0.0.1"}, {true, true}},
      {"other host", {"127.0.0.1", "localhost"}, {true, false}},
      {"dropped stays dropped", {"127.0.0.1", "localhost", "localhost"}, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer* self = nullptr;
    TestServer server([&](const RecordedRequest& r) {
      size_t hop = static_cast<size_t>(std::stoi(r.target.substr(1)));
      if (hop + 1 >= c.hosts.size()) return reply(200, "ok");
      return redirect(302, self->url("/" + std::to_string(hop + 1), c.hosts[hop + 1]));
    });
    self = &server;
    getRestMethod(oneOffSession(), server.url("/0", c.hosts[0]),
                  {"Authorization", "Basic c2VjcmV0"});
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.hosts.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reqs[i].header("Authorization").has_value(), c.has_authorization[i]);
      EXPECT_EQ(reqs[i].header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // A header marked as a credential (the Atera key) too: kept within the host, dropped on the
  // way to another.
  TestServer* self = nullptr;
  TestServer server([&](const RecordedRequest& r) {
    if (r.target == "/0") return redirect(302, self->url("/1"));
    if (r.target == "/1") return redirect(302, self->url("/2", "localhost"));
    return reply(200, "ok");
  });
  self = &server;
  getRestMethod(oneOffSession(), server.url("/0"), {"X-API-KEY", "key", /*credential=*/true});
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[1].header("X-Api-Key"), "key");
  EXPECT_FALSE(server.requests()[2].header("X-Api-Key").has_value());
  // A header its caller did not mark as a credential goes wherever the redirects lead.
  getRestMethod(oneOffSession(), server.url("/0"), {"X-API-KEY", "key"});
  ASSERT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.requests()[5].header("X-Api-Key"), "key");
}

// Waits (a bounded while) until the double has seen every connection closed.
bool allClosed(const TestServer& server) {
  for (int i = 0; i < 200 && server.openConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.openConnections() == 0;
}

// Sends `requests` slow GETs at once through one session; returns how many were answered 200.
int concurrentGets(const TestServer& server, int requests) {
  HttpClient client(HttpClientOptions::fromEnvironment());
  int answered = 0;
  HttpSession pass(client);
  for (int i = 0; i < requests; ++i) {
    getRestMethodAsync(pass, {}, server.url("/" + std::to_string(i)), {"X-Api-Key", "k"},
                       [&answered](HttpAnswer a) { answered += a.status == 200; });
  }
  pass.run();
  return answered;
}

Response slowly(const RecordedRequest&) {
  auto r = reply(200, "{}");
  r.delay = std::chrono::milliseconds(20);
  return r;
}

class TlsTest : public TransportTest {
 protected:
  void SetUp() override { testserver::TestCertificates::get().writeCa(dir_.path() / "ca.pem"); }
  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }
  TempDir dir_;
};

TEST_F(TlsTest, VerifiesAgainstTheConfiguredAuthority) {
  TestServer server([](const RecordedRequest&) { return reply(200, "secure"); },
                    {.tls = true, .threads = 2});
  {
    ScopedEnv ca("SSL_CERT_FILE", caFile());
    for (const char* host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(host);
      EXPECT_EQ(getRestMethod(oneOffSession(), server.url("/", host), {"X-Api-Key", "k"}).body,
                "secure");
    }
  }
  // Without the authority the certificate doesn't verify: a transport failure.
  EXPECT_THAT(failureLine(getRestMethod(oneOffSession(), server.url("/x"), {"X-Api-Key", "k"})),
              ContainsRegex("Get " + testing::escapeRegex("\"" + server.url("/x") + "\": ")));
}

// A listener that never accepts: TCP connects (the kernel completes it), TLS never starts.
// Runs for the whole ten seconds of the handshake limit.
TEST_F(TlsTest, HandshakeThatNeverEndsFailsAfterTenSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(failureLine(getRestMethod(oneOffSession(), url, {"X-Api-Key", "k"})),
              ContainsRegex(testing::escapeRegex("Get \"" + url + "\": TLS handshake timeout")));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(10));
  ::close(fd);
}

TEST_F(TlsTest, LaterSessionsReuseTheConnectionOrResumeItsTlsSession) {
  ScopedEnv ca("SSL_CERT_FILE", caFile());
  TestServer server([](const RecordedRequest&) { return reply(200, "ok"); }, {.tls = true});
  {
    // Sessions one after another share the kept connection: one handshake in all.
    HttpClient client(HttpClientOptions::fromEnvironment());
    for (int i = 0; i < 5; ++i) {
      HttpSession pass(client);
      EXPECT_EQ(getRestMethod(pass, server.url("/"), {"X-Api-Key", "k"}).status, 200);
    }
    EXPECT_EQ(server.connectionsAccepted(), 1u);
    EXPECT_EQ(client.stats().tls_full_handshakes, 1u);
  }
  server.clear();
  // With the connection closed in between (idle past the time-out), each session opens its own;
  // only the first needs a full handshake.
  HttpClientOptions options = HttpClientOptions::fromEnvironment();
  options.idle_timeout = std::chrono::milliseconds(20);
  HttpClient client(std::move(options));
  for (int i = 0; i < 5; ++i) {
    {
      HttpSession pass(client);
      EXPECT_EQ(getRestMethod(pass, server.url("/"), {"X-Api-Key", "k"}).status, 200);
    }
    for (int k = 0; k < 200 && server.openConnections() > 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(server.connectionsAccepted(), 5u);
  EXPECT_EQ(server.fullHandshakes(), 1u);
  EXPECT_EQ(server.resumedHandshakes(), 4u);
  HttpClientStats s = client.stats();
  EXPECT_EQ(s.tls_full_handshakes, 1u);
  EXPECT_EQ(s.tls_resumed_handshakes, 4u);
}

TEST_F(TlsTest, ConcurrentRequestsToAnHttpsHostShareFewConnections) {
  ScopedEnv ca("SSL_CERT_FILE", caFile());
  TestServer server(slowly, {.tls = true, .threads = 4});
  constexpr int kRequests = 200;
  EXPECT_EQ(concurrentGets(server, kRequests), kRequests);
  EXPECT_GT(server.connectionsAccepted(), 1u);
  EXPECT_LE(server.connectionsAccepted(),
            static_cast<uint64_t>(HttpClientOptions{}.requests_per_host));
  EXPECT_TRUE(allClosed(server));
}

TEST_F(TlsTest, NoRefererFromHttpsToHttp) {
  ScopedEnv ca("SSL_CERT_FILE", caFile());
  TestServer plain([](const RecordedRequest&) { return reply(200, "plain"); });
  TestServer secure(
      [&](const RecordedRequest& r) {
        if (r.target == "/to-plain") return redirect(302, plain.url("/p"));
        if (r.target == "/to-secure") return redirect(302, "/s");
        return reply(200, "secure");
      },
      {.tls = true});
  getRestMethod(oneOffSession(), secure.url("/to-plain"), {"X-Api-Key", "k"});
  getRestMethod(oneOffSession(), secure.url("/to-secure"), {"X-Api-Key", "k"});
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests()[0].header("Referer").has_value());
  auto reqs = secure.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].header("Referer"), secure.url("/to-secure"));
}

// The descriptors this process has open now.
long openDescriptors() { return testing::openDescriptors(::getpid()); }

TEST_F(TransportTest, ConnectionsOutliveTheirSession) {
  TestServer server([](const RecordedRequest& r) {
    if (r.target == "/missing") return reply(404, "{}");
    return r.method == "DELETE" ? reply(204) : reply(200, "{}");
  });
  HttpClient client(HttpClientOptions::fromEnvironment());
  CaptureStderr();
  for (int pass = 0; pass < 2; ++pass) {
    HttpSession session(client);
    // Whatever the answers, one after another, on one kept connection, pass after pass.
    getRestMethod(session, server.url("/ok"), {"X-Api-Key", "k"});
    getRestMethod(session, server.url("/missing"), {"X-Api-Key", "k"});
    delRestMethod(session, server.url("/ok"), {"X-Api-Key", "k"});
    delRestMethod(session, server.url("/missing"), {"X-Api-Key", "k"});
    getRestMethod(session, server.url("/ok"), {"X-Api-Key", "k"});
  }
  GetCapturedStderr();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 10u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].connection_id, reqs[0].connection_id);
    EXPECT_EQ(reqs[i].index_on_connection, i);
  }
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  EXPECT_EQ(client.stats().connections_opened, 1u);
  EXPECT_EQ(server.openConnections(), 1u);  // idle, ready for the next pass
}

// The client hands the easy handle of a finished request to the next one, of any session: no
// method, header, body or limit of an earlier request goes with a later one.
TEST_F(TransportTest, ALaterRequestTakesNothingFromAnEarlierOne) {
  TestServer server([](const RecordedRequest& r) {
    if (r.target == "/long") return reply(200, std::string(70000, 'x'));
    return r.method == "DELETE" ? reply(204) : reply(200, r.target.substr(1));
  });
  HttpClient client(HttpClientOptions::fromEnvironment());
  struct Step {
    HttpMethod method;
    const char* path;
    RequestHeader header;
  };
  const Step steps[] = {
      {HttpMethod::kDelete, "/a", {"X-Api-Key", "first", true}},
      {HttpMethod::kGet, "/long", {"X-Other", "v"}},
      {HttpMethod::kGet, "/b", {"Authorization", "Basic Yjpj"}},
      {HttpMethod::kDelete, "/c", {"X-Api-Key", "second", true}},
      {HttpMethod::kGet, "/d", {"X-Other", ""}},
  };
  // More requests than a host takes at once, so that handles go from one request to another
  // within a round and from one round's session to the next.
  constexpr int kRounds = 3, kCopies = 30;
  for (int round = 0; round < kRounds; ++round) {
    HttpSession session(client);
    std::vector<HttpAnswer> answers(std::size(steps) * kCopies);
    for (size_t i = 0; i < answers.size(); ++i) {
      const Step& step = steps[i % std::size(steps)];
      session.submit(step.method, server.url(step.path), step.header,
                     [&answers, i](HttpAnswer a) { answers[i] = std::move(a); });
    }
    session.run();
    for (size_t i = 0; i < answers.size(); ++i) {
      const Step& step = steps[i % std::size(steps)];
      SCOPED_TRACE(step.path);
      EXPECT_EQ(failureLine(answers[i]),
                step.method == HttpMethod::kDelete ? "answered 204" : "answered 200");
      const std::string want = std::string(step.path) == "/long"    ? std::string(70000, 'x')
                               : step.method == HttpMethod::kDelete ? ""
                                                                    : std::string(step.path + 1);
      EXPECT_EQ(answers[i].body, want);
    }
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), std::size(steps) * kCopies * kRounds);
  for (const RecordedRequest& r : reqs) {
    const Step* step = nullptr;
    for (const Step& s : steps) {
      if (r.target == s.path) step = &s;
    }
    ASSERT_NE(step, nullptr) << r.target;
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, step->method == HttpMethod::kDelete ? "DELETE" : "GET");
    for (const char* name : {"X-Api-Key", "X-Other", "Authorization"}) {
      EXPECT_EQ(r.headerCount(name), step->header.name == name ? 1u : 0u) << name;
    }
    EXPECT_EQ(r.header(step->header.name), step->header.value);
    EXPECT_EQ(r.headerCount("Content-Length"), 0u);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
}

// A handle keeps the options of its profile (TLS or not, proxy or none, Accept-Encoding ours or
// libcurl's) from one request to the next and each request sets its own again: method, headers,
// connection choice. The requests go one at a time, so each runs on the handle the one before it
// gave back, as it was when the profile is the same and reset when it is not.
TEST_F(TlsTest, AReusedHandleCarriesNothingOfTheRequestBeforeIt) {
  auto handler = [](const RecordedRequest& r) {
    if (r.target == "/r") return redirect(302, "/r2");
    if (r.target == "/dies" && r.index_on_connection > 0) {  // sent again on a new connection
      Response dead;
      dead.fault = Fault::kCloseBeforeHeaders;
      return dead;
    }
    return r.method == "DELETE" ? reply(204) : reply(200, r.target);
  };
  TestServer plain(handler);
  TestServer secure(handler, {.tls = true});
  testserver::ForwardProxy proxy;
  ScopedEnv ca("SSL_CERT_FILE", caFile());
  ScopedEnv p("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Loopback goes direct; the made-up name goes through the proxy, which reaches `plain`.
  const std::string viaProxy = "http://upstream.test:" + std::to_string(plain.port());
  HttpClient client(HttpClientOptions::fromEnvironment());
  struct Step {
    HttpMethod method;
    std::string url;
    RequestHeader header;
  };
  const Step steps[] = {
      {HttpMethod::kDelete, plain.url("/a"), {"X-Api-Key", "k1", true}},
      {HttpMethod::kGet, plain.url("/b"), {"X-Other", "v"}},
      {HttpMethod::kGet, plain.url("/r"), {"X-Api-Key", "k2", true}},  // and its hop to /r2
      {HttpMethod::kGet, plain.url("/dies"), {"X-Api-Key", "k3", true}},
      {HttpMethod::kDelete, plain.url("/after-dies"), {"X-Other", "w"}},
      {HttpMethod::kGet, secure.url("/s1"), {"Authorization", "Basic czE="}},
      {HttpMethod::kDelete, secure.url("/s2"), {"X-Api-Key", "k4", true}},
      {HttpMethod::kGet, secure.url("/s3"), {"X-Other", ""}},
      {HttpMethod::kGet, plain.url("/own-encoding"), {"Accept-Encoding", "identity"}},
      {HttpMethod::kDelete, viaProxy + "/p1", {"X-Api-Key", "k5", true}},
      {HttpMethod::kGet, viaProxy + "/p2", {"X-Other", "x"}},
      {HttpMethod::kGet, plain.url("/c"), {"X-Api-Key", "k6", true}},
      {HttpMethod::kDelete, secure.url("/s4"), {"Authorization", "Basic czQ="}},
      {HttpMethod::kGet, plain.url("/d"), {"X-Other", "y"}},
  };
  HttpSession session(client);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.url);
    const HttpAnswer answer = step.method == HttpMethod::kDelete
                                  ? delRestMethod(session, step.url, step.header).answer
                                  : getRestMethod(session, step.url, step.header);
    EXPECT_EQ(failureLine(answer),
              step.method == HttpMethod::kDelete ? "answered 204" : "answered 200");
  }
  std::vector<RecordedRequest> seen = plain.requests();
  for (const RecordedRequest& r : secure.requests()) seen.push_back(r);
  // Every step once, /r's hop as well, and the first /dies whose connection died under it.
  ASSERT_EQ(seen.size(), std::size(steps) + 2);
  for (const RecordedRequest& r : seen) {
    const std::string path = r.target == "/r2" ? "/r" : r.target;
    const Step* step = nullptr;
    for (const Step& s : steps) {
      if (s.url.ends_with(path)) step = &s;
    }
    ASSERT_NE(step, nullptr) << r.target;
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, step->method == HttpMethod::kDelete ? "DELETE" : "GET");
    for (const char* name : {"X-Api-Key", "X-Other", "Authorization"}) {
      EXPECT_EQ(r.headerCount(name), step->header.name == name ? 1u : 0u) << name;
    }
    EXPECT_EQ(r.header(step->header.name), step->header.value);
    EXPECT_EQ(r.headerCount("Accept-Encoding"), 1u);
    if (step->header.name != "Accept-Encoding") {
      EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    }
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.headerCount("Accept"), 0u);
    EXPECT_EQ(r.headerCount("Content-Length"), 0u);
    EXPECT_EQ(r.header("Referer"),
              r.target == "/r2" ? std::optional(plain.url("/r")) : std::nullopt);
  }
  // The two proxied steps went through the proxy, and nothing else did.
  const auto proxied = proxy.requests();
  ASSERT_EQ(proxied.size(), 2u);
  EXPECT_EQ(proxied[0].method, "DELETE");
  EXPECT_EQ(proxied[0].target, viaProxy + "/p1");
  EXPECT_EQ(proxied[1].method, "GET");
  EXPECT_EQ(proxied[1].target, viaProxy + "/p2");
  // The connection /dies went out on again is kept for the direct requests after it: none of
  // them opens one of its own.
  std::optional<uint64_t> resent;
  for (const RecordedRequest& r : plain.requests()) {
    if (r.target == "/dies" && r.index_on_connection == 0) resent = r.connection_id;
  }
  ASSERT_TRUE(resent.has_value());
  for (const RecordedRequest& r : plain.requests()) {
    if (r.target == "/after-dies" || r.target == "/own-encoding" || r.target == "/c" ||
        r.target == "/d") {
      EXPECT_EQ(r.connection_id, *resent) << r.target;
    }
  }
  EXPECT_EQ(secure.connectionsAccepted(), 1u);
}

TEST_F(TransportTest, IdleConnectionsCloseAfterTheIdleTimeout) {
  TestServer server(slowly, {.tls = false, .threads = 4});
  HttpClientOptions options = HttpClientOptions::fromEnvironment();
  options.idle_timeout = std::chrono::milliseconds(300);
  HttpClient client(std::move(options));
  const long baseline = openDescriptors();
  {
    HttpSession session(client);
    int answered = 0;
    for (int i = 0; i < 3; ++i) {
      getRestMethodAsync(session, {}, server.url("/" + std::to_string(i)), {"X-Api-Key", "k"},
                         [&answered](HttpAnswer a) { answered += a.status == 200; });
    }
    session.run();
    EXPECT_EQ(answered, 3);
  }
  EXPECT_GT(server.openConnections(), 0u);  // kept for the next session
  EXPECT_GT(openDescriptors(), baseline);
  for (int i = 0; i < 300 && (server.openConnections() > 0 || openDescriptors() > baseline); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.openConnections(), 0u);
  EXPECT_EQ(openDescriptors(), baseline);
  // And the client works on after it closed them.
  EXPECT_EQ(getRestMethod(oneOffSession(), server.url("/after"), {"X-Api-Key", "k"}).status, 200);
  {
    HttpSession session(client);
    EXPECT_EQ(getRestMethod(session, server.url("/again"), {"X-Api-Key", "k"}).status, 200);
  }
}

// A peer (or a middlebox) that drops a kept connection while it idles between passes: the next
// pass's request finds it dead before sending and goes out on a new one, without a failure.
TEST_F(TransportTest, AConnectionThePeerDroppedBetweenSessionsCostsNothing) {
  for (Response::Drop drop : {Response::Drop::kClose, Response::Drop::kReset}) {
    SCOPED_TRACE(drop == Response::Drop::kClose ? "closed" : "reset");
    TestServer server([&](const RecordedRequest& r) {
      Response answer = reply(200, r.target == "/first" ? "first" : "second");
      if (r.target == "/first") answer.drop_after = drop;
      return answer;
    });
    HttpClient client(HttpClientOptions::fromEnvironment());
    {
      HttpSession session(client);
      EXPECT_EQ(getRestMethod(session, server.url("/first"), {"X-Api-Key", "k"}).body, "first");
    }
    for (int i = 0; i < 200 && server.openConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server.openConnections(), 0u);
    HttpSession session(client);
    HttpAnswer second = getRestMethod(session, server.url("/second"), {"X-Api-Key", "k"});
    EXPECT_FALSE(second.failure) << second.failure->line();
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(server.connectionsAccepted(), 2u);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(TransportTest, ConcurrentRequestsOfASessionShareABoundedSetOfConnections) {
  TestServer server(slowly, {.tls = false, .threads = 4});
  constexpr int kRequests = 400;
  EXPECT_EQ(concurrentGets(server, kRequests), kRequests);
  // In parallel, each on its own plain connection, within the bound of a host that is not the
  // listing's (the listing's follows its window).
  EXPECT_GT(server.connectionsAccepted(), 8u);
  EXPECT_LE(server.connectionsAccepted(), static_cast<uint64_t>(kMinRequestsPerHost));
  EXPECT_TRUE(allClosed(server));
}

TEST_F(TransportTest, GetIsResentOnceWhenAReusedConnectionDies) {
  std::atomic<int> calls{0};
  TestServer server([&](const RecordedRequest& r) {
    ++calls;
    if (r.target == "/prime") return reply(200, "{}");
    if (r.index_on_connection > 0) {  // the reused connection dies before answering
      Response dead;
      dead.fault = Fault::kCloseBeforeHeaders;
      return dead;
    }
    return reply(200, "fresh");
  });
  HttpClient client(HttpClientOptions::fromEnvironment());
  HttpSession pass(client);
  getRestMethod(pass, server.url("/prime"), {"X-Api-Key", "k"});
  EXPECT_EQ(getRestMethod(pass, server.url("/data"), {"X-Api-Key", "k"}).body, "fresh");
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(server.connectionsAccepted(), 2u);
}

TEST_F(TransportTest, WrittenDeleteIsNotResent) {
  // The session holds one kept connection, or two: after the first dies under the DELETE, the
  // second is idle and ready, and a resend would need no new connection.
  for (int kept : {1, 2}) {
    SCOPED_TRACE(std::to_string(kept) + " kept connection(s)");
    TestServer server(
        [&](const RecordedRequest& r) {
          if (r.target == "/prime") {
            Response slow = reply(200, "{}");
            slow.delay = std::chrono::milliseconds(100);  // the primes overlap: one connection each
            return slow;
          }
          Response dead;
          dead.fault = Fault::kCloseBeforeHeaders;
          return dead;
        },
        {.tls = false, .threads = 4});
    std::string url = server.url("/api/v3/alerts/1");
    HttpClient client(HttpClientOptions::fromEnvironment());
    HttpSession pass(client);
    // A first request shows the connection can't multiplex; two at once then need two.
    getRestMethod(pass, server.url("/prime"), {"X-Api-Key", "k"});
    if (kept == 2) {
      for (int i = 0; i < 2; ++i) {
        getRestMethodAsync(pass, {}, server.url("/prime"), {"X-Api-Key", "k"}, [](HttpAnswer) {});
      }
      pass.run();
    }
    ASSERT_EQ(server.connectionsAccepted(), static_cast<size_t>(kept));
    EXPECT_THAT(failureLine(delRestMethod(pass, url, {"X-Api-Key", "k"})),
                ContainsRegex("^" + testing::escapeRegex("Delete \"" + url + "\": ") +
                              "[^\n]*not sent again$"));
    // The primes and one DELETE, never a second.
    EXPECT_EQ(server.requests().size(), kept == 1 ? 2u : 4u);
  }
}

TEST_F(TransportTest, TransportFailuresComeBackWithTheirCause) {
  int closedPort = testing::freeLoopbackPort();
  TestServer dying([](const RecordedRequest&) {
    Response r;
    r.fault = Fault::kResetBeforeHeaders;
    return r;
  });
  struct Case {
    const char* name;
    std::string url;
    std::string key;
    std::string value;
    std::string get_pattern;
  };
  std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  const Case cases[] = {
      {"connection refused", refused, "X-Api-Key", "k",
       testing::escapeRegex("Get \"" + refused + "\": ")},
      {"reset before headers", dying.url("/y"), "X-Api-Key", "k",
       testing::escapeRegex("Get \"" + dying.url("/y") + "\": ")},
      {"unparsable URL", "http://[::1/x", "X-Api-Key", "k",
       testing::escapeRegex("parse \"http://[::1/x\": ")},
      {"unsupported scheme", "ftp://127.0.0.1/x", "X-Api-Key", "k",
       testing::escapeRegex("Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"")},
      {"line feed in the key", refused, "X-API-KEY", "sec\nret",
       testing::escapeRegex("Get \"" + refused +
                            "\": invalid header field value for \"X-Api-Key\"") +
           "$"},
      {"control byte in the key", refused, "X-API-KEY", std::string("sec\x01ret"),
       testing::escapeRegex("Get \"" + refused +
                            "\": invalid header field value for \"X-Api-Key\"") +
           "$"},
      {"DEL byte in the key", refused, "X-API-KEY", std::string("sec\x7fret"),
       testing::escapeRegex("Get \"" + refused +
                            "\": invalid header field value for \"X-Api-Key\"") +
           "$"},
      {"password in URL", "http://u:hunter2@127.0.0.1:" + std::to_string(closedPort) + "/",
       "X-Api-Key", "k",
       testing::escapeRegex("Get \"http://u:***@127.0.0.1:" + std::to_string(closedPort) +
                            "/\": ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(failureLine(getRestMethod(oneOffSession(), c.url, {c.key, c.value})),
                ContainsRegex("^" + c.get_pattern));
  }
  // The whole line is this (the value is never shown), and nothing at all was sent.
  TestServer untouched([](const RecordedRequest&) { return reply(200, ""); });
  EXPECT_THAT(
      failureLine(
          delRestMethod(oneOffSession(), untouched.url("/z"), {"X-Api-Key", "topsecret\r\n"})),
      ContainsRegex("^" +
                    testing::escapeRegex("Delete \"" + untouched.url("/z") +
                                         "\": invalid header field value for \"X-Api-Key\"") +
                    "$"));
  EXPECT_TRUE(untouched.requests().empty());
}

TEST_F(TransportTest, NoWholeAnswerWithinTheTimeoutIsATimeOut) {
  using namespace std::chrono_literals;
  TestServer server([](const RecordedRequest& r) {
    Response res = reply(200, std::string(4096, 'x'));
    if (r.target == "/hang") res.delay = 10min;
    if (r.target == "/stall") res.fault = Fault::kStallAfterHeaders;  // head and half the body
    if (r.target == "/hop") res = redirect(302, "/end");
    if (r.target == "/hop" || r.target == "/end") res.delay = 700ms;
    return res;
  });
  struct Case {
    const char* name;
    std::string path;
    std::string path_in_line;  // the request that was waiting when the time ran out
  };
  const Case cases[] = {
      {"no answer at all", "/hang", "/hang"},
      {"the body stops half way", "/stall", "/stall"},
      // Each request alone is within the time-out; the chain is not.
      {"a redirect chain over the time-out", "/hop", "/end"},
  };
  const std::string cause = ": timeout: no complete answer within 1 s";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const HttpAnswer answer =
        getRestMethod(oneOffSession(1s), server.url(c.path), {"X-Api-Key", "k"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failureLine(answer), "Get \"" + server.url(c.path_in_line) + "\"" + cause);
    EXPECT_TRUE(answer.failure && answer.failure->kind == HttpFailure::Kind::kTimeout);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
  }
  const DeleteResult deleted =
      delRestMethod(oneOffSession(1s), server.url("/hang"), {"X-Api-Key", "k"});
  EXPECT_EQ(failureLine(deleted), "Delete \"" + server.url("/hang") + "\"" + cause);
  EXPECT_TRUE(deleted.answer.failure &&
              deleted.answer.failure->kind == HttpFailure::Kind::kTimeout);
  // The same chain fits in a longer time-out: the limit is the chain's, not a fixed cut.
  EXPECT_EQ(getRestMethod(oneOffSession(3s), server.url("/hop"), {"X-Api-Key", "k"}).body,
            std::string(4096, 'x'));
}

TEST_F(TransportTest, RequestsGoThroughTheProxyWithItsCredentials) {
  testserver::ForwardProxy proxy;
  TestServer server([](const RecordedRequest&) { return reply(200, "via proxy"); });
  ScopedEnv p("HTTP_PROXY", "user:pa%3Ass@127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv n("NO_PROXY", "skip.test");
  std::string port = std::to_string(server.port());
  EXPECT_EQ(
      getRestMethod(oneOffSession(), "http://upstream.test:" + port + "/x", {"X-Api-Key", "k"})
          .body,
      "via proxy");
  // Loopback goes direct; so does a NO_PROXY host, which therefore can't even be resolved here
  // (through the proxy it would have been reached).
  EXPECT_EQ(getRestMethod(oneOffSession(), server.url("/z"), {"X-Api-Key", "k"}).body, "via proxy");
  EXPECT_THAT(failureLine(getRestMethod(oneOffSession(), "http://skip.test:" + port + "/y",
                                        {"X-Api-Key", "k"})),
              ContainsRegex(testing::escapeRegex("Get \"http://skip.test:" + port + "/y\": ") +
                            ".*resolve"));
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "http://upstream.test:" + port + "/x");
  // base64("user:pa:ss")
  EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic dXNlcjpwYTpzcw==");
  auto direct = server.requests();
  ASSERT_EQ(direct.size(), 2u);  // the proxied one, then the direct one
  EXPECT_EQ(direct[0].target, "/x");
  EXPECT_EQ(direct[1].target, "/z");
  EXPECT_FALSE(direct[0].header("Proxy-Authorization").has_value());
}

TEST_F(TransportTest, CgiRefusesTheHttpProxy) {
  ScopedEnv p("HTTP_PROXY", "http://127.0.0.1:9");
  ScopedEnv m("REQUEST_METHOD", "GET");
  EXPECT_EQ(
      failureLine(getRestMethod(oneOffSession(), "http://upstream.test/x", {"X-Api-Key", "k"})),
      "Get \"http://upstream.test/x\": refusing to use HTTP_PROXY value in CGI environment");
}

TEST_F(TransportTest, ManyThreadsShareTheClient) {
  TestServer server(
      [](const RecordedRequest& r) {
        if (r.method == "DELETE")
          return r.target.ends_with("/odd") ? reply(404, "") : reply(204, "");
        return reply(r.target.ends_with("/odd") ? 500 : 200, r.target);
      },
      {.tls = false, .threads = 4});
  constexpr int kThreads = 16, kCalls = 20;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  HttpClient client(HttpClientOptions::fromEnvironment());
  CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      HttpSession pass(client);  // a pass per thread, as concurrent scrapes have
      for (int i = 0; i < kCalls; ++i) {
        std::string path =
            "/" + std::to_string(t) + "/" + std::to_string(i) + ((i % 3 == 0) ? "/odd" : "/even");
        // Each caller writes its own failure lines, as the pass and the DELETE queue do.
        if (i % 2 == 0) {
          const HttpAnswer answer = getRestMethod(pass, server.url(path), {"X-Api-Key", "k"});
          if (answer.body != path) ++wrong;
          for (const auto& line : statusFailureLines(HttpMethod::kGet, server.url(path), answer)) {
            logLine(line);
          }
        } else {
          const DeleteResult result = delRestMethod(pass, server.url(path), {"X-Api-Key", "k"});
          if (result.deleted() != (i % 3 != 0)) ++wrong;
          for (const auto& line :
               statusFailureLines(HttpMethod::kDelete, server.url(path), result.answer)) {
            logLine(line);
          }
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::string log = GetCapturedStderr();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kCalls));
  // Each failing call logs one line (GET) or two (DELETE, the second empty).
  size_t lines = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  size_t failingGets = 0, failingDeletes = 0;
  for (int i = 0; i < kCalls; ++i) {
    if (i % 3 == 0) (i % 2 == 0 ? failingGets : failingDeletes) += kThreads;
  }
  EXPECT_EQ(lines, failingGets + 2 * failingDeletes);
}

}  // namespace
}  // namespace atera
