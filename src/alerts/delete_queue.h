// The DELETEs of pruned duplicates, sent in Atera after the scrape that pruned them has been
// answered: no sample depends on their answers. One thread of the queue's own sends them, at
// most kMaxDeletesInFlight at once, as background requests of Atera's request budget (listing
// pages go first), over a session that lives while it has work and closes its connections when
// the queue runs dry (the session of the pass that queued them, when it is handed over with its
// connections to Atera still open). An alert whose DELETE is queued or in flight is never queued a
// second time. What is still queued when the process ends is dropped; the next pass finds those
// duplicates again.
//
// Thread-safe: add, pending and waitIdle may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/settings.h"
#include "upstream/http_client.h"
#include "upstream/request_budget.h"

namespace atera {

inline constexpr size_t kMaxDeletesInFlight = 16;

// The DELETE of one pruned duplicate, queued on `session` as a background request of `budget`
// (when not null): a DELETE answered outside 2xx logs the lines of delRestMethodAsync, then
// "Erreur pendant la supression de l'alerte dans atera <AlertID>"; one that gets no answer goes
// to onUpstreamFailure with `onFailure`. `then` (when set) runs after, on the session's thread.
void deleteDuplicateAsync(HttpSession& session, const std::string& url, const std::string& apiKey,
                          int64_t alertID, RequestBudget* budget, UpstreamFailureMode onFailure,
                          std::function<void()> then = {});

class DeleteQueue {
 public:
  // Deletes through `client` at URL + "alerts/<AlertID>" with `apiKey`, within `budget` when not
  // null; a DELETE without an answer goes to onUpstreamFailure with `onFailure`. `client` and
  // `budget` must outlive the queue.
  DeleteQueue(HttpClient& client, std::string url, std::string apiKey, RequestBudget* budget,
              UpstreamFailureMode onFailure = UpstreamFailureMode::kExit);
  // Drops what is queued, abandons what is in flight and waits for the thread.
  ~DeleteQueue();
  DeleteQueue(const DeleteQueue&) = delete;
  DeleteQueue& operator=(const DeleteQueue&) = delete;

  // Queues one DELETE per alert of `alertIDs` that has none queued or in flight; returns how many
  // were queued. A DELETE answered outside 2xx logs the lines of delRestMethodAsync, then
  // "Erreur pendant la supression de l'alerte dans atera <AlertID>"; it is not sent again.
  // `warm`, the idle session of the pass that pruned them (of the same client), is kept to send
  // them on its open connections when the queue has no session running; otherwise it is closed.
  size_t add(const std::vector<int64_t>& alertIDs, std::unique_ptr<HttpSession> warm = nullptr);

  // DELETEs queued or in flight now.
  size_t pending() const;

  // Returns once nothing is pending.
  void waitIdle();

 private:
  void run();
  // Takes what may start now off the queue, under mutex_.
  std::vector<int64_t> takeStartable();
  void submit(HttpSession& session, const std::vector<int64_t>& ids);

  HttpClient& client_;
  const std::string url_;
  const std::string api_key_;
  RequestBudget* const budget_;
  const UpstreamFailureMode on_failure_;

  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<int64_t> queue_;
  std::unordered_set<int64_t> pending_;  // queued or in flight
  size_t in_flight_ = 0;
  HttpSession* active_ = nullptr;      // the session the thread runs now
  std::unique_ptr<HttpSession> warm_;  // handed over for the next busy spell
  bool stopping_ = false;
  std::thread thread_;  // started with the first DELETE
};

}  // namespace atera
