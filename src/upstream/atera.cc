#include "upstream/atera.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <memory>

#include "base/log.h"
#include "upstream/json_reader.h"
#include "upstream/listing_reread.h"
#include "upstream/rest.h"

namespace atera {
namespace {

constexpr const char* kApiKeyHeader = "X-API-KEY";

RequestHeader apiKeyHeader(const std::string& key) { return {kApiKeyHeader, key, true}; }
// A page answered 429 is asked at most this many more times.
constexpr int kMaxRetriesOn429 = 2;
constexpr auto kDefaultRetryDelay = std::chrono::seconds(1);
constexpr auto kLongestRetryDelay = std::chrono::seconds(10);
// The most alerts a listing reserves room for on the word of a page's reported length (about
// 24 MB): beyond it, a list that size or a page that says so grows the listing as it comes.
constexpr int64_t kMostReserved = 50'000;

// One listing in progress: its pages as they arrive and what is left to ask. It goes through its
// phases in order: the first read, every page once; then, when the pages of the first read
// reported different lengths of the list, the pages that may have lost an alert at their edge
// once more (listing_reread.h says why and which); then done, once the listing went to `done`.
// The pages the list's growth adds are asked in either reading phase, as pages of the first read.
//
// The alerts are in one of three places on their way: a page of the first read waits in pages_
// until every page before it is in, then joins first_read_; a page read again stays in reread_
// until the end, when mergeReread adds to first_read_ what it shows beyond it.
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
    for (int64_t page = 1; page <= first; ++page) askFirstRead();
  }

 private:
  enum class Phase {
    kFirstRead,  // every page once, as far as the pages report
    kReread,     // the pages pagesToReread chose, once more
    kDone,       // the listing went to `done`; nothing is in flight
  };

  // Which read a page request belongs to.
  enum class Read { kFirst, kAgain };

  // One page as the first read saw it.
  struct PageRead {
    std::vector<Alert> items;  // until the page joins first_read_
    int64_t length = -1;       // the list's length it reported; -1: none (no 2xx, or not given)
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

  // Asks the first read's next page.
  void askFirstRead() {
    pages_.emplace_back();
    ++in_flight_;
    fetch(static_cast<int64_t>(pages_.size()), Read::kFirst, 0, {});
  }

  void fetch(int64_t page, Read read, int attempt,
             std::chrono::steady_clock::time_point notBefore) {
    RequestPacing pacing;
    pacing.budget = options_.budget;
    pacing.priority = RequestPriority::kListing;
    pacing.not_before = notBefore;
    getRestMethodAsync(
        session_, kUpstreamAtera, pageUrl(page), apiKeyHeader(api_key_),
        [self = shared_from_this(), page, read, attempt](const HttpAnswer& answer) {
          self->answered(page, read, attempt, answer);
        },
        pacing);
  }

  // A page's answer: the window learns from it, a 429 is asked again, otherwise the page's
  // outcome and alerts are kept, the pages its count adds are asked, and the round ends when
  // nothing is in flight.
  void answered(int64_t page, Read read, int attempt, const HttpAnswer& answer) {
    adapt(answer);
    if (askAgainAfter429(page, read, attempt, answer)) return;
    --in_flight_;
    const bool ok = recordOutcome(page, answer);
    AteraAlerts decoded = decodePage(answer);
    keepPage(page, read, std::move(decoded.Items),
             ok && decoded.TotalItemCount >= 0 ? decoded.TotalItemCount : -1);
    followGrowth(ok ? decoded.TotalPages : 0);
    askMore();
    if (in_flight_ == 0) roundOver();
  }

  // A page answered 429 is asked again after its Retry-After, at most kMaxRetriesOn429 times;
  // true when it was (this answer then counts for nothing more).
  bool askAgainAfter429(int64_t page, Read read, int attempt, const HttpAnswer& answer) {
    if (answer.status != 429 || attempt >= kMaxRetriesOn429) return false;
    const auto delay =
        retryAfterDelay(answer.retry_after, static_cast<int64_t>(std::time(nullptr)));
    fetch(page, read, attempt + 1, std::chrono::steady_clock::now() + delay);
    return true;
  }

  // Whether the page's final answer is a 2xx; one that is not leaves the listing incomplete and
  // is told (on_failure for a failure, the status lines for another status).
  bool recordOutcome(int64_t page, const HttpAnswer& answer) {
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
    return ok;
  }

  // Whatever the body holds, as far as it decodes.
  AteraAlerts decodePage(const HttpAnswer& answer) const {
    // The outcome is deliberately ignored: whatever the body filled is what the listing has.
    AteraAlerts decoded;
    decoded.TotalItemCount = -1;  // stays so when the page does not say
    (void)decodeJson(answer.body, decoded, zone_);
    return decoded;
  }

