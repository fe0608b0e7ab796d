// The redirect state machine of the outbound HTTP client.
#include "upstream/redirect.h"

namespace atera::http_detail {
namespace {

constexpr int kMaxRequestsPerCall = 10;
constexpr const char* kContentType = "application/json; charset=utf-8";
// How early libcurl's own expiry of a request's time-out may come, by our clock.
constexpr auto kTimeoutSlack = std::chrono::milliseconds(100);

// "timeout: no complete answer within 60 s"
std::string timeoutCause(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  const std::string amount =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "timeout: no complete answer within " + amount;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpFailure callFailure(const Call& call, std::string cause, HttpFailure::Kind kind,
                        const std::string& url) {
  return HttpFailure{kind, call.first_method, url.empty() ? call.target.text : url,
                     std::move(cause)};
}

std::optional<HttpFailure> startCall(Call& call, const ClientConfig& config, HttpMethod method,
                                     const std::string& url, const RequestHeader& header) {
  call.first_method = call.method = method;
  call.config = &config;
  call.target.text = url;
  call.target.url.reset(curl_url());
  if (!call.target.url) return callFailure(call, "out of memory");
  CURLUcode uc =
      curl_url_set(call.target.url.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) return callFailure(call, curl_url_strerror(uc), HttpFailure::Kind::kBadUrl);
  call.headers.clear();
  call.headers.reserve(2);
  call.headers.push_back(CallHeader{"Content-Type", kContentType, false});
  std::string key = canonicalHeaderKey(header.name);
  bool validName = !key.empty();
  for (unsigned char ch : key) validName = validName && isTokenChar(ch);
  if (!validName) return callFailure(call, "invalid header field name " + quote(header.name));
  if (!validHeaderValue(header.value)) {
    // Never the value: it is usually a credential.
    return callFailure(call, "invalid header field value for " + quote(key));
  }
  if (key == "Content-Type")
    call.headers[0].value = header.value;
  else
    call.headers.push_back(CallHeader{std::move(key), header.value, header.credential});
  return std::nullopt;
}

std::optional<HttpFailure> planHop(Call& call, HopPlan* plan) {
  const Clock::time_point now = Clock::now();
  if (++call.request_no == 1) call.deadline = now + call.config->timeout;
  if (now >= call.deadline) {
    return callFailure(call, timeoutCause(call.config->timeout), HttpFailure::Kind::kTimeout);
  }
  // libcurl counts from its own start, a moment later than `now`, in whole milliseconds.
  plan->timeout_ms =
      static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(call.deadline - now).count());
  std::string cause;
  // Described when the call was queued (or by the redirect that chose it), once per target.
  if (!call.target.described && !describeTarget(call.target, &cause)) {
    return callFailure(call, cause);
  }
  plan->line_count = 0;
  plan->profile.own_accept_encoding = false;
  for (const CallHeader& h : call.headers) {
    if (!sendsAfterRedirects(h.name, h.credential, call.credentials_allowed)) continue;
    if (plan->line_count + 1 >= kMaxHeaderLines) return callFailure(call, "too many header lines");
    plan->lines[plan->line_count++] = HeaderLine{h.name, h.value};
    if (h.name == "Accept-Encoding") plan->profile.own_accept_encoding = true;
  }
  plan->referer.clear();
  if (call.previous) plan->referer = refererFor(*call.previous, call.target);
  if (!plan->referer.empty())
    plan->lines[plan->line_count++] = HeaderLine{"Referer", plan->referer};
  ProxyChoice route =
      chooseProxy(call.config->proxy, call.target.scheme, call.target.host, call.target.port);
  if (route.kind == ProxyChoice::Kind::kRefused) {
    return callFailure(call, "refusing to use HTTP_PROXY value in CGI environment");
  }
  plan->profile.https = call.target.scheme == "https";
  plan->profile.proxy = std::move(route.url);
  return std::nullopt;
}

std::optional<HttpFailure> configureHop(Call& call, const HopPlan& plan, CURL* easy, Transfer& t,
                                        curl_slist* headers, char* errbuf,
                                        long max_age_conn_seconds) {
  t.easy = easy;
  t.stats = call.config->stats;
  t.https = plan.profile.https;
  t.is_delete = call.method == HttpMethod::kDelete;
  RequestOptions options;
  options.target = &call.target;
  options.method = call.method;
  options.headers = headers;
  options.errbuf = errbuf;
  options.timeout_ms = plan.timeout_ms;
  options.max_age_conn_seconds = max_age_conn_seconds;
  options.fresh_connect = call.fresh_connect;
  if (!configureRequest(easy, t, plan.profile, options)) {
    return callFailure(call, "cannot configure the libcurl request");
  }
  call.fresh_connect = false;
  call.config->stats->requests++;
  return std::nullopt;
}

HopEnd finishHop(Call& call, CURL* easy, CURLcode rc, const Transfer& t, const char* errbuf) {
  long connects = 0;
  if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    call.config->stats->connections += static_cast<uint64_t>(connects);
  }
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  // libcurl's clock and its whole milliseconds may end the request a moment before the deadline;
  // its connect time-out, the other way to this code, ends it long before.
  if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() + kTimeoutSlack >= call.deadline) {
    return callFailure(call, timeoutCause(call.config->timeout), HttpFailure::Kind::kTimeout);
  }
  // A kept connection the peer (or a middlebox) closed or reset while it idled: the request
  // found it dead before any byte of the answer came. A GET goes once more on a new connection;
  // libcurl does the same on its own for HTTP/1.1, and this covers what it leaves (a stream of
  // a dead HTTP/2 connection). A DELETE that was written is never sent again (transfer.cc).
  if (rc != CURLE_OK && connects == 0 && !call.resent && call.method == HttpMethod::kGet &&
      t.dispatched && t.head_status == 0 && t.body.empty() && t.abort_cause.empty()) {
    call.resent = true;
    call.fresh_connect = true;
    return Redirected{};
  }
  if (rc != CURLE_OK && !(t.headers_done && status > 0)) {
    // Nothing usable arrived: a transport failure. A failure after the answer's head is a body
    // cut short, and what arrived is the body.
    return callFailure(call, !t.abort_cause.empty() ? t.abort_cause
                             : errbuf[0] != '\0'    ? std::string(errbuf)
                                                    : std::string(curl_easy_strerror(rc)));
  }
  if (!isRedirect(status) || (!t.location && (status == 307 || status == 308))) {
    return FinalAnswer{status};
  }
  if (!t.location) {
    return callFailure(call, std::to_string(status) + " response missing Location header");
  }
  Target next;
  next.url.reset(curl_url_dup(call.target.url.get()));
  if (!next.url) return callFailure(call, "out of memory");
  // Resolving against the current URL: a relative location keeps its scheme and authority.
  CURLUcode uc =
      curl_url_set(next.url.get(), CURLUPART_URL, t.location->c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    return callFailure(call, "failed to parse Location header " + quote(*t.location) + ": " +
                                 curl_url_strerror(uc));
  }
  auto nextText = urlPart(next.url.get(), CURLUPART_URL);
  if (!nextText) return callFailure(call, "cannot resolve the Location header");
  next.text = *nextText;
  if (call.request_no >= kMaxRequestsPerCall) {
    return callFailure(call, "stopped after 10 redirects", HttpFailure::Kind::kTransport,
                       next.text);
  }
  call.method = methodAfterRedirect(call.method, status);
  std::string unused;
  if (describeTarget(next, &unused)) {
    call.credentials_allowed =
        credentialsGoOn(call.credentials_allowed, call.target.hostPort(), next.hostPort());
  }
  call.previous = std::move(call.target);
  call.target = std::move(next);
  return Redirected{};
}

}  // namespace atera::http_detail
