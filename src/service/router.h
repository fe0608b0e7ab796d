// The request router: cleans request paths (301 to the canonical form), matches exact decoded
// paths in table order, answers 404 otherwise; and indexHandler, which sends "/" to the
// metrics path. The server hands requests to it as a RequestHandler (request_handler.h).
//
// Router is thread-safe once its routes are added: serve only reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_message.h"
#include "service/request_handler.h"

namespace atera {

// A route's handler that answers before returning.
using Handler = std::function<HttpResponse(const HttpRequest&)>;
// A route's handler that may answer later: it calls the Respond it is given, before returning or
// afterwards from any thread (a scrape waiting for a collection pass that others started).
using AsyncHandler = std::function<void(const HttpRequest&, Respond)>;

// The canonical form of a decoded path: empty -> "/", a leading "/" added, runs of slashes
// collapsed, "." segments dropped, ".." removing itself and the segment before it (never above
// the root), a trailing slash kept. Cleaning a cleaned path changes nothing.
std::string cleanPath(std::string_view path);

// Decodes "%XX" sequences ("+" stays "+"). Returns false when a "%" isn't followed by two hex
// digits.
bool percentDecodePath(std::string_view encoded, std::string* decoded);

// Encodes a decoded path for a URL: RFC 3986 path characters and "/" stay, every other byte
// becomes "%XX".
std::string encodePath(std::string_view path);

class Router : public RequestHandler {
 public:
  // Adds a route; routes are tried in the order they were added. `mayBlock`: the handler may
  // take long (see mayBlock below). Not to be called once serving has begun.
  void handle(std::string path, Handler handler, bool mayBlock = false);
  // The same for a handler that may answer later.
  void handleAsync(std::string path, AsyncHandler handler, bool mayBlock = false);

  // True when serving `request` would call a handler added with `mayBlock`; the router's own
  // answers (400, 301, 404) never block.
  bool mayBlock(const HttpRequest& request) override;

  // Routes one request: 400 when the path's percent-encoding is malformed, 301 to the cleaned
  // path (query kept) when the path isn't canonical, the handler of the first route whose path
  // equals the decoded path byte for byte, else 404 "404 page not found". Method and query
  // play no part in matching. The router's own answers are given before this returns; a route's
  // handler answers when it does.
  void serve(const HttpRequest& request, const Respond& respond) override;

 private:
  struct Route {
    std::string path;
    AsyncHandler handler;
    bool may_block;
  };
  // The route whose path equals the request's decoded, already canonical path, or nullptr.
  const Route* find(const HttpRequest& request) const;

  std::vector<Route> routes_;
};

// The handler of "/": 308 to `metricsPath` (cleaned like a path; anything from a "?" kept as
// it is; a value starting with "//" used unchanged) with non-ASCII and control bytes of the
// Location percent-encoded. GET and HEAD also get "text/html; charset=utf-8"; GET alone gets
// a small HTML link as body.
HttpResponse indexHandler(const std::string& metricsPath, const HttpRequest& request);

}  // namespace atera
