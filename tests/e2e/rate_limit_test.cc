// The exporter's Atera request budget behind a real rate limiter: nginx, on loopback, lets a
// little more than ATERA_REQUESTS_PER_MINUTE through per minute and answers 429 beyond, in front
// of the fake's Atera role (Elasticsearch is reached directly). A pass whose pages and DELETEs
// exceed the budget must never meet a 429: the listing and the lookups go first and the scrape is
// answered, and the DELETEs over the budget wait for the window.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter_fixture.h"

namespace atera::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBudget = 10;  // ATERA_REQUESTS_PER_MINUTE
// nginx lets 1 + burst requests through at once, then one per 60 / rate s: two more than the
// budget in either case, so a client that keeps to its budget never sees a 429.
constexpr int kNginxRate = kBudget + 2;
constexpr int kPageSize = 5;
constexpr int kPages = 4;
constexpr int kDuplicates = 12;

std::optional<fs::path> findNginx() {
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / "nginx";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Debian's nginx in the foreground, one process, every path it writes under `dir`: it runs the
// same as root or not.
class Nginx {
 public:
  Nginx(const fs::path& binary, const fs::path& dir, int upstreamPort) : dir_(dir) {
    port_ = freeLoopbackPort();
    for (const char* sub : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      fs::create_directories(dir_ / sub);
    }
    const std::string d = dir_.string();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << d << "/error.log;\npid " << d << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format codes '$status $request_method $request_uri';\n"
         << "  access_log " << d << "/access.log codes;\n"
         << "  client_body_temp_path " << d << "/client_body;\n"
         << "  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  limit_req_zone $binary_remote_addr zone=atera:1m rate=" << kNginxRate << "r/m;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    location / {\n"
         << "      limit_req zone=atera burst=" << kNginxRate << " nodelay;\n"
         << "      limit_req_status 429;\n"
         << "      proxy_pass http://127.0.0.1:" << upstreamPort << ";\n"
         << "      proxy_http_version 1.1;\n"
         << "      proxy_set_header Connection \"\";\n"
         << "      proxy_set_header Host $http_host;\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
    conf.close();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{binary.string(), "-p", d, "-e", d + "/error.log", "-c",
                                 d + "/nginx.conf"},
        dir_);
  }

  // True once nginx accepts connections (at most 10 s).
  bool waitReady() const {
    for (int i = 0; i < 1000; ++i) {
      RawConnection probe(port_, 1);
      if (probe.connected()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  int port() const { return port_; }
  std::string errorLog() const { return readFile(dir_ / "error.log"); }

  // The status codes nginx logged, by code, and the lines themselves.
  std::map<int, int> statusCounts() const {
    std::map<int, int> counts;
    std::istringstream lines(accessLog());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) ++counts[std::atoi(line.c_str())];
    }
    return counts;
  }
  std::string accessLog() const { return readFile(dir_ / "access.log"); }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class RateLimitTest : public ExporterTest {
 protected:
  RateLimitTest() : ExporterTest(options()) {}
  static fake::FakeOptions options() {
    fake::FakeOptions o;
    o.max_page_size = kPageSize;
    return o;
  }
};

int portOf(const std::string& url) { return std::atoi(url.c_str() + url.rfind(':') + 1); }

TEST_F(RateLimitTest, APassOverTheBudgetMeetsNo429AndLeavesItsDeletesWaiting) {
  const std::optional<fs::path> binary = findNginx();
  if (!binary) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";

  // kPages pages: kPages * kPageSize - kDuplicates originals and kDuplicates copies of them.
  constexpr int kOriginals = kPages * kPageSize - kDuplicates;
  std::string alerts;
  std::string agents;
  for (int i = 0; i < kOriginals; ++i) {
    const std::string guid = "g" + std::to_string(i);
    alerts += (i ? "," : "") + alertJson(100 + i, "Disk " + std::to_string(i), "PC-" + guid, guid,
                                         "2021-01-01T00:00:00Z");
    agents += (i ? "," : "") + agentJson(guid, "Linux");
  }
  for (int c = 0; c < kDuplicates; ++c) {
    const int of = c % kOriginals;
    const std::string guid = "g" + std::to_string(of);
    alerts += "," + alertJson(500 + c, "Disk " + std::to_string(of), "PC-" + guid, guid,
                              "2021-01-01T00:00:00Z");
  }
  setData(alerts, agents);

  TempDir nginxDir;
  Nginx nginx(*binary, nginxDir.path(), portOf(fake_->baseUrl()));
  ASSERT_TRUE(nginx.waitReady()) << nginx.errorLog();

  start({{"ATERA_URL", "http://127.0.0.1:" + std::to_string(nginx.port())},
         {"ATERA_REQUESTS_PER_MINUTE", std::to_string(kBudget)},
         // The widest window: the budget, not the window, bounds the starts.
         {"LISTING_CONCURRENCY", "256"},
         {"TIME_ZONE", "UTC"}});
  const auto sent = std::chrono::steady_clock::now();
  RawResponse answer = scrape();
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(answer.status, 200) << answer.body << exporter_->stderrText();

  // Answered once the listing and the lookups were done, not after the window.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(alertLines(answer.body).size(), static_cast<size_t>(kOriginals));
  EXPECT_EQ(sampleValue(answer.body, "atera_exporter_pass_listing_complete"), 1);
  EXPECT_EQ(sampleValue(answer.body, "atera_exporter_pass_alerts{stage=\"pruned\"}"), kDuplicates);
  // Within the first 60 s only kBudget - kPages DELETEs can have started.
  const std::optional<double> pending = sampleValue(answer.body, "atera_exporter_deletes_pending");
  ASSERT_TRUE(pending.has_value());
  EXPECT_GE(*pending, kDuplicates - (kBudget - kPages));
  EXPECT_EQ(answer.body.find("code=\"429\""), std::string::npos) << answer.body;

  // The DELETEs the window allows go out; the rest stay queued.
  EXPECT_EQ(waitForDeletes(kBudget - kPages), static_cast<size_t>(kBudget - kPages));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(upstreamRequests("DELETE", "/api/v3/alerts/").size(),
            static_cast<size_t>(kBudget - kPages));
  EXPECT_EQ(upstreamRequests("GET", "/api/v3/alerts").size(), static_cast<size_t>(kPages));

  // nginx passed every request of the budget and refused none.
  const std::map<int, int> codes = nginx.statusCounts();
  EXPECT_EQ(codes, (std::map<int, int>{{200, kBudget}})) << nginx.accessLog();

  // The limiter is real: asking beyond what it allows gets 429 within a few requests.
  bool refused = false;
  for (int i = 0; i < kNginxRate + 2 && !refused; ++i) {
    RawConnection c(nginx.port(), 5);
    ASSERT_TRUE(c.connected());
    c.send(
        "GET /api/v3/alerts?itemsInPage=50&alertStatus=Open HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "X-Api-Key: " +
        std::string(kApiKey) + "\r\nConnection: close\r\n\r\n");
    std::optional<RawResponse> r = c.read();
    ASSERT_TRUE(r.has_value());
    refused = r->status == 429;
  }
  EXPECT_TRUE(refused) << nginx.accessLog();
}

}  // namespace
}  // namespace atera::testing
