// The client object and the session engine. The client's ConnectionPool runs every session's
// requests on one multi handle, so connections outlive passes; the DNS and TLS-session caches are
// shared through the client as well. Which queued request starts when is the session's
// StartQueue's to say; the engine prepares each request, hands it to the pool and reads its
// outcome when the pool hands it back.
#include "upstream/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "upstream/connection_pool.h"
#include "upstream/redirect.h"
#include "upstream/start_queue.h"

namespace atera {

using http_detail::Call;
using http_detail::ClientConfig;
using http_detail::ClientStats;
using http_detail::Clock;
using http_detail::ConnectionPool;
using http_detail::HandleProfile;
using http_detail::Mailbox;
using http_detail::SharedSlist;
using http_detail::Transfer;
using http_detail::TransferSettings;

namespace {

std::once_flag gInitOnce;
std::string gInitFailure;  // written once, under gInitOnce

// Spare easy handles save their set-up (an allocation and the defaults of some hundred options)
// and their receive buffer; each holds some 20 kB, so the client keeps about as many as one pass
// has in flight at once (pages, lookups and DELETEs), not one per request.
constexpr size_t kMaxSpareHandles = 64;
// Distinct header sets a client keeps built: its Atera key and Elasticsearch credential, and
// room for the sets of a few reloads.
constexpr size_t kMaxHeaderLists = 16;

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

// Easy handles of finished requests, for the next request of any session, each with the profile
// it is set up for. A handle here is in no multi handle and points at no request's header list
// or error buffer (its callbacks' data still name the Transfer it last ran, which no callback
// reads before the next request sets its own).
class SpareHandles {
 public:
  SpareHandles() = default;
  ~SpareHandles() {
    for (const Spare& s : handles_) curl_easy_cleanup(s.easy);
  }
  SpareHandles(const SpareHandles&) = delete;
  SpareHandles& operator=(const SpareHandles&) = delete;

  // A handle set up for `profile`: a spare one of that profile as it is, else another spare one
  // reset and set up again, else a new one; null, with the cause in *error, when libcurl can't
  // make or set it up.
  CURL* take(const HandleProfile& profile, const TransferSettings& settings, std::string* error) {
    CURL* easy = nullptr;
    bool reused = false;
    {
      std::lock_guard lock(mutex_);
      // The newest of the profile first, as its buffers are the warmest.
      for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
        if (it->profile == profile) {
          easy = it->easy;
          handles_.erase(std::next(it).base());
          return easy;
        }
      }
      if (!handles_.empty()) {
        easy = handles_.back().easy;
        handles_.pop_back();
        reused = true;
      }
    }
    if (reused) {
      curl_easy_reset(easy);
    } else {
      easy = curl_easy_init();
      if (easy == nullptr) {
        *error = "cannot create a libcurl handle";
        return nullptr;
      }
    }
    if (!http_detail::configureHandle(easy, profile, settings)) {
      curl_easy_cleanup(easy);
      *error = "cannot configure the libcurl request";
      return nullptr;
    }
    return easy;
  }

