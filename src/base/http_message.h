// The plain request and answer that handlers exchange with the HTTP server, so that handlers
// know nothing of the server library; the metrics handlers and the front end both name them.
// Also plainTextAnswer, the one form of every short text answer (refusals, errors, 404).
//
// Plain values and a pure function; not synchronised, except the request's abandoned flag, which
// the server sets from its I/O thread and handlers read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atera {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // the request target as received: path and query, still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  // Set by the server when the client goes away before its answer; null for a request no server
  // watches (tests).
  std::shared_ptr<const std::atomic<bool>> abandoned = nullptr;

  // The first header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  // True once the client has gone: an answer would not be written, so the work is not needed.
  bool isAbandoned() const { return abandoned != nullptr && abandoned->load(); }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the server leaves it out for HEAD
};

// An answer of `status` whose body is `text` as given, with "Content-Type: text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff", in that order.
HttpResponse plainTextAnswer(int status, std::string text);

}  // namespace atera
