// The outbound HTTP client on libcurl. One HttpClient is made at start-up from the settings
// (proxy variables and trusted certificates read once, then) and handed to every call. It holds
// the process's connections for its whole life (see connection_pool.h for the bounds): kept
// alive between passes, HTTP/2-multiplexed when a TLS server offers it, at most 100 kept idle
// and none idle past the idle time-out. Requests travel in HttpSessions, one per collection pass
// and one for the DELETE queue: a session says when each of its requests starts, and its
// completions run on the thread that runs it. Redirects are followed by our own loop; gzip
// answers are decoded; a GET that finds its kept connection dead before any byte of its answer
// is sent once more on a new connection (a DELETE never is).
//
// HttpClient is thread-safe (sessions of several threads may share it); an HttpSession is used
// by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "upstream/proxy.h"
#include "upstream/request_budget.h"
#include "upstream/request_counts.h"
#include "upstream/start_queue.h"

namespace atera {

// Runs libcurl's global initialisation once (std::call_once): false, with its failure in *error,
// when it failed. Making an HttpSession also calls it (a failure then fails every request of the
// session), so a caller may call it early to keep the order explicit but need not.
bool initHttpClient(std::string* error);

enum class HttpMethod { kGet, kDelete };

// The one header a request carries beside Content-Type.
struct RequestHeader {
  std::string name;   // sent in canonical form ("x-api-KEY" -> "X-Api-Key")
  std::string value;  // never written to a log line
  // A credential goes only to the host (and port) asked first and its subdomains: a redirect
  // elsewhere drops it, as it always drops Authorization.
  bool credential = false;
};

// Why a request got no final answer. Its URL is the one it was asked for, or the redirect target
// it could not go on to.
struct HttpFailure {
  enum class Kind {
    kBadUrl,     // the URL does not parse: nothing was sent
    kTimeout,    // no whole final answer within the client's time-out
    kTransport,  // anything else: refused, reset, name, TLS, redirects, bad header ...
  };
  Kind kind = Kind::kTransport;
  HttpMethod method = HttpMethod::kGet;  // of the call's first request
  std::string url;
  std::string cause;

  // "Get \"URL\": cause" or "Delete \"URL\": cause" ("parse \"URL\": cause" for kBadUrl), with
  // a password in the URL shown as "***".
  std::string line() const;
};

// True for a status from 200 to 299.
inline bool is2xx(long status) { return status >= 200 && status <= 299; }

struct HttpAnswer {
  long status = 0;          // status of the last answer of the redirect chain; 0 on a failure
  std::string body;         // its body, decoded; what arrived before a failure while reading it
  std::string retry_after;  // its Retry-After header, as sent; empty when absent
  std::optional<HttpFailure> failure;  // set when there is no final answer
};

// The default of HttpClientOptions::timeout.
inline constexpr std::chrono::milliseconds kDefaultUpstreamTimeout =
    std::chrono::seconds(kDefaultUpstreamTimeoutSeconds);

struct HttpClientOptions {
  ProxyEnvironment proxy;
  std::string ca_file;  // trusted certificates (SSL_CERT_FILE), empty for the system's
  std::string ca_dir;   // SSL_CERT_DIR
  // False keeps each connection's TLS session to itself (every new connection then does a full
  // handshake); for benchmarks.
  bool share_tls_sessions = true;
  RequestCounts* counts = nullptr;  // where the REST operations count their requests, if any
  // A connection idle this long is not used again (and the pool closes them all once nothing has
  // been in flight for this long).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  // The most requests a session keeps in flight at once to the host of its listing requests when
  // it does not multiplex (over HTTP/1.1 each is a connection): the listing window's bound, at
  // least kMinRequestsPerHost, the bound of every other host. A host seen answering over HTTP/2
  // takes up to kMaxTransfersInFlight, as streams of one connection.
  size_t requests_per_host = 64;
  // The longest a request may take from the moment it starts (leaves the session's queue) to the
  // last byte of its final answer, every request of its redirect chain included. Past it the
  // request is a transport failure.
  std::chrono::milliseconds timeout = kDefaultUpstreamTimeout;

