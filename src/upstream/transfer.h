// One request on one libcurl easy handle: its options, the callbacks that collect the answer,
// bound the TLS handshake and refuse to send a written DELETE again, and the counters they feed.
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
#include <utility>
#include <vector>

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

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

using Headers = std::vector<std::pair<std::string, std::string>>;  // canonical name, value

// What every request of one client shares.
struct TransferSettings {
  CURLSH* share = nullptr;  // DNS and (unless turned off) TLS-session cache
  std::string ca_file;      // SSL_CERT_FILE at start-up, empty for the system's
  std::string ca_dir;       // SSL_CERT_DIR at start-up
};

// Sets every option of one request on a fresh or reset handle, `proxy` empty for a direct
// connection; false on a libcurl refusal. `t`, `list` and `errbuf` must outlive the transfer.
bool configure(CURL* easy, Transfer& t, const Target& target, HttpMethod method,
               const Headers& headers, const TransferSettings& settings, const std::string& proxy,
               Slist& list, char* errbuf);

}  // namespace atera::http_detail
