// A real Prometheus server (Debian's /usr/bin/prometheus) scraping the real exporter, which
// reads the in-process fake upstream; the example alerting rules are loaded too. Everything
// listens on 127.0.0.1 and every wait is bounded.
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "exporter_fixture.h"
#include "test_server.h"

namespace atera::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using Labels = std::map<std::string, std::string>;

constexpr auto kDeadline = std::chrono::seconds(60);

// One GET to Prometheus's HTTP API; HTTP/1.0 so the answer comes whole, never chunked.
std::optional<json::value> apiGet(int port, const std::string& target) {
  RawConnection c(port, 5);
  if (!c.connected()) return std::nullopt;
  c.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::optional<RawResponse> r = c.read();
  if (!r || r->status != 200) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(r->body, ec);
  if (ec) return std::nullopt;
  return v;
}

// Polls `check` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& check) {
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

Labels labelsOf(const json::object& metric) {
  Labels out;
  for (const auto& [k, v] : metric) out[std::string(k)] = std::string(v.as_string());
  return out;
}

// `text` with every byte but the unreserved ones percent-encoded, for a query parameter.
std::string urlEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// `text` with every `from` replaced by `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class PrometheusTest : public ExporterTest {
 protected:
  PrometheusTest() = default;
  explicit PrometheusTest(fake::FakeOptions options) : ExporterTest(std::move(options)) {}

  // Starts Prometheus scraping the exporter every second under the examples' job name, with the
  // examples' rules evaluated every second.
  // `scrapeOptions`: more lines of the job, indented by four blanks (scheme, tls_config, ...).
  // `interval` and `timeout`: the scrape interval and timeout in Prometheus's form.
  void startPrometheus(const std::string& scrapeOptions = "", const std::string& interval = "1s",
                       const std::string& timeout = "1s") {
    prom_port_ = freeLoopbackPort();
    const fs::path config =
        prom_dir_.write("prometheus.yml",
                        "global:\n"
                        "  scrape_interval: " +
                            interval +
                            "\n"
                            "  scrape_timeout: " +
                            timeout +
                            "\n"
                            "  evaluation_interval: 1s\n"
                            "rule_files:\n"
                            "  - " +
                            (sourceDir() / "examples/atera-alerts.rules.yml").string() +
                            "\n"
                            "scrape_configs:\n"
                            "  - job_name: atera-alerts\n" +
                            scrapeOptions +
                            "    static_configs:\n"
                            "      - targets: ['127.0.0.1:" +
                            std::to_string(port_) + "']\n");
    fs::create_directory(prom_dir_.path() / "data");
    prometheus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ATERA_PROMETHEUS, "--config.file=" + config.string(),
                                 "--storage.tsdb.path=" + (prom_dir_.path() / "data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(prom_port_)},
        prom_dir_.path());
    ASSERT_TRUE(eventually([&] {
      RawConnection c(prom_port_, 2);
      if (!c.connected()) return false;
      c.send("GET /-/ready HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
      auto r = c.read();
      return r && r->status == 200;
    })) << prometheus_->stderrText();
  }

  ~PrometheusTest() override {
    if (prometheus_) {
      // A clean stop first, so the storage directory is released before it is removed.
      prometheus_->kill(SIGTERM);
      if (!prometheus_->wait(std::chrono::seconds(15))) prometheus_->kill(SIGKILL);
    }
  }

  std::string instance() const { return "127.0.0.1:" + std::to_string(port_); }

  TempDir prom_dir_;
  std::unique_ptr<ChildProcess> prometheus_;
  int prom_port_ = 0;
};

