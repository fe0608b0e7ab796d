// Our own NO_PROXY matcher: libcurl's own rules differ (no CIDR ranges, no per-entry ports,
// "*.host" unsupported), so libcurl is told to apply none and this file decides.
#include "upstream/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/text.h"

namespace atera {
namespace {

// The upper-case name wins unless it is unset or empty. Both being unset gives the same empty
// result as both being empty.
std::string envValue(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lowerName);
  return v != nullptr ? v : "";
}

// An address in network byte order; v4 addresses are kept in their 4-byte form.
struct Address {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

// Accepts numeric addresses and does no name lookup. The text is copied because inet_pton needs a
// terminating NUL.
std::optional<Address> parseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    // An IPv4-mapped address compares as the IPv4 address it carries.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      // The carried address moves to the front, where v4 bytes are expected. Old bytes remain
      // behind it, so comparisons must stop at size().
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      a.family = AF_INET;
    }
    return a;
  }
  return std::nullopt;
}

bool sameAddress(const Address& a, const Address& b) {
  return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), a.size()) == 0;
}

bool inRange(const Address& a, const Address& net, int bits) {
  if (a.family != net.family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.bytes.data(), net.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  // Must return before the masked compare, since for a /128 `full` is 16, one past the array.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[static_cast<size_t>(full)] & mask) ==
         (net.bytes[static_cast<size_t>(full)] & mask);
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto a = parseAddress(host);
  if (!a) return false;
  if (a->family == AF_INET) return a->bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->bytes.data(), kOne, 16) == 0;
}

// The limit of five digits keeps the later atoi calls far from overflow. It does not check the
// range of a port, so 99999 passes.
bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host:port" or "[v6]:port" into its parts; a bare IPv6 address has no port.
void splitEntryPort(std::string_view entry, std::string_view& host, int& port) {
  host = entry;
  // Zero stands for "no port given", which entryMatches reads as matching whatever port the target
  // has.
  port = 0;
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (after.size() > 1 && after.front() == ':' && allDigits(after.substr(1))) {
      port = std::atoi(std::string(after.substr(1)).c_str());
    }
    return;
  }
  size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return;  // none, or bare v6
  std::string_view p = entry.substr(colon + 1);
  // When the part after the colon is not a number, the entry stays whole, colon included, as the
  // host.
  if (!allDigits(p)) return;
  host = entry.substr(0, colon);
  port = std::atoi(std::string(p).c_str());
}

