#include "upstream/atera.h"

#include "upstream/json_reader.h"
#include "upstream/rest.h"

namespace atera {
namespace {

constexpr const char* kApiKeyHeader = "X-API-KEY";

// Decodes one page into a fresh record; the outcome is deliberately ignored: whatever the
// body filled is what the listing has.
AteraAlerts fetchPage(HttpSession& session, const std::string& url, const std::string& apiKey,
                      const ZonePtr& localZone, bool& complete) {
  AteraAlerts page;
  long status = 0;
  std::string body = getRestMethod(session, url, kApiKeyHeader, apiKey, kUpstreamAtera, &status);
  complete = complete && status >= 200 && status <= 299;
  (void)decodeJson(body, page, localZone);
  return page;
}

}  // namespace

std::vector<Alert> getAlerts(HttpSession& session, const std::string& URL,
                             const std::string& APIKey, const std::string& Status,
                             const ZonePtr& localZone, bool* complete) {
  bool allAnswered = true;
  const std::string first = URL + "alerts?itemsInPage=50&alertStatus=" + Status;
  AteraAlerts firstPage = fetchPage(session, first, APIKey, localZone, allAnswered);
  std::vector<Alert> alerts = std::move(firstPage.Items);
  // Only the first page's count bounds the loop; later pages may say otherwise.
  const int64_t totalPages = firstPage.TotalPages;
  for (int64_t p = 2; p <= totalPages; ++p) {
    AteraAlerts page =
        fetchPage(session, first + "&page=" + std::to_string(p), APIKey, localZone, allAnswered);
    alerts.insert(alerts.end(), std::make_move_iterator(page.Items.begin()),
                  std::make_move_iterator(page.Items.end()));
  }
  if (complete != nullptr) *complete = allAnswered;
  return alerts;
}

std::string alertDeleteURL(const std::string& URL, int64_t alertID) {
  return URL + "alerts/" + std::to_string(alertID);
}

void deleteAlertAsync(HttpSession& session, const std::string& URL, const std::string& APIKey,
                      int64_t alertID, std::function<void(bool)> done) {
  delRestMethodAsync(session, kUpstreamAtera, alertDeleteURL(URL, alertID), kApiKeyHeader, APIKey,
                     std::move(done));
}

bool Alert::Delete(HttpSession& session, const std::string& URL, const std::string& APIKey) const {
  return delRestMethod(session, alertDeleteURL(URL, AlertID), kApiKeyHeader, APIKey,
                       kUpstreamAtera);
}

}  // namespace atera
