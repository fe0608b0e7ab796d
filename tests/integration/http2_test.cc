// HTTP/2 for real: the lookups of one pass against Debian's nghttpd serving agent documents
// from a folder over TLS (a throwaway authority), multiplexed on one connection, each with its
// credentials.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support.h"
#include "test_server.h"
#include "upstream/elasticsearch.h"
#include "upstream/http_client.h"

namespace atera {
namespace {

using testing::ChildProcess;
using testing::TempDir;

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The full path of `program` on PATH or in the system directories, empty when there is none.
std::string findProgram(const std::string& program) {
  const std::string cmd = "PATH=\"$PATH:/usr/sbin:/sbin\" command -v " + program;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[512] = {0};
  std::string out = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Http2Test, LookupsOfAPassAreMultiplexedOnOneConnectionWithTheirCredentials) {
  const std::string nghttpd = findProgram("nghttpd");
  if (nghttpd.empty()) GTEST_SKIP() << "no nghttpd (Debian's nghttp2-server)";
  TempDir dir;
  const auto& certs = testserver::TestCertificates::get();
  const auto key = dir.write("server.key", certs.server_key_pem);
  const auto cert = dir.write("server.crt", certs.server_cert_pem);
  certs.writeCa(dir.path() / "ca.pem");
  constexpr int kDevices = 40;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < kDevices; ++i) {
    const std::string guid = "guid-" + std::to_string(i);
    expected[guid] = i % 2 ? "Linux" : "Windows";
    dir.write("htdocs/atera-agents/_doc/" + guid,
              "{\"_id\":\"" + guid + "\",\"found\":true,\"_source\":{\"OSType\":\"" +
                  expected[guid] + "\"}}");
  }
  const int port = testing::freeLoopbackPort();
  ChildProcess server({nghttpd, "-v", "-a", "127.0.0.1", "-d", (dir.path() / "htdocs").string(),
                       std::to_string(port), key.string(), cert.string()},
                      dir.path());
  for (int i = 0; i < 500 && !accepts(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(accepts(port)) << server.stderrText();

  HttpClientOptions options = HttpClientOptions::fromEnvironment();
  options.proxy = {};
  options.ca_file = (dir.path() / "ca.pem").string();
  HttpClient client(std::move(options));
  const std::string credential = basicAuth("elastic", "s3cret");
  std::map<std::string, std::string> got;
  {
    HttpSession pass(client);
    for (const auto& [guid, os] : expected) {
      getOSTypeAsync(pass, "https://localhost:" + std::to_string(port), credential, guid,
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
    log = server.stdoutText();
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
