// One request on one libcurl easy handle: its options (those a handle keeps from one request to
// the next, and those each request sets), the callbacks that collect the answer, bound the TLS
// handshake and refuse to send a written DELETE again, and the counters they feed.
//
// Internal to the client. A Transfer belongs to the thread driving its handle; ClientStats is
// thread-safe.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "upstream/http_client.h"
#include "upstream/url_target.h"

namespace atera::http_detail {

using Clock = std::chrono::steady_clock;

struct ClientStats {
  std::atomic<uint64_t> requests{0}, connections{0}, tls_full{0}, tls_resumed{0};
};

struct Transfer {
  CURL* easy = nullptr;
  ClientStats* stats = nullptr;
  bool https = false;
  bool is_delete = false;
  std::string body;
  std::optional<std::string> location;  // of the latest response head
  std::string retry_after;              // of the latest response head
  bool headers_done = false;            // a final (non-1xx) response head arrived in full
  long head_status = 0;
  bool dispatched = false;                       // the request has been handed to a connection
  std::optional<Clock::time_point> tls_started;  // TLS set-up began on the newest connection
  bool new_socket = false;                       // a socket was opened since the last dispatch
  std::string abort_cause;                       // set by our callbacks when they stop the transfer
};

// What a client's handle keeps set from one request to the next: the options that follow from
// it and the client's TransferSettings. A request reuses a spare handle of an equal profile and
// sets only its own options on it; any other handle is reset and set up whole.
struct HandleProfile {
  bool https = false;
  std::string proxy;                 // empty for a direct connection
  bool own_accept_encoding = false;  // the request names Accept-Encoding: libcurl's "gzip" is off
  bool operator==(const HandleProfile&) const = default;
};

// What a client's requests share.
struct TransferSettings {
  CURLSH* share = nullptr;  // DNS and (unless turned off) TLS-session cache
  std::string ca_file;      // SSL_CERT_FILE at start-up, empty for the system's
  std::string ca_dir;       // SSL_CERT_DIR at start-up
};

// Sets the options of `profile` on a fresh or reset handle; false on a libcurl refusal.
bool configureHandle(CURL* easy, const HandleProfile& profile, const TransferSettings& settings);

// The options of one request, which a request before it on the handle may have left otherwise.
struct RequestOptions {
  const Target* target = nullptr;
  HttpMethod method = HttpMethod::kGet;
  curl_slist* headers = nullptr;  // made by buildHeaderList or a HeaderListCache
  char* errbuf = nullptr;         // CURL_ERROR_SIZE bytes
  long timeout_ms = 0;
  long max_age_conn_seconds = 0;  // a kept connection idle longer is not used
  bool fresh_connect = false;     // the request opens a connection of its own
};

// Sets every option of one request on a handle set up by configureHandle for `profile` (by this
// request or an earlier one); false on a libcurl refusal. `t` and what `options` points at must
// outlive the transfer.
bool configureRequest(CURL* easy, Transfer& t, const HandleProfile& profile,
                      const RequestOptions& options);

}  // namespace atera::http_detail
