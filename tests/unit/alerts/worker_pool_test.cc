/*
 * Counts the tasks a pool runs and how many overlap, and checks that waiting on an idle pool
 * returns.
 */
#include "alerts/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace atera {
namespace {

TEST(WorkerPool, RunsEveryTaskWithAtMostTheGivenNumberOfThreadsAtOnce) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 200; ++i) {
      pool.submit([&] {
        int now = ++running;
        int seen = peak.load();
        // A failed exchange reloads seen: with now 3 and seen 1, if another task stores 2 first,
        // the loop retries against 2 and stores 3.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Keeps tasks open long enough to overlap.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
        ++done;
      });
    }
    pool.wait();
    EXPECT_EQ(done.load(), 200);
    // Tasks submitted after a wait still run.
    pool.submit([&] { ++done; });
  }  // the destructor waits
  EXPECT_EQ(done.load(), 201);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

TEST(WorkerPool, WaitWithoutTasksReturnsAtOnce) {
  WorkerPool pool(4);
  pool.wait();
  SUCCEED();
}

}  // namespace
}  // namespace atera
