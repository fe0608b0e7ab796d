// The worker threads that run what may block: the HTTP server's handlers that may, and the tasks
// the metrics route hands over (a joined scrape's gathering when its pass ends, the answer at a
// scrape's deadline). A fixed number of threads, started when the pool is built; beyond them,
// tasks queue in the order they were posted; the pool's timers hold three descriptors from the
// start. The exporter builds one and hands it to the server and the route.
//
// Thread-safe: post and postAt may be called from any thread, the tasks themselves included;
// join from one thread that is not a worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace atera {

class WorkerPool {
 public:
  // Starts `threads` workers (at least one).
  explicit WorkerPool(int threads);
  // Joins the pool (see join).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker, after the tasks already queued. An exception it throws is logged
  // (one line) and dropped; the worker goes on. Once the pool is joined, the task never runs.
  void post(std::function<void()> task);
  // Runs `task` on a worker once `when` has come (a timer of the pool itself), as post does. It
  // is dropped if the pool is joined first, or is being joined when the time comes.
  void postAt(std::chrono::steady_clock::time_point when, std::function<void()> task);

  // Drops the timers of postAt still waiting, then waits until every task queued or running has
  // ended (tasks they post meanwhile included) and the workers are gone. Later calls do nothing.
  void join();

 private:
  struct Impl;  // the thread pool and the timers still waiting
  std::unique_ptr<Impl> impl_;
};

}  // namespace atera
