#include "upstream/proxy.h"

#include <gtest/gtest.h>

#include "support.h"

namespace atera {
namespace {

using Kind = ProxyChoice::Kind;

TEST(ProxyTest, ChoosesRouteFromEnvironment) {
  struct Case {
    const char* name;
    ProxyEnvironment env;
    const char* scheme;
    const char* host;
    int port;
    Kind kind;
    const char* url;
  };
  const ProxyEnvironment both{"http://secure:3128", "http://plain:8080", "", false};
  auto withNo = [&](const char* noProxy) {
    ProxyEnvironment e = both;
    e.no_proxy = noProxy;
    return e;
  };
  const Case cases[] = {
      {"no variables", {}, "https", "api.example.com", 443, Kind::kDirect, ""},
      {"https uses its own variable", both, "https", "api.example.com", 443, Kind::kProxy,
       "http://secure:3128"},
      {"http uses its own variable", both, "http", "api.example.com", 80, Kind::kProxy,
       "http://plain:8080"},
      {"https never falls back to the http one",
       {"", "http://plain:8080", "", false},
       "https",
       "api.example.com",
       443,
       Kind::kDirect,
       ""},
      {"localhost is direct", both, "https", "localhost", 443, Kind::kDirect, ""},
      {"127/8 is direct", both, "http", "127.5.6.7", 80, Kind::kDirect, ""},
      {"::1 is direct", both, "http", "::1", 80, Kind::kDirect, ""},
      {"star sends all direct", withNo("*"), "https", "api.example.com", 443, Kind::kDirect, ""},
      {"host entry matches the host", withNo("api.example.com"), "https", "api.example.com", 443,
       Kind::kDirect, ""},
      {"host entry matches subdomains", withNo("example.com"), "https", "api.example.com", 443,
       Kind::kDirect, ""},
      {"host entry is not a suffix match", withNo("example.com"), "https", "badexample.com", 443,
       Kind::kProxy, "http://secure:3128"},
      {"dot entry skips the host itself", withNo(".example.com"), "https", "example.com", 443,
       Kind::kProxy, "http://secure:3128"},
      {"dot entry matches subdomains", withNo(".example.com"), "https", "a.example.com", 443,
       Kind::kDirect, ""},
      {"star-dot entry matches subdomains only", withNo("*.example.com"), "https", "example.com",
       443, Kind::kProxy, "http://secure:3128"},
      {"star-dot entry matches a subdomain", withNo("*.example.com"), "https", "x.example.com", 443,
       Kind::kDirect, ""},
      {"trimmed and case-insensitive", withNo(" , Foo.COM ,"), "https", "api.foo.com", 443,
       Kind::kDirect, ""},
      {"port entry matches that port", withNo("example.com:8443"), "https", "example.com", 8443,
       Kind::kDirect, ""},
      {"port entry skips other ports", withNo("example.com:8443"), "https", "example.com", 443,
       Kind::kProxy, "http://secure:3128"},
      {"default port of https is 443", withNo("example.com:443"), "https", "example.com", 443,
       Kind::kDirect, ""},
      {"ip entry", withNo("10.1.2.3"), "https", "10.1.2.3", 443, Kind::kDirect, ""},
      {"ip entry with port", withNo("10.1.2.3:80"), "http", "10.1.2.3", 80, Kind::kDirect, ""},
      {"other ip", withNo("10.1.2.3"), "https", "10.1.2.4", 443, Kind::kProxy,
       "http://secure:3128"},
      {"cidr range", withNo("10.0.0.0/8"), "https", "10.200.3.4", 443, Kind::kDirect, ""},
      {"outside cidr range", withNo("10.0.0.0/8"), "https", "11.0.0.1", 443, Kind::kProxy,
       "http://secure:3128"},
      {"cidr never matches names", withNo("10.0.0.0/8"), "https", "ten.example", 443, Kind::kProxy,
       "http://secure:3128"},
      {"v6 cidr", withNo("fd00::/8"), "https", "fd12::1", 443, Kind::kDirect, ""},
      {"bracketed v6 with port", withNo("[fd00::1]:443"), "https", "fd00::1", 443, Kind::kDirect,
       ""},
      {"schemeless proxy gets http",
       {"proxy.corp:3128", "", "", false},
       "https",
       "a.example",
       443,
       Kind::kProxy,
       "http://proxy.corp:3128"},
      // Read again as "http://ftp://proxy.corp": the host is then "ftp", with an empty port.
      {"unknown scheme read again with http",
       {"ftp://proxy.corp", "", "", false},
       "https",
       "a.example",
       443,
       Kind::kProxy,
       "http://ftp:80"},
      {"proxy without port takes the scheme's",
       {"https://proxy.corp", "", "", false},
       "https",
       "a.example",
       443,
       Kind::kProxy,
       "https://proxy.corp:443"},
      {"socks5 proxy",
       {"socks5://proxy.corp:1080", "", "", false},
       "https",
       "a.example",
       443,
       Kind::kProxy,
       "socks5h://proxy.corp:1080"},
      {"user info kept for proxy authentication",
       {"http://u:p%40ss@proxy.corp:3128", "", "", false},
       "https",
       "a.example",
       443,
       Kind::kProxy,
       "http://u:p%40ss@proxy.corp:3128"},
      {"unparsable proxy ignored",
       {"bad host:3128", "", "", false},
       "https",
       "a.example",
       443,
       Kind::kDirect,
       ""},
      {"cgi refuses the http proxy",
       {"", "http://plain:8080", "", true},
       "http",
       "a.example",
       80,
       Kind::kRefused,
       ""},
      {"cgi keeps the https proxy",
       {"http://secure:3128", "", "", true},
       "https",
       "a.example",
       443,
       Kind::kProxy,
       "http://secure:3128"},
      {"cgi with NO_PROXY match goes direct",
       {"", "http://plain:8080", "a.example", true},
       "http",
       "a.example",
       80,
       Kind::kDirect,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyChoice got = chooseProxy(c.env, c.scheme, c.host, c.port);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.url, c.url);
  }
}

TEST(ProxyTest, ReadsUpperCaseNamesBeforeLowerCase) {
  using atera::testing::ScopedEnv;
  ScopedEnv a("HTTPS_PROXY", ""), b("https_proxy", "http://lower:1");
  ScopedEnv c("HTTP_PROXY", "http://upper:2"), d("http_proxy", "http://lower:2");
  ScopedEnv e("NO_PROXY", std::nullopt), f("no_proxy", "x.example");
  ScopedEnv g("REQUEST_METHOD", "GET");
  ProxyEnvironment env = readProxyEnvironment();
  EXPECT_EQ(env.https_proxy, "http://lower:1");  // empty upper-case value falls back
  EXPECT_EQ(env.http_proxy, "http://upper:2");
  EXPECT_EQ(env.no_proxy, "x.example");
  EXPECT_TRUE(env.cgi);
}

}  // namespace
}  // namespace atera
