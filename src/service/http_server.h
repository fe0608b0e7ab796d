// The HTTP/1.0 and 1.1 server in front of one request handler (the web gate or the router), in
// clear text or TLS, with keep-alive.
//
// A fixed set of threads serves every request, however many arrive:
// - one I/O thread (the one that calls serve) accepts, does the TLS handshakes, reads and
//   writes every connection, and answers the requests whose handler can't block (the redirect
//   of "/", a 404), so these never wait behind a scrape;
// - a small fixed pool of workers runs the handlers that may block (a scrape can take minutes:
//   one collection pass, which several scrapes may share). Beyond the pool's size, such requests
//   queue in arrival order; the I/O thread keeps serving meanwhile. A handler may also answer
//   later, from any thread: it then holds no thread while it waits (a scrape that joined a pass
//   another scrape runs), and work it posts runs on the same pool.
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
// Thread-safe: stop and post may be called from any thread; listen and serve from one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/router.h"

namespace boost::asio::ssl {
class context;
}

namespace atera {

struct HttpServerOptions {
  // The TLS context of each new connection, or null for clear text; unset: clear text always.
  // Called on the I/O thread.
  std::function<std::shared_ptr<boost::asio::ssl::context>()> tls;
  // For a server built on a function: true when it may block for this request, which then runs
  // on the pool; otherwise on the I/O thread. Unset: every request runs on the pool. Called on
  // the I/O thread. A server built on a RequestHandler asks the handler instead.
  std::function<bool(const HttpRequest&)> may_block;
  // Size of the worker pool.
  int workers = 3;
};

class HttpServer {
 public:
  // `handler` answers every request, and its mayBlock says where each one runs; it may run for
  // several requests at once and must outlive the server. A handler that throws before it has
  // answered gets 500 for its request (and the log one line).
  explicit HttpServer(RequestHandler& handler, HttpServerOptions options = {});
  // The same for a function, with options.may_block.
  explicit HttpServer(AsyncHandler handler, HttpServerOptions options = {});
  // The same for a handler that answers before returning.
  explicit HttpServer(Handler handler, HttpServerOptions options = {});
  // Stops serving and waits for the handlers still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `address`, "host:port". An empty host means every local address
  // (IPv6 dual-stack, IPv4 alone where IPv6 is missing); the port is a number or a service
  // name. False on a failure, with its text in *error ("listen tcp :80: bind: Permission
  // denied").
  bool listen(std::string_view address, std::string* error);

  // The bound port, once listen has succeeded.
  unsigned short port() const;

  // Serves until the listener fails, returning false with the failure's text in *error, or until
  // stop(), returning true.
  bool serve(std::string* error);

  // Makes serve return; answers in progress are abandoned.
  void stop();

  // Runs `task` on a worker, after the requests and tasks already queued there. An exception it
  // throws is logged (one line) and dropped. Callable from any thread while the server exists.
  void post(std::function<void()> task);
  // Runs `task` as post does once `when` has come (a timer of the I/O thread); dropped when the
  // server stops first. Callable from any thread while the server exists.
  void postAt(std::chrono::steady_clock::time_point when, std::function<void()> task);

 private:
  struct Impl;  // the I/O context, the listener and the worker pool
  std::unique_ptr<Impl> impl_;
};

}  // namespace atera
