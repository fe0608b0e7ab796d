// The HTTP/1.0 and 1.1 server in front of one request handler (the web gate or the router), in
// clear text or TLS, with keep-alive.
//
// A fixed set of threads serves every request, however many arrive:
// - one I/O thread (the one that calls serve) accepts, does the TLS handshakes, reads and
//   writes every connection, and answers the requests whose handler can't block (the redirect
//   of "/", a 404), so these never wait behind a scrape;
// - the workers of a WorkerPool the server is given run the handlers that may block (a scrape
//   can take minutes: one collection pass, which several scrapes may share). Beyond the pool's
//   size, such requests queue in arrival order; the I/O thread keeps serving meanwhile. A
//   handler may also answer later, from any thread: it then holds no thread while it waits (a
//   scrape that joined a pass another scrape runs), and work it posts to the same pool runs
//   there in turn.
// A client that goes away (closes or resets its connection) while its request waits for a
// worker, runs there or waits for its answer is noticed within a fraction of a second: its
// connection is closed at once, and a request that has not reached a worker yet never runs. A
// handler already running goes on to its end; its answer is dropped. (A client that only shuts
// down its sending side while waiting for the answer counts as gone too.)
// The slow-client protections are the same in clear text and over TLS: the wait for a request
// (and for the TLS handshake) is bounded, the header and body sizes are limited.
//
// A failure inside one connection's step (an exception) closes or ends that step only and writes
// one log line; the server goes on serving.
//
// Thread-safe: stop may be called from any thread; listen and serve from one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/request_handler.h"
#include "service/worker_pool.h"

namespace boost::asio::ssl {
class context;
}

namespace atera {

struct HttpServerCore;

struct HttpServerOptions {
  // The TLS context of each new connection, or null for clear text; unset: clear text always.
  // Called on the I/O thread.
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tls;
};

class HttpServer {
 public:
  // `handler` answers every request, and its mayBlock says where each one runs: on a worker of
  // `workers` when it may block, else on the I/O thread. The handler may run for several
  // requests at once; a handler that throws before it has answered gets 500 for its request (and
  // the log one line). Each request carries the flag the server sets when its client goes
  // (HttpRequest::abandoned). Both must outlive the server, and whoever owns the pool joins it
  // (WorkerPool::join) before the server is destroyed: a task still running there may answer
  // one of this server's requests.
  HttpServer(RequestHandler& handler, WorkerPool& workers, HttpServerOptions options = {});
  // Stops serving; it does not join the pool (see above).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `host` and `port` (see listen_address.h). An empty host means every
  // local address (IPv6 dual-stack, IPv4 alone where IPv6 is missing), else an IP address or a
  // name to look up; the port is a number or a service name. False on a failure, with its text
  // in *error, naming the address as "host:port" ("listen tcp :80: bind: Permission denied").
  bool listen(std::string_view host, std::string_view port, std::string* error);

  // The bound port, once listen has succeeded.
  unsigned short port() const;

  // Serves until the listener fails, returning false with the failure's text in *error, or until
  // stop(), returning true.
  bool serve(std::string* error);

  // Makes serve return; answers in progress are abandoned.
  void stop();

 private:
  std::unique_ptr<HttpServerCore> core_;  // the I/O context, the listener and what they serve
};

}  // namespace atera
