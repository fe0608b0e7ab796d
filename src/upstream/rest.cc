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
                        const std::string& headerKey, const std::string& headerValue,
                        std::function<void(HttpAnswer)> done, RequestPacing pacing,
                        bool logFailure) {
  // A copy for the request: the completion keeps `url` itself.
  const std::string target = url;
  session.submit(
      HttpMethod::kGet, target, headerKey, headerValue,
      [&session, upstream, url = std::move(url), done = std::move(done),
       logFailure](HttpAnswer answer) {
        count(session, upstream, "GET", answer.status);
        // The body of an error answer still goes on: callers decode it like any
        // other.
        if (logFailure && !is2xx(answer.status)) logGetFailure(url, answer.status);
        done(std::move(answer));
      },
      pacing);
}

void delRestMethodAsync(HttpSession& session, std::string_view upstream, std::string url,
                        const std::string& headerKey, const std::string& headerValue,
                        std::function<void(bool)> done, RequestPacing pacing) {
  const std::string target = url;
  session.submit(
      HttpMethod::kDelete, target, headerKey, headerValue,
      [&session, upstream, url = std::move(url), done = std::move(done)](const HttpAnswer& answer) {
        count(session, upstream, "DELETE", answer.status);
        if (is2xx(answer.status)) return done(true);
        logLine("Erreur pour la requete DELETE vers '" + redactUrl(url) +
                "' code de retour HTTP : " + std::to_string(answer.status));
        logLine(answer.body);
        done(false);
      },
      pacing);
}

std::string getRestMethod(HttpSession& session, const std::string& url,
                          const std::string& headerKey, const std::string& headerValue,
                          std::string_view upstream, long* status) {
  HttpAnswer out;
  getRestMethodAsync(session, upstream, url, headerKey, headerValue,
                     [&out](HttpAnswer answer) { out = std::move(answer); });
  session.run();
  if (status != nullptr) *status = out.status;
  return std::move(out.body);
}

bool delRestMethod(HttpSession& session, const std::string& url, const std::string& headerKey,
                   const std::string& headerValue, std::string_view upstream) {
  bool ok = false;
  delRestMethodAsync(session, upstream, url, headerKey, headerValue,
                     [&ok](bool deleted) { ok = deleted; });
  session.run();
  return ok;
}

}  // namespace atera
