// A RequestHandler made of functions, for the tests and benchmarks that put the HTTP server in
// front of a handler of their own: the answer comes from a function that returns it or hands it
// to its Respond (before returning or later), and a second function says which requests may
// block, that is run on a worker (unset: every request). Header-only; wants atera_service.
//
// Thread-safe as far as the functions it is given are.
#pragma once

#include <functional>
#include <utility>

#include "service/request_handler.h"
#include "service/router.h"

namespace atera::testing {

class FunctionHandler : public RequestHandler {
 public:
  using MayBlock = std::function<bool(const HttpRequest&)>;

  explicit FunctionHandler(AsyncHandler handler, MayBlock mayBlock = {})
      : handler_(std::move(handler)), may_block_(std::move(mayBlock)) {}
  // The same for a function that answers before returning.
  explicit FunctionHandler(Handler handler, MayBlock mayBlock = {})
      : FunctionHandler(
            [handler = std::move(handler)](const HttpRequest& request, const Respond& respond) {
              respond(handler(request));
            },
            std::move(mayBlock)) {}

  bool mayBlock(const HttpRequest& request) override { return !may_block_ || may_block_(request); }
  void serve(const HttpRequest& request, const Respond& respond) override {
    handler_(request, respond);
  }

 private:
  AsyncHandler handler_;
  MayBlock may_block_;
};

// The MayBlock of a handler that never blocks.
inline bool neverBlocks(const HttpRequest&) { return false; }

}  // namespace atera::testing
