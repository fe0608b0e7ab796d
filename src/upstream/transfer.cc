// One request on one libcurl easy handle.
#include "upstream/transfer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdlib>

namespace atera::http_detail {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr const char* kUserAgent = "libcurl/" LIBCURL_VERSION;

// Every libcurl call goes through one of these so that no return code goes unchecked: an option
// that can't be set is a fault of this build, reported as a transport failure by the caller.
bool setOk(CURLcode rc) { return rc == CURLE_OK; }

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  static_cast<Transfer*>(userp)->body.append(data, size * n);
  return size * n;
}

// The body's room, taken once from the Content-Length of a final answer instead of grown as it
// arrives (a gzip answer grows on from there); a length past kMaxBodyReserve, or one that does
// not parse, reserves nothing.
constexpr size_t kMaxBodyReserve = size_t{16} << 20;

void reserveBody(Transfer& t, std::string_view value) {
  if (t.head_status < 200 || value.empty() || value.size() > 9) return;
  size_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  if (length <= kMaxBodyReserve) t.body.reserve(length);
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->location.reset();
    t->retry_after.clear();
    size_t sp = line.find(' ');
    t->head_status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    if (t->head_status >= 200) t->headers_done = true;
  } else {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    const std::string_view name = line.substr(0, colon);
    const bool location = asciiEqualFold(name, "location");
    const bool length = !location && asciiEqualFold(name, "content-length");
    if (!location && !length && !asciiEqualFold(name, "retry-after")) return size * n;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    if (length)
      reserveBody(*t, v);
    else if (location)
      t->location = std::string(v);
    else
      t->retry_after = std::string(v);
  }
  return size * n;
}

// Called once the connection is ready and right before the request goes out on it.
constexpr const char* kDeleteNotResent =
    "connection lost before the answer on a reused connection; DELETE not sent again";

int onDispatch(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  // The resend of a DELETE on another kept connection, which needs no new socket.
  if (t->is_delete && t->dispatched) {
    t->abort_cause = kDeleteNotResent;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->https && t->new_socket) {
    ClientStats& s = *t->stats;
    curl_tlssessioninfo* info = nullptr;
    bool resumed = false;
    if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
      resumed = SSL_session_reused(static_cast<SSL*>(info->internals)) == 1;
    }
    (resumed ? s.tls_resumed : s.tls_full)++;
  }
  t->new_socket = false;
  t->dispatched = true;
  return CURL_PREREQFUNC_OK;
}

// libcurl silently sends a request again, on a new connection or on another kept one, when a
// reused one dies before the answer. That is harmless for a GET but not for a DELETE that may
// already have reached the server: once a DELETE was dispatched, opening another connection
// (here) or dispatching it again (onDispatch) is refused and the transfer fails. A dead idle
// connection found before dispatch is replaced as usual. The check happens here rather than by
// probing the idle socket before use because a probe can't see a close that races with the write.
curl_socket_t onOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->is_delete && t->dispatched) {
    t->abort_cause = kDeleteNotResent;
    return CURL_SOCKET_BAD;
  }
  t->new_socket = true;
  t->tls_started.reset();
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// libcurl has no separate TLS handshake limit (its connect time-out covers resolution, TCP and
// TLS together). libcurl builds the TLS context of a connection right when the handshake starts
// (after TCP, and after a proxy tunnel), so that moment is noted here; the progress callback,
// which runs several times a second even while connecting, then bounds the handshake until the
// request can go out.
CURLcode onTlsStart(CURL*, void*, void* userp) {
  static_cast<Transfer*>(userp)->tls_started = Clock::now();
  return CURLE_OK;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  if (!t->tls_started || !t->new_socket) return 0;  // no handshake under way
  if (Clock::now() - *t->tls_started > kTlsHandshakeLimit) {
    t->abort_cause = "TLS handshake timeout";
    return 1;
  }
  return 0;
}

}  // namespace

bool configureHandle(CURL* easy, const HandleProfile& profile, const TransferSettings& settings) {
  return setOk(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https")) &&
         setOk(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_SHARE, settings.share)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                                static_cast<long>(CURL_HTTP_VERSION_2TLS))) &&
         // Over TLS a request waits for a connection being set up to learn whether it
         // multiplexes (HTTP/2 by ALPN) instead of opening one more.
         setOk(curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_PROXY, profile.proxy.c_str())) &&
         setOk(curl_easy_setopt(easy, CURLOPT_NOPROXY, "")) &&
         setOk(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent)) &&
         (profile.own_accept_encoding ||
          setOk(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"))) &&
         setOk(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L)) &&
         (settings.ca_file.empty() ||
          setOk(curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str()))) &&
         (settings.ca_dir.empty() ||
          setOk(curl_easy_setopt(easy, CURLOPT_CAPATH, settings.ca_dir.c_str()))) &&
         setOk(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onDispatch)) &&
         setOk(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket)) &&
         (!profile.https || setOk(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsStart))) &&
         // The progress callback bounds the TLS handshake only: a plain request goes without
         // it, since libcurl calls it on every read.
         (!profile.https || (setOk(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress)) &&
                             setOk(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L))));
}

// Every option here is set on each request, to its value or back to its default: the handle may
// come from a DELETE, a redirect hop or a request on a connection of its own.
bool configureRequest(CURL* easy, Transfer& t, const HandleProfile& profile,
                      const RequestOptions& options) {
  const bool ok =
      setOk(curl_easy_setopt(easy, CURLOPT_URL, options.target->text.c_str())) &&
      setOk(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, options.headers)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, options.errbuf)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.timeout_ms)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, options.max_age_conn_seconds)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, options.fresh_connect ? 1L : 0L)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t)) &&
      (!profile.https || (setOk(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t)) &&
                          setOk(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t))));
  if (!ok) return false;
  if (options.method == HttpMethod::kDelete) {
    // A DELETE without a body: CUSTOMREQUEST keeps libcurl's GET framing, so no Content-Length.
    return setOk(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE")) &&
           setOk(curl_easy_setopt(easy, CURLOPT_NOBODY, 0L));
  }
  // A DELETE before it on the handle leaves its CUSTOMREQUEST set.
  return setOk(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr))) &&
         setOk(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
}

}  // namespace atera::http_detail