  // Keeps a page's alerts where its read keeps them and hands them to on_page; a page of the
  // first read also notes the list's `length` it reported (-1: none) and joins the listing as
  // soon as every page before it is in.
  void keepPage(int64_t page, Read read, std::vector<Alert> items, int64_t length) {
    std::vector<Alert>& kept =
        read == Read::kAgain ? reread_[page] : pages_[static_cast<size_t>(page - 1)].items;
    kept = std::move(items);
    if (options_.on_page) options_.on_page(kept);
    if (read == Read::kAgain) return;
    PageRead& first = pages_[static_cast<size_t>(page - 1)];
    first.in = true;
    first.length = length;
    reserveFor(length);
    joinReadyPages();
  }

  // Room in the first read for the list's reported `length` (within kMostReserved), so that the
  // listing grows into one block instead of doubling through blocks held two at a time.
  void reserveFor(int64_t length) {
    if (length <= 0) return;
    const auto wanted = static_cast<size_t>(std::min<int64_t>(length, kMostReserved));
    if (first_read_.alerts.capacity() < wanted) first_read_.alerts.reserve(wanted);
  }

  // The listing follows the list's growth: a page that reports more pages (`pages`) than asked
  // for has them asked too. One that reports fewer does not cut it short.
  void followGrowth(int64_t pages) { total_ = std::max(total_, pages); }

  // Moves the pages of the first read into first_read_ as soon as every page before them is in
  // (first_read_ has one page end per page joined), so that the listing is never held twice.
  void joinReadyPages() {
    for (size_t joined = first_read_.page_ends.size(); joined < pages_.size() && pages_[joined].in;
         ++joined) {
      std::vector<Alert>& next = pages_[joined].items;
      first_read_.alerts.insert(first_read_.alerts.end(), std::make_move_iterator(next.begin()),
                                std::make_move_iterator(next.end()));
      std::vector<Alert>().swap(next);
      first_read_.page_ends.push_back(first_read_.alerts.size());
    }
  }

  // Asks for what is left, within the window: the first read's pages (those the growth of
  // the list added included), then the pages read again. Nothing beyond the first round goes
  // before page 1 is in.
  void askMore() {
    if (phase_ == Phase::kDone || !pages_[0].in) return;
    const size_t window = windowNow();
    while (in_flight_ < window) {
      if (static_cast<int64_t>(pages_.size()) < total_) {
        askFirstRead();
      } else if (!to_reread_.empty()) {
        const int64_t page = to_reread_.front();
        to_reread_.pop_front();
        ++in_flight_;
        fetch(page, Read::kAgain, 0, {});
      } else {
        return;
      }
    }
  }

  // Every page asked is in: after the first read, the re-read begins when its pages call for
  // one; otherwise, or after it, the listing is done.
  void roundOver() {
    if (phase_ == Phase::kFirstRead && beginReread()) return;
    finish();
  }

  // Asks the pages pagesToReread picks from the lengths the first read's pages reported; false
  // when there are none (the list kept its length).
  bool beginReread() {
    std::vector<int64_t> lengths;
    lengths.reserve(pages_.size());
    for (const PageRead& read : pages_) lengths.push_back(read.length);
    const std::vector<int64_t> pages = pagesToReread(lengths);
    if (pages.empty()) return false;
    phase_ = Phase::kReread;
    changed_ = true;
    to_reread_.assign(pages.begin(), pages.end());
    askMore();
    return true;
  }

  void finish() {
    phase_ = Phase::kDone;
    if (options_.window != nullptr && total_ > 0) options_.window->setLastPages(total_);
    joinReadyPages();
    pages_.clear();
    Listing listing;
    listing.alerts = mergeReread(std::move(first_read_), std::move(reread_));
    listing.complete = complete_;
    listing.changed = changed_;
    auto done = std::move(done_);
    done(std::move(listing));
  }

  HttpSession& session_;
  const std::string first_url_;
  const std::string api_key_;
  const ZonePtr zone_;
  ListingOptions options_;
  std::function<void(Listing)> done_;
  Phase phase_ = Phase::kFirstRead;
  std::vector<PageRead> pages_;    // the first read, by page number - 1, as far as asked
  FirstRead first_read_;           // the first read's pages joined so far, one page end each
  RereadPages reread_;             // the pages read again, by page number
  std::deque<int64_t> to_reread_;  // pages to read again, not yet asked
  int64_t total_ = 0;              // the most pages any page reported
  size_t in_flight_ = 0;           // pages asked and not in
  bool complete_ = true;           // every page answered so far was a 2xx
  bool changed_ = false;           // the pages reported different lengths of the list
  bool http2_ = false;             // the session's connection to Atera multiplexes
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
