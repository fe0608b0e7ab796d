// HTTP/2 for real: the lookups of one pass against Debian's nghttpd serving agent documents
// from a folder over TLS (a throwaway authority), multiplexed on one connection, each with its
// credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "http2_peers.h"
#include "support.h"
#include "upstream/elasticsearch.h"
#include "upstream/http_client.h"

namespace atera {
namespace {

using testing::Http2FileServer;
using testing::TempDir;

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Http2Test, LookupsOfAPassAreMultiplexedOnOneConnectionWithTheirCredentials) {
  if (Http2FileServer::binary().empty()) GTEST_SKIP() << "no nghttpd (Debian's nghttp2-server)";
  TempDir dir;
  constexpr int kDevices = 40;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < kDevices; ++i) {
    const std::string guid = "guid-" + std::to_string(i);
    expected[guid] = i % 2 ? "Linux" : "Windows";
    dir.write("atera-agents/_doc/" + guid, "{\"_id\":\"" + guid +
                                               "\",\"found\":true,\"_source\":{\"OSType\":\"" +
                                               expected[guid] + "\"}}");
  }
  Http2FileServer server(dir.path());
  ASSERT_TRUE(server.waitReady(std::chrono::seconds(5))) << server.log();

  HttpClientOptions options = HttpClientOptions::fromEnvironment();
  options.proxy = {};
  options.ca_file = server.caFile().string();
  HttpClient client(std::move(options));
  const std::string credential = basicAuth("elastic", "s3cret");
  std::map<std::string, std::string> got;
  {
    HttpSession pass(client);
    for (const auto& [guid, os] : expected) {
      getOSTypeAsync(pass, server.url(), credential, guid,
                     [&got, guid = guid](OSTypeAnswer lookup) {
                       EXPECT_EQ(lookup.answer.status, 200);
                       got[guid] = std::move(lookup.os_type);
                     });
    }
    pass.run();
  }
  EXPECT_EQ(got, expected);
  const HttpClientStats stats = client.stats();
  EXPECT_EQ(stats.connections_opened, 1u);
  EXPECT_EQ(stats.tls_full_handshakes, 1u);
  // nghttpd's verbose log shows each request's header block, on streams of one connection.
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = server.log();
    if (occurrences(log, "authorization: Basic " + credential) >= kDevices) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(occurrences(log, "authorization: Basic " + credential), static_cast<size_t>(kDevices))
      << log.substr(0, 4000);
  EXPECT_EQ(occurrences(log, ":path: /atera-agents/_doc/guid-"), static_cast<size_t>(kDevices));
  // Every header block arrived on one connection (nghttpd numbers them; the readiness probe
  // above was one too), on as many streams.
  std::set<std::string> connections, streams;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("authorization: Basic") == std::string::npos) continue;
    connections.insert(line.substr(0, line.find(']') + 1));
    const size_t at = line.find("(stream_id=");
    if (at != std::string::npos) streams.insert(line.substr(at, line.find(')', at) - at));
  }
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(streams.size(), static_cast<size_t>(kDevices));
}

}  // namespace
}  // namespace atera
