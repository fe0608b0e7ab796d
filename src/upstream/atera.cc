#include "upstream/atera.h"

#include "upstream/json_reader.h"
#include "upstream/rest.h"

namespace atera {
namespace {

constexpr const char* kApiKeyHeader = "X-API-KEY";

// Decodes one page into a fresh record; the outcome is deliberately ignored: whatever the
// body filled is what the listing has.
AteraAlerts fetchPage(const std::string& url, const std::string& apiKey, RequestCounts* counts,
                      bool& complete) {
  AteraAlerts page;
  long status = 0;
  std::string body =
      getRestMethod(url, kApiKeyHeader, apiKey, RequestTally{counts, kUpstreamAtera}, &status);
  if (status < 200 || status > 299) complete = false;
  (void)decodeJson(body, page);
  return page;
}

}  // namespace

std::vector<Alert> getAlerts(const std::string& URL, const std::string& APIKey,
                             const std::string& Status, RequestCounts* counts, bool* complete) {
  bool allAnswered = true;
  const std::string first = URL + "alerts?itemsInPage=50&alertStatus=" + Status;
  AteraAlerts firstPage = fetchPage(first, APIKey, counts, allAnswered);
  std::vector<Alert> alerts = std::move(firstPage.Items);
  // Only the first page's count bounds the loop; later pages may say otherwise.
  const int64_t totalPages = firstPage.TotalPages;
  for (int64_t p = 2; p <= totalPages; ++p) {
    AteraAlerts page = fetchPage(first + "&page=" + std::to_string(p), APIKey, counts, allAnswered);
    alerts.insert(alerts.end(), std::make_move_iterator(page.Items.begin()),
                  std::make_move_iterator(page.Items.end()));
  }
  if (complete != nullptr) *complete = allAnswered;
  return alerts;
}

std::string alertDeleteURL(const std::string& URL, int64_t alertID) {
  return URL + "alerts/" + std::to_string(alertID);
}

void deleteAlertAsync(const std::string& URL, const std::string& APIKey, int64_t alertID,
                      std::function<void(bool)> done, RequestCounts* counts) {
  delRestMethodAsync(alertDeleteURL(URL, alertID), kApiKeyHeader, APIKey, std::move(done),
                     RequestTally{counts, kUpstreamAtera});
}

bool Alert::Delete(const std::string& URL, const std::string& APIKey) const {
  return delRestMethod(alertDeleteURL(URL, AlertID), kApiKeyHeader, APIKey);
}

}  // namespace atera
