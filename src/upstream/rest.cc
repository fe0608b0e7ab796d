#include "upstream/rest.h"

#include "base/log.h"
#include "upstream/http_client.h"

namespace atera {

namespace {

void logGetFailure(const std::string& url, long status) {
  logLine("Erreur pour la requete GET vers '" + redactUrl(url) +
          "' code de retour HTTP : " + std::to_string(status));
}

// True on 2xx; otherwise logs the failure line and the body.
bool checkDelete(const std::string& url, const HttpAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299) return true;
  logLine("Erreur pour la requete DELETE vers '" + redactUrl(url) +
          "' code de retour HTTP : " + std::to_string(answer.status));
  logLine(answer.body);
  return false;
}

void count(const RequestTally& tally, const char* method, long status) {
  if (tally.counts != nullptr) tally.counts->add(tally.upstream, method, status);
}

}  // namespace

std::string getRestMethod(const std::string& url, const std::string& headerKey,
                          const std::string& headerValue, const RequestTally& tally, long* status) {
  HttpAnswer answer = sendRequest(HttpMethod::kGet, url, headerKey, headerValue);
  count(tally, "GET", answer.status);
  if (status != nullptr) *status = answer.status;
  if (answer.status < 200 || answer.status > 299) {
    // The body of an error answer still goes back: callers decode it like any other.
    logGetFailure(url, answer.status);
  }
  return std::move(answer.body);
}

bool delRestMethod(const std::string& url, const std::string& headerKey,
                   const std::string& headerValue, const RequestTally& tally) {
  HttpAnswer answer = sendRequest(HttpMethod::kDelete, url, headerKey, headerValue);
  count(tally, "DELETE", answer.status);
  return checkDelete(url, answer);
}

void getRestMethodAsync(std::string url, std::string headerKey, std::string headerValue,
                        std::function<void(std::string)> done, RequestTally tally) {
  std::string target = url;
  submitRequest(HttpMethod::kGet, std::move(target), std::move(headerKey), std::move(headerValue),
                [url = std::move(url), done = std::move(done), tally](HttpAnswer answer) {
                  count(tally, "GET", answer.status);
                  if (answer.status < 200 || answer.status > 299) logGetFailure(url, answer.status);
                  done(std::move(answer.body));
                });
}

void delRestMethodAsync(std::string url, std::string headerKey, std::string headerValue,
                        std::function<void(bool)> done, RequestTally tally) {
  std::string target = url;
  submitRequest(HttpMethod::kDelete, std::move(target), std::move(headerKey),
                std::move(headerValue),
                [url = std::move(url), done = std::move(done), tally](HttpAnswer answer) {
                  count(tally, "DELETE", answer.status);
                  done(checkDelete(url, answer));
                });
}

}  // namespace atera
