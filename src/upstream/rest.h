// The two REST operations every upstream request goes through, over an outbound HTTP session
// (http_client.h): the asynchronous forms are what a collection pass runs; the blocking forms
// run one request on the session at once.
//
// Not thread-safe beyond the session's own rule: one thread per session.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "upstream/http_client.h"

namespace atera {

// Queues a GET with "Content-Type: application/json; charset=utf-8" and the one header
// `headerKey: headerValue` (canonical name, replacing) on `session`; it follows redirects, and
// `done` gets the final answer whatever its status, after a status outside 2xx has logged
// "Erreur pour la requete GET vers '<url>' code de retour HTTP : <status>". When `upstream`
// is not empty (kUpstreamAtera or kUpstreamElasticsearch: it is kept until the answer) the
// request is counted once, with its final status, in the client's RequestCounts. An unparsable URL
// or a transport failure logs one line and ends the process with status 1. `pacing` says when it
// may start; with `logFailure` false the caller writes the failure line itself, if at all (an
// answer it will ask again).
void getRestMethodAsync(HttpSession& session, std::string_view upstream, std::string url,
                        const std::string& headerKey, const std::string& headerValue,
                        std::function<void(HttpAnswer)> done, RequestPacing pacing = {},
                        bool logFailure = true);

// The same with DELETE; `done` gets true when the final status is 2xx, and otherwise false
// after the failure line and the answer's body as a second line.
void delRestMethodAsync(HttpSession& session, std::string_view upstream, std::string url,
                        const std::string& headerKey, const std::string& headerValue,
                        std::function<void(bool)> done, RequestPacing pacing = {});

// getRestMethodAsync run at once: returns the body of the final answer (its status in *status
// when given).
std::string getRestMethod(HttpSession& session, const std::string& url,
                          const std::string& headerKey, const std::string& headerValue,
                          std::string_view upstream = {}, long* status = nullptr);

// delRestMethodAsync run at once.
bool delRestMethod(HttpSession& session, const std::string& url, const std::string& headerKey,
                   const std::string& headerValue, std::string_view upstream = {});

// The line a GET answered outside 2xx logs (getRestMethodAsync writes it once per request).
void logGetFailure(const std::string& url, long status);

}  // namespace atera
