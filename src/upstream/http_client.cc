// The client object and the session engine. Each session owns a libcurl multi handle, so its
// connection cache lives exactly as long as the session (a pass), while the DNS and TLS-session
// caches, shared through the client, outlive it: a later pass resumes TLS sessions. Which queued
// request starts when is the session's StartQueue's to say; the engine drives libcurl.
#include "upstream/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "upstream/redirect.h"
#include "upstream/start_queue.h"

namespace atera {

using http_detail::Call;
using http_detail::ClientConfig;
using http_detail::ClientStats;
using http_detail::Clock;
using http_detail::Slist;
using http_detail::Transfer;

namespace {

std::once_flag gInitOnce;
std::string gInitFailure;  // written once, under gInitOnce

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

bool initHttpClient(std::string* error) {
  std::call_once(gInitOnce, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) gInitFailure = std::string("curl_global_init: ") + curl_easy_strerror(rc);
  });
  if (gInitFailure.empty()) return true;
  *error = gInitFailure;
  return false;
}

std::string HttpFailure::line() const {
  if (kind == Kind::kBadUrl) return "parse " + quote(redactUrl(url)) + ": " + cause;
  const char* op = method == HttpMethod::kGet ? "Get" : "Delete";
  return std::string(op) + " " + quote(redactUrl(url)) + ": " + cause;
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
      // Each request of the client's sessions fails with it.
      usable = false;
      setup_error = "cannot set up the libcurl share object";
    }
    config.proxy = std::move(options.proxy);
    config.transfer.share = share.handle;
    config.transfer.ca_file = std::move(options.ca_file);
    config.transfer.ca_dir = std::move(options.ca_dir);
    config.stats = &stats;
    config.timeout = options.timeout;
  }

  Share share;  // before config, which points into it
  bool usable = true;
  std::string setup_error;  // why it is not usable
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
  StartQueue::Id id = 0;  // its name in the session's StartQueue
  Call call;
  HttpCompletion done;
  Transfer transfer;
  Slist list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::optional<HttpFailure> failure;  // why it ended without an answer
};

using JobPtr = std::unique_ptr<Job>;

// The key of the host ("scheme://host:port" of the request's first URL) whose bound the request
// counts under, and that bound. Over TLS each new connection costs a handshake and one HTTP/2
// connection carries every request, so few; over plain HTTP a connection costs little and the
// requests in parallel hide the upstream's latency.
std::string hostKeyOf(Job& job, size_t* limit) {
  http_detail::Target& t = job.call.target;
  std::string cause;
  *limit = kMaxTransfersInFlight;
  if (!http_detail::describeTarget(t, &cause)) return {};  // the request fails when it starts
  if (t.scheme == "https") *limit = kMaxTlsRequestsPerHost;
  return t.scheme + "://" + t.hostPort();
}

}  // namespace

