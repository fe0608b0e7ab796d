// Sequential GETs against the local TLS test double: requests per second and full TLS
// handshakes per request, with TLS sessions shared between connections and without, when each
// request is a pass of its own (so it opens a connection: session sharing decides whether that
// connection resumes or pays for a full handshake), and when all go through one pass's kept
// connection.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "test_server.h"
#include "upstream/http_client.h"
#include "upstream/rest.h"

namespace {

using atera::testserver::RecordedRequest;
using atera::testserver::reply;
using atera::testserver::TestServer;

void useTestAuthority() {
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() /
             ("atera-rest-bench-ca-" + std::to_string(::getpid()) + ".pem");
    atera::testserver::TestCertificates::get().writeCa(p);
    return p.string();
  }();
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

// `onePass` false: each request is a pass of its own (a new connection every time); true: every
// request of the run goes through one session and its kept connection.
void sequentialGets(benchmark::State& state, bool shareSessions, bool onePass) {
  useTestAuthority();
  const std::string body(2048, 'x');
  TestServer server([&](const RecordedRequest&) { return reply(200, body); }, {.tls = true});
  const std::string url = server.url("/atera-agents/_doc/0f1e2d3c");
  atera::HttpClientOptions options = atera::HttpClientOptions::fromEnvironment();
  options.share_tls_sessions = shareSessions;
  atera::HttpClient client(std::move(options));
  std::optional<atera::HttpSession> kept;
  if (onePass) kept.emplace(client);
  for (auto _ : state) {
    std::optional<atera::HttpSession> own;
    if (!onePass) own.emplace(client);
    atera::HttpSession& pass = onePass ? *kept : *own;
    benchmark::DoNotOptimize(atera::getRestMethod(pass, url, {"Authorization", "Basic dTpw"}).body);
  }
  const auto stats = client.stats();
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["full_handshakes_per_req"] = static_cast<double>(stats.tls_full_handshakes) / n;
  state.counters["resumed_per_req"] = static_cast<double>(stats.tls_resumed_handshakes) / n;
  state.counters["connections_per_req"] = static_cast<double>(stats.connections_opened) / n;
  state.counters["server_full_handshakes"] = static_cast<double>(server.fullHandshakes());
}

void BM_TlsGetSharedSessions(benchmark::State& s) { sequentialGets(s, true, false); }
void BM_TlsGetUnsharedSessions(benchmark::State& s) { sequentialGets(s, false, false); }
void BM_TlsGetKeptConnection(benchmark::State& s) { sequentialGets(s, true, true); }

BENCHMARK(BM_TlsGetSharedSessions)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TlsGetUnsharedSessions)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TlsGetKeptConnection)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
