// The exporter's credentials (Atera key, Elasticsearch password, passwords inside addresses and
// the proxy's) on every failure path: none may reach standard error, and none may reach a host
// other than the one it belongs to. Atera and Elasticsearch are two separate fakes; a third
// server stands for a foreign host, and a forward proxy sees what goes through it.
#include <gtest/gtest.h>

#include <functional>

#include "base64.h"
#include "exporter_fixture.h"

namespace atera::testing {
namespace {

using testserver::RecordedRequest;
using testserver::Response;

// The secret values differ and none is part of another, so a match in shown() points to one
// secret. kUser is not listed in secrets(), so a user name appearing on its own is not reported.
constexpr const char* kKey = "AKEY-7f3c91e0-secret";
constexpr const char* kUser = "es-reader";
constexpr const char* kPassword = "ESPW-5b2e44d1-secret";
constexpr const char* kAteraUrlPassword = "AURLPW-9d1a07-secret";
constexpr const char* kEsUrlPassword = "EURLPW-31c8f2-secret";
constexpr const char* kProxyPassword = "PROXYPW-e6a5b3-secret";

// Says whose traffic may carry a secret; expectNoLeak() passes the owners it accepts for a given
// place to shown().
enum Owner { kAtera, kElastic, kProxy };

struct Secret {
  std::string name;
  // Basic credentials encode user and password together, so a search for the plain password alone
  // would miss them in a header.
  std::vector<std::string> forms;  // as typed and as basic credentials carry it
  Owner owner;
};

// Built on the first call and then shared by reference. The encoded forms cover the whole
// "user:password" text, so the names auser, euser and puser here must stay the same as those in
// the test's addresses, or the encoded search finds nothing.
const std::vector<Secret>& secrets() {
  static const std::vector<Secret> all = {
      {"API key", {kKey}, kAtera},
      {"Elasticsearch password",
       {kPassword, base64(std::string(kUser) + ":" + kPassword)},
       kElastic},
      {"Atera address password",
       {kAteraUrlPassword, base64(std::string("auser:") + kAteraUrlPassword)},
       kAtera},
      {"Elasticsearch address password",
       {kEsUrlPassword, base64(std::string("euser:") + kEsUrlPassword)},
       kElastic},
      {"proxy password", {kProxyPassword, base64(std::string("puser:") + kProxyPassword)}, kProxy},
  };
  return all;
}

// Joins method, target, headers and body into one text, so a single search also finds a secret
// carried in the address or the body.
std::string wholeRequest(const RecordedRequest& r) {
  std::string text = r.method + " " + r.target + "\n";
  for (const auto& [n, v] : r.headers) text += n + ": " + v + "\n";
  return text + r.body;
}

// The names of the secrets that `text` shows, leaving out those of `allowed`.
std::vector<std::string> shown(const std::string& text, std::vector<Owner> allowed) {
  std::vector<std::string> found;
  for (const Secret& s : secrets()) {
    if (std::find(allowed.begin(), allowed.end(), s.owner) != allowed.end()) continue;
    for (const std::string& form : s.forms) {
      // One matching form is enough; the break keeps a secret that shows both plain and encoded
      // from being named twice.
      if (text.find(form) != std::string::npos) {
        found.push_back(s.name);
        break;
      }
    }
  }
  return found;
}

// Holds the servers for the whole test while exporters come and go: fake_ plays Atera, elastic_
// plays Elasticsearch, and foreign_ and proxy_ record what reaches them. run() makes the traffic
// and expectNoLeak() then judges it.
class SecretsTest : public ExporterTest {
 protected:
  SecretsTest() {
    auto options = [](const std::string& key) {
      fake::FakeOptions o;
      o.api_key = key;
      o.es_user = kUser;
      o.es_password = kPassword;
      return o;
    };
    // Both fakes get the same Elasticsearch user and password, but elastic_ gets another API key,
    // so the two roles don't share the real one.
    fake_ = std::make_unique<fake::FakeUpstream>(options(kKey));
    elastic_ = std::make_unique<fake::FakeUpstream>(options("not-the-key"));
    std::string e;
    // Alerts 1 and 2 share g-1 and alert 3 has g-2, while elastic_ is loaded with an agent for g-1
    // only. A constructor can't use ASSERT macros, which return from the function, hence EXPECT.
    EXPECT_TRUE(fake_->loadJson(
        "{\"alerts\":[" + alertJson(1, "Disk", "PC-1", "g-1", "2021-01-01T00:00:00Z") + "," +
            alertJson(2, "Disk", "PC-1", "g-1", "2021-01-01T00:00:00Z") + "," +
            alertJson(3, "CPU", "PC-2", "g-2", "2021-01-01T00:00:00Z") + "],\"agents\":[]}",
        &e));
    EXPECT_TRUE(
        elastic_->loadJson("{\"alerts\":[],\"agents\":[" + agentJson("g-1", "Windows") + "]}", &e));
  }