TEST_F(PrometheusTest, ScrapesTheAlertsWithTheirLabelsAndEvaluatesTheExampleRules) {
  setData(
      alertJson(1, "Disk full", "PC-1", "g-1", "2021-03-01T10:00:00Z", "ACME", "Critical", "Disk") +
          "," +
          alertJson(2, "CPU hot", "SRV-2", "g-2", "2021-07-14T07:05:00Z", "Globex", "Warning",
                    "Hardware"),
      agentJson("g-1", "Windows") + "," + agentJson("g-2", "Linux"));
  start();
  startPrometheus();

  const std::vector<Labels> expected = {
      {{"__name__", "atera_alert"},
       {"category", "Disk"},
       {"created", "2021-03-01 11:00:00 +0100 CET"},
       {"customer", "ACME"},
       {"host", "PC-1"},
       {"instance", instance()},
       {"job", "atera-alerts"},
       {"ostype", "Windows"},
       {"severity", "Critical"},
       {"title", "Disk full"}},
      {{"__name__", "atera_alert"},
       {"category", "Hardware"},
       {"created", "2021-07-14 09:05:00 +0200 CEST"},
       {"customer", "Globex"},
       {"host", "SRV-2"},
       {"instance", instance()},
       {"job", "atera-alerts"},
       {"ostype", "Linux"},
       {"severity", "Warning"},
       {"title", "CPU hot"}},
  };
  std::vector<Labels> seen;
  bool found = eventually([&] {
    auto v = apiGet(prom_port_, "/api/v1/query?query=atera_alert");
    if (!v) return false;
    seen.clear();
    for (const auto& sample : v->at("data").at("result").as_array()) {
      seen.push_back(labelsOf(sample.at("metric").as_object()));
      if (sample.at("value").as_array().at(1).as_string() != "1") return false;
    }
    std::sort(seen.begin(), seen.end());
    return seen == expected;
  });
  EXPECT_TRUE(found) << "last seen " << seen.size() << " series\nexporter:\n"
                     << exporter_->stderrText() << "\nprometheus:\n"
                     << prometheus_->stderrText();

  std::string health, lastError;
  EXPECT_TRUE(eventually([&] {
    auto v = apiGet(prom_port_, "/api/v1/targets?state=active");
    if (!v) return false;
    const auto& targets = v->at("data").at("activeTargets").as_array();
    if (targets.size() != 1) return false;
    health = std::string(targets[0].at("health").as_string());
    lastError = std::string(targets[0].at("lastError").as_string());
    return health == "up" && targets[0].at("labels").at("instance").as_string() == instance();
  })) << "health "
      << health << ": " << lastError;

  // The example rules load and evaluate without error against the real series: the critical
  // alert is pending (its 15 minutes have not passed); both alerts, created in 2021, have been
  // open for more than a day, each with its Atera severity.
  using Raised = std::tuple<std::string, std::string, std::string>;  // name, state, severity
  std::vector<Raised> raised;
  EXPECT_TRUE(eventually([&] {
    auto rules = apiGet(prom_port_, "/api/v1/rules");
    if (!rules) return false;
    size_t ok = 0, total = 0;
    for (const auto& group : rules->at("data").at("groups").as_array()) {
      for (const auto& rule : group.at("rules").as_array()) {
        ++total;
        if (rule.at("health").as_string() == "ok") ++ok;
      }
    }
    if (total == 0 || ok != total) return false;
    auto alerts = apiGet(prom_port_, "/api/v1/alerts");
    if (!alerts) return false;
    raised.clear();
    for (const auto& alert : alerts->at("data").at("alerts").as_array()) {
      const auto& labels = alert.at("labels");
      raised.emplace_back(std::string(labels.at("alertname").as_string()),
                          std::string(alert.at("state").as_string()),
                          std::string(labels.at("severity").as_string()));
      if (labels.at("alertname").as_string() == "AteraCriticalAlertOpen" &&
          labels.at("host").as_string() != "PC-1") {
        return false;
      }
    }
    std::sort(raised.begin(), raised.end());
    return raised == std::vector<Raised>{{"AteraAlertOpenTooLong", "firing", "Critical"},
                                         {"AteraAlertOpenTooLong", "firing", "Warning"},
                                         {"AteraCriticalAlertOpen", "pending", "critical"}};
  })) << "alerts seen: "
      << raised.size() << "\n"
      << prometheus_->stderrText();
}

