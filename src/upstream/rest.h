// The two REST operations every upstream request goes through, over an outbound HTTP session
// (http_client.h): the asynchronous forms are what a collection pass runs; the blocking forms
// run one request on the session at once.
//
// Not thread-safe beyond the session's own rule: one thread per session.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/http_client.h"

namespace atera {

// Queues a GET with "Content-Type: application/json; charset=utf-8" and `header` on `session`;
// it follows redirects, and `done` gets the final answer whatever its status, after a status
// outside 2xx has logged "Erreur pour la requete GET vers '<url>' code de retour HTTP :
// <status>", or the failure that left it without one (nothing logged: answer.failure says
// why, and the caller decides what follows). When `upstream` is not empty (kUpstreamAtera or
// kUpstreamElasticsearch: it is kept until the answer) the request is counted once, with its
// final status or as kOutcomeError, in the client's RequestCounts. `pacing` says when it may
// start; with `logFailure` false the caller writes the status line itself, if at all (an
// answer it will ask again).
void getRestMethodAsync(HttpSession& session, std::string_view upstream, std::string url,
                        const RequestHeader& header, std::function<void(HttpAnswer)> done,
                        RequestPacing pacing = {}, bool logFailure = true);

// What a DELETE came to.
struct DeleteResult {
  bool deleted = false;                // the final status was 2xx
  std::optional<HttpFailure> failure;  // set when there was no final answer
};

// The same with DELETE; a final status outside 2xx logs the failure line and the answer's body
// as a second line.
void delRestMethodAsync(HttpSession& session, std::string_view upstream, std::string url,
                        const RequestHeader& header, std::function<void(DeleteResult)> done,
                        RequestPacing pacing = {});

// getRestMethodAsync run at once.
HttpAnswer getRestMethod(HttpSession& session, const std::string& url, const RequestHeader& header,
                         std::string_view upstream = {});

// delRestMethodAsync run at once.
DeleteResult delRestMethod(HttpSession& session, const std::string& url,
                           const RequestHeader& header, std::string_view upstream = {});

// The line a GET answered outside 2xx logs (getRestMethodAsync writes it once per request).
void logGetFailure(const std::string& url, long status);

}  // namespace atera
