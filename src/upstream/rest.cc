/*
 * Sends GET and DELETE requests through a session, counts each outcome by upstream and hands the
 * answer to the caller's callback. The blocking forms queue the same asynchronous request, then
 * run the session to collect its result.
 */
#include "upstream/rest.h"

#include <utility>

namespace atera {
namespace {

// A client without counts, or an empty upstream, leaves the request uncounted. Status 0 is counted
// as "error".
void count(HttpSession& session, std::string_view upstream, std::string_view method, long status) {
  RequestCounts* counts = session.client().counts();
  if (counts != nullptr && !upstream.empty()) counts->add(upstream, method, status);
}

}  // namespace

// Empty for a 2xx answer or a failure without a status. A 404 gives one line for a GET and two for
// a DELETE, the second being the body, even if empty.
std::vector<std::string> statusFailureLines(HttpMethod method, const std::string& url,
                                            const HttpAnswer& answer) {
  if (answer.failure || is2xx(answer.status)) return {};
  const bool get = method == HttpMethod::kGet;
  std::vector<std::string> lines = {std::string("Erreur pour la requete ") +
                                    (get ? "GET" : "DELETE") + " vers '" + redactUrl(url) +
                                    "' code de retour HTTP : " + std::to_string(answer.status)};
  if (!get) lines.push_back(answer.body);
  return lines;
}

void getRestMethodAsync(HttpSession& session, std::string_view upstream, const std::string& url,
                        const RequestHeader& header, std::function<void(HttpAnswer)> done,
                        RequestPacing pacing) {
  // The callback holds `session` by reference and `upstream` as a view, so both the session and
  // the name's characters must live until the answer comes.
  session.submit(
      HttpMethod::kGet, url, header,
      [&session, upstream, done = std::move(done)](HttpAnswer answer) {
        // Counted before `done`, which takes the answer by move and may already read the new
        // count.
        count(session, upstream, "GET", answer.status);
        done(std::move(answer));
      },
      pacing);
}

void delRestMethodAsync(HttpSession& session, std::string_view upstream, const std::string& url,
                        const RequestHeader& header, std::function<void(DeleteResult)> done,
                        RequestPacing pacing) {
  session.submit(
      HttpMethod::kDelete, url, header,
      [&session, upstream, done = std::move(done)](HttpAnswer answer) {
        count(session, upstream, "DELETE", answer.status);
        done(DeleteResult{std::move(answer)});
      },
      pacing);
}

HttpAnswer getRestMethod(HttpSession& session, const std::string& url, const RequestHeader& header,
                         std::string_view upstream) {
  HttpAnswer out;
  getRestMethodAsync(session, upstream, url, header,
                     [&out](HttpAnswer answer) { out = std::move(answer); });
  // The callback writes to the local `out`, so it must have run before this function returns.
  session.run();
  return out;
}

DeleteResult delRestMethod(HttpSession& session, const std::string& url,
                           const RequestHeader& header, std::string_view upstream) {
  DeleteResult out;
  delRestMethodAsync(session, upstream, url, header,
                     [&out](DeleteResult result) { out = std::move(result); });
  session.run();
  return out;
}

}  // namespace atera