// Passes slower than the scrape timeout: every scrape is still answered in time (from the
// newest complete pass), so the target stays up and the alert series never go stale.
TEST_F(PrometheusTest, PassesSlowerThanTheScrapeTimeoutKeepTheTargetUp) {
  setData(alertJson(1, "Disk full", "PC-1", "g-1", "2021-03-01T10:00:00Z") + "," +
              alertJson(2, "CPU hot", "SRV-2", "g-2", "2021-07-14T07:05:00Z"),
          "");
  start();
  startPrometheus("", "2s", "2s");
  auto scalar = [&](const std::string& promql) -> std::optional<double> {
    auto v = apiGet(prom_port_, "/api/v1/query?query=" + urlEncode(promql));
    if (!v) return std::nullopt;
    const auto& result = v->at("data").at("result").as_array();
    if (result.size() != 1) return std::nullopt;
    return std::stod(std::string(result[0].at("value").as_array().at(1).as_string()));
  };
  ASSERT_TRUE(eventually([&] { return scalar("count(atera_alert)") == 2; }))
      << prometheus_->stderrText();

  // From now on a pass takes 4 s, twice the scrape timeout.
  fake_->setListingDelay(std::chrono::seconds(4));
  const auto until = Clock::now() + std::chrono::seconds(14);
  size_t polls = 0;
  while (Clock::now() < until) {
    SCOPED_TRACE(polls);
    EXPECT_EQ(scalar("up{job=\"atera-alerts\"}"), 1);
    EXPECT_EQ(scalar("count(atera_alert)"), 2);
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(scalar("min_over_time(up{job=\"atera-alerts\"}[12s])"), 1);
  EXPECT_GT(scalar("atera_exporter_scrapes_past_deadline_total").value_or(0), 0)
      << exporter_->stderrText();
}

// The endpoint protected as README's "Securing the endpoint" shows: TLS with a certificate of a
// private CA and basic authentication; Prometheus scrapes it with tls_config and basic_auth.
TEST_F(PrometheusTest, ScrapesOverTlsWithBasicAuthentication) {
  testserver::TestCa ca("exporter CA");
  testserver::TestCa::Issued server = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1", false);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  ASSERT_NE(crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  const std::string hash = crypt_r("scrape-pw", salt, &data);
  const std::string webConfig = dir_.write("web-config.yml",
                                           "tls_server_config:\n"
                                           "  cert_file: exporter.crt\n"
                                           "  key_file: exporter.key\n"
                                           "basic_auth_users:\n"
                                           "  prometheus: " +
                                               hash + "\n")
                                    .string();
  dir_.write("exporter.crt", server.cert_pem);
  dir_.write("exporter.key", server.key_pem);
  const std::string caFile = prom_dir_.write("exporter-ca.crt", ca.certPem()).string();

  setData(alertJson(1, "Disk full", "PC-1", "g-1", "2021-03-01T10:00:00Z"),
          agentJson("g-1", "Windows"));
  start({{"WEB_CONFIG_FILE", webConfig}});
  startPrometheus(
      "    scheme: https\n"
      "    tls_config:\n"
      "      ca_file: " +
      caFile +
      "\n"
      "      server_name: localhost\n"
      "    basic_auth:\n"
      "      username: prometheus\n"
      "      password: scrape-pw\n");

  std::string up, host;
  EXPECT_TRUE(eventually([&] {
    auto v = apiGet(prom_port_, "/api/v1/query?query=up");
    if (!v) return false;
    const auto& result = v->at("data").at("result").as_array();
    if (result.size() != 1) return false;
    up = std::string(result[0].at("value").as_array().at(1).as_string());
    return up == "1";
  })) << "up "
      << up << "\n"
      << prometheus_->stderrText();
  EXPECT_TRUE(eventually([&] {
    auto v = apiGet(prom_port_, "/api/v1/query?query=atera_alert");
    if (!v) return false;
    const auto& result = v->at("data").at("result").as_array();
    if (result.size() != 1) return false;
    host = std::string(result[0].at("metric").at("host").as_string());
    return host == "PC-1";
  })) << "host "
      << host;
  EXPECT_TRUE(eventually([&] {
    auto alerts = apiGet(prom_port_, "/api/v1/alerts");
    if (!alerts) return false;
    for (const auto& alert : alerts->at("data").at("alerts").as_array()) {
      if (alert.at("labels").at("alertname").as_string() == "AteraCriticalAlertOpen") return true;
    }
    return false;
  }));
  EXPECT_EQ(exporter_->stderrText().find("scrape-pw"), std::string::npos);
}

// The demo's setting: the sample data served in pages of 10 alerts.
class PrometheusDemoTest : public PrometheusTest {
 protected:
  PrometheusDemoTest() : PrometheusTest(fake::FakeOptions{.max_page_size = 10}) {}

  // One instant query; the status code and the decoded answer (null when it isn't JSON).
  std::pair<int, json::value> query(const std::string& promql) {
    RawConnection c(prom_port_, 5);
    if (!c.connected()) return {0, nullptr};
    c.send("GET /api/v1/query?query=" + urlEncode(promql) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::optional<RawResponse> r = c.read();
    if (!r) return {0, nullptr};
    boost::system::error_code ec;
    json::value v = json::parse(r->body, ec);
    return {r->status, ec ? json::value(nullptr) : v};
  }
};

// One query of the dashboard, and where it comes from.
struct DashboardQuery {
  std::string where;  // panel or variable, for the failure messages
  std::string expr;
};

// The families the dashboard may read although the demo doesn't fill them: their queries must
// parse, and return a series only when the family is in the scrape.
const std::set<std::string> kMayBeAbsent = {"atera_exporter_deletes_pending"};

// Every Prometheus query of examples/grafana-dashboard.json: the panels' targets, and the
// variables' queries with Grafana's label_values(<series>, <label>) as the PromQL that lists
// the same values, group by (<label>) (<series>). Checks the shape on the way.
std::vector<DashboardQuery> dashboardQueries(const json::value& dashboard) {
  std::vector<DashboardQuery> out;
  const json::object& root = dashboard.as_object();
  // The data source is an input of the import, named by every panel and target.
  bool input = false;
  for (const auto& in : root.at("__inputs").as_array()) {
    input = input || (in.at("name").as_string() == "DS_PROMETHEUS" &&
                      in.at("type").as_string() == "datasource" &&
                      in.at("pluginId").as_string() == "prometheus");
  }
  EXPECT_TRUE(input) << "no DS_PROMETHEUS data source input";
  const json::array& panels = root.at("panels").as_array();
  EXPECT_FALSE(panels.empty());
  for (const auto& panel : panels) {
    const std::string title(panel.at("title").as_string());
    SCOPED_TRACE(title);
    EXPECT_EQ(panel.at("datasource").at("uid").as_string(), "${DS_PROMETHEUS}");
    const json::array& targets = panel.at("targets").as_array();
    EXPECT_FALSE(targets.empty());
    for (const auto& target : targets) {
      EXPECT_EQ(target.at("datasource").at("uid").as_string(), "${DS_PROMETHEUS}");
      const json::value* expr = target.as_object().if_contains("expr");
      EXPECT_TRUE(expr != nullptr && expr->is_string() && !expr->as_string().empty())
          << "a target without expr";
      if (expr != nullptr && expr->is_string()) {
        out.push_back({title, std::string(expr->as_string())});
      }
    }
  }
  std::set<std::string> variables;
  for (const auto& variable : root.at("templating").at("list").as_array()) {
    const std::string name(variable.at("name").as_string());
    variables.insert(name);
    const json::value& q = variable.at("query");
    const std::string text(q.is_string() ? q.as_string() : q.at("query").as_string());
    static const std::regex kLabelValues(R"(^label_values\((.*),\s*([a-zA-Z_]\w*)\s*\)$)");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, kLabelValues)) << name << ": " << text;
    if (!m.empty()) {
      out.push_back({"variable " + name, "group by (" + m.str(2) + ") (" + m.str(1) + ")"});
    }
  }
  EXPECT_EQ(variables, (std::set<std::string>{"customer", "severity"}));
  return out;
}

