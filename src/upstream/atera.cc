#include "upstream/atera.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "base/log.h"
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

// One listing in progress: its pages as they arrive and what is left to ask.
//
// Atera addresses the listing by page number, so an alert opened or resolved between two page
// requests moves every later alert one place: one at a page's edge may then be read twice, or
// not at all. Every page reports the list's length; when the pages of the first read report
// different lengths, the pages that may have lost an alert at their edge are read once more
// after it, and what they show beyond the first read joins the listing in page order.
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

  // Page 1, and beside it the pages the previous listing had, within the window.
  void start() {
    http2_ = session_.client().multiplexes(first_url_);
    const size_t window = windowNow();
    const int64_t known = options_.window != nullptr ? options_.window->lastPages() : 1;
    const int64_t first = std::clamp<int64_t>(known, 1, static_cast<int64_t>(window));
    for (int64_t page = 1; page <= first; ++page) {
      pages_.emplace_back();
      ++in_flight_;
      fetch(page, false, 0, {});
    }
  }

 private:
  // One page as the first read saw it.
  struct PageRead {
    std::vector<Alert> items;
    int64_t length = -1;  // the list's length it reported; -1: none (no 2xx, or not given)
    bool in = false;
  };

  // The pages that may be in flight now: the window, and no more than the budget has room for
  // (the requests queued beyond it would only wait for it).
  size_t windowNow() const {
    size_t window =
        options_.window != nullptr ? options_.window->use(http2_) : options_.concurrency;
    if (options_.budget != nullptr) {
      window = std::min(window, std::max<size_t>(options_.budget->room() + in_flight_, 1));
    }
    return std::max<size_t>(window, 1);
  }

  // The window learns from each final answer: a strained Atera (429, 5xx, time-out) halves it,
  // a 2xx page grows it by one.
  void adapt(const HttpAnswer& answer) {
    if (options_.window == nullptr) return;
    const bool timedOut = answer.failure && answer.failure->kind == HttpFailure::Kind::kTimeout;
    if (timedOut || answer.status == 429 || (answer.status >= 500 && answer.status <= 599)) {
      options_.window->strained();
    } else if (!answer.failure && is2xx(answer.status)) {
      options_.window->answered();
    }
  }

  std::string pageUrl(int64_t page) const {
    return page == 1 ? first_url_ : first_url_ + "&page=" + std::to_string(page);
  }

  void fetch(int64_t page, bool again, int attempt,
             std::chrono::steady_clock::time_point notBefore) {
    RequestPacing pacing;
    pacing.budget = options_.budget;
    pacing.priority = RequestPriority::kListing;
    pacing.not_before = notBefore;
    getRestMethodAsync(
        session_, kUpstreamAtera, pageUrl(page), apiKeyHeader(api_key_),
        [self = shared_from_this(), page, again, attempt](const HttpAnswer& answer) {
          self->answered(page, again, attempt, answer);
        },
        pacing);
  }

  void answered(int64_t page, bool again, int attempt, const HttpAnswer& answer) {
    adapt(answer);
    if (answer.status == 429 && attempt < kMaxRetriesOn429) {
      const auto delay =
          retryAfterDelay(answer.retry_after, static_cast<int64_t>(std::time(nullptr)));
      fetch(page, again, attempt + 1, std::chrono::steady_clock::now() + delay);
      return;
    }
    --in_flight_;
    const bool ok = !answer.failure && is2xx(answer.status);
    if (answer.failure) {
      if (options_.on_failure) options_.on_failure(*answer.failure);
      complete_ = false;
    } else if (!ok) {
      for (const std::string& line : statusFailureLines(HttpMethod::kGet, pageUrl(page), answer)) {
        logLine(line);
      }
      complete_ = false;
    }
    // The outcome is deliberately ignored: whatever the body filled is what the listing has.
    AteraAlerts decoded;
    decoded.TotalItemCount = -1;  // stays so when the page does not say
    (void)decodeJson(answer.body, decoded, zone_);
    std::vector<Alert>& items = again ? reread_[page] : pages_[static_cast<size_t>(page - 1)].items;
    items = std::move(decoded.Items);
    if (options_.on_page) options_.on_page(items);
    if (!again) {
      PageRead& read = pages_[static_cast<size_t>(page - 1)];
      read.in = true;
      if (ok && decoded.TotalItemCount >= 0) read.length = decoded.TotalItemCount;
      joinReadyPages();
    }
    // The listing follows the list's growth: a page that reports more pages than asked for has
    // them asked too. One that reports fewer does not cut it short.
    if (ok && decoded.TotalPages > total_) total_ = decoded.TotalPages;
    askMore();
    if (in_flight_ > 0) return;
    if (!reread_started_ && planReread()) {
      askMore();
      return;
    }
    finish();
  }

  // Moves the pages of the first read into the listing as soon as every page before them is
  // in, so that the listing is never held twice.
  void joinReadyPages() {
    while (joined_ < pages_.size() && pages_[joined_].in) {
      std::vector<Alert>& next = pages_[joined_++].items;
      listing_.alerts.insert(listing_.alerts.end(), std::make_move_iterator(next.begin()),
                             std::make_move_iterator(next.end()));
      std::vector<Alert>().swap(next);
      page_ends_.push_back(listing_.alerts.size());
    }
  }

  // Asks for what is left, within the window: the first read's pages (those the growth of
  // the list added included), then the pages read again. Nothing beyond the first round goes
  // before page 1 is in.
  void askMore() {
    if (pages_.empty() || !pages_[0].in) return;
    const size_t window = windowNow();
    while (in_flight_ < window) {
      if (static_cast<int64_t>(pages_.size()) < total_) {
        pages_.emplace_back();
        ++in_flight_;
        fetch(static_cast<int64_t>(pages_.size()), false, 0, {});
      } else if (!to_reread_.empty()) {
        const int64_t page = to_reread_.front();
        to_reread_.pop_front();
        ++in_flight_;
        fetch(page, true, 0, {});
      } else {
        return;
      }
    }
  }

  // After the first read: when its pages reported different lengths, picks the pages to read
  // again and returns true. One opened or resolved alert moves the alerts after it one place:
  // an alert can only be lost at the edge between two pages that saw the list at different
  // lengths (read before and after the change), and then it sits on one of the two.
  bool planReread() {
    reread_started_ = true;
    std::set<int64_t> chosen;
    int64_t before = 0;  // the last page before this one that reported a length
    for (size_t i = 0; i < pages_.size(); ++i) {
      if (pages_[i].length < 0) continue;
      const int64_t page = static_cast<int64_t>(i) + 1;
      if (before > 0 && pages_[static_cast<size_t>(before - 1)].length != pages_[i].length) {
        chosen.insert(before);
        chosen.insert(page);
      }
      before = page;
    }
    if (chosen.empty()) return false;
    listing_.changed = true;
    to_reread_.assign(chosen.begin(), chosen.end());
    return true;
  }

  void finish() {
    if (options_.window != nullptr && total_ > 0) options_.window->setLastPages(total_);
    joinReadyPages();
    if (!reread_.empty()) mergeReread();
    pages_.clear();
    listing_.complete = complete_;
    auto done = std::move(done_);
    done(std::move(listing_));
  }

  // The listing with, after each page read again, what that page showed that the first read
  // did not (by AlertID; an alert without one can't be matched and is left out).
  void mergeReread() {
    std::unordered_set<int64_t> seen;
    seen.reserve(listing_.alerts.size());
    for (const Alert& a : listing_.alerts) seen.insert(a.AlertID);
    std::vector<Alert> merged;
    merged.reserve(listing_.alerts.size());
    size_t from = 0;
    for (size_t p = 0; p < page_ends_.size(); ++p) {
      for (; from < page_ends_[p]; ++from) merged.push_back(std::move(listing_.alerts[from]));
      auto again = reread_.find(static_cast<int64_t>(p) + 1);
      if (again == reread_.end()) continue;
      for (Alert& a : again->second) {
        if (a.AlertID == 0 || !seen.insert(a.AlertID).second) continue;
        merged.push_back(std::move(a));
      }
    }
    listing_.alerts = std::move(merged);
  }

  HttpSession& session_;
  const std::string first_url_;
  const std::string api_key_;
  const ZonePtr zone_;
  ListingOptions options_;
  std::function<void(Listing)> done_;
  std::vector<PageRead> pages_;  // the first read, by page number - 1, as far as asked
  std::map<int64_t, std::vector<Alert>> reread_;  // the pages read again, by page number
  std::deque<int64_t> to_reread_;                 // pages to read again, not yet asked
  size_t joined_ = 0;                             // pages moved into listing_
  std::vector<size_t> page_ends_;                 // where each joined page ends in listing_.alerts
  Listing listing_;
  int64_t total_ = 0;     // the most pages any page reported
  size_t in_flight_ = 0;  // pages asked and not in
  bool reread_started_ = false;
  bool complete_ = true;
  bool http2_ = false;  // the session's connection to Atera multiplexes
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
                      RequestBudget* budget, bool startTaken) {
  RequestPacing pacing;
  pacing.budget = budget;
  pacing.start_taken = startTaken;
  delRestMethodAsync(session, kUpstreamAtera, alertDeleteURL(URL, alertID), apiKeyHeader(APIKey),
                     std::move(done), pacing);
}

DeleteResult Alert::Delete(HttpSession& session, const std::string& URL,
                           const std::string& APIKey) const {
  return delRestMethod(session, alertDeleteURL(URL, AlertID), apiKeyHeader(APIKey), kUpstreamAtera);
}

}  // namespace atera
