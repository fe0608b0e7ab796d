#include "base/http_message.h"

#include <gtest/gtest.h>

namespace atera {
namespace {

TEST(HttpRequestTest, HeaderIsTheFirstOfThatNameWhateverItsCase) {
  HttpRequest r;
  r.headers = {
      {"Host", "x"}, {"accept", "first"}, {"ACCEPT", "second"}, {"Accept-Encoding", "gzip"}};
  ASSERT_NE(r.header("Accept"), nullptr);
  EXPECT_EQ(*r.header("Accept"), "first");
  EXPECT_EQ(*r.header("accept-encoding"), "gzip");
  EXPECT_EQ(r.header("Accept-Language"), nullptr);
  EXPECT_EQ(r.header("Accep"), nullptr);
}

}  // namespace
}  // namespace atera
