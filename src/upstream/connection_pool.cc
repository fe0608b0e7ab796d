// The process's connection pool: one multi handle on one thread.
#include "upstream/connection_pool.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace atera::http_detail {

// Notified under the lock: the session may take its last request and destroy the mailbox as
// soon as the lock is free.
void Mailbox::post(Done done) {
  std::lock_guard lock(mutex_);
  done_.push_back(std::move(done));
  posted_.notify_one();
}

void Mailbox::postAll(std::vector<Done>* batch) {
  if (batch->empty()) return;
  std::lock_guard lock(mutex_);
  for (Done& d : *batch) done_.push_back(std::move(d));
  batch->clear();
  posted_.notify_one();
}

std::deque<Mailbox::Done> Mailbox::take(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  posted_.wait_until(lock, until, [this] { return !done_.empty() || woken_; });
  woken_ = false;
  std::deque<Done> out;
  out.swap(done_);
  return out;
}

void Mailbox::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  posted_.notify_one();
}

namespace {

bool multiOk(CURLMcode rc) { return rc == CURLM_OK; }

}  // namespace

struct ConnectionPool::Impl {
  explicit Impl(std::chrono::milliseconds idle) : idle_timeout(idle) {}

  struct Start {
    Mailbox* owner;
    CURL* easy;
  };
  struct Abandon {
    Mailbox* owner;
    bool done = false;
  };

  // ---- under mutex ----
  std::mutex mutex;
  std::condition_variable commands;  // wakes the thread while it has no multi handle
  std::condition_variable abandoned;
  std::vector<Start> starts;
  std::vector<Abandon*> abandons;
  CURLM* multi = nullptr;  // written by the thread under the lock, so that others may wake it
  bool stopping = false;
  bool running_thread = false;
  bool wake_pending = false;  // woken, and the commands not yet taken
  std::thread thread;

  // ---- the thread's own ----
  const std::chrono::milliseconds idle_timeout;
  std::unordered_map<CURL*, Mailbox*> running;
  std::chrono::steady_clock::time_point idle_since{};
  std::chrono::steady_clock::time_point last_progress{};  // a request was added or ended
  std::chrono::steady_clock::time_point last_nudge{};
  std::vector<std::pair<Mailbox*, Mailbox::Done>> finishedNow;  // of this round, not yet posted
  std::vector<Mailbox::Done> batch;                             // one mailbox's share of it

  // Wakes the thread, under the lock. Once woken it takes every command posted until then, so
  // the starts a session makes in a row cost one wake-up (a write to libcurl's wake-up pipe and
  // one more round of the loop) rather than one each.
  void wakeLocked() {
    if (wake_pending) return;
    wake_pending = true;
    if (multi != nullptr)
      (void)curl_multi_wakeup(multi);
    else
      commands.notify_one();
  }

