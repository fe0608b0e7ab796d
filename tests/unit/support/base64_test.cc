// The base64 of the test helpers: tests and fuzz targets build basic credentials with it, so it
// is checked against known answers rather than against the exporter's own encoder.
#include "base64.h"

#include <gtest/gtest.h>

#include <string>

namespace atera::testing {
namespace {

TEST(Base64Test, EncodesKnownAnswers) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:pa:ss", "dXNlcjpwYTpzcw=="},
      {std::string("\0\xff\xfe", 3), "AP/+"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base64(c.in), c.out);
  }
}

}  // namespace
}  // namespace atera::testing
