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
#include <vector>

#include "upstream/http_client.h"

namespace atera {

// Queues a GET with "Content-Type: application/json; charset=utf-8" and `header` on `session`;
// it follows redirects, and `done` gets the final answer whatever its status, or the failure
// that left it without one. Nothing is logged: the caller writes statusFailureLines for an
// answer outside 2xx, and decides what a failure means. When `upstream` is not empty
// (kUpstreamAtera or kUpstreamElasticsearch: it is kept until the answer) the request is counted
// once, with its final status or as kOutcomeError, in the client's RequestCounts. `pacing` says
// when it may start.
void getRestMethodAsync(HttpSession& session, std::string_view upstream, const std::string& url,
                        const RequestHeader& header, std::function<void(HttpAnswer)> done,
                        RequestPacing pacing = {});

// What a DELETE came to: its answer.
struct DeleteResult {
  HttpAnswer answer;
  // The final status was 2xx.
  bool deleted() const { return !answer.failure && is2xx(answer.status); }
};

// The same with DELETE.
void delRestMethodAsync(HttpSession& session, std::string_view upstream, const std::string& url,
                        const RequestHeader& header, std::function<void(DeleteResult)> done,
                        RequestPacing pacing = {});

// getRestMethodAsync run at once.
HttpAnswer getRestMethod(HttpSession& session, const std::string& url, const RequestHeader& header,
                         std::string_view upstream = {});

// delRestMethodAsync run at once.
DeleteResult delRestMethod(HttpSession& session, const std::string& url,
                           const RequestHeader& header, std::string_view upstream = {});

// The log lines of a final answer outside 2xx to a `method` request for `url` (none for a 2xx
// answer or a failure): "Erreur pour la requete GET vers '<url>' code de retour HTTP :
// <status>" (DELETE for a DELETE), with a password in the URL shown as "***", and for a DELETE
// the answer's body as a second line.
std::vector<std::string> statusFailureLines(HttpMethod method, const std::string& url,
                                            const HttpAnswer& answer);

}  // namespace atera