  // Every request each host received, and standard error, hold only the secrets they may.
  void expectNoLeak() {
    // Nothing is allowed on standard error. Comparing with an empty list, rather than testing a
    // flag, makes a failure print the names of the leaked secrets.
    EXPECT_EQ(shown(exporter_->stderrText(), {}), std::vector<std::string>{})
        << exporter_->stderrText();
    for (const auto& r : fake_->server().requests()) {
      EXPECT_EQ(shown(wholeRequest(r), {kAtera}), std::vector<std::string>{}) << wholeRequest(r);
    }
    for (const auto& r : elastic_->server().requests()) {
      EXPECT_EQ(shown(wholeRequest(r), {kElastic}), std::vector<std::string>{}) << wholeRequest(r);
    }
    for (const auto& r : foreign_.requests()) {
      EXPECT_EQ(shown(wholeRequest(r), {}), std::vector<std::string>{}) << wholeRequest(r);
    }
    // The proxy may see its own password, and a request's secrets when it carries that request
    // to the secret's own host.
    for (const auto& r : proxy_.requests()) {
      std::vector<Owner> allowed = {kProxy};
      // A request sent through a forward proxy has the full address as its target, so the host can
      // be read from it. For a target with atera.test the list becomes kProxy and kAtera, and an
      // Elasticsearch password in that request would still be reported.
      if (r.target.find("atera.test") != std::string::npos) allowed.push_back(kAtera);
      if (r.target.find("elastic.test") != std::string::npos) allowed.push_back(kElastic);
      EXPECT_EQ(shown(wholeRequest(r), allowed), std::vector<std::string>{}) << wholeRequest(r);
    }
  }

  // Starts the exporter with the credentials and `env`, scrapes once, and gives it a moment to
  // end when the scrape found it stopping.
  void run(std::map<std::string, std::optional<std::string>> env) {
    std::map<std::string, std::optional<std::string>> full = {
        {"ATERA_KEY", kKey},
        {"ELASTICSEARCH_USER", kUser},
        {"ELASTICSEARCH_PASSWORD", kPassword},
        {"ELASTICSEARCH_URL", elastic_->baseUrl()},
    };
    // The case's values replace the defaults above, as when it sets its own ELASTICSEARCH_URL or
    // ATERA_KEY. ATERA_URL has no default here, so a case has to supply it.
    for (auto& [k, v] : env) full[k] = v;
    // A fatal failure inside start() only leaves start(); the macro makes run() return as well,
    // before it connects to an exporter that isn't there.
    ASSERT_NO_FATAL_FAILURE(start(full));
    RawConnection c(port_, 30);
    c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    last_ = c.read();
    if (!last_) exporter_->wait(std::chrono::seconds(10));
  }

  std::string ateraBase(const std::string& userInfo = "") const {
    return "http://" + userInfo + "127.0.0.1:" + std::to_string(fake_->server().port());
  }

