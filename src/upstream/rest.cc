#include "upstream/rest.h"

#include "base/log.h"

namespace atera {
namespace {

bool is2xx(long status) { return status >= 200 && status <= 299; }

void count(HttpSession& session, std::string_view upstream, std::string_view method, long status) {
  RequestCounts* counts = session.client().counts();
  if (counts != nullptr && !upstream.empty()) counts->add(upstream, method, status);
}

}  // namespace

void logGetFailure(const std::string& url, long status) {
  logLine("Erreur pour la requete GET vers '" + redactUrl(url) +
          "' code de retour HTTP : " + std::to_string(status));
}

void getRestMethodAsync(HttpSession& session, std::string_view upstream, std::string url,
                        const RequestHeader& header, std::function<void(HttpAnswer)> done,
                        RequestPacing pacing, bool logFailure) {
  // A copy for the request: the completion keeps `url` itself.
  const std::string target = url;
  session.submit(
      HttpMethod::kGet, target, header,
      [&session, upstream, url = std::move(url), done = std::move(done),
       logFailure](HttpAnswer answer) {
        count(session, upstream, "GET", answer.status);
        // The body of an error answer still goes on: callers decode it like any
        // other.
        if (logFailure && !answer.failure && !is2xx(answer.status)) {
          logGetFailure(url, answer.status);
        }
        done(std::move(answer));
      },
      pacing);
}

void delRestMethodAsync(HttpSession& session, std::string_view upstream, std::string url,
                        const RequestHeader& header, std::function<void(DeleteResult)> done,
                        RequestPacing pacing) {
  const std::string target = url;
  session.submit(
      HttpMethod::kDelete, target, header,
      [&session, upstream, url = std::move(url), done = std::move(done)](HttpAnswer answer) {
        count(session, upstream, "DELETE", answer.status);
        if (answer.failure) return done(DeleteResult{false, std::move(answer.failure)});
        if (is2xx(answer.status)) return done(DeleteResult{true, std::nullopt});
        logLine("Erreur pour la requete DELETE vers '" + redactUrl(url) +
                "' code de retour HTTP : " + std::to_string(answer.status));
        logLine(answer.body);
        done(DeleteResult{});
      },
      pacing);
}

HttpAnswer getRestMethod(HttpSession& session, const std::string& url, const RequestHeader& header,
                         std::string_view upstream) {
  HttpAnswer out;
  getRestMethodAsync(session, upstream, url, header,
                     [&out](HttpAnswer answer) { out = std::move(answer); });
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
