// The client object and the session engine. Each session owns a libcurl multi handle, so its
// connection cache lives exactly as long as the session (a pass), while the DNS and TLS-session
// caches, shared through the client, outlive it: a later pass resumes TLS sessions.
#include "upstream/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "upstream/redirect.h"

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
  Call call;
  HttpCompletion done;
  Transfer transfer;
  Slist list;
  char errbuf[CURL_ERROR_SIZE] = {0};
  RequestPacing pacing;
  RequestBudget::Ticket ticket;        // with pacing.budget, for the next request of the chain
  bool start_taken = false;            // the next request of the chain has its start already
  bool holds_slot = false;             // counted in its host's busy (a redirect waiting to go on)
  std::string host;                    // the key of its HostQueue, from its first URL
  bool placed = false;                 // host set
  std::optional<HttpFailure> failure;  // why it ended without an answer
};

using JobPtr = std::unique_ptr<Job>;

// The requests of one host ("scheme://host:port" of their first URL) that wait to start, and
// the bound on how many of its calls are in flight. Over TLS each new connection costs a
// handshake and one HTTP/2 connection carries every request, so few; over plain HTTP a
// connection costs little and the requests in parallel hide the upstream's latency.
struct HostQueue {
  size_t limit = kMaxTransfersInFlight;
  size_t busy = 0;
  // By priority, each in submission order (a redirect going on at the front of its own).
  std::array<std::list<JobPtr>, 3> waiting;
};

size_t levelOf(RequestPriority p) { return static_cast<size_t>(p); }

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
    // Requests that waited for a budget and never start no longer hold anyone back.
    for (auto& [key, q] : hosts) {
      for (auto& list : q.waiting) {
        for (JobPtr& job : list) forgetBudget(*job);
      }
    }
    for (JobPtr& job : delayed) forgetBudget(*job);
    for (CURL* easy : spare) curl_easy_cleanup(easy);
    // Closes every connection the session opened.
    if (multi != nullptr) (void)curl_multi_cleanup(multi);
  }

  static void forgetBudget(Job& job) {
    if (job.pacing.budget != nullptr) job.pacing.budget->forget(job.ticket);
  }

  void enqueue(JobPtr job) {
    if (job->pacing.not_before > Clock::now()) {
      delayed.push_back(std::move(job));
      return;
    }
    place(std::move(job), /*front=*/false);
  }

  void place(JobPtr job, bool front) {
    if (!job->placed) {
      size_t limit = kMaxTransfersInFlight;
      job->host = hostKeyOf(*job, &limit);
      job->placed = true;
      hosts[job->host].limit = limit;
    }
    HostQueue& q = hosts[job->host];
    auto& list = q.waiting[levelOf(job->pacing.priority)];
    if (front)
      list.push_front(std::move(job));
    else
      list.push_back(std::move(job));
  }

  // Starts the waiting requests that their bounds and pacing allow: every host's listing
  // requests first, then the normal ones, then the background ones, which also wait for every
  // request of a higher priority of their host; a request refused by its budget lets those
  // behind it that don't need that budget go by. Returns when to look again, if anything waits
  // on a clock.
  std::optional<Clock::time_point> startQueued() {
    std::optional<Clock::time_point> wake;
    auto wakeAt = [&wake](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    const Clock::time_point now = Clock::now();
    for (auto it = delayed.begin(); it != delayed.end();) {
      if ((*it)->pacing.not_before <= now) {
        place(std::move(*it), /*front=*/true);
        it = delayed.erase(it);
      } else {
        wakeAt((*it)->pacing.not_before);
        ++it;
      }
    }
    std::vector<const RequestBudget*> refused;
    const size_t background = levelOf(RequestPriority::kBackground);
    for (size_t level = 0; level < background + 1; ++level) {
      for (auto& [key, q] : hosts) {
        if (level == background && !(q.waiting[0].empty() && q.waiting[1].empty())) continue;
        auto& list = q.waiting[level];
        for (auto it = list.begin(); it != list.end();) {
          if (running.size() >= kMaxTransfersInFlight) return wake;
          Job& job = **it;
          if (!job.holds_slot && q.busy >= q.limit) break;
          RequestBudget* budget = job.pacing.budget;
          if (budget != nullptr && !job.start_taken) {
            if (std::find(refused.begin(), refused.end(), budget) != refused.end()) {
              ++it;
              continue;
            }
            Clock::time_point retryAt;
            if (!budget->tryStart(job.ticket, &retryAt)) {
              refused.push_back(budget);
              wakeAt(retryAt);
              ++it;
              continue;
            }
          }
          JobPtr taken = std::move(*it);
          it = list.erase(it);
          if (!taken->holds_slot) ++q.busy;
          taken->holds_slot = true;
          startHop(std::move(taken));
        }
      }
    }
    return wake;
  }

  bool idle() const {
    if (!running.empty() || !delayed.empty() || !failed.empty()) return false;
    for (const auto& [key, q] : hosts) {
      for (const auto& list : q.waiting) {
        if (!list.empty()) return false;
      }
    }
    return true;
  }

  // Ends `job` with `failure`: its completion runs from run(), never from within the queue's
  // walk or from submit.
  void fail(JobPtr job, HttpFailure failure) {
    if (job->holds_slot) --hosts[job->host].busy;
    job->holds_slot = false;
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

  void startHop(JobPtr job) {
    job->transfer = Transfer{};
    job->list.reset();
    job->errbuf[0] = '\0';
    job->ticket = RequestBudget::Ticket(job->pacing.priority);
    job->start_taken = false;  // a redirect hop after this one takes its own
    CURL* easy = takeHandle();
    if (easy == nullptr) {
      HttpFailure f = http_detail::callFailure(job->call, "cannot create a libcurl handle");
      return fail(std::move(job), std::move(f));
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
      return fail(std::move(job), std::move(*failure));
    }
    running.emplace(easy, std::move(job));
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
      place(std::move(job), /*front=*/true);
      return;
    }
    if (auto* failure = std::get_if<HttpFailure>(&end)) {
      return complete(std::move(job), std::move(*failure));
    }
    --hosts[job->host].busy;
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
  std::unordered_map<std::string, HostQueue> hosts;
  std::vector<JobPtr> delayed;  // waiting for their not_before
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
  job->pacing = pacing;
  job->ticket = RequestBudget::Ticket(pacing.priority);
  job->start_taken = pacing.first_start_taken;
  if (failure) return engine_->fail(std::move(job), std::move(*failure));
  engine_->enqueue(std::move(job));
}

void HttpSession::run() { engine_->run(); }

void HttpSession::cancel() {
  engine_->cancelled.store(true);
  // A session that never had a multi handle has no poll to wake.
  if (engine_->multi != nullptr) (void)curl_multi_wakeup(engine_->multi);
}

}  // namespace atera
