#include "upstream/atera.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "upstream/json_reader.h"
#include "upstream/rest.h"

namespace atera {
namespace {

constexpr const char* kApiKeyHeader = "X-API-KEY";

RequestHeader apiKeyHeader(const std::string& key) { return {kApiKeyHeader, key, true}; }
// A page answered 429 is asked at most this many more times.
constexpr int kMaxRetriesOn429 = 2;
constexpr auto kDefaultRetryDelay = std::chrono::seconds(1);
constexpr auto kLongestRetryDelay = std::chrono::seconds(10);

bool is2xx(long status) { return status >= 200 && status <= 299; }

// One listing in progress: its pages as they arrive and what is left to ask.
class ListingRun : public std::enable_shared_from_this<ListingRun> {
 public:
  ListingRun(HttpSession& session, std::string firstUrl, std::string apiKey, ZonePtr zone,
             ListingOptions options, std::function<void(Listing)> done)
      : session_(session),
        first_url_(std::move(firstUrl)),
        api_key_(std::move(apiKey)),
        zone_(std::move(zone)),
        options_(std::move(options)),
        done_(std::move(done)) {
    options_.concurrency = std::max<size_t>(options_.concurrency, 1);
  }

  void start() {
    pages_.emplace_back();
    in_.push_back(false);
    fetch(1, 0, {});
  }

 private:
  std::string pageUrl(int64_t page) const {
    return page == 1 ? first_url_ : first_url_ + "&page=" + std::to_string(page);
  }

  void fetch(int64_t page, int attempt, std::chrono::steady_clock::time_point notBefore) {
    RequestPacing pacing;
    pacing.budget = options_.budget;
    pacing.priority = RequestPriority::kListing;
    pacing.not_before = notBefore;
    getRestMethodAsync(
        session_, kUpstreamAtera, pageUrl(page), apiKeyHeader(api_key_),
        [self = shared_from_this(), page, attempt](const HttpAnswer& answer) {
          self->answered(page, attempt, answer);
        },
        pacing, /*logFailure=*/false);
  }

  void answered(int64_t page, int attempt, const HttpAnswer& answer) {
    if (answer.status == 429 && attempt < kMaxRetriesOn429) {
      const auto delay =
          retryAfterDelay(answer.retry_after, static_cast<int64_t>(std::time(nullptr)));
      fetch(page, attempt + 1, std::chrono::steady_clock::now() + delay);
      return;
    }
    if (answer.failure) {
      if (options_.on_failure) options_.on_failure(*answer.failure);
      complete_ = false;
    } else if (!is2xx(answer.status)) {
      logGetFailure(pageUrl(page), answer.status);
      complete_ = false;
    }
    // The outcome is deliberately ignored: whatever the body filled is what the listing has.
    AteraAlerts decoded;
    (void)decodeJson(answer.body, decoded, zone_);
    std::vector<Alert>& items = pages_[static_cast<size_t>(page - 1)];
    items = std::move(decoded.Items);
    if (options_.on_page) options_.on_page(items);
    in_[static_cast<size_t>(page - 1)] = true;
    // Pages join the listing as soon as every page before them is in, so that the listing is
    // never held twice.
    while (joined_ < pages_.size() && in_[joined_]) {
      std::vector<Alert>& next = pages_[joined_++];
      listing_.alerts.insert(listing_.alerts.end(), std::make_move_iterator(next.begin()),
                             std::make_move_iterator(next.end()));
      std::vector<Alert>().swap(next);
    }
    if (page == 1) {
      // Only the first page's count bounds the listing; later pages may say otherwise.
      total_ = decoded.TotalPages;
    } else {
      --in_flight_;
    }
    while (next_ <= total_ && in_flight_ < options_.concurrency) {
      pages_.emplace_back();
      in_.push_back(false);
      ++in_flight_;
      fetch(next_++, 0, {});
    }
    if (in_flight_ == 0 && next_ > total_) finish();
  }

  void finish() {
    pages_.clear();
    listing_.complete = complete_;
    auto done = std::move(done_);
    done(std::move(listing_));
  }

  HttpSession& session_;
  const std::string first_url_;
  const std::string api_key_;
  const ZonePtr zone_;
  ListingOptions options_;
  std::function<void(Listing)> done_;
  std::vector<std::vector<Alert>> pages_;  // by page number - 1, as far as asked
  std::vector<bool> in_;                   // the same: answered
  size_t joined_ = 0;                      // pages moved into listing_
  Listing listing_;
  int64_t total_ = 0;     // the first page's TotalPages
  int64_t next_ = 2;      // the next page to ask
  size_t in_flight_ = 0;  // pages from 2 asked and not in
  bool complete_ = true;
};

}  // namespace

std::chrono::milliseconds retryAfterDelay(const std::string& value, int64_t nowUnix) {
  using std::chrono::milliseconds;
  if (value.empty()) return kDefaultRetryDelay;
  int64_t seconds = -1;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > 3600) break;
    }
  } else {
    const time_t at = curl_getdate(value.c_str(), nullptr);
    if (at == static_cast<time_t>(-1)) return kDefaultRetryDelay;
    seconds = std::max<int64_t>(0, static_cast<int64_t>(at) - nowUnix);
  }
  return std::min<milliseconds>(std::chrono::seconds(seconds), kLongestRetryDelay);
}

void getAlertsAsync(HttpSession& session, const std::string& URL, const std::string& APIKey,
                    const std::string& Status, const ZonePtr& localZone, ListingOptions options,
                    std::function<void(Listing)> done) {
  std::make_shared<ListingRun>(session, URL + "alerts?itemsInPage=50&alertStatus=" + Status, APIKey,
                               localZone, std::move(options), std::move(done))
      ->start();
}

std::vector<Alert> getAlerts(HttpSession& session, const std::string& URL,
                             const std::string& APIKey, const std::string& Status,
                             const ZonePtr& localZone, bool* complete, ListingOptions options) {
  Listing listing;
  getAlertsAsync(session, URL, APIKey, Status, localZone, std::move(options),
                 [&listing](Listing l) { listing = std::move(l); });
  session.run();
  if (complete != nullptr) *complete = listing.complete;
  return std::move(listing.alerts);
}

std::string alertDeleteURL(const std::string& URL, int64_t alertID) {
  return URL + "alerts/" + std::to_string(alertID);
}

void deleteAlertAsync(HttpSession& session, const std::string& URL, const std::string& APIKey,
                      int64_t alertID, std::function<void(DeleteResult)> done,
                      RequestBudget* budget) {
  RequestPacing pacing;
  pacing.budget = budget;
  pacing.priority = RequestPriority::kBackground;
  delRestMethodAsync(session, kUpstreamAtera, alertDeleteURL(URL, alertID), apiKeyHeader(APIKey),
                     std::move(done), pacing);
}

DeleteResult Alert::Delete(HttpSession& session, const std::string& URL,
                           const std::string& APIKey) const {
  return delRestMethod(session, alertDeleteURL(URL, AlertID), apiKeyHeader(APIKey), kUpstreamAtera);
}

}  // namespace atera
