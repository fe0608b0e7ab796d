// What the HTTP server hands every request to (the router, or the web gate in front of it), and
// Respond, the callback through which a handler gives its answer.
//
// An interface: implementations are called from the server's I/O thread and its workers at
// once, so they must be thread-safe.
#pragma once

#include <functional>

#include "base/http_message.h"

namespace atera {

// Hands over the answer to a request; callable from any thread, exactly once.
using Respond = std::function<void(HttpResponse)>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // True when serve may block for `request` (a scrape, a bcrypt check): the server then calls
  // it on a worker rather than on its I/O thread.
  virtual bool mayBlock(const HttpRequest& request) = 0;
  // Answers `request` through `respond`, before returning or later from any thread.
  virtual void serve(const HttpRequest& request, const Respond& respond) = 0;
};

}  // namespace atera
