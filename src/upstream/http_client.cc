// Our own pool of libcurl easy handles instead of a multi handle's shared connection cache: the
// pool must keep at most 2 idle connections per target and 100 in all, close idle ones on
// demand after each 2xx answer, and never touch connections in use, which libcurl can't do.
#include "upstream/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "upstream/proxy.h"

namespace atera {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxIdlePerTarget = 2;
constexpr size_t kMaxIdleTotal = 100;
constexpr auto kIdleLifetime = std::chrono::seconds(90);
constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr int kMaxRequestsPerCall = 10;
constexpr const char* kContentType = "application/json; charset=utf-8";
constexpr const char* kUserAgent = "libcurl/" LIBCURL_VERSION;

// Every libcurl call goes through one of these so that no return code goes unchecked: an option
// that can't be set is a fault of this build, reported as a transport failure by the caller.
bool setOk(CURLcode rc) { return rc == CURLE_OK; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Double-quoted, with quotes, backslashes and control bytes escaped (the %q form of log lines).
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// One parsed request URL and the parts the client decides on.
struct Target {
  UrlHandle url;
  std::string text;    // as sent
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;        // effective port
  std::string key() const { return scheme + "://" + host + ":" + std::to_string(port); }
  std::string hostPort() const { return host + ":" + std::to_string(port); }
};

// Fills `t` from its url handle; false when the URL has no usable scheme or host (the cause is
// then in `cause`).
bool describeTarget(Target& t, std::string& cause) {
  auto scheme = urlPart(t.url.get(), CURLUPART_SCHEME);
  t.scheme = scheme ? lowerAscii(*scheme) : "";
  if (t.scheme != "http" && t.scheme != "https") {
    cause = "unsupported protocol scheme " + quote(t.scheme);
    return false;
  }
  auto host = urlPart(t.url.get(), CURLUPART_HOST);
  if (!host || host->empty()) {
    cause = "no Host in request URL";
    return false;
  }
  t.host = lowerAscii(*host);
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  auto port = urlPart(t.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.port = port ? std::atoi(port->c_str()) : (t.scheme == "https" ? 443 : 80);
  return true;
}

// ---- process-wide state --------------------------------------------------------------------

struct Settings {
  ProxyEnvironment proxy;
  bool share_tls = true;
};

struct Share {
  CURLSH* handle = nullptr;
  // One lock per kind of shared data, as libcurl asks for them separately.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<Share*>(userp)->locks[static_cast<size_t>(data)].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<Share*>(userp)->locks[static_cast<size_t>(data)].unlock();
}

Share* makeShare(bool tls) {
  auto* s = new Share;  // lives for the process: handles may still point at it
  s->handle = curl_share_init();
  if (s->handle == nullptr ||
      curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, shareLock) != CURLSHE_OK ||
      curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, shareUnlock) != CURLSHE_OK ||
      curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s) != CURLSHE_OK ||
      curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      (tls && curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
                  CURLSHE_OK)) {
    fatal("http client: cannot set up the libcurl share object", 1);
  }
  return s;
}

struct Stats {
  std::atomic<uint64_t> requests{0}, connections{0}, tls_full{0}, tls_resumed{0}, idle_closed{0};
};

struct IdleHandle {
  CURL* easy;
  Clock::time_point since;
};

class Pool {
 public:
  // An idle handle for `key`, or a new one when none is idle.
  CURL* take(const std::string& key, bool& fromPool) {
    std::vector<CURL*> expired;
    CURL* found = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dropExpiredLocked(expired);
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        found = it->second.back().easy;  // the most recently used is the most likely alive
        it->second.pop_back();
        --total_;
        if (it->second.empty()) idle_.erase(it);
      }
    }
    closeAll(expired);
    fromPool = found != nullptr;
    if (found != nullptr) return found;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) fatal("http client: cannot create a libcurl handle", 1);
    return easy;
  }

  // Puts a handle whose answer was read to its end back for reuse.
  void give(const std::string& key, CURL* easy) {
    std::vector<CURL*> closing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dropExpiredLocked(closing);
      auto& list = idle_[key];
      if (list.size() >= kMaxIdlePerTarget) {
        closing.push_back(easy);
      } else {
        if (total_ >= kMaxIdleTotal) evictOldestLocked(closing);
        list.push_back({easy, Clock::now()});
        ++total_;
      }
    }
    closeAll(closing);
  }

  // Closes every idle handle; handles in use are not in the pool and stay untouched.
  void closeIdle() {
    std::vector<CURL*> closing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [key, list] : idle_) {
        for (auto& h : list) closing.push_back(h.easy);
      }
      idle_.clear();
      total_ = 0;
    }
    closeAll(closing);
  }

  Stats stats;

 private:
  void dropExpiredLocked(std::vector<CURL*>& out) {
    auto limit = Clock::now() - kIdleLifetime;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && list.front().since < limit) {
        out.push_back(list.front().easy);
        list.pop_front();
        --total_;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  void evictOldestLocked(std::vector<CURL*>& out) {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since) {
        oldest = it;
      }
    }
    if (oldest == idle_.end()) return;
    out.push_back(oldest->second.front().easy);
    oldest->second.pop_front();
    --total_;
    if (oldest->second.empty()) idle_.erase(oldest);
  }

  // Outside the lock: closing a TLS connection writes to the network.
  void closeAll(const std::vector<CURL*>& handles) {
    for (CURL* h : handles) curl_easy_cleanup(h);
    stats.idle_closed += handles.size();
  }

  std::mutex mu_;  // guards idle_ and total_
  std::map<std::string, std::deque<IdleHandle>> idle_;
  size_t total_ = 0;
};

