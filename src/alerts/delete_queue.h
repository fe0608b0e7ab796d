// The DELETEs of pruned duplicates, sent in Atera after the scrape that pruned them has been
// answered: no sample depends on their answers. One thread of the queue's own sends them, at
// most kMaxDeletesInFlight at once, within Atera's request budget (the queue takes each one's
// start from the budget itself, so a DELETE counted in flight has been sent), over a session of
// its own that lives while it has work and sends on the client's kept connections. An alert whose
// DELETE is queued or in flight is never queued a second time. What is
// still queued when the process ends is dropped; the next pass finds those duplicates again.
//
// Atera's listing is addressed by page number, so a DELETE answered while a listing is read
// would move its pages. A pass therefore holds the queue for its listing (holdForListing): the
// hold waits for the DELETEs in flight, no DELETE starts while it lasts, and when it ends the
// pass tells the queue what it saw (ListingSeen), so that no DELETE goes out for an alert it
// publishes.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// What a pass made of its listing, told to the queue at the end of its hold.
struct ListingSeen {
  std::vector<int64_t> shown;   // the AlertIDs of the alerts the pass shows
  std::vector<int64_t> pruned;  // the AlertIDs of the copies it pruned, to delete
  bool complete = false;        // every page of the listing was answered 2xx
};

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
  // were queued. A DELETE answered outside 2xx logs its statusFailureLines, then
  // "Erreur pendant la supression de l'alerte dans atera <AlertID>"; it is not sent again.
  size_t add(const std::vector<int64_t>& alertIDs);

  // What one listing holds: until it ends, no DELETE of the queue starts.
  class ListingHold {
   public:
    ListingHold(ListingHold&& other) noexcept;
    ListingHold& operator=(ListingHold&&) = delete;
    ListingHold(const ListingHold&) = delete;
    // Ends the hold, if end() has not, changing nothing else.
    ~ListingHold();

    // Ends the hold with what the pass made of its listing, then queues seen.pruned as add()
    // does. What was queued before goes by one of two rules:
    // - a complete listing keeps only what it pruned again: a queued DELETE whose alert it did
    //   not prune (it saw that alert alone, or not at all) is dropped;
    // - a partial one drops what it shows: a queued DELETE of an alert in seen.shown is dropped
    //   (the others' alerts may be on a page it missed).
    void end(const ListingSeen& seen);

   private:
    friend class DeleteQueue;
    explicit ListingHold(DeleteQueue* queue) : queue_(queue) {}
    DeleteQueue* queue_;  // null once ended
  };

  // Returns once no DELETE is in flight (each is bounded by the client's time-out); no DELETE
  // starts until the hold ends.
  ListingHold holdForListing();

  // DELETEs queued or in flight now.
  size_t pending() const;

  // Returns once nothing is pending.
  void waitIdle();

 private:
  // The queue's thread: for each busy spell, one locked section takes what may start and makes
  // a session the active one; the session sends and runs without the lock.
  void run();
  // Takes what may start now off the queue, under mutex_: nothing while a listing holds the
  // queue; each one taken has its start from the budget. When the budget refuses, retry_at_ says
  // when to ask again.
  std::vector<int64_t> takeStartable();
  void endHold(const ListingSeen& seen);
  void submit(HttpSession& session, const std::vector<int64_t>& ids);

  HttpClient& client_;
  const std::string url_;
  const std::string api_key_;
  RequestBudget* const budget_;
  const UpstreamFailureMode on_failure_;

  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable work_;
  std::condition_variable idle_;
  std::condition_variable quiet_;  // nothing in flight
  std::deque<int64_t> queue_;
  std::unordered_set<int64_t> pending_;  // queued or in flight
  size_t in_flight_ = 0;
  HttpSession* active_ = nullptr;                     // the session the thread runs now
  size_t holds_ = 0;                                  // listings in progress
  RequestBudget::Wait budget_wait_;                   // the next DELETE's
  std::chrono::steady_clock::time_point retry_at_{};  // the budget's answer, when it refused
  bool stopping_ = false;
  std::thread thread_;  // started with the first DELETE
};

}  // namespace atera