struct HttpSession::Engine {
  // `failure`: why the client can't send anything (empty when it can); every request then fails
  // with it.
  Engine(const ClientConfig& c, std::string failure)
      : config(c), multi(curl_multi_init()), broken(std::move(failure)) {
    if (broken.empty() &&
        (multi == nullptr ||
         !multiOk(curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX)) ||
         !multiOk(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections)))) {
      broken = "cannot set up the libcurl multi handle";
    }
  }

  ~Engine() {
    for (auto& [easy, job] : running) {
      // The session is going: a handle libcurl won't take back is closed all the same.
      (void)curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    running.clear();
    for (CURL* easy : spare) curl_easy_cleanup(easy);
    // Closes every connection the session opened.
    if (multi != nullptr) (void)curl_multi_cleanup(multi);
  }

  // Queues `job`, which has not started yet, with its pacing.
  void enqueue(JobPtr job, const RequestPacing& pacing) {
    StartQueue::Item item;
    item.host = hostKeyOf(*job, &item.host_limit);
    item.priority = pacing.priority;
    item.not_before = pacing.not_before;
    item.budget = pacing.budget;
    item.first_start_taken = pacing.first_start_taken;
    job->id = next_id++;
    queue.add(job->id, std::move(item), Clock::now());
    waiting.emplace(job->id, std::move(job));
  }

  // Starts the waiting requests that the queue lets start now; returns when to look again, if
  // anything waits on a clock.
  std::optional<Clock::time_point> startQueued() {
    return queue.next(Clock::now(), [this](StartQueue::Id id) {
      auto it = waiting.find(id);
      JobPtr job = std::move(it->second);
      waiting.erase(it);
      return startHop(std::move(job));
    });
  }

  bool idle() const { return running.empty() && failed.empty() && !queue.waiting(); }

  // Ends `job` with `failure`: its completion runs from run(), never from within the queue's
  // walk or from submit. The caller frees its place in the queue.
  void fail(JobPtr job, HttpFailure failure) {
    job->failure = std::move(failure);
    failed.push_back(std::move(job));
  }

  // Runs the completions of the failed requests, in the order they failed.
  bool completeFailed() {
    if (failed.empty()) return false;
    std::vector<JobPtr> batch;
    batch.swap(failed);
    for (JobPtr& job : batch) {
      HttpCompletion done = std::move(job->done);
      HttpAnswer answer;
      answer.failure = std::move(job->failure);
      job.reset();
      done(std::move(answer));
    }
    return true;
  }

  CURL* takeHandle() {
    if (spare.empty()) return curl_easy_init();
    CURL* easy = spare.back();
    spare.pop_back();
    curl_easy_reset(easy);
    return easy;
  }

  // Starts the next request of `job`'s call; false when it failed to start (it has ended with
  // the failure).
  bool startHop(JobPtr job) {
    job->transfer = Transfer{};
    job->list.reset();
    job->errbuf[0] = '\0';
    CURL* easy = takeHandle();
    if (easy == nullptr) {
      HttpFailure f = http_detail::callFailure(job->call, "cannot create a libcurl handle");
      fail(std::move(job), std::move(f));
      return false;
    }
    std::optional<HttpFailure> failure =
        http_detail::prepareHop(job->call, easy, job->transfer, job->list, job->errbuf);
    if (!failure && curl_easy_setopt(easy, CURLOPT_PRIVATE, job.get()) != CURLE_OK) {
      failure = http_detail::callFailure(job->call, "cannot configure the libcurl request");
    }
    if (!failure) {
      const CURLMcode mc = curl_multi_add_handle(multi, easy);
      if (mc != CURLM_OK) {
        failure = http_detail::callFailure(
            job->call, std::string("curl_multi_add_handle: ") + curl_multi_strerror(mc));
      }
    }
    if (failure) {
      curl_easy_cleanup(easy);
      fail(std::move(job), std::move(*failure));
      return false;
    }
    running.emplace(easy, std::move(job));
    return true;
  }

  // Keeps `easy` for a later request when it can be cleared of this one's buffers.
  void release(CURL* easy) {
    const bool cleared = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr) == CURLE_OK &&
                         curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr) == CURLE_OK;
    if (cleared && spare.size() < kMaxSpareHandles)
      spare.push_back(easy);
    else
      curl_easy_cleanup(easy);
  }

  void finished(CURL* easy, CURLcode rc) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    JobPtr job = std::move(it->second);
    running.erase(it);
    const CURLMcode mc = curl_multi_remove_handle(multi, easy);
    if (mc != CURLM_OK) {
      curl_easy_cleanup(easy);
      queue.finished(job->id);
      HttpFailure f = http_detail::callFailure(
          job->call, std::string("curl_multi_remove_handle: ") + curl_multi_strerror(mc));
      return complete(std::move(job), std::move(f));
    }
    http_detail::HopEnd end =
        http_detail::finishHop(job->call, easy, rc, job->transfer, job->errbuf);
    release(easy);
    if (std::holds_alternative<http_detail::Redirected>(end)) {
      // A redirected call keeps the place it took under its first host's bound, and goes on
      // ahead of the requests waiting there once its budget allows.
      queue.requeue(job->id);
      waiting.emplace(job->id, std::move(job));
      return;
    }
    queue.finished(job->id);
    if (auto* failure = std::get_if<HttpFailure>(&end)) {
      return complete(std::move(job), std::move(*failure));
    }
    HttpCompletion done = std::move(job->done);
    HttpAnswer answer{std::get<http_detail::FinalAnswer>(end).status, std::move(job->transfer.body),
                      std::move(job->transfer.retry_after), std::nullopt};
    job.reset();
    done(std::move(answer));
  }

  // Ends a request that was running with `failure`, at once (outside the queue's walk).
  void complete(JobPtr job, HttpFailure failure) {
    fail(std::move(job), std::move(failure));
    completeFailed();
  }

  // libcurl's multi handle failed: every running request fails with `cause`.
  void failRunning(const std::string& cause) {
    std::unordered_map<CURL*, JobPtr> gone;
    gone.swap(running);
    for (auto& [easy, job] : gone) {
      (void)curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      queue.finished(job->id);
      HttpFailure f = http_detail::callFailure(job->call, cause);
      fail(std::move(job), std::move(f));
    }
  }

  void run() {
    for (;;) {
      if (cancelled.load()) return;
      if (completeFailed()) continue;
      const std::optional<Clock::time_point> wake = startQueued();
      if (!failed.empty()) continue;
      if (idle()) return;
      if (!running.empty()) {
        int still = 0;
        CURLMcode mc = curl_multi_perform(multi, &still);
        if (mc != CURLM_OK) {
          failRunning(std::string("curl_multi_perform: ") + curl_multi_strerror(mc));
          continue;
        }
        int left = 0;
        bool any = false;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) {
            finished(msg->easy_handle, msg->data.result);
            any = true;
          }
        }
        if (any) continue;  // start what the completions queued before waiting
      }
      int timeoutMs = 1000;
      if (wake) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
        timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, timeoutMs));
      }
      CURLMcode mc = curl_multi_poll(multi, nullptr, 0, timeoutMs, nullptr);
      if (mc != CURLM_OK) failRunning(std::string("curl_multi_poll: ") + curl_multi_strerror(mc));
    }
  }

  const ClientConfig& config;
  CURLM* multi;
  std::atomic<bool> cancelled{false};
  // Forgets the budget tickets of the requests that never start, when the session ends.
  StartQueue queue{kMaxTransfersInFlight};
  StartQueue::Id next_id = 0;
  std::unordered_map<StartQueue::Id, JobPtr> waiting;  // in the queue, not running
  std::unordered_map<CURL*, JobPtr> running;
  std::vector<JobPtr> failed;  // ended without an answer, their completions not yet run
  std::vector<CURL*> spare;    // easy handles without a connection of their own, for reuse
  std::string broken;          // why nothing can be sent, empty when the session works
};

HttpSession::HttpSession(HttpClient& client) : client_(client) {
  std::string failure;
  if (initHttpClient(&failure) && !client.impl_->usable) failure = client.impl_->setup_error;
  engine_ = std::make_unique<Engine>(client.impl_->config, std::move(failure));
}

HttpSession::~HttpSession() = default;

void HttpSession::submit(HttpMethod method, const std::string& url, const RequestHeader& header,
                         HttpCompletion done, RequestPacing pacing) {
  auto job = std::make_unique<Job>();
  std::optional<HttpFailure> failure =
      http_detail::startCall(job->call, engine_->config, method, url, header);
  if (!failure && !engine_->broken.empty()) {
    failure = http_detail::callFailure(job->call, engine_->broken);
  }
  job->done = std::move(done);
  if (failure) return engine_->fail(std::move(job), std::move(*failure));
  engine_->enqueue(std::move(job), pacing);
}

void HttpSession::run() { engine_->run(); }

void HttpSession::cancel() {
  engine_->cancelled.store(true);
  // A session that never had a multi handle has no poll to wake.
  if (engine_->multi != nullptr) (void)curl_multi_wakeup(engine_->multi);
}

}  // namespace atera
