// Target and header helpers of the outbound HTTP client.
#include "upstream/url_target.h"

#include <cstdlib>

namespace atera {
namespace http_detail {

// Setting bit 0x20 folds upper case onto lower, so one range test covers both: 'A' (0x41) becomes
// 'a', while '@' (0x40) becomes '`' and stays outside the range.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses control bytes other than tab, CR and LF among them, since either could end the header
// line early. Bytes from 0x80 up pass, as does an empty value.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Copies the part before freeing libcurl's string. A part the URL lacks and a libcurl error both
// give nullopt.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

bool describeTarget(Target& t, std::string* error) {
  // Stays false on each early return, though scheme may have been overwritten by then.
  t.described = false;
  auto scheme = urlPart(t.url.get(), CURLUPART_SCHEME);
  t.scheme = scheme ? asciiLowered(*scheme) : "";
  if (t.scheme != "http" && t.scheme != "https") {
    *error = "unsupported protocol scheme " + quote(t.scheme);
    return false;
  }
  auto host = urlPart(t.url.get(), CURLUPART_HOST);
  if (!host || host->empty()) {
    *error = "no Host in request URL";
    return false;
  }
  t.host = asciiLowered(*host);
  // An IPv6 literal loses its brackets: "[::1]" becomes "::1".
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  auto port = urlPart(t.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.port = port ? std::atoi(port->c_str()) : (t.scheme == "https" ? 443 : 80);
  t.described = true;
  return true;
}

// The dot check keeps the match on a label boundary: "badexample.com" ends with "example.com", but
// index 14 - 11 - 1 = 2 holds 'd', so it is refused.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// The Referer of a redirected request: the redirected URL without user information or
// fragment; none when leaving https for http.
std::string refererFor(const Target& from, const Target& to) {
  if (from.scheme == "https" && to.scheme == "http") return "";
  // Works on a duplicate so that the URL of `from` keeps its user information.
  UrlHandle copy(curl_url_dup(from.url.get()));
  if (!copy || curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return "";
  }
  return urlPart(copy.get(), CURLUPART_URL).value_or("");
}

// Other statuses, such as 307 and 308, keep the method, so a DELETE stays a DELETE.
HttpMethod methodAfterRedirect(HttpMethod method, long status) {
  return status == 301 || status == 302 || status == 303 ? HttpMethod::kGet : method;
}

// Once refused, credentials stay refused for later hops, even back to the first host.
bool credentialsGoOn(bool allowedSoFar, const std::string& fromHostPort,
                     const std::string& toHostPort) {
  return allowedSoFar && isDomainOrSubdomain(toHostPort, fromHostPort);
}

bool sendsAfterRedirects(const std::string& canonicalName, bool credential,
                         bool credentialsAllowed) {
  return credentialsAllowed || !(credential || canonicalName == "Authorization");
}

}  // namespace http_detail

using http_detail::isTokenChar;

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // A key with a non-token byte is returned unchanged.
  for (unsigned char c : out) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string redactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last '@' before the path ends the user information, so a password containing '@' is masked
  // whole.
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  // A colon after the '@' belongs to the port, so there is no password to mask.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

}  // namespace atera