struct Client {
  std::mutex settings_mu;  // guards settings (read once, at the first request)
  std::optional<Settings> settings;
  bool share_tls_next = true;
  Share* share_with_tls = nullptr;  // both created at the first request, never freed
  Share* share_dns_only = nullptr;
  Pool pool;
};

Client& client() {
  static Client* c = new Client;  // never destroyed: threads may still run at exit
  return *c;
}

std::once_flag gInitOnce;

Settings currentSettings() {
  initHttpClient();
  Client& c = client();
  std::lock_guard<std::mutex> lock(c.settings_mu);
  if (!c.settings) {
    Settings s;
    s.proxy = readProxyEnvironment();
    s.share_tls = c.share_tls_next;
    if (c.share_with_tls == nullptr) {
      c.share_with_tls = makeShare(true);
      c.share_dns_only = makeShare(false);
    }
    c.settings = s;
  }
  return *c.settings;
}

// ---- one transfer --------------------------------------------------------------------------

struct Transfer {
  CURL* easy = nullptr;
  bool https = false;
  bool is_delete = false;
  std::string body;
  std::optional<std::string> location;  // of the latest response head
  bool headers_done = false;            // a final (non-1xx) response head arrived in full
  long head_status = 0;
  bool dispatched = false;    // the request has been handed to a connection
  std::optional<Clock::time_point> tls_started;  // TLS set-up began on the newest connection
  bool new_socket = false;    // a socket was opened since the last dispatch
  std::string abort_cause;    // set by our callbacks when they stop the transfer
  bool close_after_2xx = false;  // engine transfers: a 2xx answer's connection is not kept
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  static_cast<Transfer*>(userp)->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->location.reset();
    size_t sp = line.find(' ');
    t->head_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    if (t->head_status >= 200) t->headers_done = true;
    if (t->close_after_2xx && t->head_status >= 200 && t->head_status <= 299) {
      // Read by libcurl when the transfer ends: see the transfer engine below.
      if (curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L) != CURLE_OK) return 0;
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && lowerAscii(line.substr(0, colon)) == "location") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
      }
      t->location = std::string(v);
    }
  }
  return size * n;
}

