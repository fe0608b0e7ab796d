// The worker threads that run what may block: the HTTP server's handlers that may, and the tasks
// the metrics route hands over (a joined scrape's gathering when its pass ends, the answer at a
// scrape's deadline). A fixed number of threads (workerCountFor), started when the pool is built;
// beyond them,
// tasks queue in the order they were posted; the pool's timers hold three descriptors from the
// start. The exporter builds one and hands it to the server and the route.
//
// Thread-safe: post, postAt, timersWaiting and a Timer's cancel may be called from any thread,
// the tasks themselves included; join from one thread that is not a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace atera {

// The bounds of the pool's size when it follows the cores. At least two: a scrape that runs a
// pass holds its worker for the whole pass, and the scrapes that join it, reuse a pass or check a
// password must still find a worker for their gathering and encoding. At most 64: each worker
// keeps its stack and, with many scrapes at once, allocator state, while beyond a few dozen
// simultaneous encodes the one I/O thread that writes the answers is the bound.
inline constexpr int kMinAutoWorkers = 2;
inline constexpr int kMaxAutoWorkers = 64;

// The cores this process may run on: its CPU affinity (taskset, a cgroup cpuset), else
// std::thread::hardware_concurrency; 0 when neither tells.
unsigned availableCores();

// The pool's size: `setting` (WORKER_THREADS) when it is positive, else `cores` within
// [kMinAutoWorkers, kMaxAutoWorkers] (kMinAutoWorkers when `cores` is 0, unknown).
int workerCountFor(int64_t setting, unsigned cores);

class WorkerPool {
  struct Impl;  // the thread pool and the timers still waiting

 public:
  // The handle of one timer of postAt. Copies refer to the same timer; a default one to none. It
  // holds neither the timer nor its task, and may outlive the pool.
  class Timer {
   public:
    Timer() = default;
    // Stops the timer if it is still waiting: its task never runs, and is let go of (with what
    // it holds) at once. True when this call stopped it; false when it had come due, was
    // stopped before, or the pool is gone.
    bool cancel() const;

   private:
    friend class WorkerPool;
    Timer(std::weak_ptr<Impl> impl, std::weak_ptr<void> timer)
        : impl_(std::move(impl)), timer_(std::move(timer)) {}
    std::weak_ptr<Impl> impl_;
    std::weak_ptr<void> timer_;
  };

  // Starts `threads` workers (at least one).
  explicit WorkerPool(int threads);
  // Joins the pool (see join).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker, after the tasks already queued. An exception it throws is logged
  // (one line) and dropped; the worker goes on. Once the pool is joined, the task never runs.
  void post(std::function<void()> task);
  // Runs `task` on a worker once `when` has come (a timer of the pool itself), as post does,
  // unless the returned handle cancels it first. It is dropped if the pool is joined first, or is
  // being joined when the time comes.
  Timer postAt(std::chrono::steady_clock::time_point when, std::function<void()> task);
  // Timers of postAt still waiting: neither come due nor cancelled (tests and diagnostics).
  size_t timersWaiting() const;

  // Drops the timers of postAt still waiting, then waits until every task queued or running has
  // ended (tasks they post meanwhile included) and the workers are gone. Later calls do nothing.
  void join();

 private:
  // Shared only with the Timer handles, which hold it weakly; the pool alone owns it.
  std::shared_ptr<Impl> impl_;
};

}  // namespace atera
