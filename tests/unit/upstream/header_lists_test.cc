// The header lists of the client's requests: their lines as libcurl sends them, one list per
// distinct set, the bound of the cache, and lists that outlive what the cache dropped.
#include "upstream/header_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace atera::http_detail {
namespace {

std::vector<std::string> linesOf(const curl_slist* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) out.emplace_back(list->data);
  return out;
}

TEST(HeaderListsTest, ListsHoldTheLinesAsSentThenDropLibcurlsAccept) {
  const HeaderLine lines[] = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  const std::vector<std::string> want = {"Content-Type: application/json", "X-Empty;", "Accept:"};
  EXPECT_EQ(linesOf(buildHeaderList(lines).get()), want);
  HeaderListCache cache(4);
  EXPECT_EQ(linesOf(cache.get(lines).get()), want);
}

// Sets that differ in one byte, in an empty value or in a line more or less get lists of their
// own; an equal set gets the kept list.
TEST(HeaderListsTest, EachDistinctSetHasItsOwnList) {
  const std::vector<std::vector<HeaderLine>> sets = {
      {{"X-Api-Key", "secret"}},
      {{"X-Api-Key", "secreT"}},
      {{"X-Api-Key", "secret"}, {"Accept", ""}},
      {{"X-Api-Key", ""}},
      {},
  };
  HeaderListCache cache(16);
  std::vector<SharedSlist> first;
  for (const auto& set : sets) first.push_back(cache.get(set));
  EXPECT_EQ(cache.size(), sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(first[i], nullptr);
    EXPECT_EQ(cache.get(sets[i]), first[i]);
    EXPECT_EQ(linesOf(first[i].get()), linesOf(buildHeaderList(sets[i]).get()));
    for (size_t j = 0; j < i; ++j) EXPECT_NE(first[i], first[j]) << j;
  }
}

// A full cache empties when a new set comes; a list handed out before stays whole.
TEST(HeaderListsTest, TheCacheIsBoundedAndHandedOutListsStayValid) {
  HeaderListCache cache(2);
  const HeaderLine a[] = {{"X-Api-Key", "a"}}, b[] = {{"X-Api-Key", "b"}},
                   c[] = {{"X-Api-Key", "c"}};
  SharedSlist kept = cache.get(a);
  cache.get(b);
  EXPECT_EQ(cache.size(), 2u);
  cache.get(c);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(linesOf(kept.get()), (std::vector<std::string>{"X-Api-Key: a", "Accept:"}));
  EXPECT_NE(cache.get(a), kept);  // built again
  EXPECT_EQ(cache.size(), 2u);
}

TEST(HeaderListsTest, ThreadsShareTheCache) {
  HeaderListCache cache(3);
  constexpr int kThreads = 8, kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = std::to_string((t + i) % 5);  // more sets than the cache holds
        const HeaderLine lines[] = {{"X-Api-Key", value}};
        SharedSlist list = cache.get(lines);
        if (linesOf(list.get()) != std::vector<std::string>{"X-Api-Key: " + value, "Accept:"}) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 3u);
}

}  // namespace
}  // namespace atera::http_detail
