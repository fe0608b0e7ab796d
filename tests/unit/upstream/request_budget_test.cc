// Atera's request budget on a clock of the test's own.
#include "upstream/request_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace atera {
namespace {

using Clock = RequestBudget::Clock;
using std::chrono::seconds;

struct FakeClock {
  Clock::time_point now{};
  std::function<Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

// However the requests come, no 60-second window ever holds more starts than the budget, a
// refused request is told when the oldest start leaves the window, and the room is what the
// window has left.
TEST(RequestBudgetTest, NeverMoreStartsThanTheBudgetInAnyWindow) {
  struct Case {
    const char* name;
    size_t budget;
    std::vector<int> asks;  // seconds at which one request asks (and asks again until started)
  };
  const Case cases[] = {
      {"a burst at once", 5, std::vector<int>(12, 0)},
      {"steady, one every 5 s", 4, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70}},
      {"bursts either side of a window", 3, {0, 0, 0, 59, 59, 60, 60, 61, 119, 120, 121}},
      {"a budget of one", 1, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RequestBudget budget(c.budget, clock.fn());
    std::vector<Clock::time_point> starts;
    std::vector<RequestBudget::Wait> waiting;
    size_t next = 0;
    // The starts of the last 60 s at the clock's time, oldest first.
    auto inWindowNow = [&] {
      std::vector<Clock::time_point> in;
      for (Clock::time_point s : starts) {
        if (clock.now - s < RequestBudget::kWindow) in.push_back(s);
      }
      return in;
    };
    // Step the clock a second at a time; every waiting request asks each step.
    for (int t = 0; t <= 600 && (next < c.asks.size() || !waiting.empty()); ++t) {
      clock.now = Clock::time_point{} + seconds(t);
      while (next < c.asks.size() && c.asks[next] <= t) {
        waiting.emplace_back();
        ++next;
      }
      for (auto it = waiting.begin(); it != waiting.end();) {
        Clock::time_point retryAt;
        if (budget.tryStart(*it, &retryAt)) {
          starts.push_back(clock.now);
          it = waiting.erase(it);
        } else {
          const std::vector<Clock::time_point> in = inWindowNow();
          EXPECT_EQ(in.size(), c.budget) << "refused at " << t << " s with room left";
          if (!in.empty()) {
            EXPECT_EQ(retryAt, in.front() + RequestBudget::kWindow);
          }
          ++it;
        }
      }
      EXPECT_EQ(budget.room(), c.budget - inWindowNow().size()) << "at " << t << " s";
    }
    EXPECT_EQ(starts.size(), c.asks.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      size_t inWindow = 0;
      for (size_t j = i; j < starts.size() && starts[j] - starts[i] < RequestBudget::kWindow; ++j) {
        ++inWindow;
      }
      EXPECT_LE(inWindow, c.budget) << "window from start " << i;
    }
    // A sliding count, not a pacer: the whole budget may go at once.
    if (c.asks.size() >= c.budget && c.asks[c.budget - 1] == 0) {
      EXPECT_EQ(starts[c.budget - 1], Clock::time_point{});
    }
  }
}

TEST(RequestBudgetTest, CountsTheSecondsRequestsWaitedAsTheyStart) {
  FakeClock clock;
  RequestBudget budget(1, clock.fn());
  Clock::time_point retryAt;
  RequestBudget::Wait a, b;
  ASSERT_TRUE(budget.tryStart(a, &retryAt));
  EXPECT_EQ(budget.waitSeconds(), 0);
  clock.now += seconds(10);
  EXPECT_FALSE(budget.tryStart(b, &retryAt));
  // Still waiting: nothing counted yet.
  clock.now += seconds(30);
  EXPECT_FALSE(budget.tryStart(b, &retryAt));
  EXPECT_EQ(budget.waitSeconds(), 0);
  EXPECT_EQ(retryAt, Clock::time_point{} + seconds(60));
  clock.now = retryAt;
  EXPECT_TRUE(budget.tryStart(b, &retryAt));
  EXPECT_DOUBLE_EQ(budget.waitSeconds(), 50);
  // The wait ended with its start: the same request's next start (a redirect hop) counts from
  // its own first ask, not from the first one.
  clock.now += seconds(5);
  EXPECT_FALSE(budget.tryStart(b, &retryAt));
  clock.now = retryAt;
  EXPECT_TRUE(budget.tryStart(b, &retryAt));
  EXPECT_DOUBLE_EQ(budget.waitSeconds(), 50 + 55);
}

// Sessions of several threads share one budget: asking all at once, they take exactly the
// window's starts between them, and every refusal names the same retry time.
TEST(RequestBudgetTest, ThreadsAskingAtOnceShareTheWindowExactly) {
  constexpr size_t kBudget = 100;
  constexpr int kThreads = 4;
  constexpr int kAsksEach = 60;
  FakeClock clock;
  clock.now += seconds(7);
  RequestBudget budget(kBudget, clock.fn());
  std::atomic<size_t> started{0};
  std::atomic<size_t> wrongRetry{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAsksEach; ++i) {
        RequestBudget::Wait wait;
        Clock::time_point retryAt;
        if (budget.tryStart(wait, &retryAt)) {
          ++started;
        } else if (retryAt != clock.now + RequestBudget::kWindow) {
          ++wrongRetry;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(started.load(), kBudget);
  EXPECT_EQ(wrongRetry.load(), 0U);
  EXPECT_EQ(budget.room(), 0U);
  EXPECT_EQ(budget.waitSeconds(), 0);
}

}  // namespace
}  // namespace atera