// Called once the connection is ready and right before the request goes out on it.
int onDispatch(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->https && t->new_socket) {
    Stats& s = client().pool.stats;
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

// libcurl silently sends a request again on a new connection when a reused one dies before the
// answer. That is harmless for a GET but not for a DELETE that may already have reached the
// server: once a DELETE was dispatched, opening another connection is refused and the transfer
// fails. A dead idle connection found before dispatch is replaced as usual. The check happens
// here rather than by probing the idle socket before use because a probe can't see a close that
// races with the write.
curl_socket_t onOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->is_delete && t->dispatched) {
    t->abort_cause = "connection lost before the answer on a reused connection; DELETE not sent again";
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

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

using Headers = std::vector<std::pair<std::string, std::string>>;  // canonical name, value

bool appendHeader(Slist& list, const std::string& name, const std::string& value) {
  // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
  std::string line = value.empty() ? name + ";" : name + ": " + value;
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Sets every option of one request on a fresh or reset handle; false on a libcurl refusal.
bool configure(CURL* easy, Transfer& t, const Target& target, HttpMethod method,
               const Headers& headers, const Settings& settings, const ProxyChoice& route,
               Slist& list, char* errbuf) {
  Client& c = client();
  bool hasAcceptEncoding = false;
  for (const auto& [name, value] : headers) {
    if (!appendHeader(list, name, value)) return false;
    if (name == "Accept-Encoding") hasAcceptEncoding = true;
  }
  // libcurl adds "Accept: */*" on its own; the request carries only the headers we name.
  curl_slist* withoutAccept = curl_slist_append(list.get(), "Accept:");  // "Name:" removes it
  if (withoutAccept == nullptr) return false;
  list.release();
  list.reset(withoutAccept);
  Share* share = settings.share_tls ? c.share_with_tls : c.share_dns_only;
  std::string caFile = getenvOr("SSL_CERT_FILE"), caDir = getenvOr("SSL_CERT_DIR");
  bool ok =
      setOk(curl_easy_setopt(easy, CURLOPT_URL, target.text.c_str())) &&
      setOk(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https")) &&
      setOk(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_SHARE, share->handle)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLifetime.count()))) &&
      setOk(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))) &&
      setOk(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_PROXY, route.url.c_str())) &&
      setOk(curl_easy_setopt(easy, CURLOPT_NOPROXY, "")) &&
      setOk(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get())) &&
      setOk(curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent)) &&
      (hasAcceptEncoding || setOk(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"))) &&
      setOk(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L)) &&
      (caFile.empty() || setOk(curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str()))) &&
      (caDir.empty() || setOk(curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str()))) &&
      setOk(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onDispatch)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t)) &&
      (!t.https || (setOk(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsStart)) &&
                    setOk(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t)))) &&
      setOk(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t)) &&
      setOk(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  if (!ok) return false;
  if (method == HttpMethod::kDelete) {
    // A DELETE without a body: CUSTOMREQUEST keeps libcurl's GET framing, so no Content-Length.
    return setOk(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE")) &&
           setOk(curl_easy_setopt(easy, CURLOPT_NOBODY, 0L));
  }
  return setOk(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
}

[[noreturn]] void transportFailure(HttpMethod firstMethod, const std::string& url,
                                   const std::string& cause) {
  const char* op = firstMethod == HttpMethod::kGet ? "Get" : "Delete";
  fatal(std::string(op) + " " + quote(redactUrl(url)) + ": " + cause, 1);
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// The Referer of a redirected request: the redirected URL without user information or
// fragment; none when leaving https for http.
std::string refererFor(const Target& from, const Target& to) {
  if (from.scheme == "https" && to.scheme == "http") return "";
  UrlHandle copy(curl_url_dup(from.url.get()));
  if (!copy || curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return "";
  }
  return urlPart(copy.get(), CURLUPART_URL).value_or("");
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void initHttpClient() {
  std::call_once(gInitOnce, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      fatal(std::string("http client: curl_global_init: ") + curl_easy_strerror(rc), 1);
    }
  });
}

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (unsigned char c : out) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string redactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

namespace {

// One call from its first request to its final answer: the state that the redirect loop carries
// from one hop to the next, shared by the blocking and the engine-driven paths.
struct Call {
  HttpMethod first_method = HttpMethod::kGet;
  HttpMethod method = HttpMethod::kGet;
  Settings settings;
  Headers headers;  // by canonical name; the one extra header replaces a namesake
  bool authorization_allowed = true;
  std::optional<Target> previous;
  Target target;
  int request_no = 0;
};

// Parses the URL and checks the extra header; ends the process on a failure, as every caller
// would.
void startCall(Call& call, HttpMethod method, const std::string& url, const std::string& headerKey,
               const std::string& headerValue) {
  call.first_method = call.method = method;
  call.settings = currentSettings();
  call.target.url.reset(curl_url());
  if (!call.target.url) fatal("http client: out of memory", 1);
  CURLUcode uc = curl_url_set(call.target.url.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    fatal("parse " + quote(redactUrl(url)) + ": " + curl_url_strerror(uc), 1);
  }
  call.target.text = url;
  call.headers = {{"Content-Type", kContentType}};
  std::string key = canonicalHeaderKey(headerKey);
  bool validName = !key.empty();
  for (unsigned char ch : key) validName = validName && isTokenChar(ch);
  if (!validName) transportFailure(method, url, "invalid header field name " + quote(headerKey));
  if (!validHeaderValue(headerValue)) {
    // Never the value: it is usually a credential.
    transportFailure(method, url, "invalid header field value for " + quote(key));
  }
  if (key == "Content-Type") call.headers[0].second = headerValue;
  else call.headers.emplace_back(key, headerValue);
}

// Sets up the next request of the call on `easy` (fresh or reset); ends the process when it
// can't be sent.
void prepareHop(Call& call, CURL* easy, Transfer& t, Slist& list, char* errbuf) {
  ++call.request_no;
  std::string cause;
  if (!describeTarget(call.target, cause)) transportFailure(call.first_method, call.target.text, cause);
  Headers sent;
  for (const auto& h : call.headers) {
    // The Atera key is a credential like Authorization: it never follows a redirect to
    // another host.
    if ((h.first == "Authorization" || h.first == "X-Api-Key") && !call.authorization_allowed) {
      continue;
    }
    sent.push_back(h);
  }
  if (call.previous) {
    std::string referer = refererFor(*call.previous, call.target);
    if (!referer.empty()) sent.emplace_back("Referer", referer);
  }
  ProxyChoice route =
      chooseProxy(call.settings.proxy, call.target.scheme, call.target.host, call.target.port);
  if (route.kind == ProxyChoice::Kind::kRefused) {
    transportFailure(call.first_method, call.target.text,
                     "refusing to use HTTP_PROXY value in CGI environment");
  }
  t.easy = easy;
  t.https = call.target.scheme == "https";
  t.is_delete = call.method == HttpMethod::kDelete;
  if (!configure(easy, t, call.target, call.method, sent, call.settings, route, list, errbuf)) {
    curl_easy_cleanup(easy);
    transportFailure(call.first_method, call.target.text, "cannot configure the libcurl request");
  }
  client().pool.stats.requests++;
}

// Reads the outcome of one finished request. True when it is the call's final answer (status in
// `status`); false when the call goes on at the redirect target now in call.target. A transport
// failure ends the process.
bool finishHop(Call& call, CURL* easy, CURLcode rc, const Transfer& t, const char* errbuf,
               long& status) {
  long connects = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    client().pool.stats.connections += static_cast<uint64_t>(connects);
  }
  status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  if (rc != CURLE_OK && !(t.headers_done && status > 0)) {
    // Nothing usable arrived: a transport failure. A failure after the answer's head is a body
    // cut short, and what arrived is the body.
    std::string why = !t.abort_cause.empty() ? t.abort_cause
                      : errbuf[0] != '\0'    ? std::string(errbuf)
                                             : std::string(curl_easy_strerror(rc));
    transportFailure(call.first_method, call.target.text, why);
  }
  if (!isRedirect(status) || (!t.location && (status == 307 || status == 308))) return true;
  if (!t.location) {
    transportFailure(call.first_method, call.target.text,
                     std::to_string(status) + " response missing Location header");
  }
  Target next;
  next.url.reset(curl_url_dup(call.target.url.get()));
  if (!next.url) fatal("http client: out of memory", 1);
  // Resolving against the current URL: a relative location keeps its scheme and authority.
  CURLUcode uc =
      curl_url_set(next.url.get(), CURLUPART_URL, t.location->c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    transportFailure(call.first_method, call.target.text,
                     "failed to parse Location header " + quote(*t.location) + ": " +
                         curl_url_strerror(uc));
  }
  auto nextText = urlPart(next.url.get(), CURLUPART_URL);
  if (!nextText) transportFailure(call.first_method, call.target.text, "cannot resolve the Location header");
  next.text = *nextText;
  if (call.request_no >= kMaxRequestsPerCall) {
    transportFailure(call.first_method, next.text, "stopped after 10 redirects");
  }
  if (status == 301 || status == 302 || status == 303) call.method = HttpMethod::kGet;
  std::string unused;
  if (describeTarget(next, unused)) {
    // Credentials go on only within the host (and port) that was redirected and its
    // subdomains; once dropped they stay dropped, so a later hop can't hand them to a host the
    // first one never chose.
    call.authorization_allowed = call.authorization_allowed &&
                                 isDomainOrSubdomain(next.hostPort(), call.target.hostPort());
  }
  call.previous = std::move(call.target);
  call.target = std::move(next);
  return false;
}

// ---- the transfer engine --------------------------------------------------------------------
//
// One thread drives every submitted request through one libcurl multi handle, at most
// kMaxTransfersInFlight at once; the rest wait in submission order. Requests share the multi's
// connection cache, and the rule "close every idle connection after a 2xx answer" is applied to
// it as closely as libcurl allows:
//  - a request whose final head is 2xx marks its own connection for closing (FORBID_REUSE, set
//    from the header callback; libcurl reads it when the transfer ends), so the connection that
//    carried a 2xx answer never becomes idle; a non-2xx answer leaves its connection in the
//    cache for the next request, as the rule wants;
//  - libcurl has no call that closes only the idle connections of a multi handle, so idle
//    connections left by non-2xx answers are closed when the engine next runs dry after a 2xx
//    answer, by replacing the multi handle (which closes every connection it holds, none of them
//    in use then);
//  - every 2xx answer also closes the idle connections of the blocking pool, as a blocking 2xx
//    answer does.
// Connections in use are never touched. The TLS-session and DNS caches are shared with the
// blocking path, so new connections resume TLS sessions.

struct Job {
  Call call;
  HttpCompletion done;
  Transfer transfer;
  Slist list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Submission arguments, read on the engine thread when the job starts.
  std::string url, header_key, header_value;
};

constexpr size_t kMaxSpareHandles = 16;

class Engine {
 public:
  Engine() : multi_(newMulti()), thread_([this] { run(); }) {}

  void submit(std::unique_ptr<Job> job) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.push_back(std::move(job));
    // Under mu_, so the handle can't be swapped (and cleaned up) meanwhile.
    CURLMcode mc = curl_multi_wakeup(multi_);
    if (mc != CURLM_OK) fatal(std::string("http client: curl_multi_wakeup: ") + curl_multi_strerror(mc), 1);
  }

 private:
  static CURLM* newMulti() {
    initHttpClient();
    CURLM* m = curl_multi_init();
    if (m == nullptr) fatal("http client: cannot create a libcurl multi handle", 1);
    // The bound on idle connections in all; the per-target bound of the blocking pool has no
    // libcurl counterpart, but a 2xx answer leaves no idle connection behind anyway.
    if (curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleTotal)) != CURLM_OK) {
      fatal("http client: cannot set up the libcurl multi handle", 1);
    }
    return m;
  }

  void startQueued(CURLM* m) {
    while (running_.size() < kMaxTransfersInFlight) {
      std::unique_ptr<Job> job;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (queued_.empty()) return;
        job = std::move(queued_.front());
        queued_.pop_front();
      }
      startCall(job->call, job->call.method, job->url, job->header_key, job->header_value);
      startHop(m, std::move(job));
    }
  }

  void startHop(CURLM* m, std::unique_ptr<Job> job) {
    CURL* easy = nullptr;
    if (!spare_.empty()) {
      easy = spare_.back();
      spare_.pop_back();
      curl_easy_reset(easy);
    } else {
      easy = curl_easy_init();
      if (easy == nullptr) fatal("http client: cannot create a libcurl handle", 1);
    }
    job->transfer = Transfer{};
    job->transfer.close_after_2xx = true;
    job->list.reset();
    job->errbuf[0] = '\0';
    prepareHop(job->call, easy, job->transfer, job->list, job->errbuf);
    if (curl_easy_setopt(easy, CURLOPT_PRIVATE, job.get()) != CURLE_OK) {
      transportFailure(job->call.first_method, job->call.target.text, "cannot configure the libcurl request");
    }
    CURLMcode mc = curl_multi_add_handle(m, easy);
    if (mc != CURLM_OK) {
      transportFailure(job->call.first_method, job->call.target.text,
                       std::string("curl_multi_add_handle: ") + curl_multi_strerror(mc));
    }
    running_.emplace(easy, std::move(job));
  }

  void finished(CURLM* m, CURL* easy, CURLcode rc) {
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    running_.erase(it);
    if (curl_multi_remove_handle(m, easy) != CURLM_OK) {
      fatal("http client: curl_multi_remove_handle failed", 1);
    }
    long status = 0;
    const bool final = finishHop(job->call, easy, rc, job->transfer, job->errbuf, status);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    // A few spare handles save their set-up; each holds libcurl's buffers, so not one per
    // transfer in flight.
    if (spare_.size() < kMaxSpareHandles) spare_.push_back(easy);
    else curl_easy_cleanup(easy);
    if (!final) {
      // A non-final answer left its connection in the cache for the redirected request.
      idle_may_remain_ = true;
      startHop(m, std::move(job));
      return;
    }
    if (status >= 200 && status <= 299) {
      client().pool.closeIdle();
      if (idle_may_remain_) close_idle_when_dry_ = true;
    } else {
      idle_may_remain_ = true;
    }
    HttpCompletion done = std::move(job->done);
    HttpAnswer answer{status, std::move(job->transfer.body)};
    job.reset();
    done(std::move(answer));
  }

  void run() {
    CURLM* m = multi_;
    for (;;) {
      startQueued(m);
      int still = 0;
      CURLMcode mc = curl_multi_perform(m, &still);
      if (mc != CURLM_OK) fatal(std::string("http client: curl_multi_perform: ") + curl_multi_strerror(mc), 1);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) finished(m, msg->easy_handle, msg->data.result);
      }
      if (running_.empty() && close_idle_when_dry_) {
        bool nothingQueued;
        {
          std::lock_guard<std::mutex> lock(mu_);
          nothingQueued = queued_.empty();
        }
        if (nothingQueued) {
          m = replaceMulti(m);
          continue;
        }
      }
      if (running_.size() < kMaxTransfersInFlight) {
        bool more;
        {
          std::lock_guard<std::mutex> lock(mu_);
          more = !queued_.empty();
        }
        if (more) continue;  // start them before waiting
      }
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) fatal(std::string("http client: curl_multi_poll: ") + curl_multi_strerror(mc), 1);
    }
  }

  // Closes every connection the multi handle holds (none is in use: the engine is dry) by
  // swapping in a new one. Submitters wake the handle under mu_, so none can hold the old one.
  CURLM* replaceMulti(CURLM* old) {
    CURLM* fresh = newMulti();
    {
      std::lock_guard<std::mutex> lock(mu_);
      multi_ = fresh;
    }
    // A wake-up sent to the old handle before the swap is lost with it; the queue is looked at
    // again before the next poll, so no submission is missed.
    if (curl_multi_cleanup(old) != CURLM_OK) fatal("http client: curl_multi_cleanup failed", 1);
    idle_may_remain_ = false;
    close_idle_when_dry_ = false;
    return fresh;
  }

  std::mutex mu_;  // guards queued_ and the swap of multi_
  std::deque<std::unique_ptr<Job>> queued_;
  CURLM* multi_;  // written by the engine thread under mu_ only
  // Engine thread only:
  std::map<CURL*, std::unique_ptr<Job>> running_;
  std::vector<CURL*> spare_;  // easy handles without a connection of their own, for reuse
  bool idle_may_remain_ = false;
  bool close_idle_when_dry_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