bool entryMatches(std::string_view entry, std::string_view host,
                  const std::optional<Address>& hostAddr, int port) {
  size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {  // CIDR range: never with a port
    auto net = parseAddress(entry.substr(0, slash));
    std::string_view bitsText = entry.substr(slash + 1);
    if (!net || !hostAddr || !allDigits(bitsText)) return false;
    int bits = std::atoi(std::string(bitsText).c_str());
    // Keeps inRange within the address bytes: a /33 on an IPv4 network matches nothing.
    if (bits > static_cast<int>(net->size()) * 8) return false;
    return inRange(*hostAddr, *net, bits);
  }
  std::string_view name;
  int entryPort = 0;
  splitEntryPort(entry, name, entryPort);
  if (entryPort != 0 && entryPort != port) return false;
  // An entry that is an address is compared as an address and does not fall through to the suffix
  // rules, so different spellings of one IPv6 address still match.
  if (auto addr = parseAddress(name)) return hostAddr && sameAddress(*hostAddr, *addr);
  if (name.empty()) return false;
  bool subdomainsOnly = false;
  // "*.example.com" becomes ".example.com", so both spellings mean subdomains without the domain
  // itself.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with(".")) subdomainsOnly = true;
  if (subdomainsOnly) return host.size() > name.size() && host.ends_with(name);
  if (host == name) return true;
  // The byte before the suffix must be a dot: "example.com" covers "api.example.com" but not
  // "myexample.com".
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the part out so that libcurl's buffer can be released with curl_free here and callers own
// a plain string.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Parses `value` as a proxy URL; empty when it doesn't parse, has no host or its scheme is
// not one a proxy can speak.
std::string parseProxyUrl(const std::string& value) {
  UrlHandle u(curl_url());
  if (!u) return "";
  // The flag lets libcurl parse schemes it does not support itself, which leaves the choice to the
  // list below.
  if (curl_url_set(u.get(), CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return "";
  std::string s = asciiLowered(*scheme);
  const char* defaultPort = nullptr;
  if (s == "http")
    defaultPort = "80";
  else if (s == "https")
    defaultPort = "443";
  else if (s == "socks5")
    defaultPort = "1080";
  else
    return "";
  // The proxy resolves the target's name, as socks5 clients usually let it.
  if (s == "socks5" &&
      curl_url_set(u.get(), CURLUPART_SCHEME, "socks5h", CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  if (!urlPart(u.get(), CURLUPART_PORT) &&
      curl_url_set(u.get(), CURLUPART_PORT, defaultPort, 0) != CURLUE_OK) {
    return "";
  }
  // libcurl takes only scheme, credentials, host and port from a proxy URL.
  if (curl_url_set(u.get(), CURLUPART_PATH, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return "";
  }
  auto full = urlPart(u.get(), CURLUPART_URL);
  if (!full) return "";
  // curl_url writes an empty path as "/"; a proxy URL needs none.
  if (full->ends_with("/")) full->pop_back();
  return *full;
}

}  // namespace

ProxyEnvironment readProxyEnvironment() {
  ProxyEnvironment env;
  env.https_proxy = envValue("HTTPS_PROXY", "https_proxy");
  env.http_proxy = envValue("HTTP_PROXY", "http_proxy");
  env.no_proxy = envValue("NO_PROXY", "no_proxy");
  // CGI servers set REQUEST_METHOD for the programs they start, so a non-empty value is taken as
  // running under CGI.
  const char* cgi = std::getenv("REQUEST_METHOD");
  env.cgi = cgi != nullptr && *cgi != '\0';
  return env;
}

// A value such as "proxy.local:3128" has no usable scheme, so the first parse gives nothing and
// the second reads it as an http proxy. Empty means that neither attempt worked.
std::string normaliseProxyValue(std::string_view value) {
  if (value.empty()) return "";
  std::string parsed = parseProxyUrl(std::string(value));
  if (!parsed.empty()) return parsed;
  return parseProxyUrl("http://" + std::string(value));
}

bool matchesNoProxy(std::string_view noProxy, std::string_view host, int port) {
  std::string h = asciiLowered(host);
  // A URL writes an IPv6 host in brackets, which inet_pton rejects, so they come off before the
  // address is parsed.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::optional<Address> hostAddr = parseAddress(h);
  size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop. Empty entries, as from "a,,b", are
  // skipped.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry =
        asciiLowered(trimAny(noProxy.substr(start, comma - start), kAsciiWhiteSpace));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, h, hostAddr, port)) return true;
  }
  return false;
}

// Settles the exemptions first, so a loopback or NO_PROXY host gets the default choice even when
// the proxy value is unusable. A value that cannot be parsed is treated like an unset one.
ProxyChoice chooseProxy(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                        int port) {
  ProxyChoice choice;
  // Schemes other than https share the http_proxy value.
  const std::string& raw = scheme == "https" ? env.https_proxy : env.http_proxy;
  if (raw.empty() || isLoopback(asciiLowered(host)) || matchesNoProxy(env.no_proxy, host, port)) {
    return choice;
  }
  std::string url = normaliseProxyValue(raw);
  if (url.empty()) return choice;
  // Tested last, so the refusal applies just to requests that would really have gone through the
  // proxy.
  if (scheme != "https" && env.cgi) {
    // Under CGI, HTTP_PROXY may come from a client's "Proxy:" request header: never trust it.
    choice.kind = ProxyChoice::Kind::kRefused;
    return choice;
  }
  choice.kind = ProxyChoice::Kind::kProxy;
  choice.url = std::move(url);
  return choice;
}

}  // namespace atera
