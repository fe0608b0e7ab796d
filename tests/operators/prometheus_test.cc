// A real Prometheus server (Debian's /usr/bin/prometheus) scraping the real exporter, which
// reads the in-process fake upstream; the example alerting rules are loaded too. Everything
// listens on 127.0.0.1 and every wait is bounded.
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

class PrometheusTest : public ExporterTest {
 protected:
  // Starts Prometheus scraping the exporter every second under the examples' job name, with the
  // examples' rules evaluated every second.
  // `scrapeOptions`: more lines of the job, indented by four blanks (scheme, tls_config, ...).
  void startPrometheus(const std::string& scrapeOptions = "") {
    prom_port_ = freeLoopbackPort();
    const fs::path config =
        prom_dir_.write("prometheus.yml",
                        "global:\n"
                        "  scrape_interval: 1s\n"
                        "  scrape_timeout: 1s\n"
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
  // alert is pending (its 15 minutes have not passed), the warning raises nothing.
  std::vector<std::pair<std::string, std::string>> pending;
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
    pending.clear();
    for (const auto& alert : alerts->at("data").at("alerts").as_array()) {
      const auto& labels = alert.at("labels");
      pending.emplace_back(std::string(labels.at("alertname").as_string()),
                           std::string(alert.at("state").as_string()));
      if (labels.at("alertname").as_string() == "AteraCriticalAlertOpen" &&
          labels.at("host").as_string() != "PC-1") {
        return false;
      }
    }
    return pending ==
           std::vector<std::pair<std::string, std::string>>{{"AteraCriticalAlertOpen", "pending"}};
  })) << "alerts seen: "
      << pending.size() << "\n"
      << prometheus_->stderrText();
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

}  // namespace
}  // namespace atera::testing
