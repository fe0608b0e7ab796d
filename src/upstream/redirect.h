// The redirect state machine of the outbound HTTP client: one call from its first request to
// its final answer, hop by hop (at most 10 requests), with the credential, Referer and method
// rules of each hop. Failures that end the process are raised here, with their log line.
//
// A Call belongs to the thread driving it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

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

struct Call {
  const ClientConfig* config = nullptr;
  HttpMethod first_method = HttpMethod::kGet;
  HttpMethod method = HttpMethod::kGet;
  Headers headers;  // by canonical name; the one extra header replaces a namesake
  bool authorization_allowed = true;
  std::optional<Target> previous;
  Target target;
  int request_no = 0;
  Clock::time_point deadline;  // set when the first request starts
};

// Parses the URL and checks the extra header; ends the process on a failure
// ("parse \"URL\": cause" or "Get \"URL\": cause"), as every caller would.
void startCall(Call& call, const ClientConfig& config, HttpMethod method, const std::string& url,
               const std::string& headerKey, const std::string& headerValue);

// Sets up the next request of the call on `easy` (fresh or reset), bounded by what is left of
// the call's time-out; ends the process when it can't be sent or no time is left.
void prepareHop(Call& call, CURL* easy, Transfer& t, Slist& list, char* errbuf);

// Reads the outcome of one finished request. True when it is the call's final answer (status
// in `status`); false when the call goes on at the redirect target now in call.target. A
// transport failure ends the process, and so does the time-out, even when the answer's head had
// arrived (unlike another failure while reading the body, which leaves what arrived as the body).
bool finishHop(Call& call, CURL* easy, CURLcode rc, const Transfer& t, const char* errbuf,
               long& status);

// Logs "Get \"URL\": cause" (or "Delete ...") with the password hidden and ends the process
// with status 1.
[[noreturn]] void transportFailure(HttpMethod firstMethod, const std::string& url,
                                   const std::string& cause);

}  // namespace atera::http_detail