  CURLM* makeMulti() {
    CURLM* m = curl_multi_init();
    if (m == nullptr) return nullptr;
    if (!multiOk(curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX)) ||
        !multiOk(curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxPooledConnections)) ||
        // A session bounds its streams by its window; libcurl must not open a second
        // connection to a host below that.
        !multiOk(curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, 256L))) {
      (void)curl_multi_cleanup(m);
      return nullptr;
    }
    return m;
  }

  // Takes the commands posted since the last look; returns false when the thread is to stop.
  bool takeCommands(std::vector<Start>* newStarts, std::vector<Abandon*>* newAbandons, bool block) {
    std::unique_lock lock(mutex);
    if (block) {
      commands.wait(lock, [this] { return stopping || !starts.empty() || !abandons.empty(); });
    }
    wake_pending = false;
    newStarts->swap(starts);
    newAbandons->swap(abandons);
    return !stopping;
  }

  void addAll(std::vector<Start>& batch) {
    for (Start& s : batch) {
      if (multi == nullptr) {
        CURLM* m = makeMulti();
        std::lock_guard lock(mutex);
        multi = m;
      }
      if (multi == nullptr) {
        s.owner->post({s.easy, CURLE_OK, "cannot set up the libcurl multi handle"});
        continue;
      }
      const CURLMcode mc = curl_multi_add_handle(multi, s.easy);
      if (mc != CURLM_OK) {
        s.owner->post(
            {s.easy, CURLE_OK, std::string("curl_multi_add_handle: ") + curl_multi_strerror(mc)});
        continue;
      }
      running.emplace(s.easy, s.owner);
      last_progress = std::chrono::steady_clock::now();
    }
    batch.clear();
  }

  void abandonAll(std::vector<Abandon*>& batch) {
    if (batch.empty()) return;
    for (Abandon* a : batch) {
      for (auto it = running.begin(); it != running.end();) {
        if (it->second != a->owner) {
          ++it;
          continue;
        }
        (void)curl_multi_remove_handle(multi, it->first);
        it = running.erase(it);
      }
    }
    std::lock_guard lock(mutex);
    for (Abandon* a : batch) a->done = true;
    abandoned.notify_all();
    batch.clear();
  }

  // Every request in the multi handle fails with `cause`.
  void failRunning(const std::string& cause) {
    for (auto& [easy, owner] : running) {
      (void)curl_multi_remove_handle(multi, easy);
      owner->post({easy, CURLE_OK, cause});
    }
    running.clear();
  }

  // Hands the finished requests back, each mailbox's in one post: a session then wakes once for
  // every request that ended in one round of the loop, not once for each.
  void readDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = running.find(easy);
      if (it == running.end()) continue;
      Mailbox* owner = it->second;
      running.erase(it);
      const CURLMcode mc = curl_multi_remove_handle(multi, easy);
      if (mc != CURLM_OK) {
        finishedNow.push_back(
            {owner,
             {easy, rc, std::string("curl_multi_remove_handle: ") + curl_multi_strerror(mc)}});
        continue;
      }
      finishedNow.push_back({owner, {easy, rc, {}}});
      last_progress = std::chrono::steady_clock::now();
    }
    postFinished();
  }

  // Posts finishedNow, grouped by mailbox (a round has the requests of a few sessions), each
  // mailbox's in the order libcurl ended them.
  void postFinished() {
    while (!finishedNow.empty()) {
      Mailbox* owner = finishedNow.front().first;
      auto rest = std::stable_partition(finishedNow.begin(), finishedNow.end(),
                                        [owner](const auto& f) { return f.first == owner; });
      for (auto it = finishedNow.begin(); it != rest; ++it) batch.push_back(std::move(it->second));
      finishedNow.erase(finishedNow.begin(), rest);
      owner->postAll(&batch);
    }
  }

  // libcurl 7.88 can leave an HTTP/2 stream whose last data it has already read off the socket
  // waiting for a socket event that never comes: the request then ends only at its time-out (seen
  // about once in a hundred listings of 200 pages through nghttpx, under UPSTREAM_FAILURE=exit
  // the end of the process). When requests are in flight and none has been added or ended for a
  // second, each is paused and resumed at once: resuming makes libcurl read what it holds for the
  // request and look at its connection again, which costs nothing when there is nothing.
  void nudgeWhenStalled(std::chrono::steady_clock::time_point now) {
    constexpr auto kStalled = std::chrono::seconds(1);
    if (running.empty() || now - last_progress < kStalled || now - last_nudge < kStalled) return;
    last_nudge = now;
    for (auto& [easy, owner] : running) {
      (void)curl_easy_pause(easy, CURLPAUSE_RECV);
      (void)curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  // Closes every kept connection once nothing has been in flight for the idle time-out.
  void closeIdle(std::chrono::steady_clock::time_point now) {
    if (multi == nullptr || !running.empty() || now - idle_since < idle_timeout) return;
    CURLM* m = nullptr;
    {
      std::lock_guard lock(mutex);
      m = multi;
      multi = nullptr;
    }
    (void)curl_multi_cleanup(m);
  }

  void loop() {
    std::vector<Start> newStarts;
    std::vector<Abandon*> newAbandons;
    for (;;) {
      if (!takeCommands(&newStarts, &newAbandons, multi == nullptr)) break;
      addAll(newStarts);
      abandonAll(newAbandons);
      if (multi == nullptr) continue;
      const bool busy = !running.empty();
      if (busy) {
        int still = 0;
        const CURLMcode mc = curl_multi_perform(multi, &still);
        if (mc != CURLM_OK) {
          failRunning(std::string("curl_multi_perform: ") + curl_multi_strerror(mc));
        } else {
          readDone();
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (busy && running.empty()) idle_since = now;
      nudgeWhenStalled(now);
      // With requests in flight the loop looks again within a second (nudgeWhenStalled), sooner
      // when libcurl's own timers say so. With none, nothing is due before the idle time-out but
      // a command, which wakes the poll: an idle pool sleeps until then.
      int timeoutMs = 1000;
      if (running.empty()) {
        closeIdle(now);
        if (multi == nullptr) continue;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(idle_since + idle_timeout - now);
        timeoutMs =
            static_cast<int>(std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
      }
      const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, timeoutMs, nullptr);
      if (mc != CURLM_OK) failRunning(std::string("curl_multi_poll: ") + curl_multi_strerror(mc));
    }
    // Stopping: the client is going, and with it every session.
    for (auto& [easy, owner] : running) (void)curl_multi_remove_handle(multi, easy);
    running.clear();
    if (multi != nullptr) {
      CURLM* m = nullptr;
      {
        std::lock_guard lock(mutex);
        m = multi;
        multi = nullptr;
      }
      (void)curl_multi_cleanup(m);
    }
  }
};

ConnectionPool::ConnectionPool(std::chrono::milliseconds idleTimeout)
    : idle_timeout_(idleTimeout), impl_(std::make_unique<Impl>(idleTimeout)) {}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->wakeLocked();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

void ConnectionPool::start(Mailbox& owner, CURL* easy) {
  std::lock_guard lock(impl_->mutex);
  impl_->starts.push_back({&owner, easy});
  if (!impl_->running_thread) {
    impl_->running_thread = true;
    impl_->idle_since = std::chrono::steady_clock::now();
    impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
  }
  impl_->wakeLocked();
}

void ConnectionPool::abandon(Mailbox& owner) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->running_thread) return;
  Impl::Abandon a{&owner};
  impl_->abandons.push_back(&a);
  impl_->wakeLocked();
  impl_->abandoned.wait(lock, [&] { return a.done || impl_->stopping; });
}

}  // namespace atera::http_detail
