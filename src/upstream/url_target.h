// Helpers of the outbound HTTP client for request targets and header lines: parsing a URL into
// the parts the client decides on, header names and values, the quoted form of a URL in log
// lines, and the Referer and credential rules of redirects. Internal to the client.
//
// Pure functions; thread-safe.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "upstream/http_client.h"

namespace atera {

namespace http_detail {

bool isTokenChar(unsigned char c);
// False when the value holds a control byte other than a tab.
bool validHeaderValue(std::string_view v);

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; nullopt when it is absent.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0);

// One parsed request URL and the parts the client decides on.
struct Target {
  UrlHandle url;
  std::string text;        // as sent
  std::string scheme;      // lower case
  std::string host;        // lower case, IPv6 without brackets
  int port = 0;            // effective port
  bool described = false;  // describeTarget filled the parts above from `url`
  std::string hostPort() const { return host + ":" + std::to_string(port); }
};

// Fills `t` from its url handle; false when the URL has no usable scheme or host, with the cause
// in *error. On success it sets t.described, and a target whose url handle does not change need
// not be described again.
bool describeTarget(Target& t, std::string* error);

// True when `sub` is `parent` or one of its subdomains (both "host:port").
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent);

// The Referer of a redirected request: the redirected URL without user information or
// fragment; empty when leaving https for http.
std::string refererFor(const Target& from, const Target& to);

// The method of the request after a redirect answered `status`: 301, 302 and 303 turn it into
// GET; 307 and 308 keep it.
HttpMethod methodAfterRedirect(HttpMethod method, long status);

// Whether credentials still go with the call after a redirect from `fromHostPort` to
// `toHostPort` (both "host:port"): only within the host redirected from and its subdomains, and
// once dropped they stay dropped, so a later hop can't hand them to a host the first one never
// chose.
bool credentialsGoOn(bool allowedSoFar, const std::string& fromHostPort,
                     const std::string& toHostPort);

// Whether a header goes on a request of a call whose credentials are (or no longer are)
// `credentialsAllowed`: Authorization and headers marked as credentials only while they are.
bool sendsAfterRedirects(const std::string& canonicalName, bool credential,
                         bool credentialsAllowed);

}  // namespace http_detail
}  // namespace atera
