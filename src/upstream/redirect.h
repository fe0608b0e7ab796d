// The redirect state machine of the outbound HTTP client: one call from its first request to
// its final answer, hop by hop (at most 10 requests), with the credential, Referer and method
// rules of each hop. Every way a call can stop short of a final answer comes back from here as an
// HttpFailure.
//
// A Call belongs to the thread driving it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "upstream/header_lists.h"
#include "upstream/proxy.h"
#include "upstream/transfer.h"
#include "upstream/url_target.h"

namespace atera::http_detail {

// What a client decided at start-up, read by every hop of every call.
struct ClientConfig {
  ProxyEnvironment proxy;
  TransferSettings transfer;
  ClientStats* stats = nullptr;
  std::chrono::milliseconds timeout = kDefaultUpstreamTimeout;  // per call, redirects included
};

// One header line as sent, and whether it is a credential.
struct CallHeader {
  std::string name;  // canonical
  std::string value;
  bool credential = false;
};

struct Call {
  const ClientConfig* config = nullptr;
  HttpMethod first_method = HttpMethod::kGet;
  HttpMethod method = HttpMethod::kGet;
  std::vector<CallHeader> headers;  // the one extra header replaces a namesake
  bool credentials_allowed = true;  // false once a redirect has left the first host's scope
  std::optional<Target> previous;
  Target target;
  int request_no = 0;
  bool resent = false;         // sent once more after its kept connection died under it
  bool fresh_connect = false;  // the next request opens a connection of its own
  Clock::time_point deadline;  // set when the first request starts
};

// Parses the URL and checks the extra header; the failure when either is refused (kBadUrl for
// the URL).
std::optional<HttpFailure> startCall(Call& call, const ClientConfig& config, HttpMethod method,
                                     const std::string& url, const RequestHeader& header);

// The most header lines a request carries: Content-Type, the call's one extra header, Referer.
inline constexpr size_t kMaxHeaderLines = 3;

// The next request of a call, as planHop decided it: the handle it needs, its header lines and
// what is left of the call's time-out. Its lines point into the call and into `referer`, so it
// stays where it was made.
struct HopPlan {
  HopPlan() = default;
  HopPlan(const HopPlan&) = delete;
  HopPlan& operator=(const HopPlan&) = delete;

  std::span<const HeaderLine> headerLines() const { return {lines.data(), line_count}; }

  HandleProfile profile;
  std::array<HeaderLine, kMaxHeaderLines> lines;
  size_t line_count = 0;
  std::string referer;  // empty when the request sends none
  long timeout_ms = 0;
};

// Decides the next request of the call (its deadline starts with the first), in *plan; the
// failure when it can't be sent or no time is left.
std::optional<HttpFailure> planHop(Call& call, HopPlan* plan);

// Sets the planned request of the call on `easy`, a handle set up for plan.profile; the failure
// when libcurl refuses an option. `t`, `headers` and `errbuf` must outlive the transfer.
std::optional<HttpFailure> configureHop(Call& call, const HopPlan& plan, CURL* easy, Transfer& t,
                                        curl_slist* headers, char* errbuf,
                                        long max_age_conn_seconds);

// How one finished request ends its call.
struct FinalAnswer {
  long status = 0;
};
// The call goes on with another request: at the redirect target, now in call.target, or at the
// same target on a new connection, when the kept connection it went out on died before any byte
// of its answer (a GET only, once per call).
struct Redirected {};
using HopEnd = std::variant<FinalAnswer, Redirected, HttpFailure>;

// Reads the outcome of one finished request. A time-out is a failure even when the answer's head
// had arrived (unlike another failure while reading the body, which leaves what arrived as the
// body).
HopEnd finishHop(Call& call, CURL* easy, CURLcode rc, const Transfer& t, const char* errbuf);

// The failure of `call` at `url` (its current target when empty).
HttpFailure callFailure(const Call& call, std::string cause,
                        HttpFailure::Kind kind = HttpFailure::Kind::kTransport,
                        const std::string& url = {});

}  // namespace atera::http_detail
