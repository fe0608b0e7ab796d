// ScrapeAnswer: one answer whichever path claims it first, and the deadline's timer cancelled by
// that claim, whether the timer was set before it or after.
#include "service/scrape_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace atera {
namespace {

using Clock = std::chrono::steady_clock;

// Many paths claim at once: one wins, and its answer is the only one.
TEST(ScrapeAnswerTest, OnePathOfManyClaimsTheAnswer) {
  std::atomic<int> answers{0};
  HttpRequest request;
  ScrapeAnswer scrape(request, [&](const HttpResponse&) { ++answers; });
  constexpr int kPaths = 8;
  std::atomic<int> won{0};
  std::latch start(kPaths);
  std::vector<std::thread> paths;
  paths.reserve(kPaths);
  for (int i = 0; i < kPaths; ++i) {
    paths.emplace_back([&] {
      start.arrive_and_wait();
      if (scrape.claim()) {
        ++won;
        scrape.respond(HttpResponse{});
      }
    });
  }
  for (auto& t : paths) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(answers.load(), 1);
  EXPECT_TRUE(scrape.claimed());
}

// The first claim stops the deadline's timer: its task never runs, whether the timer was kept
// before the claim or came after it.
TEST(ScrapeAnswerTest, TheFirstClaimCancelsTheDeadline) {
  for (const bool timerFirst : {true, false}) {
    SCOPED_TRACE(timerFirst ? "timer set, then claimed" : "claimed, then timer set");
    WorkerPool pool(1);
    std::atomic<int> fired{0};
    HttpRequest request;
    ScrapeAnswer scrape(request, [](const HttpResponse&) {});
    auto setTimer = [&] {
      scrape.setDeadline(pool.postAt(Clock::now() + std::chrono::hours(1), [&] { ++fired; }));
    };
    if (timerFirst) setTimer();
    EXPECT_TRUE(scrape.claim());
    if (!timerFirst) setTimer();
    EXPECT_EQ(pool.timersWaiting(), 0u);
    EXPECT_FALSE(scrape.claim());
    pool.join();
    EXPECT_EQ(fired.load(), 0);
  }
}

// The client's leaving shows through the request's flag, which the server sets.
TEST(ScrapeAnswerTest, TellsWhetherTheClientLeft) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  HttpRequest request;
  request.abandoned = abandoned;
  const ScrapeAnswer scrape(request, [](const HttpResponse&) {});
  EXPECT_FALSE(scrape.isAbandoned());
  abandoned->store(true);
  EXPECT_TRUE(scrape.isAbandoned());
  EXPECT_FALSE(ScrapeAnswer(HttpRequest{}, [](const HttpResponse&) {}).isAbandoned());
}

}  // namespace
}  // namespace atera
