// The client object and the session engine. Each session owns a libcurl multi handle, so its
// connection cache lives exactly as long as the session (a pass), while the DNS and TLS-session
// caches, shared through the client, outlive it: a later pass resumes TLS sessions.
#include "upstream/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "upstream/redirect.h"

namespace atera {

using http_detail::Call;
using http_detail::ClientConfig;
using http_detail::ClientStats;
using http_detail::Slist;
using http_detail::Transfer;
using http_detail::transportFailure;

namespace {

std::once_flag gInitOnce;

// Connections a session keeps for reuse, over every host it talks to: as many as it can have in
// use at once, so none it opened is closed before the session ends.
constexpr long kMaxCachedConnections = static_cast<long>(kMaxTransfersInFlight);
// A few spare easy handles save their set-up; each holds libcurl's buffers, so not one per
// transfer in flight.
constexpr size_t kMaxSpareHandles = 16;

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct Share {
  CURLSH* handle = nullptr;
  // One lock per kind of shared data, as libcurl asks for them separately.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<Share*>(userp)->locks[static_cast<size_t>(data)].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<Share*>(userp)->locks[static_cast<size_t>(data)].unlock();
}

bool multiOk(CURLMcode rc) { return rc == CURLM_OK; }

}  // namespace

void initHttpClient() {
  std::call_once(gInitOnce, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      fatal(std::string("http client: curl_global_init: ") + curl_easy_strerror(rc), 1);
    }
  });
}

HttpClientOptions HttpClientOptions::fromEnvironment() {
  HttpClientOptions o;
  o.proxy = readProxyEnvironment();
  o.ca_file = getenvOr("SSL_CERT_FILE");
  o.ca_dir = getenvOr("SSL_CERT_DIR");
  return o;
}

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions options) : counts(options.counts) {
    share.handle = curl_share_init();
    if (share.handle == nullptr ||
        curl_share_setopt(share.handle, CURLSHOPT_LOCKFUNC, shareLock) != CURLSHE_OK ||
        curl_share_setopt(share.handle, CURLSHOPT_UNLOCKFUNC, shareUnlock) != CURLSHE_OK ||
        curl_share_setopt(share.handle, CURLSHOPT_USERDATA, &share) != CURLSHE_OK ||
        curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        (options.share_tls_sessions &&
         curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) !=
             CURLSHE_OK)) {
      fatal("http client: cannot set up the libcurl share object", 1);
    }
    config.proxy = std::move(options.proxy);
    config.transfer.share = share.handle;
    config.transfer.ca_file = std::move(options.ca_file);
    config.transfer.ca_dir = std::move(options.ca_dir);
    config.stats = &stats;
    config.timeout = options.timeout;
  }

  Share share;  // before config, which points into it
  ClientStats stats;
  ClientConfig config;
  RequestCounts* counts;
};

// The share object needs no global initialisation; the TLS library's is left to the first
// session, so an exporter that has not scraped yet keeps none of its pages resident.
HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

HttpClientStats HttpClient::stats() const {
  const ClientStats& s = impl_->stats;
  return HttpClientStats{s.requests.load(), s.connections.load(), s.tls_full.load(),
                         s.tls_resumed.load()};
}

RequestCounts* HttpClient::counts() const { return impl_->counts; }

// ---- the session engine ---------------------------------------------------------------------

namespace {

struct Job {
  Call call;
  HttpCompletion done;
  Transfer transfer;
  Slist list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Submission arguments, read when the job starts.
  HttpMethod method = HttpMethod::kGet;
  std::string url, header_key, header_value;
  bool started = false;  // call set up from the arguments
  std::string host;      // "scheme://host:port" of the first request, whose bound the call takes
  size_t host_limit = kMaxTransfersInFlight;
};

// The bound on one host's requests in flight. Over TLS each new connection costs a handshake and
// one HTTP/2 connection carries every request, so few; over plain HTTP a connection costs little
// and the requests in parallel hide the upstream's latency.
void bindToHost(Job& job) {
  http_detail::Target& t = job.call.target;
  std::string cause;
  if (!http_detail::describeTarget(t, cause)) return;  // the request fails when it starts
  job.host = t.scheme + "://" + t.hostPort();
  if (t.scheme == "https") job.host_limit = kMaxTlsRequestsPerHost;
}

}  // namespace

