// The process-wide outbound HTTP client on libcurl: one pool of idle keep-alive connections,
// proxy selection from the environment, our own redirect loop, transparent gzip decoding.
// getRestMethod/delRestMethod (rest.h) are its only production callers.
//
// Thread-safe: every function may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace atera {

// Runs libcurl's global initialisation. Idempotent (std::call_once); the first request also
// calls it, so start-up may call it early to keep the order explicit but need not.
void initHttpClient();

enum class HttpMethod { kGet, kDelete };

struct HttpAnswer {
  long status = 0;   // status of the last answer of the redirect chain
  std::string body;  // its body, decoded; what arrived before a failure while reading it
};

// Sends one request with "Content-Type: application/json; charset=utf-8" and the header
// `headerKey: headerValue` (canonical name, replacing a header of the same name), follows
// redirects (at most 10 requests) and returns the final answer whatever its status. After a 2xx
// answer every idle connection of the pool is closed.
// Ends the process with status 1 after one log line when the URL doesn't parse
// ("parse \"URL\": cause") or the transport fails ("Get \"URL\": cause" / "Delete ...").
HttpAnswer sendRequest(HttpMethod method, const std::string& url, const std::string& headerKey,
                       const std::string& headerValue);

// The most requests the transfer engine (submitRequest) keeps in flight at once; the rest wait.
inline constexpr size_t kMaxTransfersInFlight = 256;

using HttpCompletion = std::function<void(HttpAnswer)>;

// The same request as sendRequest, with the same headers, redirects, proxy, TLS settings and
// failures (a transport failure still ends the process), but without blocking: the request is
// queued to the process's transfer engine, one thread that drives every submitted request
// through a libcurl multi handle, at most kMaxTransfersInFlight at once, in submission order.
// `done` runs once, on the engine thread, with the final answer; it must not wait for other
// submitted requests and should be short, since no other completion runs meanwhile.
// Closing idle connections after a 2xx answer: see the transfer engine in http_client.cc.
void submitRequest(HttpMethod method, std::string url, std::string headerKey,
                   std::string headerValue, HttpCompletion done);

// "x-api-KEY" -> "X-Api-Key": first letter and letters after '-' upper case, the rest lower.
// A name holding a character outside the HTTP token set is returned unchanged.
std::string canonicalHeaderKey(std::string_view key);

// The URL as it may appear in a log line: a password in the user information becomes "***".
std::string redactUrl(std::string_view url);

// Counters since the process started (or the last resetHttpClientForTesting).
struct HttpClientStats {
  uint64_t requests_sent = 0;        // transfers started, redirect hops included
  uint64_t connections_opened = 0;   // new connections (CURLINFO_NUM_CONNECTS)
  uint64_t tls_full_handshakes = 0;  // new TLS connections without session resumption
  uint64_t tls_resumed_handshakes = 0;
  uint64_t idle_handles_closed = 0;  // idle pooled connections closed (2xx, age, limits)
};
HttpClientStats httpClientStats();

// For tests and benchmarks only: closes every idle connection, zeroes the counters and makes the
// next request read the environment again. `shareTlsSessions` false keeps each connection's TLS
// session to itself (every new connection then does a full handshake).
void resetHttpClientForTesting(bool shareTlsSessions = true);

}  // namespace atera
