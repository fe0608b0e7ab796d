/*
 * Builds a request and a response in memory, with no connection, and checks how a header is looked
 * up by name and what a plain text answer holds.
 */
#include "base/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace atera {
namespace {

TEST(HttpRequestTest, HeaderIsTheFirstOfThatNameWhateverItsCase) {
  HttpRequest r;
  r.headers = {
      {"Host", "x"}, {"accept", "first"}, {"ACCEPT", "second"}, {"Accept-Encoding", "gzip"}};
  // ASSERT stops the test here on null, because the next line dereferences the result.
  ASSERT_NE(r.header("Accept"), nullptr);
  EXPECT_EQ(*r.header("Accept"), "first");
  EXPECT_EQ(*r.header("accept-encoding"), "gzip");
  EXPECT_EQ(r.header("Accept-Language"), nullptr);
  // The whole name has to match: "Accep" is a prefix of "accept" and still finds nothing.
  EXPECT_EQ(r.header("Accep"), nullptr);
}

// Every short text answer has the same two headers, and its text as the body unchanged.
TEST(HttpResponseTest, PlainTextAnswer) {
  HttpResponse r = plainTextAnswer(431, "431 Request Header Fields Too Large");
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
}

}  // namespace
}  // namespace atera
