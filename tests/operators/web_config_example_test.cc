// examples/web-config.yml as an operator uses it: beside throwaway certificate files, promtool
// accepts it and the exporter serves with it, to the password its comment names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support.h"
#include "test_server.h"
#include "tls_http.h"

namespace atera::testing {
namespace {

using namespace std::chrono_literals;

TEST(WebConfigExampleTest, PromtoolAcceptsItAndTheExporterServesWithIt) {
  TempDir dir;
  testserver::TestCa ca("example CA");
  testserver::TestCa::Issued server = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1", false);
  std::filesystem::create_directory(dir.path() / "tls");
  dir.write("tls/exporter.crt", server.cert_pem);
  dir.write("tls/exporter.key", server.key_pem);
  const auto config =
      dir.write("web-config.yml", readFile(sourceDir() / "examples/web-config.yml"));

  // From another directory: relative names are the file's, not the working directory's.
  ChildProcess promtool({ATERA_PROMTOOL, "check", "web-config", config.string()}, "/");
  EXPECT_EQ(promtool.wait(60s), 0) << promtool.stdoutText() << promtool.stderrText();

  int port = freeLoopbackPort();
  ChildProcess exporter(
      {(binaryDir() / "atera-alerts-exporter").string(), "--web.config.file=" + config.string()},
      dir.path(),
      {{"ATERA_KEY", "key-1"},
       {"ELASTICSEARCH_USER", "user-1"},
       {"ELASTICSEARCH_PASSWORD", "pw-1"},
       {"PORT", std::to_string(port)},
       {"LISTEN_ADDRESS", "127.0.0.1"}});
  ASSERT_TRUE(exporter.waitForStderr("Server start", 10s)) << exporter.stderrText();
  TlsClientOptions client;
  client.ca_pem = ca.certPem();
  std::optional<RawResponse> r;
  for (int i = 0; i < 100 && !r; ++i) {
    r = tlsRequest(port, client, "/", "Authorization: Basic cHJvbWV0aGV1czpjaGFuZ2UtbWU=\r\n");
    if (!r) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r.has_value()) << exporter.stderrText();
  EXPECT_EQ(r->status, 308);  // prometheus:change-me
  EXPECT_EQ(r->header("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(tlsRequest(port, client, "/")->status, 401);
}

}  // namespace
}  // namespace atera::testing