// The families a query reads: the exporter's names in it.
std::set<std::string> familiesIn(const std::string& expr) {
  static const std::regex kName(R"(\b(atera_\w+|process_\w+|promhttp_\w+))");
  std::set<std::string> out;
  for (std::sregex_iterator it(expr.begin(), expr.end(), kName), end; it != end; ++it) {
    out.insert(it->str(1));
  }
  return out;
}

// Every query of the example dashboard, through Prometheus's query API against the exporter on
// the demo data, with the variables set to "all" and then to one demo customer and severity:
// each parses, and each whose families the scrape holds returns a series.
TEST_F(PrometheusDemoTest, EveryDashboardQueryParsesAndTheDemoFillsIt) {
  boost::system::error_code ec;
  const json::value dashboard =
      json::parse(readFile(sourceDir() / "examples/grafana-dashboard.json"), ec);
  ASSERT_FALSE(ec) << "examples/grafana-dashboard.json is not JSON: " << ec.message();
  ASSERT_TRUE(dashboard.is_object());
  const std::vector<DashboardQuery> queries = dashboardQueries(dashboard);
  // What the dashboard is for: each of these families is read by some query.
  std::set<std::string> read;
  for (const auto& q : queries) read.merge(familiesIn(q.expr));
  for (const char* family :
       {"atera_alert", "atera_alert_created_timestamp_seconds",
        "atera_exporter_pass_duration_seconds", "atera_exporter_pass_listing_complete",
        "atera_exporter_upstream_requests_total", "atera_exporter_deletes_pending"}) {
    EXPECT_EQ(read.count(family), 1u) << "no query reads " << family;
  }

  std::string error;
  ASSERT_TRUE(
      fake_->loadJson(readFile(sourceDir() / "tools/fake_upstream/sample-data.json"), &error))
      << error;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(startPrometheus());

  // The families in the scrape, once the new creation-time family is stored.
  std::set<std::string> present;
  ASSERT_TRUE(eventually([&] {
    auto v = apiGet(prom_port_, "/api/v1/label/__name__/values");
    if (!v) return false;
    present.clear();
    for (const auto& name : v->at("data").as_array()) present.insert(std::string(name.as_string()));
    return present.count("atera_alert_created_timestamp_seconds") == 1 &&
           present.count("atera_exporter_upstream_requests_total") == 1;
  })) << prometheus_->stderrText();

  const std::vector<std::map<std::string, std::string>> settings = {
      {{"$customer", ".*"}, {"$severity", ".*"}},
      {{"$customer", "Cabinet Dupont"}, {"$severity", "Critical"}},
  };
  for (const auto& values : settings) {
    SCOPED_TRACE(values.at("$customer") + " / " + values.at("$severity"));
    for (const DashboardQuery& q : queries) {
      std::string expr = replaceAll(q.expr, "$__rate_interval", "1m");
      for (const auto& [variable, value] : values) expr = replaceAll(expr, variable, value);
      SCOPED_TRACE(q.where + ": " + expr);
      EXPECT_EQ(expr.find('$'), std::string::npos) << "a variable left unreplaced";
      bool needsSeries = true;
      for (const std::string& family : familiesIn(expr)) {
        if (present.count(family) == 1) continue;
        EXPECT_EQ(kMayBeAbsent.count(family), 1u) << family << " is not in the scrape";
        needsSeries = false;
      }
      size_t series = 0;
      int status = 0;
      std::string answer;
      // Until it has series (a rate needs two scrapes); a query that doesn't parse (400) never
      // will.
      eventually([&] {
        auto [code, v] = query(expr);
        status = code;
        answer = json::serialize(v);
        if (code == 400) return true;
        if (code != 200 || !v.is_object() || v.at("status").as_string() != "success") return false;
        series = v.at("data").at("result").as_array().size();
        return !needsSeries || series > 0;
      });
      EXPECT_EQ(status, 200) << answer;
      if (needsSeries && status == 200) {
        EXPECT_GT(series, 0u) << answer;
      }
    }
  }
}

}  // namespace
}  // namespace atera::testing
