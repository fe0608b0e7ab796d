// The process's outbound connections: one libcurl multi handle, driven by one thread of the
// client's own for the life of the client, runs the requests of every session (every pass's and
// the DELETE queue's), so connections outlive the passes that opened them and one HTTP/2
// connection per host carries every stream. A session decides when its requests start and hands
// each one, ready on its easy handle, to the pool; the pool hands it back to the session's
// mailbox when libcurl is done with it, and the session reads the outcome on its own thread.
//
// The bounds, in one place:
//   - at most kMaxPooledConnections connections are kept for reuse over every host (libcurl
//     closes the oldest idle one beyond it): enough for the largest listing window over
//     HTTP/1.1 and the lookups beside it, few enough that an idle exporter holds few descriptors;
//   - a connection idle for the idle time-out (90 s by default, below the 2 minutes after which
//     common load balancers and Atera's front end drop idle connections) is not used again:
//     libcurl closes it when the next request looks for a connection, and when the pool has had
//     nothing in flight for that long it closes every connection at once;
//   - a connection the peer closed while idle is found dead when a request looks for one, and
//     replaced without a failure;
//   - requests in flight with none added or ended for a second are nudged (paused and resumed),
//     since libcurl 7.88 can otherwise leave a finished HTTP/2 stream unread until its time-out.
//
// Internal to the client. Thread-safe: start, abandon and the mailboxes may be used from any
// thread; an easy handle belongs to the pool from start until it is back in its mailbox.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace atera::http_detail {

inline constexpr long kMaxPooledConnections = 100;
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::seconds(90);

// Where the pool hands a session's requests back once libcurl is done with them.
class Mailbox {
 public:
  struct Done {
    CURL* easy = nullptr;
    CURLcode rc = CURLE_OK;
    std::string start_failure;  // the pool could not take the request; rc is then meaningless
  };

  void post(Done done);
  // Posts every one of `batch` with one lock and one wake-up, and empties it.
  void postAll(std::vector<Done>* batch);
  // Waits until something is posted, `until` has come, or wake() was called; takes what was
  // posted.
  std::deque<Done> take(std::chrono::steady_clock::time_point until);
  // Makes a waiting take() return at once, from any thread.
  void wake();

 private:
  std::mutex mutex_;  // guards the members below
  std::condition_variable posted_;
  std::deque<Done> done_;
  bool woken_ = false;
};

class ConnectionPool {
 public:
  // Connections idle for `idleTimeout` are not used again (see above).
  explicit ConnectionPool(std::chrono::milliseconds idleTimeout);
  // Stops the thread and closes every connection; no session may still have a request in it.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Runs `easy` (fully configured, not in any multi handle) and posts it to `owner` when it is
  // done, or when the multi handle refused it. The thread starts with the first request.
  void start(Mailbox& owner, CURL* easy);

  // Takes every request of `owner` out of the pool (they are not posted) and returns once none
  // is in it: the caller may then clean their handles up.
  void abandon(Mailbox& owner);

  std::chrono::milliseconds idleTimeout() const { return idle_timeout_; }

 private:
  struct Impl;
  const std::chrono::milliseconds idle_timeout_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace atera::http_detail
