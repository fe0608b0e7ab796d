// Real HTTP/2 peers on loopback for tests and benchmarks, from Debian's nghttp2 packages, both
// over TLS with the test certificates (tools/testserver) and offering h2 by ALPN:
//
//  - Http2Front: nghttpx (nghttp2-proxy) in front of an HTTP/1.1 server on 127.0.0.1, such as
//    the fake upstream, so that a client sees an HTTP/2 server with the same routes. Its access
//    log tells which client connection carried each request.
//  - Http2FileServer: nghttpd (nghttp2-server) serving the files of a folder; its verbose log
//    tells which connection carried each request.
//
// Each runs as a child process in a directory of its own, started by the constructor and stopped
// by stop() or the destructor. An object belongs to one thread; the child answers on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace atera::testing {

// One client connection, as a peer's log shows it: the connections that carried at least one
// request (a connection that carried none, such as a readiness probe, is not in the logs).
struct PeerConnection {
  std::string id;        // the peer's name for it: the client port, or nghttpd's connection number
  std::string alpn;      // "h2" or "http/1.1" (Http2Front only)
  bool resumed = false;  // its TLS session was resumed (Http2Front only)
  size_t requests = 0;   // of the requests counted (those on the paths asked for)
};

struct Http2FrontOptions {
  // The SETTINGS_MAX_CONCURRENT_STREAMS nghttpx advertises (its default is 100).
  int max_concurrent_streams = 100;
  // nghttpx logs at level INFO, so that acceptedConnections() can count every connection it
  // accepted, with or without requests: a line per frame and header, too much for a benchmark.
  bool log_connections = false;
};

class Http2Front {
 public:
  // One request as nghttpx logged it, once its answer was sent.
  struct Request {
    std::string remote_port;  // the client connection: unique among the connections open at once
    std::string alpn;
    bool resumed = false;
    std::string method;
    std::string path;  // with its query
    int status = 0;
  };

  // The path of nghttpx, empty when it is not installed.
  static std::string binary();

  // Starts nghttpx on a free port of 127.0.0.1 in front of `backendPort` (plain HTTP/1.1 on
  // 127.0.0.1). nghttpx must be installed.
  explicit Http2Front(int backendPort, Http2FrontOptions options = {});
  ~Http2Front();
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  // Waits up to `timeout` for nghttpx to listen; false (with log() telling why) when it did not,
  // or when it ended.
  bool waitReady(std::chrono::milliseconds timeout) const;
  int port() const { return port_; }
  // "https://<host>:<port>", no trailing slash. "localhost" and "127.0.0.1" are both in the
  // certificate; a client keeps separate connections for the two names.
  std::string url(std::string_view host = "localhost") const;
  // The CA certificate that signed nghttpx's certificate, for SSL_CERT_FILE or a client's CA file.
  const std::filesystem::path& caFile() const { return ca_file_; }

  // Every request logged so far, in the order nghttpx finished them.
  std::vector<Request> requests() const;
  // The client connections that carried a request whose path starts with `pathPrefix`, in the
  // order of their first such request, with the number of such requests each carried.
  std::vector<PeerConnection> connections(std::string_view pathPrefix = "/") const;
  // Waits up to `timeout` until at least `n` requests are logged; returns how many are.
  size_t waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Every client connection nghttpx accepted so far, whether it carried a request or not; only
  // with `log_connections` (else 0).
  size_t acceptedConnections() const;

  // Stops nghttpx (SIGTERM), and kills it when it is still there after 5 s. True when it ended
  // on the first. (Not SIGQUIT, its graceful stop: a child of a background job inherits that
  // signal ignored.)
  bool stop();
  // nghttpx's error log (its start, its failures).
  std::string log() const;

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class Http2FileServer {
 public:
  // The path of nghttpd, empty when it is not installed.
  static std::string binary();

  // Starts nghttpd on a free port of 127.0.0.1, serving the files under `root` (their paths
  // are the request paths; a query is not part of the name). nghttpd must be installed.
  explicit Http2FileServer(const std::filesystem::path& root);
  ~Http2FileServer();
  Http2FileServer(const Http2FileServer&) = delete;
  Http2FileServer& operator=(const Http2FileServer&) = delete;

  // Waits up to `timeout` for nghttpd to accept a connection (that probe carries no request, so
  // connections() leaves it out).
  bool waitReady(std::chrono::milliseconds timeout) const;
  int port() const { return port_; }
  std::string url(std::string_view host = "localhost") const;
  const std::filesystem::path& caFile() const { return ca_file_; }

  // The connections whose requests asked for a path that starts with `pathPrefix`, in the order
  // of their first such request, with the number of such requests each carried.
  std::vector<PeerConnection> connections(std::string_view pathPrefix = "/") const;
  // Waits up to `timeout` until `n` requests on such paths are logged; returns how many are.
  size_t waitForRequests(std::string_view pathPrefix, size_t n,
                         std::chrono::milliseconds timeout) const;
  // nghttpd's verbose log: every frame, every header of every request.
  std::string log() const;
  // Ends nghttpd (SIGTERM, SIGKILL after 5 s); true when it ended on the first.
  bool stop();

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace atera::testing
