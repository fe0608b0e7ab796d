// Proxy selection for the outbound HTTP client: which proxy, if any, carries a request to a
// given scheme, host and port, under the proxy variables of the process environment.
//
// Pure functions over a snapshot; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace atera {

// The proxy variables as read from the environment, each upper-case name first and its
// lower-case twin when the upper-case one is empty.
struct ProxyEnvironment {
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  bool cgi = false;         // REQUEST_METHOD set and not empty
};

// Reads the snapshot above from the process environment.
ProxyEnvironment readProxyEnvironment();

struct ProxyChoice {
  enum class Kind {
    kDirect,   // connect to the target itself
    kProxy,    // connect through `url`
    kRefused,  // an http proxy would be used but the process runs as a CGI program
  };
  Kind kind = Kind::kDirect;
  // The proxy as "scheme://[user:password@]host:port" (the form libcurl takes), for kProxy.
  std::string url;
};

// Picks the route of a request to `scheme` ("http" or "https", lower case), `host` (lower
// case, IPv6 without brackets) and `port` (the effective port: 80 or 443 when the URL names
// none). Loopback targets and NO_PROXY matches go direct; a proxy value that doesn't parse, even
// with "http://" put in front, is ignored. Never fails.
ProxyChoice chooseProxy(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                        int port);

// True when `host` matches one of the comma-separated NO_PROXY entries for `port`.
bool matchesNoProxy(std::string_view noProxy, std::string_view host, int port);

// Normalises one proxy variable value into the form of ProxyChoice::url; empty when it can't be
// used (empty, or unparsable even with "http://" in front).
std::string normaliseProxyValue(std::string_view value);

}  // namespace atera
