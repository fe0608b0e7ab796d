/*
 * Starts nghttpx or nghttpd as a child process and rebuilds, from the log each one writes, which
 * client connection carried which request. A constructor picks a free port, writes the
 * certificates into the object's own directory and launches the program, but does not wait for it
 * to listen, so waitReady() has to succeed before a client connects. The query methods read the
 * whole log afresh on each call, and the wait methods poll every 10 ms until enough has appeared
 * or the time is up.
 */
#include "http2_peers.h"

#include <signal.h>

#include <sstream>
#include <thread>

#include "raw_http.h"
#include "test_server.h"

namespace atera::testing {
namespace {

namespace fs = std::filesystem;

// Writes the test authority's certificate and the server's key and certificate under `dir`.
void writeCertificates(const TempDir& dir, fs::path* ca, fs::path* key, fs::path* cert) {
  const auto& certs = testserver::TestCertificates::get();
  *key = dir.write("server.key", certs.server_key_pem);
  *cert = dir.write("server.crt", certs.server_cert_pem);
  *ca = dir.path() / "ca.pem";
  certs.writeCa(*ca);
}

// Ends `process` with `signal`, and with SIGKILL when it is still there after 5 s.
bool end(ChildProcess* process, int signal) {
  process->kill(signal);
  if (process->wait(std::chrono::seconds(5)).has_value()) return true;
  process->kill(SIGKILL);
  // This second wait sees the killed child gone; the result stays false because the first signal
  // was not enough.
  process->wait(std::chrono::seconds(5));
  return false;
}

// Adds one request on connection `id` to `out`, which keeps the order of first requests.
void count(const std::string& id, const std::string& alpn, bool resumed,
           std::vector<PeerConnection>* out) {
  // The linear scan keeps the entries in first-seen order; alpn and resumed stay as the
  // connection's first request gave them.
  for (PeerConnection& c : *out) {
    if (c.id == id) {
      ++c.requests;
      return;
    }
  }
  out->push_back(PeerConnection{id, alpn, resumed, 1});
}

}  // namespace

// ---- nghttpx -----------------------------------------------------------------------------------

std::string Http2Front::binary() { return findProgram("nghttpx"); }

Http2Front::Http2Front(int backendPort, Http2FrontOptions options) {
  port_ = freeLoopbackPort();
  fs::path key, cert;
  writeCertificates(dir_, &ca_file_, &key, &cert);
  // An empty configuration file of its own: Debian's /etc/nghttpx/nghttpx.conf would add a
  // frontend on port 3000 and send the logs to syslog.
  const fs::path conf = dir_.write("nghttpx.conf", "");
  const std::string d = dir_.path().string();
  // requests() splits the access log on blanks in exactly the field order of --accesslog-format,
  // so the two must change together.
  std::vector<std::string> argv = {
      binary(),
      "--conf=" + conf.string(),
      "--single-process",
      "--workers=1",
      "--no-ocsp",
      "--no-via",
      "--frontend=127.0.0.1," + std::to_string(port_),
      "--backend=127.0.0.1," + std::to_string(backendPort),
      "--frontend-http2-max-concurrent-streams=" + std::to_string(options.max_concurrent_streams),
      "--accesslog-file=" + d + "/access.log",
      "--accesslog-format=$remote_port $alpn $tls_session_reused $method $path $status",
      "--errorlog-file=" + d + "/error.log",
  };
  if (options.log_connections) argv.push_back("--log-level=INFO");
  argv.push_back(key.string());
  argv.push_back(cert.string());
  process_ = std::make_unique<ChildProcess>(std::move(argv), dir_.path());
}

Http2Front::~Http2Front() { stop(); }

bool Http2Front::waitReady(std::chrono::milliseconds timeout) const {
  // Readiness is read from the log, not probed by connecting, so no extra connection turns up in
  // acceptedConnections(). The log is searched before the exit and the deadline are checked, so
  // even a zero timeout finds a child that already listens.
  const std::string listening = "Listening on 127.0.0.1:" + std::to_string(port_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (log().find(listening) == std::string::npos) {
    if (process_->wait(std::chrono::milliseconds(0)).has_value()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Http2Front::url(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<Http2Front::Request> Http2Front::requests() const {
  std::vector<Request> out;
  std::istringstream lines(readFile(dir_.path() / "access.log"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Request r;
    std::string reused;
    if (!(fields >> r.remote_port >> r.alpn >> reused >> r.method >> r.path >> r.status)) {
      continue;  // a line still being written
    }
    // nghttpx writes "r" for a resumed session: the line "50412 h2 r GET /x 200" gives remote_port
    // "50412", resumed true and status 200.
    r.resumed = reused == "r";
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<PeerConnection> Http2Front::connections(std::string_view pathPrefix) const {
  std::vector<PeerConnection> out;
  for (const Request& r : requests()) {
    // The client port is the key, so a later connection that reuses the port of a closed one is
    // added to the earlier entry.
    if (r.path.starts_with(pathPrefix)) count(r.remote_port, r.alpn, r.resumed, &out);
  }
  return out;
}

size_t Http2Front::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t seen = requests().size();
  while (seen < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = requests().size();
  }
  return seen;
}

size_t Http2Front::acceptedConnections() const {
  // "... INFO (shrpx_connection_handler.cc:476) [LISTEN:0x...] Accepted connection from ..."
  const std::string text = readFile(dir_.path() / "error.log");
  const std::string needle = "] Accepted connection from ";
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool Http2Front::stop() { return end(process_.get(), SIGTERM); }

// Joins standard error and the error log, so waitReady() finds the listening line in whichever of
// the two it lands.
std::string Http2Front::log() const {
  return process_->stderrText() + readFile(dir_.path() / "error.log");
}

// ---- nghttpd -----------------------------------------------------------------------------------

std::string Http2FileServer::binary() { return findProgram("nghttpd"); }

Http2FileServer::Http2FileServer(const fs::path& root) {
  port_ = freeLoopbackPort();
  fs::path key, cert;
  writeCertificates(dir_, &ca_file_, &key, &cert);
  // --verbose makes nghttpd print the header lines that connections() parses from standard output;
  // the port, key and certificate are positional and must keep this order.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{binary(), "--verbose", "--address=127.0.0.1",
                               "--htdocs=" + root.string(), std::to_string(port_), key.string(),
                               cert.string()},
      dir_.path());
}

Http2FileServer::~Http2FileServer() { stop(); }

bool Http2FileServer::waitReady(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Nothing is sent over the probe: it shows that the port accepts, not that a request succeeds.
    if (RawConnection(port_, 1).connected()) return true;
    if (process_->wait(std::chrono::milliseconds(0)).has_value()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Http2FileServer::url(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<PeerConnection> Http2FileServer::connections(std::string_view pathPrefix) const {
  // A request's header block, one line per field: "[id=3] [  0.012] recv (stream_id=5) :path: /x".
  const std::string field = ":path: " + std::string(pathPrefix);
  std::vector<PeerConnection> out;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(field);
    if (at == std::string::npos || !line.starts_with("[id=")) continue;
    if (line.find(" recv ") == std::string::npos) continue;  // a pushed request's header
    // The id is the text up to and including the first closing bracket, so the sample line above
    // gives "[id=3]"; "h2" and false are fixed values, not read from the log.
    count(line.substr(0, line.find(']') + 1), "h2", false, &out);
  }
  return out;
}

size_t Http2FileServer::waitForRequests(std::string_view pathPrefix, size_t n,
                                        std::chrono::milliseconds timeout) const {
  // Sums over the connections, since requests may be spread across several: two that carried 3 and
  // 2 give 5.
  auto total = [&] {
    size_t sum = 0;
    for (const PeerConnection& c : connections(pathPrefix)) sum += c.requests;
    return sum;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t seen = total();
  while (seen < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = total();
  }
  return seen;
}

std::string Http2FileServer::log() const { return process_->stdoutText(); }

bool Http2FileServer::stop() { return end(process_.get(), SIGTERM); }

}  // namespace atera::testing
