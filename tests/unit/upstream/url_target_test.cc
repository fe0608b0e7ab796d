#include "upstream/url_target.h"

#include <gtest/gtest.h>

#include <string>

namespace atera::http_detail {
namespace {

// `url` parsed the way the client parses a request URL or a resolved Location, and described;
// `cause` gets the reason when it can't be.
Target parsed(const std::string& url, bool* ok = nullptr, std::string* cause = nullptr) {
  Target t;
  t.url.reset(curl_url());
  t.text = url;
  std::string why;
  bool described = curl_url_set(t.url.get(), CURLUPART_URL, url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                   describeTarget(t, &why);
  if (ok != nullptr) *ok = described;
  if (cause != nullptr) *cause = why;
  return t;
}

TEST(UrlTargetTest, DescribesTheSchemeHostAndPortTheClientDecidesOn) {
  struct Case {
    const char* name;
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* cause;
  };
  const Case cases[] = {
      {"http takes port 80", "http://api.example.com/x", true, "http", "api.example.com", 80, ""},
      {"https takes port 443", "https://api.example.com/x", true, "https", "api.example.com", 443,
       ""},
      {"explicit port", "https://api.example.com:8443/", true, "https", "api.example.com", 8443,
       ""},
      {"scheme and host lower-cased", "HTTPS://API.Example.COM/", true, "https", "api.example.com",
       443, ""},
      {"IPv6 host without brackets", "http://[::1]:9200/", true, "http", "::1", 9200, ""},
      {"user information is not the host", "https://u:p@es.example:9200/", true, "https",
       "es.example", 9200, ""},
      {"other scheme refused", "ftp://files.example.com/", false, "ftp", "", 0,
       "unsupported protocol scheme \"ftp\""},
      {"file scheme refused", "file:///etc/passwd", false, "file", "", 0,
       "unsupported protocol scheme \"file\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    std::string cause;
    Target t = parsed(c.url, &ok, &cause);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(t.scheme, c.scheme);
    EXPECT_EQ(cause, c.cause);
    if (c.ok) {
      EXPECT_EQ(t.host, c.host);
      EXPECT_EQ(t.port, c.port);
      EXPECT_EQ(t.hostPort(), std::string(c.host) + ":" + std::to_string(c.port));
    }
  }
}

TEST(UrlTargetTest, RefusesAUrlWithoutHost) {
  Target t;
  t.url.reset(curl_url());
  ASSERT_EQ(curl_url_set(t.url.get(), CURLUPART_SCHEME, "https", 0), CURLUE_OK);
  ASSERT_EQ(curl_url_set(t.url.get(), CURLUPART_PATH, "/api/v3/alerts", 0), CURLUE_OK);
  std::string cause;
  EXPECT_FALSE(describeTarget(t, &cause));
  EXPECT_EQ(cause, "no Host in request URL");
}

// Credentials (Authorization, headers marked as credentials) follow a redirect only to the host
// and port that was redirected or one of its subdomains, and once dropped stay dropped.
TEST(UrlTargetTest, CredentialsStayWithinTheRedirectedHostAndItsSubdomains) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool kept;
  };
  const Case cases[] = {
      {"same host and port", "https://example.com/a", "https://example.com/b", true},
      {"default port written out", "https://example.com/", "https://example.com:443/x", true},
      {"host case differs", "https://Example.COM/", "https://example.com/x", true},
      {"subdomain", "https://example.com/", "https://api.example.com/", true},
      {"deeper subdomain", "https://example.com/", "https://a.b.example.com/", true},
      {"parent domain", "https://api.example.com/", "https://example.com/", false},
      {"sibling subdomain", "https://api.example.com/", "https://www.example.com/", false},
      {"suffix that is no subdomain", "https://example.com/", "https://badexample.com/", false},
      {"other port", "https://example.com/", "https://example.com:8443/", false},
      {"subdomain on another port", "https://example.com/", "https://api.example.com:8443/", false},
      {"https to http changes the port", "https://example.com/", "http://example.com/", false},
      {"http to https changes the port", "http://example.com/", "https://example.com/", false},
      {"same address", "http://127.0.0.1:9200/a", "http://127.0.0.1:9200/b", true},
      {"name of the same address", "http://127.0.0.1:9200/", "http://localhost:9200/", false},
      {"IPv6 same address", "http://[::1]:9200/a", "http://[::1]:9200/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Target from = parsed(c.from);
    const Target to = parsed(c.to);
    EXPECT_EQ(credentialsGoOn(true, from.hostPort(), to.hostPort()), c.kept);
    // A chain that already dropped them never takes them back, not even on the same host.
    EXPECT_FALSE(credentialsGoOn(false, from.hostPort(), to.hostPort()));
  }
}

// Which headers a request of the chain carries, whether credentials still go on or not.
TEST(UrlTargetTest, OnlyCredentialHeadersAreDroppedWithTheCredentials) {
  struct Case {
    const char* name;
    bool credential;
    bool sent_while_allowed;
    bool sent_once_dropped;
  };
  const Case cases[] = {
      {"Authorization", false, true, false},
      {"X-Api-Key", true, true, false},
      {"X-Api-Key", false, true, true},
      {"Content-Type", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.credential ? " (credential)" : ""));
    EXPECT_EQ(sendsAfterRedirects(c.name, c.credential, true), c.sent_while_allowed);
    EXPECT_EQ(sendsAfterRedirects(c.name, c.credential, false), c.sent_once_dropped);
  }
}

TEST(UrlTargetTest, RefererIsTheRedirectedUrlWithoutCredentialsOrFragment) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* referer;
  };
  const Case cases[] = {
      {"path and query kept", "https://a.example/api/v3/alerts?page=2", "https://b.example/",
       "https://a.example/api/v3/alerts?page=2"},
      {"user and password dropped", "https://user:secret@a.example/x", "https://a.example/y",
       "https://a.example/x"},
      {"user alone dropped", "https://user@a.example/x", "https://a.example/y",
       "https://a.example/x"},
      {"fragment dropped", "https://a.example/x#part", "https://a.example/y",
       "https://a.example/x"},
      {"port kept", "http://a.example:8080/x", "http://b.example/", "http://a.example:8080/x"},
      {"http to https", "http://a.example/x", "https://a.example/x", "http://a.example/x"},
      {"http to http", "http://a.example/x", "http://b.example/x", "http://a.example/x"},
      {"https to http sends none", "https://a.example/x", "http://a.example/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refererFor(parsed(c.from), parsed(c.to)), c.referer);
  }
}

}  // namespace
}  // namespace atera::http_detail
