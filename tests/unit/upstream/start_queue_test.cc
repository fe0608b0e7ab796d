// The start rules of a session's queued requests, on a clock of the test's own.
#include "upstream/start_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace atera {
namespace {

using Clock = StartQueue::Clock;
using Id = StartQueue::Id;
using std::chrono::seconds;

constexpr RequestPriority kL = RequestPriority::kListing;
constexpr RequestPriority kN = RequestPriority::kNormal;
constexpr Clock::time_point kStart{};

struct FakeClock {
  Clock::time_point now = kStart;
  std::function<Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

struct Request {
  Id id = 0;
  const char* host = "h";
  size_t limit = 8;
  RequestPriority priority = kN;
  int not_before = 0;        // seconds after the start
  bool budget = false;       // takes its starts from the case's budget
  bool start_taken = false;  // its first start is taken from the budget already
};

struct Step {
  int at = 0;                    // seconds after the start
  std::vector<Id> finish{};      // requests in flight that end before the walk
  std::vector<Id> requeue{};     // requests in flight that go on (a redirect hop) before the walk
  std::vector<Id> started{};     // what the walk starts, in order
  std::optional<double> wake{};  // when it says to look again, seconds after the start
};

struct Case {
  const char* name = "";
  std::vector<Request> requests{};  // added at the start, in order
  std::vector<Step> steps{};
  size_t max_in_flight = 8;
  size_t budget = 0;          // starts per window of the case's budget
  size_t budget_used = 0;     // starts others took from it at the start
  std::vector<Id> failing{};  // requests that fail as they start
};

TEST(StartQueueTest, StartsWhatItsRulesAllowInTheirOrder) {
  const Case cases[] = {
      {.name = "every host's listing requests, then the normal ones, each in the order they came",
       .requests = {{.id = 1, .priority = kN},
                    {.id = 2, .host = "g", .priority = kL},
                    {.id = 3, .host = "g", .priority = kN},
                    {.id = 4, .priority = kL},
                    {.id = 5, .priority = kN},
                    {.id = 6, .priority = kL}},
       .steps = {{.started = {4, 6, 2, 1, 5, 3}}}},
      {.name = "each host's bound, requests in the order they came",
       .requests = {{.id = 1, .limit = 2},
                    {.id = 2, .limit = 2},
                    {.id = 3, .limit = 2},
                    {.id = 4, .limit = 2},
                    {.id = 5, .host = "g", .limit = 1},
                    {.id = 6, .host = "g", .limit = 1}},
       .steps = {{.started = {1, 2, 5}},
                 {.finish = {2}, .started = {3}},
                 {.finish = {5}, .started = {6}},
                 {.finish = {1, 3}, .started = {4}}}},
      {.name = "the session's bound over every host",
       .requests = {{.id = 1, .priority = kL},
                    {.id = 2, .priority = kL},
                    {.id = 3, .host = "g"},
                    {.id = 4, .host = "g"},
                    {.id = 5, .host = "g"}},
       .steps = {{.started = {1, 2, 3}},
                 {.finish = {1}, .started = {4}},
                 {.finish = {2, 3}, .started = {5}}},
       .max_in_flight = 3},
      {.name = "a request that fails to start frees its places at once",
       .requests = {{.id = 1, .limit = 1}, {.id = 2, .limit = 1}, {.id = 3, .limit = 1}},
       .steps = {{.started = {1, 2}}, {.finish = {2}, .started = {3}}},
       .max_in_flight = 1,
       .failing = {1}},
      {.name = "a not-before time holds a request and is when to look again",
       .requests = {{.id = 1, .not_before = 5}, {.id = 2, .not_before = 2}, {.id = 3}},
       .steps = {{.at = 0, .started = {3}, .wake = 2},
                 {.at = 1, .started = {}, .wake = 2},
                 {.at = 2, .started = {2}, .wake = 5},
                 {.at = 5, .started = {1}}}},
      {.name = "a request whose time has come goes ahead of those waiting",
       .requests = {{.id = 1, .limit = 1},
                    {.id = 2, .limit = 1},
                    {.id = 3, .limit = 1, .not_before = 1}},
       .steps = {{.at = 0, .started = {1}, .wake = 1},
                 {.at = 1, .started = {}},
                 {.at = 2, .finish = {1}, .started = {3}},
                 {.at = 2, .finish = {3}, .started = {2}}}},
      {.name = "a refusing budget lets requests that don't need it go by, and says when to retry",
       .requests = {{.id = 1, .priority = kL, .budget = true},
                    {.id = 2, .priority = kL, .budget = true},
                    {.id = 3, .priority = kL, .budget = true},
                    {.id = 7, .priority = kL},
                    {.id = 4},
                    {.id = 5, .budget = true},
                    {.id = 6, .host = "g"}},
       .steps = {{.at = 0, .started = {1, 2, 7, 4, 6}, .wake = 60},
                 {.at = 30, .started = {}, .wake = 60},
                 {.at = 60, .started = {3, 5}}},
       .budget = 2},
      {.name = "a redirected request goes on ahead of its host's, in its own slot",
       .requests = {{.id = 1, .limit = 1}, {.id = 2, .limit = 1}},
       .steps = {{.started = {1}},
                 {.requeue = {1}, .started = {1}},
                 {.finish = {1}, .started = {2}}}},
      // The host's one slot is the redirect's: a request coming due must not stall it.
      {.name = "a request coming due waits behind a redirect that holds its host's slot",
       .requests = {{.id = 1, .limit = 1}, {.id = 2, .limit = 1, .not_before = 5}},
       .steps = {{.at = 0, .started = {1}, .wake = 5},
                 {.at = 5, .requeue = {1}, .started = {1}},
                 {.at = 5, .finish = {1}, .started = {2}}}},
      {.name = "a redirect waiting for its budget keeps its slot",
       .requests = {{.id = 1, .limit = 1, .budget = true}, {.id = 2, .limit = 1}},
       .steps = {{.at = 0, .started = {1}},
                 {.at = 0, .requeue = {1}, .started = {}, .wake = 60},
                 {.at = 60, .started = {1}},
                 {.at = 60, .finish = {1}, .started = {2}}},
       .budget = 1},
      {.name = "a start taken by the caller skips the budget for the first start only",
       .requests = {{.id = 1, .budget = true, .start_taken = true}, {.id = 2, .budget = true}},
       .steps = {{.at = 0, .started = {1}, .wake = 60},
                 {.at = 0, .requeue = {1}, .started = {}, .wake = 60},
                 {.at = 60, .started = {1}, .wake = 120},
                 {.at = 120, .finish = {1}, .started = {2}}},
       .budget = 1,
       .budget_used = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RequestBudget budget(c.budget, clock.fn());
    for (size_t i = 0; i < c.budget_used; ++i) {
      RequestBudget::Wait other;
      Clock::time_point retryAt;
      ASSERT_TRUE(budget.tryStart(other, &retryAt));
    }
    StartQueue queue(c.max_in_flight);
    std::set<Id> pending;  // added or gone on, not started since
    for (const Request& r : c.requests) {
      queue.add(r.id,
                {r.host, r.limit, r.priority, kStart + seconds(r.not_before),
                 r.budget ? &budget : nullptr, r.start_taken},
                clock.now);
      pending.insert(r.id);
    }
    for (size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const Step& step = c.steps[s];
      clock.now = kStart + seconds(step.at);
      for (Id id : step.finish) queue.finished(id);
      for (Id id : step.requeue) {
        queue.requeue(id);
        pending.insert(id);
      }
      std::vector<Id> started;
      const std::optional<Clock::time_point> wake = queue.next(clock.now, [&](Id id) {
        started.push_back(id);
        pending.erase(id);
        return std::find(c.failing.begin(), c.failing.end(), id) == c.failing.end();
      });
      EXPECT_EQ(started, step.started);
      std::optional<double> wakeSeconds;
      if (wake) wakeSeconds = std::chrono::duration<double>(*wake - kStart).count();
      EXPECT_EQ(wakeSeconds, step.wake);
      EXPECT_EQ(queue.waiting(), !pending.empty());
    }
  }
}

}  // namespace
}  // namespace atera
