// The redirect state machine of the outbound HTTP client.
#include "upstream/redirect.h"

#include "base/log.h"

namespace atera::http_detail {
namespace {

constexpr int kMaxRequestsPerCall = 10;
constexpr const char* kContentType = "application/json; charset=utf-8";

// "no complete answer within 60 s (UPSTREAM_TIMEOUT_SECONDS)"
std::string timeoutCause(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  const std::string amount =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "timeout: no complete answer within " + amount + " (UPSTREAM_TIMEOUT_SECONDS)";
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

[[noreturn]] void transportFailure(HttpMethod firstMethod, const std::string& url,
                                   const std::string& cause) {
  const char* op = firstMethod == HttpMethod::kGet ? "Get" : "Delete";
  fatal(std::string(op) + " " + quote(redactUrl(url)) + ": " + cause, 1);
}

void startCall(Call& call, const ClientConfig& config, HttpMethod method, const std::string& url,
               const std::string& headerKey, const std::string& headerValue) {
  call.first_method = call.method = method;
  call.config = &config;
  call.target.url.reset(curl_url());
  if (!call.target.url) fatal("http client: out of memory", 1);
  CURLUcode uc =
      curl_url_set(call.target.url.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    fatal("parse " + quote(redactUrl(url)) + ": " + curl_url_strerror(uc), 1);
  }
  call.target.text = url;
  call.headers = {{"Content-Type", kContentType}};
  std::string key = canonicalHeaderKey(headerKey);
  bool validName = !key.empty();
  for (unsigned char ch : key) validName = validName && isTokenChar(ch);
  if (!validName) transportFailure(method, url, "invalid header field name " + quote(headerKey));
  if (!validHeaderValue(headerValue)) {
    // Never the value: it is usually a credential.
    transportFailure(method, url, "invalid header field value for " + quote(key));
  }
  if (key == "Content-Type")
    call.headers[0].second = headerValue;
  else
    call.headers.emplace_back(key, headerValue);
}

void prepareHop(Call& call, CURL* easy, Transfer& t, Slist& list, char* errbuf) {
  const Clock::time_point now = Clock::now();
  if (++call.request_no == 1) call.deadline = now + call.config->timeout;
  if (now >= call.deadline) {
    transportFailure(call.first_method, call.target.text, timeoutCause(call.config->timeout));
  }
  // libcurl counts from its own start, a moment later than `now`: it never gives up early.
  const long leftMs =
      static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(call.deadline - now).count());
  std::string cause;
  if (!describeTarget(call.target, cause))
    transportFailure(call.first_method, call.target.text, cause);
  Headers sent;
  for (const auto& h : call.headers) {
    // The Atera key is a credential like Authorization: it never follows a redirect to
    // another host.
    if ((h.first == "Authorization" || h.first == "X-Api-Key") && !call.authorization_allowed) {
      continue;
    }
    sent.push_back(h);
  }
  if (call.previous) {
    std::string referer = refererFor(*call.previous, call.target);
    if (!referer.empty()) sent.emplace_back("Referer", referer);
  }
  ProxyChoice route =
      chooseProxy(call.config->proxy, call.target.scheme, call.target.host, call.target.port);
  if (route.kind == ProxyChoice::Kind::kRefused) {
    transportFailure(call.first_method, call.target.text,
                     "refusing to use HTTP_PROXY value in CGI environment");
  }
  t.easy = easy;
  t.stats = call.config->stats;
  t.https = call.target.scheme == "https";
  t.is_delete = call.method == HttpMethod::kDelete;
  if (!configure(easy, t, call.target, call.method, sent, call.config->transfer, route.url, list,
                 errbuf) ||
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, leftMs) != CURLE_OK) {
    curl_easy_cleanup(easy);
    transportFailure(call.first_method, call.target.text, "cannot configure the libcurl request");
  }
  call.config->stats->requests++;
}

bool finishHop(Call& call, CURL* easy, CURLcode rc, const Transfer& t, const char* errbuf,
               long& status) {
  long connects = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    call.config->stats->connections += static_cast<uint64_t>(connects);
  }
  status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= call.deadline) {
    transportFailure(call.first_method, call.target.text, timeoutCause(call.config->timeout));
  }
  if (rc != CURLE_OK && !(t.headers_done && status > 0)) {
    // Nothing usable arrived: a transport failure. A failure after the answer's head is a body
    // cut short, and what arrived is the body.
    std::string why = !t.abort_cause.empty() ? t.abort_cause
                      : errbuf[0] != '\0'    ? std::string(errbuf)
                                             : std::string(curl_easy_strerror(rc));
    transportFailure(call.first_method, call.target.text, why);
  }
  if (!isRedirect(status) || (!t.location && (status == 307 || status == 308))) return true;
  if (!t.location) {
    transportFailure(call.first_method, call.target.text,
                     std::to_string(status) + " response missing Location header");
  }
  Target next;
  next.url.reset(curl_url_dup(call.target.url.get()));
  if (!next.url) fatal("http client: out of memory", 1);
  // Resolving against the current URL: a relative location keeps its scheme and authority.
  CURLUcode uc =
      curl_url_set(next.url.get(), CURLUPART_URL, t.location->c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    transportFailure(
        call.first_method, call.target.text,
        "failed to parse Location header " + quote(*t.location) + ": " + curl_url_strerror(uc));
  }
  auto nextText = urlPart(next.url.get(), CURLUPART_URL);
  if (!nextText)
    transportFailure(call.first_method, call.target.text, "cannot resolve the Location header");
  next.text = *nextText;
  if (call.request_no >= kMaxRequestsPerCall) {
    transportFailure(call.first_method, next.text, "stopped after 10 redirects");
  }
  if (status == 301 || status == 302 || status == 303) call.method = HttpMethod::kGet;
  std::string unused;
  if (describeTarget(next, unused)) {
    // Credentials go on only within the host (and port) that was redirected and its
    // subdomains; once dropped they stay dropped, so a later hop can't hand them to a host the
    // first one never chose.
    call.authorization_allowed =
        call.authorization_allowed && isDomainOrSubdomain(next.hostPort(), call.target.hostPort());
  }
  call.previous = std::move(call.target);
  call.target = std::move(next);
  return false;
}

}  // namespace atera::http_detail
