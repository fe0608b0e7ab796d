// The HTTP/1.0 and 1.1 server in front of the router: asynchronous I/O on two threads, keep-
// alive, and every request's handler run on a thread of its own, so that a scrape that takes
// minutes never holds up another connection.
//
// Thread-safe: stop may be called from any thread; listen and serve from one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/router.h"

namespace atera {

class HttpServer {
 public:
  // `handler` answers every request; it may run for many requests at once.
  explicit HttpServer(Handler handler);
  // Stops serving and waits for the handlers still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `address`, "host:port". An empty host means every local address
  // (IPv6 dual-stack, IPv4 alone where IPv6 is missing); the port is a number or a service
  // name. Returns the empty text, or the error's text ("listen tcp :80: bind: Permission
  // denied").
  std::string listen(std::string_view address);

  // The bound port, once listen has succeeded.
  unsigned short port() const;

  // Serves until the listener fails, returning the error's text, or until stop(), returning
  // the empty text.
  std::string serve();

  // Makes serve return; answers in progress are abandoned.
  void stop();

  struct Impl;  // the I/O state, shared with the connections

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace atera
