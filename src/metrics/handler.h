// The exposition handler: gathers a registry on every request and answers with the negotiated
// format (text 0.0.4 or protocol buffers), gzip-compressed when accepted, or 500 and the error.
//
// Thread-safe: serve may run for any number of requests at once.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/http_message.h"
#include "metrics/registry.h"

namespace atera::metrics {

class ExpositionHandler {
 public:
  virtual ~ExpositionHandler() = default;
  // Answers one request (any method; the server leaves the body out for HEAD), its gathering
  // given `extra` beside the registered collectors (see Registry::gather).
  virtual HttpResponse serve(const HttpRequest& request, std::span<Collector* const> extra) = 0;
  HttpResponse serve(const HttpRequest& request) { return serve(request, {}); }
  // Answers a scrape that has nothing to show with 503 and `line` as a plain-text body, counted
  // like any scrape.
  virtual HttpResponse unavailable(const std::string& line) = 0;
};

// Creates the handler of `registry` and registers in it (must-succeed) the scrape counter
// "promhttp_metric_handler_requests_total" and gauge "promhttp_metric_handler_requests_in_flight".
std::shared_ptr<ExpositionHandler> newExpositionHandler(Registry& registry);

}  // namespace atera::metrics
