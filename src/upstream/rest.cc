#include "upstream/rest.h"

#include "base/log.h"
#include "upstream/http_client.h"

namespace atera {

std::string getRestMethod(const std::string& url, const std::string& headerKey,
                          const std::string& headerValue) {
  HttpAnswer answer = sendRequest(HttpMethod::kGet, url, headerKey, headerValue);
  if (answer.status < 200 || answer.status > 299) {
    // The body of an error answer still goes back: callers decode it like any other.
    logLine("Erreur pour la requete GET vers '" + redactUrl(url) +
            "' code de retour HTTP : " + std::to_string(answer.status));
  }
  return std::move(answer.body);
}

bool delRestMethod(const std::string& url, const std::string& headerKey,
                   const std::string& headerValue) {
  HttpAnswer answer = sendRequest(HttpMethod::kDelete, url, headerKey, headerValue);
  if (answer.status >= 200 && answer.status <= 299) return true;
  logLine("Erreur pour la requete DELETE vers '" + redactUrl(url) +
          "' code de retour HTTP : " + std::to_string(answer.status));
  logLine(answer.body);
  return false;
}

}  // namespace atera
