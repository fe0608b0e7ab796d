// Sequential GETs against the local TLS test double: requests per second and full TLS
// handshakes per request, with TLS sessions shared between connections and without. Every 2xx
// answer empties the idle pool, so each request opens a connection: session sharing decides
// whether that connection resumes or pays for a full handshake.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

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

void sequentialGets(benchmark::State& state, bool shareSessions, int status) {
  useTestAuthority();
  const std::string body(2048, 'x');
  TestServer server([&](const RecordedRequest&) { return reply(status, body); }, {.tls = true});
  const std::string url = server.url("/atera-agents/_doc/0f1e2d3c");
  atera::resetHttpClientForTesting(shareSessions);
  // A non-2xx answer logs a line per request: keep those out of the report.
  int savedErr = ::dup(STDERR_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY);
  if (status >= 300 && devNull >= 0) ::dup2(devNull, STDERR_FILENO);
  for (auto _ : state) {
    benchmark::DoNotOptimize(atera::getRestMethod(url, "Authorization", "Basic dTpw"));
  }
  if (savedErr >= 0) ::dup2(savedErr, STDERR_FILENO);
  if (savedErr >= 0) ::close(savedErr);
  if (devNull >= 0) ::close(devNull);
  const auto stats = atera::httpClientStats();
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["full_handshakes_per_req"] = static_cast<double>(stats.tls_full_handshakes) / n;
  state.counters["resumed_per_req"] = static_cast<double>(stats.tls_resumed_handshakes) / n;
  state.counters["connections_per_req"] = static_cast<double>(stats.connections_opened) / n;
  state.counters["server_full_handshakes"] = static_cast<double>(server.fullHandshakes());
}

// 200: the pool is emptied after each answer (a new connection every time).
void BM_TlsGetSharedSessions(benchmark::State& s) { sequentialGets(s, true, 200); }
void BM_TlsGetUnsharedSessions(benchmark::State& s) { sequentialGets(s, false, 200); }
// 404: the connection is kept, for comparison with keep-alive reuse.
void BM_TlsGetKeptConnection(benchmark::State& s) { sequentialGets(s, true, 404); }

BENCHMARK(BM_TlsGetSharedSessions)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TlsGetUnsharedSessions)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TlsGetKeptConnection)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
