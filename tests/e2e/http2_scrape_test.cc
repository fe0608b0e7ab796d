// The exporter against real HTTP/2 peers on loopback: Atera is the fake upstream behind nghttpx
// (HTTP/2 over TLS, offered by ALPN), and Elasticsearch is nghttpd serving the agent documents
// from a folder. What the peers' logs show: which client connection carried each page and each
// lookup. A pass's pages travel as streams of one connection, its lookups as streams of another;
// and since connections outlive the pass, the next passes use those same two connections.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exporter_fixture.h"
#include "http2_peers.h"

namespace atera::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kAlerts = 500;  // 10 pages of 50
constexpr int kPages = kAlerts / 50;
constexpr int kDevices = 25;
constexpr const char* kListing = "/api/v3/alerts";
constexpr const char* kLookups = "/atera-agents/_doc/";

std::string guidOf(int device) { return "h2-device-" + std::to_string(device); }
std::string osOf(int device) { return device % 3 == 0 ? "Linux" : "Windows"; }

class Http2ScrapeTest : public ExporterTest {
 protected:
  void SetUp() override {
    if (Http2Front::binary().empty()) {
      GTEST_SKIP() << "no nghttpx (Debian's nghttp2-proxy; scripts/install-deps.sh installs it)";
    }
    if (Http2FileServer::binary().empty()) {
      GTEST_SKIP() << "no nghttpd (Debian's nghttp2-server; scripts/install-deps.sh installs it)";
    }
    // Every alert its own (distinct titles): nothing to prune, so no DELETE opens a connection
    // of its own and every Atera request is a listing page.
    std::string alerts, agents;
    for (int i = 0; i < kAlerts; ++i) {
      const int device = i % kDevices;
      alerts += (i ? "," : "") + alertJson(1000 + i, "Disk " + std::to_string(i),
                                           "PC-" + std::to_string(device), guidOf(device),
                                           "2021-01-01T00:00:00Z");
    }
    for (int d = 0; d < kDevices; ++d) {
      agents += (d ? "," : "") + agentJson(guidOf(d), osOf(d));
      docs_.write(std::string(kLookups).substr(1) + guidOf(d),
                  "{\"_index\":\"atera-agents\",\"_id\":\"" + guidOf(d) +
                      "\",\"found\":true,\"_source\":{\"OSType\":\"" + osOf(d) + "\"}}");
    }
    setData(alerts, agents);

    const std::string base = fake_->baseUrl();
    Http2FrontOptions front;
    front.log_connections = true;
    atera_ = std::make_unique<Http2Front>(std::stoi(base.substr(base.rfind(':') + 1)), front);
    ASSERT_TRUE(atera_->waitReady(10s)) << atera_->log();
    elasticsearch_ = std::make_unique<Http2FileServer>(docs_.path());
    ASSERT_TRUE(elasticsearch_->waitReady(10s)) << elasticsearch_->log();
    start({{"ATERA_URL", atera_->url()},
           {"ELASTICSEARCH_URL", elasticsearch_->url()},
           {"SSL_CERT_FILE", atera_->caFile().string()},
           {"TIME_ZONE", "UTC"}});
  }

  // The exporter first, so that the peers need not wait for its kept connections to go.
  void TearDown() override {
    exporter_.reset();
    if (elasticsearch_) {
      EXPECT_TRUE(elasticsearch_->stop()) << elasticsearch_->log();
    }
    if (atera_) {
      EXPECT_TRUE(atera_->stop()) << atera_->log();
    }
  }

  // One scrape, which must list every alert with its device's OS type from the lookups; then
  // waits until both peers have logged every request the pass made.
  void scrapeAll() {
    RawResponse answer = scrape();
    ASSERT_EQ(answer.status, 200) << answer.body << exporter_->stderrText();
    EXPECT_EQ(sampleValue(answer.body, "atera_exporter_pass_listing_complete"), 1);
    const std::vector<std::string> lines = alertLines(answer.body);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kAlerts)) << answer.body.substr(0, 2000);
    size_t linuxLines = 0;
    for (const std::string& line : lines) linuxLines += count(line, "ostype=\"Linux\"");
    EXPECT_EQ(linuxLines, static_cast<size_t>(kAlerts / kDevices * ((kDevices + 2) / 3)));
    ++scrapes_;
    const size_t pages = upstreamRequests("GET", kListing).size();
    EXPECT_GE(pages, kPages * scrapes_);
    EXPECT_GE(atera_->waitForRequests(pages, 10s), pages) << atera_->log();
    const size_t lookups = kDevices * scrapes_;
    EXPECT_EQ(elasticsearch_->waitForRequests(kLookups, lookups, 10s), lookups);
    EXPECT_TRUE(upstreamRequests("DELETE", "/").empty());
  }

  // The requests on `connections`, all together.
  static size_t requestsOn(const std::vector<PeerConnection>& connections) {
    size_t n = 0;
    for (const PeerConnection& c : connections) n += c.requests;
    return n;
  }

  TempDir docs_;
  std::unique_ptr<Http2Front> atera_;
  std::unique_ptr<Http2FileServer> elasticsearch_;
  size_t scrapes_ = 0;
};

TEST_F(Http2ScrapeTest, APassSendsItsPagesOnOneConnectionAndItsLookupsOnAnother) {
  ASSERT_NO_FATAL_FAILURE(scrapeAll());

  const std::vector<PeerConnection> atera = atera_->connections(kListing);
  ASSERT_EQ(atera.size(), 1u) << "a connection per page?";
  EXPECT_EQ(atera_->acceptedConnections(), 1u) << "a connection that carried no page";
  EXPECT_EQ(atera[0].alpn, "h2");
  EXPECT_EQ(atera[0].requests, upstreamRequests("GET", kListing).size());
  EXPECT_GE(atera[0].requests, static_cast<size_t>(kPages));
  // nghttpx passed every page on, and nothing else came to it.
  EXPECT_EQ(atera_->requests().size(), atera[0].requests);

  const std::vector<PeerConnection> lookups = elasticsearch_->connections(kLookups);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].requests, static_cast<size_t>(kDevices));
}

// Connections outlive the pass: three passes in a row, each of 10 pages and 25 lookups, still
// one connection to each peer.
TEST_F(Http2ScrapeTest, PassesInARowKeepUsingTheirConnections) {
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(scrapeAll());

  const std::vector<PeerConnection> atera = atera_->connections(kListing);
  EXPECT_EQ(requestsOn(atera), upstreamRequests("GET", kListing).size());
  EXPECT_EQ(atera.size(), 1u) << "connections to Atera over three passes";
  EXPECT_EQ(atera_->acceptedConnections(), 1u);
  const std::vector<PeerConnection> lookups = elasticsearch_->connections(kLookups);
  EXPECT_EQ(requestsOn(lookups), static_cast<size_t>(3 * kDevices));
  EXPECT_EQ(lookups.size(), 1u) << "connections to Elasticsearch over three passes";
}

}  // namespace
}  // namespace atera::testing