struct HttpSession::Engine {
  explicit Engine(const ClientConfig& c) : config(c), multi(curl_multi_init()) {
    if (multi == nullptr ||
        !multiOk(curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX)) ||
        !multiOk(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections))) {
      fatal("http client: cannot set up the libcurl multi handle", 1);
    }
  }

  ~Engine() {
    for (auto& [easy, job] : running) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    running.clear();
    for (CURL* easy : spare) curl_easy_cleanup(easy);
    // Closes every connection the session opened.
    curl_multi_cleanup(multi);
  }

  // Starts queued calls in submission order while the bounds allow; a call whose host is at its
  // bound waits, and those behind it with it, until one of that host's calls ends.
  void startQueued() {
    while (running.size() < kMaxTransfersInFlight && !queued.empty()) {
      Job& next = *queued.front();
      if (!next.started) {
        http_detail::startCall(next.call, config, next.method, next.url, next.header_key,
                               next.header_value);
        bindToHost(next);
        next.started = true;
      }
      size_t& busy = in_flight[next.host];
      if (busy >= next.host_limit) return;
      ++busy;
      std::unique_ptr<Job> job = std::move(queued.front());
      queued.pop_front();
      startHop(std::move(job));
    }
  }

  void startHop(std::unique_ptr<Job> job) {
    CURL* easy = nullptr;
    if (!spare.empty()) {
      easy = spare.back();
      spare.pop_back();
      curl_easy_reset(easy);
    } else {
      easy = curl_easy_init();
      if (easy == nullptr) fatal("http client: cannot create a libcurl handle", 1);
    }
    job->transfer = Transfer{};
    job->list.reset();
    job->errbuf[0] = '\0';
    http_detail::prepareHop(job->call, easy, job->transfer, job->list, job->errbuf);
    if (curl_easy_setopt(easy, CURLOPT_PRIVATE, job.get()) != CURLE_OK) {
      transportFailure(job->call.first_method, job->call.target.text,
                       "cannot configure the libcurl request");
    }
    CURLMcode mc = curl_multi_add_handle(multi, easy);
    if (mc != CURLM_OK) {
      transportFailure(job->call.first_method, job->call.target.text,
                       std::string("curl_multi_add_handle: ") + curl_multi_strerror(mc));
    }
    running.emplace(easy, std::move(job));
  }

  void finished(CURL* easy, CURLcode rc) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    running.erase(it);
    if (curl_multi_remove_handle(multi, easy) != CURLM_OK) {
      fatal("http client: curl_multi_remove_handle failed", 1);
    }
    long status = 0;
    const bool final =
        http_detail::finishHop(job->call, easy, rc, job->transfer, job->errbuf, status);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (spare.size() < kMaxSpareHandles)
      spare.push_back(easy);
    else
      curl_easy_cleanup(easy);
    if (!final) {
      // A redirected call keeps the place it took under its first host's bound.
      startHop(std::move(job));
      return;
    }
    --in_flight[job->host];
    HttpCompletion done = std::move(job->done);
    HttpAnswer answer{status, std::move(job->transfer.body)};
    job.reset();
    done(std::move(answer));
  }

  void run() {
    for (;;) {
      startQueued();
      if (running.empty()) return;
      int still = 0;
      CURLMcode mc = curl_multi_perform(multi, &still);
      if (mc != CURLM_OK)
        fatal(std::string("http client: curl_multi_perform: ") + curl_multi_strerror(mc), 1);
      int left = 0;
      bool any = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished(msg->easy_handle, msg->data.result);
          any = true;
        }
      }
      if (any) continue;  // start what the completions queued before waiting
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK)
        fatal(std::string("http client: curl_multi_poll: ") + curl_multi_strerror(mc), 1);
    }
  }

  const ClientConfig& config;
  CURLM* multi;
  std::deque<std::unique_ptr<Job>> queued;
  std::unordered_map<CURL*, std::unique_ptr<Job>> running;
  std::unordered_map<std::string, size_t> in_flight;  // calls started and not ended, by host
  std::vector<CURL*> spare;  // easy handles without a connection of their own, for reuse
};

HttpSession::HttpSession(HttpClient& client) : client_(client) {
  initHttpClient();
  engine_ = std::make_unique<Engine>(client.impl_->config);
}

HttpSession::~HttpSession() = default;

void HttpSession::submit(HttpMethod method, std::string url, std::string headerKey,
                         std::string headerValue, HttpCompletion done) {
  auto job = std::make_unique<Job>();
  job->method = method;
  job->url = std::move(url);
  job->header_key = std::move(headerKey);
  job->header_value = std::move(headerValue);
  job->done = std::move(done);
  engine_->queued.push_back(std::move(job));
}

void HttpSession::run() { engine_->run(); }

}  // namespace atera
