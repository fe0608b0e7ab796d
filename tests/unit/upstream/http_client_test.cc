#include "upstream/http_client.h"

#include <gtest/gtest.h>

namespace atera {
namespace {

TEST(HttpClientTest, CanonicalHeaderKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"X-API-KEY", "X-Api-Key"},
      {"x-api-key", "X-Api-Key"},
      {"authorization", "Authorization"},
      {"content-TYPE", "Content-Type"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x1-2y", "X1-2y"},
      {"", ""},
      {"bad key", "bad key"},  // not a token: left as it is
      {"bad\nkey", "bad\nkey"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(canonicalHeaderKey(in), want);
  }
}

TEST(HttpClientTest, RedactUrlHidesOnlyPasswords) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@host/x", "https://user:***@host/x"},
      {"https://user:secret@host", "https://user:***@host"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host:8080/a@b", "http://host:8080/a@b"},
      {"http://u:p@ss@host/", "http://u:***@host/"},
      {"http://host/?q=a:b@c", "http://host/?q=a:b@c"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(redactUrl(in), want);
  }
}

}  // namespace
}  // namespace atera