  std::unique_ptr<fake::FakeUpstream> elastic_;
  // Answers with a valid empty listing, so a redirect that is followed ends in a normal 200 reply
  // and not in a further error.
  testserver::TestServer foreign_{[](const RecordedRequest&) {
    return testserver::reply(200, "{\"items\":[],\"totalPages\":1}");
  }};
  testserver::ForwardProxy proxy_;
  // Empty when the last scrape got no response, which run() takes as a sign that the exporter is
  // stopping.
  std::optional<RawResponse> last_;
};

TEST_F(SecretsTest, NoFailurePathShowsOrCarriesACredentialAway) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
  const std::string foreign = foreign_.url("/elsewhere");
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::function<std::optional<Response>(const RecordedRequest&)> atera, elastic;
    bool stops;  // the process is expected to end (a transport failure)
  };
  auto html = [](int status) {
    return [status](const RecordedRequest&) -> std::optional<Response> {
      return testserver::reply(status, "<html><body>denied</body></html>",
                               {{"Content-Type", "text/html"}});
    };
  };
  // Fails only DELETE requests and returns nullopt for the rest, so the exporter can get past its
  // earlier requests to this host before it meets the error.
  auto onDelete = [](int status) {
    return [status](const RecordedRequest& r) -> std::optional<Response> {
      if (r.method != "DELETE") return std::nullopt;
      return testserver::reply(status, "<html>no</html>");
    };
  };
  auto redirectAway = [foreign](int status) {
    return [status, foreign](const RecordedRequest& r) -> std::optional<Response> {
      if (r.method != "GET") return std::nullopt;
      return testserver::reply(status, "", {{"Location", foreign}});
    };
  };
  auto reset = [](const RecordedRequest&) -> std::optional<Response> {
    Response r;
    r.fault = testserver::Fault::kResetBeforeHeaders;
    return r;
  };
  const std::string proxied =
      "http://puser:" + std::string(kProxyPassword) + "@127.0.0.1:" + std::to_string(proxy_.port());
  // Fields are name, environment, Atera override, Elasticsearch override and whether the process
  // ends. In the last case kKey is still the start of the altered key, so shown() recognises it
  // there too.
  const Case cases[] = {
      {"bad statuses everywhere", {{"ATERA_URL", ateraBase()}}, onDelete(500), html(403), false},
      {"listing refused by the key", {{"ATERA_URL", ateraBase()}}, html(401), nullptr, false},
      {"addresses with user info and error statuses",
       {{"ATERA_URL", ateraBase("auser:" + std::string(kAteraUrlPassword) + "@")},
        {"ELASTICSEARCH_URL", "http://euser:" + std::string(kEsUrlPassword) +
                                  "@127.0.0.1:" + std::to_string(elastic_->server().port())}},
       onDelete(404),
       html(404),
       false},
      {"connection refused at an address with user info",
       {{"ATERA_URL", "http://auser:" + std::string(kAteraUrlPassword) + "@" + refused.substr(7)}},
       nullptr,
       nullptr,
       true},
      {"reset before the head", {{"ATERA_URL", ateraBase()}}, reset, nullptr, true},
      {"lookup reset before the head", {{"ATERA_URL", ateraBase()}}, nullptr, reset, true},
      {"listing redirected to another host",
       {{"ATERA_URL", ateraBase("auser:" + std::string(kAteraUrlPassword) + "@")}},
       redirectAway(302),
       nullptr,
       false},
      {"lookup redirected to another host",
       {{"ATERA_URL", ateraBase()}},
       nullptr,
       redirectAway(307),
       false},
      {"redirect to a refused address",
       {{"ATERA_URL", ateraBase()}},
       nullptr,
       [refused](const RecordedRequest&) -> std::optional<Response> {
         return testserver::reply(302, "", {{"Location", refused + "/gone"}});
       },
       true},
      {"through a proxy with user info",
       {{"ATERA_URL", "http://atera.test:" + std::to_string(fake_->server().port())},
        {"ELASTICSEARCH_URL", "http://elastic.test:" + std::to_string(elastic_->server().port())},
        {"HTTP_PROXY", proxied}},
       onDelete(500),
       html(503),
       false},
      {"proxy towards a refused address",
       {{"ATERA_URL", "http://atera.test:" + refused.substr(refused.rfind(':') + 1)},
        {"HTTP_PROXY", proxied}},
       nullptr,
       nullptr,
       true},
      {"key with a line break",
       {{"ATERA_URL", ateraBase()}, {"ATERA_KEY", std::string(kKey) + "\r\nX-Injected: 1"}},
       nullptr,
       nullptr,
       true},
  };
  size_t masked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing lets a case be judged by its own traffic. proxy_ is not cleared: its requests add
    // up, are checked again in later cases, and are needed by the check after the loop.
    fake_->server().clear();
    elastic_->server().clear();
    foreign_.clear();
    // Set for each case, also when it is nullptr, so that the previous case's override doesn't
    // stay in force.
    fake_->setOverride(c.atera);
    elastic_->setOverride(c.elastic);
    ASSERT_NO_FATAL_FAILURE(run(c.env));
    if (c.stops) {
      EXPECT_EQ(exporter_->wait(std::chrono::seconds(10)), 1) << exporter_->stderrText();
    } else {
      // Must be an ASSERT, since the next line reads through last_.
      ASSERT_TRUE(last_.has_value()) << exporter_->stderrText();
      EXPECT_EQ(last_->status, 200);
    }
    expectNoLeak();
    // Chosen by the case's name, so renaming a redirect case can drop this check. Without it, a
    // redirect that was never followed would pass as showing no leak.
    if (c.name.find("another host") != std::string::npos) {
      EXPECT_FALSE(foreign_.requests().empty());
    }
    // An address's password that a line shows is masked.
    const std::string log = exporter_->stderrText();
    for (const std::string user : {"auser:", "euser:"}) {
      // The masked text contains the bare one, so equal counts mean that no occurrence is
      // unmasked: two "auser:" with one masked compare as 2 and 1 and fail.
      EXPECT_EQ(count(log, user), count(log, user + "***@127.0.0.1:")) << log;
      masked += count(log, user + "***@");
    }
    // Ends this case's exporter before the next one starts; its standard error has to be read
    // before this point.
    exporter_.reset();
  }
  // The cases reached the hosts and lines they were meant to.
  EXPECT_FALSE(proxy_.requests().empty());
  // The counts in the loop also agree at 0 and 0, so this makes sure that masked addresses really
  // were logged.
  EXPECT_GE(masked, 3u);
}

}  // namespace
}  // namespace atera::testing
