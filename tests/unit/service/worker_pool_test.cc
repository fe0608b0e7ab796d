#include "service/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

namespace atera {
namespace {

using Clock = std::chrono::steady_clock;

// Posted tasks and timed ones run on a worker; one that throws leaves its worker serving.
TEST(WorkerPoolTest, TasksRunOnAWorkerAndOneThatThrowsEndsAlone) {
  WorkerPool pool(1);
  std::promise<std::thread::id> posted;
  std::promise<Clock::time_point> timed;
  const Clock::time_point when = Clock::now() + std::chrono::milliseconds(100);
  pool.post([] { throw std::runtime_error("task failed"); });
  pool.postAt(Clock::now(), [] { throw std::runtime_error("timed task failed"); });
  pool.post([&] { posted.set_value(std::this_thread::get_id()); });
  pool.postAt(when, [&] { timed.set_value(Clock::now()); });
  auto ran = posted.get_future();
  auto ranAt = timed.get_future();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(ranAt.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  EXPECT_GE(ranAt.get(), when) << "a timed task waits for its time";
}

// join lets every task queued or running end, the tasks they post meanwhile included; a task
// posted once the pool is joined never runs.
TEST(WorkerPoolTest, JoinWaitsForTheQueuedTasks) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.post([&] {
      released.wait();
      ++ran;
      pool.post([&] { ++ran; });
    });
    for (int i = 0; i < 10; ++i) pool.post([&] { ++ran; });
    std::latch joining(1);
    std::thread joiner([&] {
      joining.count_down();
      pool.join();
    });
    joining.wait();
    release.set_value();  // the first task still holds the one worker
    joiner.join();
    EXPECT_EQ(ran.load(), 12);
    pool.post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 12);
}

// A timed task whose time has not come when the pool is joined is dropped, and join does not
// wait for its time; so is one posted once the pool is joined.
TEST(WorkerPoolTest, TimedTasksAreDroppedWhenThePoolIsJoinedFirst) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2);
    pool.postAt(Clock::now() + std::chrono::hours(1), [&] { ++ran; });
    pool.join();
    pool.postAt(Clock::now(), [&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 0);
}

// A cancelled timer's task never runs and is let go of at once, with what it holds; a timer
// that has come due can't be cancelled any more.
TEST(WorkerPoolTest, ACancelledTimerLetsGoOfItsTaskAtOnce) {
  WorkerPool pool(1);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<int> ran{0};
  WorkerPool::Timer timer =
      pool.postAt(Clock::now() + std::chrono::hours(1), [&ran, held = std::move(held)] { ++ran; });
  EXPECT_EQ(pool.timersWaiting(), 1u);
  EXPECT_TRUE(timer.cancel());
  EXPECT_EQ(pool.timersWaiting(), 0u);
  EXPECT_FALSE(timer.cancel()) << "cancelled once";
  // The task goes with the timer's completion, on a worker, well before its hour.
  for (int i = 0; i < 20000 && !watch.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch.expired());

  std::promise<void> done;
  WorkerPool::Timer due = pool.postAt(Clock::now(), [&] {
    ++ran;
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(due.cancel());
  EXPECT_FALSE(WorkerPool::Timer().cancel());
  pool.join();
  EXPECT_EQ(ran.load(), 1);
}

// WORKER_THREADS wins when set; otherwise the cores, within the bounds.
TEST(WorkerCountTest, SettingOrCoresWithinBounds) {
  struct Case {
    int64_t setting;
    unsigned cores;
    int workers;
  };
  const Case cases[] = {
      {0, 0, kMinAutoWorkers},
      {0, 1, kMinAutoWorkers},
      {0, 2, 2},
      {0, 15, 15},
      {0, 64, 64},
      {0, 200, kMaxAutoWorkers},
      {1, 15, 1},
      {256, 2, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + " " + std::to_string(c.cores));
    EXPECT_EQ(workerCountFor(c.setting, c.cores), c.workers);
  }
}

// The cores counted are those the process may run on, not those of the machine: a thread held to
// one core counts one.
TEST(WorkerCountTest, AvailableCoresFollowTheAffinity) {
  std::promise<unsigned> counted;
  std::thread pinned([&counted] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
    counted.set_value(availableCores());
  });
  pinned.join();
  auto count = counted.get_future();
  ASSERT_EQ(count.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(count.get(), 1u);
  EXPECT_GE(availableCores(), 1u);
}

// A pool of n workers runs n tasks at once: each waits (for 20 s at most) until all n have
// started.
TEST(WorkerPoolTest, EveryWorkerRunsATaskAtOnce) {
  constexpr int kWorkers = 6;
  WorkerPool pool(kWorkers);
  std::atomic<int> started{0};
  std::atomic<int> sawAll{0};
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < kWorkers; ++i) {
    pool.post([&] {
      started.fetch_add(1);
      while (started.load() < kWorkers && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (started.load() == kWorkers) sawAll.fetch_add(1);
    });
  }
  pool.join();
  EXPECT_EQ(sawAll.load(), kWorkers);
}

}  // namespace
}  // namespace atera
