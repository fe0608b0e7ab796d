// The real executable in a temporary directory: start-up lines, exit statuses and the HTTP
// front end as a client sees it. Scrapes go to an in-test upstream that lists no alert.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "function_handler.h"
#include "raw_http.h"
#include "service/http_server.h"
#include "service/worker_pool.h"
#include "support.h"

namespace atera {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RawResponse;
using testing::TempDir;

using Env = std::map<std::string, std::optional<std::string>>;

// The two literals join into one text without a line break, because tests compare it with a whole
// log message. A change to the exporter's wording has to be made here as well.
constexpr const char* kConfigMessage =
    "Les paramètres d'environnement ne sont pas définis. Vérifiez que votre fichier '.env' soit "
    "bien présent et correspond aux valeurs attendu du 'env.example'";
// A distinctive value, so that searching a log for it can't match other text by chance.
constexpr const char* kPassword = "s3cret-pw";

std::string exporterPath() { return (testing::binaryDir() / "atera-alerts-exporter").string(); }

// An Atera stand-in that answers every listing with an empty page, so a scrape sends nothing
// else upstream.
class EmptyUpstream {
 public:
  // Every request gets the same answer whatever its method or path, which lets one instance stand
  // in for both upstreams of the exporter.
  EmptyUpstream()
      : handler_([](const HttpRequest&) {
          HttpResponse r;
          r.headers = {{"Content-Type", "application/json"}};
          r.body = R"({"items":[],"totalItemCount":0,"page":1,"itemsInPage":0,"totalPages":1})";
          return r;
        }),
        workers_(1),
        server_(handler_, workers_) {
    // Port "0" leaves the choice to the system. Listening ends before the thread starts, so url()
    // holds the real port as soon as the constructor returns. When listening fails, no thread is
    // started and error_ keeps the cause.
    if (server_.listen("127.0.0.1", "0", &error_)) {
      thread_ = std::thread([this] { server_.serve(&serve_error_); });
    }
  }
  // The order matters: stop() has to come first for serve() to return, or the join would wait
  // forever. The thread is not joinable when listening failed, and joining it then would throw.
  ~EmptyUpstream() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    workers_.join();  // before the server goes: a task may still answer into it
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  // Members are built in the order they are declared, and server_ is constructed from handler_ and
  // workers_, so both must stay above it.
  testing::FunctionHandler handler_;
  WorkerPool workers_;
  HttpServer server_;
  std::string error_;
  std::string serve_error_;  // serve's failure, if any (written by the serving thread)
  std::thread thread_;
};

// A complete set of credentials for the child process. nullopt marks a variable the child has to
// run without, so a PORT or METRICS_PATH set in the shell that runs the tests can't change the
// results.
Env credentials() {
  return {{"ATERA_KEY", "key-1"},
          {"ELASTICSEARCH_USER", "user-1"},
          {"ELASTICSEARCH_PASSWORD", kPassword},
          {"PORT", std::nullopt},
          {"METRICS_PATH", std::nullopt}};
}

// Entries of `extra` win, nullopt included: merging {"ATERA_KEY", nullopt} into credentials()
// takes the key away again, while the other entries stay. `base` is a copy, so the caller's map is
// unchanged.
Env merged(Env base, const Env& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

// The exporter logs this line before it tries to listen. Seeing it shows that the configuration
// was accepted, not that the port is open, which is why tests pause after waiting for it and why
// failed listeners log it too.
std::string startLine(int port) {
  return "Server start and listen on port " + std::to_string(port) + " ...";
}

// One exporter process answers all the rows in turn, and its log is checked once at the end, so a
// row that made it log something or exit would fail the test there.
TEST(FrontendTest, ServesRedirectsAndMetrics) {
  EmptyUpstream upstream;
  TempDir dir;
  int port = testing::freeLoopbackPort();
  ChildProcess exporter({exporterPath()}, dir.path(),
                        merged(credentials(), {{"PORT", std::to_string(port)},
                                               {"ATERA_URL", upstream.url()},
                                               {"ELASTICSEARCH_URL", upstream.url()}}));
  ASSERT_TRUE(exporter.waitForStderr(startLine(port), 10s)) << exporter.stderrText();
  std::this_thread::sleep_for(100ms);  // the line comes just before the listener opens

  struct Case {
    const char* method;
    const char* target;
    int status;
    std::optional<std::string> location;
    std::optional<std::string> contentType;  // nullopt: no such header
    std::optional<std::string> body;         // nullopt: only checked for being non-empty
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  // On "/", a GET gets this body with its type, a HEAD the type alone, and the POST and DELETE
  // rows neither.
  const std::string link = "<a href=\"/metrics\">Permanent Redirect</a>.\n\n";
  // The redirect from "/" drops the query ("/?x=1" goes to "/metrics"), while the one that cleans
  // a path keeps it ("//metrics?x=1&y" goes to "/metrics?x=1&y"). An escaped letter needs no
  // redirect: "%69" is "i", so "/metr%69cs" is served directly. A trailing slash or another letter
  // case is a different path and gives 404.
  const std::vector<Case> cases = {
      {"GET", "/", 308, "/metrics", html, link},
      {"HEAD", "/", 308, "/metrics", html, ""},
      {"POST", "/", 308, "/metrics", std::nullopt, ""},
      {"DELETE", "/?x=1", 308, "/metrics", std::nullopt, ""},
      {"GET", "//metrics?x=1&y", 301, "/metrics?x=1&y", std::nullopt, ""},
      {"GET", "/./metrics", 301, "/metrics", std::nullopt, ""},
      {"POST", "/x/../metrics", 301, "/metrics", std::nullopt, ""},
      {"GET", "/metrics/", 404, std::nullopt, text, "404 page not found\n"},
      {"GET", "/Metrics", 404, std::nullopt, text, "404 page not found\n"},
      {"GET", "/nothing", 404, std::nullopt, text, "404 page not found\n"},
      {"GET", "/%zz", 400, std::nullopt, text, "400 Bad Request"},
      {"GET", "/metr%69cs?x=1", 200, std::nullopt, "text/plain; version=0.0.4; charset=utf-8",
       std::nullopt},
      {"POST", "/metrics", 200, std::nullopt, "text/plain; version=0.0.4; charset=utf-8",
       std::nullopt},
      {"HEAD", "/metrics", 200, std::nullopt, "text/plain; version=0.0.4; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::optional<RawResponse> r = testing::rawRequest(port, c.method, c.target);
    ASSERT_TRUE(r.has_value()) << exporter.stderrText();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Location"), c.location);
    EXPECT_EQ(r->header("Content-Type"), c.contentType);
    // The text of a scrape varies from run to run, so rows without a body look for the name of one
    // family instead.
    if (c.body) {
      EXPECT_EQ(r->body, *c.body);
    } else {
      EXPECT_NE(r->body.find("promhttp_metric_handler_requests_total"), std::string::npos);
    }
    // A HEAD has no body but still announces a length above zero. The header is asserted first,
    // since the next line dereferences it.
    if (std::string(c.method) == "HEAD" && c.status == 200) {
      ASSERT_TRUE(r->header("Content-Length").has_value());
      EXPECT_GT(std::stoul(*r->header("Content-Length")), 0u);
    }
  }

  // A wait of zero only polls: no value means that the process has not exited.
  EXPECT_FALSE(exporter.wait(0ms).has_value()) << "still serving";
  std::string log = exporter.stderrText();
  // The list is compared exactly, so none of the requests above, the refused ones included, may
  // add a message.
  EXPECT_EQ(testing::logMessages(log),
            (std::vector<std::string>{"No .env file to load", startLine(port)}))
      << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// The file covers several rules at once: lines ending in CR LF, a comment after a value, and a
// path without its leading slash, "scrape", which is served as "/scrape".
TEST(FrontendTest, DotenvFileConfiguresTheProcess) {
  TempDir dir;
  int port = testing::freeLoopbackPort();
  dir.write(".env", "ATERA_KEY=key-1\r\nELASTICSEARCH_USER=user-1\r\nELASTICSEARCH_PASSWORD=" +
                        std::string(kPassword) + "\r\nPORT=" + std::to_string(port) +
                        "\r\nMETRICS_PATH=scrape # where Prometheus looks\r\n");
  // Every variable is cleared, so the settings can only come from the file.
  Env env = credentials();
  for (auto& [k, v] : env) v = std::nullopt;
  ChildProcess exporter({exporterPath()}, dir.path(), env);
  ASSERT_TRUE(exporter.waitForStderr(startLine(port), 10s)) << exporter.stderrText();
  std::this_thread::sleep_for(100ms);
  auto r = testing::rawRequest(port, "GET", "/");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header("Location"), "/scrape");
  // "No .env file to load" is missing here because the file was read.
  EXPECT_EQ(testing::logMessages(exporter.stderrText()),
            (std::vector<std::string>{startLine(port)}));
}

TEST(FrontendTest, MissingSettingsStopWithConfigurationMessage) {
  // For `dotenv`, nullopt and "" differ: without a file the exporter first logs "No .env file to
  // load", with an empty one it does not. `lines` is the complete list of messages expected.
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> dotenv;
    std::vector<std::string> lines;
  };
  // One line without a separator discards the whole file: the valid ATERA_KEY above "junk" does
  // not count, and the messages equal those of a missing file. The numeric rows sit just outside
  // their range (0 where 1 is the least, 257 where 256 is the most) or are no plain number, and
  // their message quotes the rejected value. Rows that set a number in the file clear that
  // variable in the environment.
  const std::vector<Case> cases = {
      {"no credentials, no file",
       merged(credentials(), {{"ATERA_KEY", std::nullopt}}),
       std::nullopt,
       {"No .env file to load", kConfigMessage}},
      {"placeholder user",
       merged(credentials(), {{"ELASTICSEARCH_USER", "elastic-user"}}),
       "",
       {kConfigMessage}},
      {"placeholders of env.example",
       {{"ATERA_KEY", std::nullopt},
        {"ELASTICSEARCH_USER", std::nullopt},
        {"ELASTICSEARCH_PASSWORD", std::nullopt}},
       testing::readFile(testing::sourceDir() / "env.example"),
       {kConfigMessage}},
      {"file refused for a line without separator",
       merged(credentials(), {{"ATERA_KEY", std::nullopt}}),
       "ATERA_KEY=key-1\njunk",
       {"No .env file to load", kConfigMessage}},
      {"reuse window with a unit",
       merged(credentials(), {{"PASS_CACHE_SECONDS", "30s"}}),
       "",
       {"PASS_CACHE_SECONDS doit être un nombre entier de secondes entre 0 et 999999999 : "
        "\"30s\""}},
      {"upstream time-out of zero from the file",
       merged(credentials(), {{"UPSTREAM_TIMEOUT_SECONDS", std::nullopt}}),
       "UPSTREAM_TIMEOUT_SECONDS=0\n",
       {"UPSTREAM_TIMEOUT_SECONDS doit être un nombre entier de secondes entre 1 et 999999999 : "
        "\"0\""}},
      {"listing concurrency above its bound",
       merged(credentials(), {{"LISTING_CONCURRENCY", "257"}}),
       "",
       {"LISTING_CONCURRENCY doit être un nombre entier entre 1 et 256 : \"257\""}},
      {"request budget in words from the file",
       merged(credentials(), {{"ATERA_REQUESTS_PER_MINUTE", std::nullopt}}),
       "ATERA_REQUESTS_PER_MINUTE=lots\n",
       {"ATERA_REQUESTS_PER_MINUTE doit être un nombre entier entre 0 et 999999999 : \"lots\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.dotenv) dir.write(".env", *c.dotenv);
    ChildProcess exporter({exporterPath()}, dir.path(), c.env);
    // A process that is still running after 10 s yields no value, which differs from 1 and fails
    // the row as well.
    EXPECT_EQ(exporter.wait(10s), 1);
    std::string log = exporter.stderrText();
    EXPECT_EQ(testing::logMessages(log), c.lines) << log;
    EXPECT_EQ(log.find("Server start"), std::string::npos);
  }
}

// A failure to listen ends with status 0, unlike a configuration error, which ends with 1. No
// scrape is sent, so the upstream addresses need not be set.
TEST(FrontendTest, SecondProcessOnSamePortLogsErrorAndExitsZero) {
  TempDir dir;
  int port = testing::freeLoopbackPort();
  Env env = merged(credentials(), {{"PORT", std::to_string(port)}});
  ChildProcess first({exporterPath()}, dir.path(), env);
  ASSERT_TRUE(first.waitForStderr(startLine(port), 10s)) << first.stderrText();
  // Gives the first process time to bind after its start line; otherwise the second could take the
  // port and the roles would be swapped.
  std::this_thread::sleep_for(200ms);

  ChildProcess second({exporterPath()}, dir.path(), env);
  EXPECT_EQ(second.wait(10s), 0);
  auto lines = testing::logMessages(second.stderrText());
  // The three messages are the missing .env file, the start line and the listening error.
  ASSERT_EQ(lines.size(), 3u) << second.stderrText();
  EXPECT_EQ(lines[1], startLine(port));
  EXPECT_NE(lines[2].find("Address already in use"), std::string::npos) << lines[2];

  EXPECT_FALSE(first.wait(0ms).has_value()) << "the first one still serves";
}

// PORT may be a service name, so an unknown one is not a configuration error: the start line shows
// it as given, and the failure comes with listening, hence status 0.
TEST(FrontendTest, UnknownPortNameLogsErrorAndExitsZero) {
  TempDir dir;
  ChildProcess exporter({exporterPath()}, dir.path(),
                        merged(credentials(), {{"PORT", "no-such-service"}}));
  EXPECT_EQ(exporter.wait(10s), 0);
  auto lines = testing::logMessages(exporter.stderrText());
  ASSERT_EQ(lines.size(), 3u) << exporter.stderrText();
  EXPECT_EQ(lines[1], "Server start and listen on port no-such-service ...");
  EXPECT_NE(lines[2].find("no-such-service"), std::string::npos);
}

// Whether this host can bind the IPv6 loopback.
bool haveIpv6Loopback() {
  // The handler and the pool are only there to construct the server. serve() is not called, so no
  // request is answered.
  testing::FunctionHandler handler([](const HttpRequest&) { return HttpResponse{}; });
  WorkerPool workers(1);
  HttpServer probe(handler, workers);
  std::string error;
  // The error text is dropped, since the caller only needs to know whether binding worked.
  return probe.listen("::1", "0", &error);
}

TEST(FrontendTest, ListenAddressChoosesWhereToListen) {
  struct Case {
    std::string address;
    bool onIpv4Loopback;  // answers on 127.0.0.1
    std::string error;    // empty: serves; else a part of the listening error, exit status 0
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true, ""},
      {"[127.0.0.1]", true, ""},
      {"192.0.2.7", false, "bind: Cannot assign requested address"},  // not an address of ours
      {"300.1.2.3", false, "listen tcp 300.1.2.3:"},
  };
  // On a host without IPv6 these rows would fail for reasons unrelated to the exporter, so they
  // are added only when the probe could bind.
  if (haveIpv6Loopback()) {
    cases.push_back({"::1", false, ""});
    cases.push_back({"[::1]", false, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    TempDir dir;
    int port = testing::freeLoopbackPort();
    ChildProcess exporter(
        {exporterPath()}, dir.path(),
        merged(credentials(), {{"PORT", std::to_string(port)}, {"LISTEN_ADDRESS", c.address}}));
    if (!c.error.empty()) {
      EXPECT_EQ(exporter.wait(10s), 0);
      auto lines = testing::logMessages(exporter.stderrText());
      ASSERT_EQ(lines.size(), 3u) << exporter.stderrText();
      EXPECT_EQ(lines[1], startLine(port));
      EXPECT_NE(lines[2].find(c.error), std::string::npos) << lines[2];
      continue;
    }
    ASSERT_TRUE(exporter.waitForStderr(startLine(port), 10s)) << exporter.stderrText();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(exporter.wait(0ms).has_value()) << exporter.stderrText();
    auto r = testing::rawRequest(port, "GET", "/");
    // For "::1" the missing answer shows that the exporter listens on the given address only, not
    // on every interface.
    EXPECT_EQ(r.has_value(), c.onIpv4Loopback);
  }
}

// Requested output goes to stdout with status 0. Wrong usage goes to stderr with status 2 and
// leaves stdout empty.
TEST(FrontendTest, OperatorArguments) {
  struct Case {
    // Without the program's path, which the loop puts in front. Each row needs at least one
    // argument, since the first names the row in failures.
    std::vector<std::string> args;
    int status;
    std::string stdoutPattern;
    std::string stderrPattern;
  };
  // In the help pattern "[^]*" also crosses line ends, while "." stops at them. The settings must
  // therefore appear in this order, and a default such as 3000 must stand on the line of its own
  // setting. "^$" demands empty output. The last rows show that a repeated --web.config.file, or
  // one combined with --version, is refused.
  const std::vector<Case> cases = {
      {{"--version"}, 0, R"(^atera-alerts-exporter \d+\.\d+\.\d+ \(revision [^)]+\)\n$)", "^$"},
      {{"--help"},
       0,
       "ATERA_KEY[^]*ELASTICSEARCH_USER[^]*ELASTICSEARCH_PASSWORD[^]*PORT "
       "+.*3000[^]*LISTEN_ADDRESS[^]*WEB_CONFIG_FILE[^]*"
       "METRICS_PATH +.*metrics[^]*ATERA_URL +.*https://app.atera.com[^]*"
       "ELASTICSEARCH_URL[^]*TIME_ZONE +.*Europe/Paris[^]*UPSTREAM_TIMEOUT_SECONDS[^]*default "
       "60[^]*"
       "DELETE_DUPLICATES +true or false[^]*default true",
       "^$"},
      {{"--bogus"}, 2, "^$", "^usage: atera-alerts-exporter"},
      {{"--help", "extra"}, 2, "^$", "^usage: atera-alerts-exporter"},
      {{"--web.config.file"}, 2, "^$", "^usage: atera-alerts-exporter"},
      {{"--web.config.file=a.yml", "--web.config.file=b.yml"},
       2,
       "^$",
       "^usage: atera-alerts-exporter"},
      {{"--web.config.file=a.yml", "--version"}, 2, "^$", "^usage: atera-alerts-exporter"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {exporterPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    // No credentials: arguments are handled before the configuration step.
    ChildProcess exporter(argv, dir.path(), {{"ATERA_KEY", std::nullopt}});
    EXPECT_EQ(exporter.wait(10s), c.status);
    EXPECT_TRUE(std::regex_search(exporter.stdoutText(), std::regex(c.stdoutPattern)))
        << exporter.stdoutText();
    EXPECT_TRUE(std::regex_search(exporter.stderrText(), std::regex(c.stderrPattern)))
        << exporter.stderrText();
  }
}

}  // namespace
}  // namespace atera
