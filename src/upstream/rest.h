// The two REST operations every upstream request goes through, over the one process-wide
// outbound HTTP client (a keep-alive pool on libcurl).
//
// Thread-safe: call from any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "upstream/request_counts.h"

namespace atera {

// Where an operation counts its request: the process's counts, under one upstream
// (kUpstreamAtera or kUpstreamElasticsearch). The default counts nowhere.
struct RequestTally {
  RequestCounts* counts = nullptr;
  std::string_view upstream;
};

// Sends a GET with "Content-Type: application/json; charset=utf-8" and the one header
// `headerKey: headerValue` (canonical name, replacing), follows redirects, and returns the body
// of the final answer whatever its status. A status outside 2xx logs
// "Erreur pour la requete GET vers '<url>' code de retour HTTP : <status>".
// An unparsable URL or a transport failure logs one line and ends the process with status 1.
// Each operation counts its request once in `tally`, with the final status; `status`, when
// given, receives that status.
std::string getRestMethod(const std::string& url, const std::string& headerKey,
                          const std::string& headerValue, const RequestTally& tally = {},
                          long* status = nullptr);

// The same with DELETE. True when the final status is 2xx; otherwise logs the failure line and
// the answer's body as a second line, and returns false.
bool delRestMethod(const std::string& url, const std::string& headerKey,
                   const std::string& headerValue, const RequestTally& tally = {});

// The same two operations without blocking, on the transfer engine (submitRequest in
// http_client.h): the same request, log lines and failures; `done` gets the body (or the success
// flag) on the engine's thread, after the log lines.
void getRestMethodAsync(std::string url, std::string headerKey, std::string headerValue,
                        std::function<void(std::string)> done, RequestTally tally = {});
void delRestMethodAsync(std::string url, std::string headerKey, std::string headerValue,
                        std::function<void(bool)> done, RequestTally tally = {});

}  // namespace atera
