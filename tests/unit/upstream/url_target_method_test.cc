#include <gtest/gtest.h>

#include "upstream/url_target.h"

namespace atera::http_detail {
namespace {

// After 301, 302 and 303 the request goes on as a GET, whatever it was; after 307 and 308 it
// keeps its method.
TEST(UrlTargetTest, RedirectStatusDecidesTheMethodThatFollows) {
  struct Case {
    const char* name;
    HttpMethod method;
    long status;
    HttpMethod next;
  };
  const Case cases[] = {
      {"GET after 301", HttpMethod::kGet, 301, HttpMethod::kGet},
      {"DELETE after 301 becomes GET", HttpMethod::kDelete, 301, HttpMethod::kGet},
      {"DELETE after 302 becomes GET", HttpMethod::kDelete, 302, HttpMethod::kGet},
      {"DELETE after 303 becomes GET", HttpMethod::kDelete, 303, HttpMethod::kGet},
      {"GET after 303", HttpMethod::kGet, 303, HttpMethod::kGet},
      {"DELETE after 307 stays DELETE", HttpMethod::kDelete, 307, HttpMethod::kDelete},
      {"DELETE after 308 stays DELETE", HttpMethod::kDelete, 308, HttpMethod::kDelete},
      {"GET after 307", HttpMethod::kGet, 307, HttpMethod::kGet},
      {"GET after 308", HttpMethod::kGet, 308, HttpMethod::kGet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(methodAfterRedirect(c.method, c.status), c.next);
  }
}

}  // namespace
}  // namespace atera::http_detail
