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
  std::string text;    // as sent
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;        // effective port
  std::string hostPort() const { return host + ":" + std::to_string(port); }
};

// Fills `t` from its url handle; false when the URL has no usable scheme or host (the cause is
// then in `cause`).
bool describeTarget(Target& t, std::string& cause);

// True when `sub` is `parent` or one of its subdomains (both "host:port").
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent);

// The Referer of a redirected request: the redirected URL without user information or
// fragment; empty when leaving https for http.
std::string refererFor(const Target& from, const Target& to);

}  // namespace http_detail
}  // namespace atera