  // Keeps `easy`, set up for `profile`, for a later request when it can be cleared of its
  // request's buffers and there is room; cleans it up otherwise.
  void give(CURL* easy, HandleProfile profile) {
    const bool cleared = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr) == CURLE_OK &&
                         curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr) == CURLE_OK;
    if (cleared) {
      std::lock_guard lock(mutex_);
      if (handles_.size() < kMaxSpareHandles) {
        handles_.push_back(Spare{easy, std::move(profile)});
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

 private:
  struct Spare {
    CURL* easy;
    HandleProfile profile;
  };
  std::mutex mutex_;  // guards handles_
  std::vector<Spare> handles_;
};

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
  explicit Impl(HttpClientOptions options)
      : counts(options.counts),
        host_limit(std::max(options.requests_per_host, kMinRequestsPerHost)),
        pool(options.idle_timeout) {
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

  bool multiplexesHost(const std::string& host) const {
    std::lock_guard lock(protocols_mutex);
    auto it = multiplexed.find(host);
    return it != multiplexed.end() && it->second;
  }
  void noteProtocol(const std::string& host, bool http2) {
    if (host.empty()) return;
    std::lock_guard lock(protocols_mutex);
    multiplexed[host] = http2;
  }

  Share share;  // before config and spare, which point into it
  bool usable = true;
  std::string setup_error;  // why it is not usable
  ClientStats stats;
  ClientConfig config;
  RequestCounts* counts;
  const size_t host_limit;
  // "scheme://host:port" -> whether its latest answer came over HTTP/2.
  mutable std::mutex protocols_mutex;
  std::unordered_map<std::string, bool> multiplexed;
  // Shared by the sessions, so that a pass starts with the handles of the one before it; cleaned
  // up before the share object they were used with.
  SpareHandles spare;
  http_detail::HeaderListCache header_lists{kMaxHeaderLists};
  // Last: its thread runs requests that use the members above, and stops first.
  http_detail::ConnectionPool pool;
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
  std::string host;       // the key of its first host's bound
  Call call;
  HttpCompletion done;
  Transfer transfer;
  HandleProfile profile;  // of the handle it runs on
  SharedSlist list;       // its header list, kept while the request runs
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::optional<HttpFailure> failure;  // why it ended without an answer
};

using JobPtr = std::unique_ptr<Job>;

// The key of a host ("scheme://host:port"): the request's first host's bound counts under it,
// and the client notes under it whether the host multiplexes.
std::string hostKeyOf(http_detail::Target& t) {
  std::string cause;
  if (!http_detail::describeTarget(t, &cause)) return {};  // the request fails when it starts
  std::string key;
  key.reserve(t.scheme.size() + t.host.size() + 10);
  key.append(t.scheme).append("://").append(t.host).append(":").append(std::to_string(t.port));
  return key;
}

}  // namespace

bool HttpClient::multiplexes(const std::string& url) const {
  http_detail::Target t;
  t.text = url;
  t.url.reset(curl_url());
  if (!t.url || curl_url_set(t.url.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  return impl_->multiplexesHost(hostKeyOf(t));
}

struct HttpSession::Engine {
  // `failure`: why the client can't send anything (empty when it can); every request then fails
  // with it.
  Engine(HttpClient::Impl& c, std::string failure)
      : client(c),
        config(c.config),
        pool(c.pool),
        max_idle_seconds(std::max<long>(
            1, static_cast<long>(
                   std::chrono::ceil<std::chrono::seconds>(c.pool.idleTimeout()).count()))),
        broken(std::move(failure)) {}

  ~Engine() {
    // Requests still in the pool are taken out before their handles go.
    if (!running.empty()) pool.abandon(mailbox);
    for (auto& [easy, job] : running) curl_easy_cleanup(easy);
    running.clear();
  }

  // Queues `job`, which has not started yet, with its pacing.
  void enqueue(JobPtr job, const RequestPacing& pacing) {
    StartQueue::Item item;
    item.host = hostKeyOf(job->call.target);
    item.host_limit = hostLimit(item.host, pacing.priority);
    job->host = item.host;
    item.priority = pacing.priority;
    item.not_before = pacing.not_before;
    item.budget = pacing.budget;
    item.start_taken = pacing.start_taken;
    job->id = next_id++;
    queue.add(job->id, std::move(item), Clock::now());
    waiting.emplace(job->id, std::move(job));
  }

  // A host's bound, decided at its first request in the session: one that multiplexes takes
  // every request as a stream of its one connection; over HTTP/1.1 each is a connection, as many
  // as the listing's window for the host the listing starts with (Atera), kMinRequestsPerHost
  // for the others (the lookups), so that a pass's connections fit in what the pool keeps.
  size_t hostLimit(const std::string& host, RequestPriority priority) {
    const size_t plain =
        priority == RequestPriority::kListing ? client.host_limit : kMinRequestsPerHost;
    auto [it, added] = host_limits.try_emplace(host, plain);
    if (added && !host.empty() && client.multiplexesHost(host)) it->second = kMaxTransfersInFlight;
    return it->second;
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

  // Starts the next request of `job`'s call; false when it failed to start (it has ended with
  // the failure).
  bool startHop(JobPtr job) {
    job->transfer = Transfer{};
    job->list.reset();
    job->errbuf[0] = '\0';
    http_detail::HopPlan plan;
    std::optional<HttpFailure> failure = http_detail::planHop(job->call, &plan);
    if (failure) {
      fail(std::move(job), std::move(*failure));
      return false;
    }
    // A Referer makes a set of its own per redirect: it is built for the request alone.
    job->list = plan.referer.empty() ? client.header_lists.get(plan.headerLines())
                                     : http_detail::buildHeaderList(plan.headerLines());
    std::string cause;
    CURL* easy = nullptr;
    if (!job->list) {
      cause = "cannot configure the libcurl request";
    } else {
      easy = client.spare.take(plan.profile, config.transfer, &cause);
    }
    if (easy == nullptr) {
      HttpFailure f = http_detail::callFailure(job->call, std::move(cause));
      fail(std::move(job), std::move(f));
      return false;
    }
    // A kept connection idle past the pool's time-out is closed rather than used.
    failure = http_detail::configureHop(job->call, plan, easy, job->transfer, job->list.get(),
                                        job->errbuf, max_idle_seconds);
    if (failure) {
      curl_easy_cleanup(easy);
      fail(std::move(job), std::move(*failure));
      return false;
    }
    job->profile = std::move(plan.profile);
    running.emplace(easy, std::move(job));
    pool.start(mailbox, easy);
    return true;
  }

  void finished(const Mailbox::Done& d) {
    auto it = running.find(d.easy);
    if (it == running.end()) return;
    JobPtr job = std::move(it->second);
    running.erase(it);
    if (!d.start_failure.empty()) {
      curl_easy_cleanup(d.easy);
      queue.finished(job->id);
      HttpFailure f = http_detail::callFailure(job->call, d.start_failure);
      return complete(std::move(job), std::move(f));
    }
    http_detail::HopEnd end =
        http_detail::finishHop(job->call, d.easy, d.rc, job->transfer, job->errbuf);
    long version = 0;
    if (job->transfer.headers_done &&
        curl_easy_getinfo(d.easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0) {
      client.noteProtocol(job->host, version == CURL_HTTP_VERSION_2_0);
    }
    client.spare.give(d.easy, std::move(job->profile));
    if (std::holds_alternative<http_detail::Redirected>(end)) {
      // A redirected (or resent) call keeps the place it took under its first host's bound, and
      // goes on ahead of the requests waiting there once its budget allows.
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

  void run() {
    for (;;) {
      if (cancelled.load()) return;
      if (completeFailed()) continue;
      const std::optional<Clock::time_point> wake = startQueued();
      if (!failed.empty()) continue;
      if (idle()) return;
      // Without a clock to wait for, look again now and then all the same (a cancel wakes it).
      const Clock::time_point until = wake ? *wake : Clock::now() + std::chrono::seconds(1);
      for (const Mailbox::Done& d : mailbox.take(until)) finished(d);
    }
  }

  HttpClient::Impl& client;
  const ClientConfig& config;
  ConnectionPool& pool;
  const long max_idle_seconds;
  Mailbox mailbox;
  std::unordered_map<std::string, size_t> host_limits;
  std::atomic<bool> cancelled{false};
  // Forgets the budget tickets of the requests that never start, when the session ends.
  StartQueue queue{kMaxTransfersInFlight};
  StartQueue::Id next_id = 0;
  std::unordered_map<StartQueue::Id, JobPtr> waiting;  // in the queue, not running
  std::unordered_map<CURL*, JobPtr> running;           // handed to the pool
  std::vector<JobPtr> failed;  // ended without an answer, their completions not yet run
  std::string broken;          // why nothing can be sent, empty when the session works
};

HttpSession::HttpSession(HttpClient& client) : client_(client) {
  std::string failure;
  if (initHttpClient(&failure) && !client.impl_->usable) failure = client.impl_->setup_error;
  engine_ = std::make_unique<Engine>(*client.impl_, std::move(failure));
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
  engine_->mailbox.wake();
}

}  // namespace atera