Engine& engine() {
  static Engine* e = new Engine;  // never destroyed: the thread runs until the process ends
  return *e;
}

}  // namespace

HttpAnswer sendRequest(HttpMethod method, const std::string& url, const std::string& headerKey,
                       const std::string& headerValue) {
  Client& c = client();
  Call call;
  startCall(call, method, url, headerKey, headerValue);
  for (;;) {
    bool fromPool = false;
    const std::string poolKey = call.target.key();
    CURL* easy = c.pool.take(poolKey, fromPool);
    if (fromPool) curl_easy_reset(easy);  // options only: connection and caches stay
    Transfer t;
    Slist list;
    char errbuf[CURL_ERROR_SIZE] = {0};
    prepareHop(call, easy, t, list, errbuf);
    CURLcode rc = curl_easy_perform(easy);
    // The handle must not keep pointers into this frame while it sits in the pool.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    long status = 0;
    const bool final = finishHop(call, easy, rc, t, errbuf, status);
    c.pool.give(poolKey, easy);
    if (final) {
      if (status >= 200 && status <= 299) c.pool.closeIdle();
      return HttpAnswer{status, std::move(t.body)};
    }
  }
}

void submitRequest(HttpMethod method, std::string url, std::string headerKey,
                   std::string headerValue, HttpCompletion done) {
  auto job = std::make_unique<Job>();
  job->call.method = method;
  job->url = std::move(url);
  job->header_key = std::move(headerKey);
  job->header_value = std::move(headerValue);
  job->done = std::move(done);
  engine().submit(std::move(job));
}

HttpClientStats httpClientStats() {
  Stats& s = client().pool.stats;
  return HttpClientStats{s.requests.load(), s.connections.load(), s.tls_full.load(),
                         s.tls_resumed.load(), s.idle_closed.load()};
}

void resetHttpClientForTesting(bool shareTlsSessions) {
  initHttpClient();
  Client& c = client();
  c.pool.closeIdle();
  {
    std::lock_guard<std::mutex> lock(c.settings_mu);
    c.settings.reset();
    c.share_tls_next = shareTlsSessions;
  }
  Stats& s = c.pool.stats;
  s.requests = 0;
  s.connections = 0;
  s.tls_full = 0;
  s.tls_resumed = 0;
  s.idle_closed = 0;
}

}  // namespace atera
