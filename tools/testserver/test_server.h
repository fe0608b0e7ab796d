// A programmable HTTP/1.1 (optionally TLS) server on 127.0.0.1 for tests, the demo upstreams
// and benchmarks, plus a minimal forward proxy. Each test decides every answer through a handler
// and can read back every request, connection and TLS handshake the server saw.
//
// Usage:
//   atera::testserver::TestServer server([](const RecordedRequest& r) {
//     return reply(200, "{}");
//   });
//   getRestMethod(session, server.url("/path"), {"X-Api-Key", "k"});
//   EXPECT_EQ(server.requests().size(), 1u);
//
// Thread-safe: every member may be called from any thread while the server runs; the handler
// runs on the server's threads, possibly several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atera::testserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;  // as received ("GET", "DELETE", "CONNECT", ...)
  std::string target;  // request target as received ("/a?b", or absolute form through a proxy)
  HeaderList headers;  // in order, names as received
  std::string body;
  uint64_t connection_id = 0;        // 1, 2, ... in accept order; equal ids share a connection
  uint64_t index_on_connection = 0;  // 0 for the first request of its connection
  unsigned short peer_port = 0;
  bool tls = false;

  // The first value of header `name` (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // How many times header `name` appears (case-insensitive).
  size_t headerCount(std::string_view name) const;
};

enum class Fault {
  kNone,
  kCloseBeforeHeaders,   // close the connection (FIN) instead of answering
  kResetBeforeHeaders,   // reset the connection (RST) instead of answering
  kCutBodyAfterHeaders,  // send the head announcing the whole body, half the body, then close
  kStallAfterHeaders,    // send the head announcing the whole body, half the body, then nothing
                         // more until the client closes
};

struct Response {
  int status = 200;
  HeaderList headers;  // added as given; Content-Length is set by the server
  std::string body;
  bool gzip = false;                   // compress the body and add "Content-Encoding: gzip"
  std::chrono::milliseconds delay{0};  // wait before answering (a timer: other requests go on)
  Fault fault = Fault::kNone;
  bool close = false;  // answer with "Connection: close" and close afterwards
  // After the answer, announced as kept alive, the connection is closed (FIN) or reset (RST)
  // a moment later, as a peer or a middlebox that drops idle connections does.
  enum class Drop { kNone, kClose, kReset };
  Drop drop_after = Drop::kNone;
};

using Handler = std::function<Response(const RecordedRequest&)>;

// A plain answer: `status`, `body` and extra `headers`, no fault, no delay.
inline Response reply(int status, std::string body = {}, HeaderList headers = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A throwaway certificate authority and a server certificate it signed for "localhost" and
// 127.0.0.1, created in memory the first time they are needed (one per process). No key is
// ever written to disk.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  static const TestCertificates& get();
  // Writes the CA certificate (public part only) to `path` for SSL_CERT_FILE.
  void writeCa(const std::filesystem::path& path) const;
};

// Another throwaway certificate authority, for tests that need several (client certificates,
// a CA the server doesn't trust). Keys stay in memory; copies share one CA. Not thread-safe.
class TestCa {
 public:
  explicit TestCa(const std::string& name);
  const std::string& certPem() const;
  struct Issued {
    std::string cert_pem;
    std::string key_pem;
  };
  // A certificate for `commonName` with the subject alternative names `sans` in OpenSSL's
  // form ("DNS:localhost,IP:127.0.0.1"; empty: none), for TLS clients when `client`, else for
  // servers.
  Issued issue(const std::string& commonName, const std::string& sans, bool client) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct ServerOptions {
  bool tls = false;
  int threads = 2;
  unsigned short port = 0;  // 0: any free port on 127.0.0.1
  bool record = true;       // keep every request for requests(); off for long runs
};

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();  // stops serving and joins the threads
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const;
  // "http[s]://<host>:<port><path>", host 127.0.0.1 unless given ("localhost" reaches the
  // same server under another name).
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  void setHandler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  uint64_t connectionsAccepted() const;
  uint64_t openConnections() const;  // accepted and not yet closed
  uint64_t fullHandshakes() const;
  uint64_t resumedHandshakes() const;
  // Forgets recorded requests and zeroes the counters (connection ids keep increasing).
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A forward proxy on 127.0.0.1: absolute-form http requests are passed on (one request per
// connection), CONNECT opens a tunnel. Whatever host a request names, the proxy connects to
// 127.0.0.1 at the requested port, so tests can use made-up names. Every request it receives is
// recorded, with its Proxy-Authorization header among the headers. Thread-safe like TestServer.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  unsigned short port() const;
  std::vector<RecordedRequest> requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// gzip (RFC 1952) of `data` at the default level.
std::string gzipCompress(std::string_view data);

}  // namespace atera::testserver