  // The proxy variables, SSL_CERT_FILE and SSL_CERT_DIR of the process environment now.
  static HttpClientOptions fromEnvironment();
};

// Counters since the client was made.
struct HttpClientStats {
  uint64_t requests_sent = 0;        // transfers started, redirect hops included
  uint64_t connections_opened = 0;   // new connections (CURLINFO_NUM_CONNECTS)
  uint64_t tls_full_handshakes = 0;  // new TLS connections without session resumption
  uint64_t tls_resumed_handshakes = 0;
};

// The most requests a session keeps in flight at once, and so the most connections it opens; the
// rest wait in submission order.
inline constexpr size_t kMaxTransfersInFlight = 256;
// The fewest requests a session keeps in flight at once to one host and port
// (HttpClientOptions::requests_per_host is raised to it).
inline constexpr size_t kMinRequestsPerHost = 32;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpClientStats stats() const;
  RequestCounts* counts() const;

  // Whether the host and port of `url` answered the latest request that reached it over HTTP/2
  // (false before any did): its requests are then streams of one connection.
  bool multiplexes(const std::string& url) const;

 private:
  friend class HttpSession;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using HttpCompletion = std::function<void(HttpAnswer)>;

// When a queued request may start, beyond the session's own bounds.
struct RequestPacing {
  // Each request of the redirect chain takes one start from it, waiting for the budget when
  // it has none left; the request has not started while it waits. Null: no budget.
  RequestBudget* budget = nullptr;
  // A session's waiting requests start listing first, then normal ones. A host's first request
  // in the session sets the host's bound: requests_per_host for a listing request, else
  // kMinRequestsPerHost.
  RequestPriority priority = RequestPriority::kNormal;
  // The request waits at least until then (a Retry-After).
  std::chrono::steady_clock::time_point not_before{};
  // The caller took the first request's start from `budget` already (a queue that must know
  // when its requests start); the redirect hops after it take theirs.
  bool start_taken = false;
};

class HttpSession {
 public:
  // `client` must outlive the session.
  explicit HttpSession(HttpClient& client);
  // Requests not yet completed are dropped (one in flight is stopped, and its connection with it);
  // the connections it used stay in the client's pool.
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  HttpClient& client() const { return client_; }

  // Queues one request with "Content-Type: application/json; charset=utf-8" and `header`
  // (replacing a header of the same name); it is sent by run(), follows redirects (at most 10
  // requests), and `done` gets, on the thread of run() and never from within submit, either the
  // final answer whatever its status or the failure that stopped it (an unparsable URL, an
  // invalid header, a transport failure, no whole final answer within the client's time-out).
  // Nothing is logged. `done` may submit more requests.
  void submit(HttpMethod method, const std::string& url, const RequestHeader& header,
              HttpCompletion done, RequestPacing pacing = {});

  // Sends the queued requests, at most kMaxTransfersInFlight at once (requests_per_host to one
  // host that does not multiplex), each host's in submission order (listing requests before
  // the others) as their pacing allows, and returns when every one (and every one their
  // completions submitted) has completed.
  void run();

  // Makes run return soon, from any thread; the requests not completed are dropped without
  // their completions. The session can't run again.
  void cancel();

 private:
  struct Engine;
  HttpClient& client_;
  std::unique_ptr<Engine> engine_;
};

// "x-api-KEY" -> "X-Api-Key": first letter and letters after '-' upper case, the rest lower.
// A name holding a character outside the HTTP token set is returned unchanged.
std::string canonicalHeaderKey(std::string_view key);

// The URL as it may appear in a log line: a password in the user information becomes "***".
std::string redactUrl(std::string_view url);

}  // namespace atera
