#include "alerts/collection_pass.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "alerts/dedupe.h"
#include "base/log.h"
#include "base/zone.h"
#include "upstream/atera.h"
#include "upstream/elasticsearch.h"

namespace atera {
namespace {

void appendField(std::string& out, const std::string& text) { out.append(text); }
void appendField(std::string& out, int64_t n) { out.append(std::to_string(n)); }
void appendField(std::string& out, bool b) { out.append(b ? "true" : "false"); }
void appendField(std::string& out, const Instant& t) { appendInstant(out, t); }

template <typename... Fields>
std::string joinFields(const Fields&... fields) {
  std::string out = "{";
  bool first = true;
  ((out.append(first ? "" : " "), appendField(out, fields), first = false), ...);
  out.push_back('}');
  return out;
}

// The pass's wait counter: one per upstream request in flight. Every way out of the pass waits
// for zero, so no completion outlives the pass. Thread-safe.
class PendingRequests {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }
  ~PendingRequests() { wait(); }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable zero_;
  size_t count_ = 0;
};

// Prunes duplicates in list order under the pass lock and deletes each removed copy through the
// transfer engine. Removing in list order is one of the orders in which concurrent tasks could take the
// lock: the first k-1 members of a group of k go, and the check-and-remove of each stays
// atomic with respect to the list.
// Returns the number of copies removed.
size_t pruneDuplicates(const Settings& settings, std::vector<Alert>& alerts,
                       PendingRequests& pending, RequestCounts& counts) {
  std::mutex pass_lock;  // guards `alerts`, the position tables and the key counts
  const size_t fetched = alerts.size();
  // RemoveToSlice moves the last element into the hole; these tables follow every element to
  // the position it now holds.
  std::vector<size_t> position_of(fetched);
  std::vector<size_t> original_at(fetched);
  for (size_t i = 0; i < fetched; ++i) position_of[i] = original_at[i] = i;
  // ContainTwice(current list, alert) is "at least two elements of the current list share the
  // alert's duplicate key"; counting the members of each key once and taking one off per removal
  // answers it without scanning the list for every alert (10,000 alerts made that 10^8
  // comparisons).
  std::vector<size_t> key_of(fetched);
  std::vector<size_t> members;
  {
    std::unordered_map<std::string, size_t> ids;
    ids.reserve(fetched);
    std::string key;
    for (size_t i = 0; i < fetched; ++i) {
      duplicateKey(alerts[i], key);
      auto [it, added] = ids.try_emplace(key, members.size());
      if (added) members.push_back(0);
      key_of[i] = it->second;
      ++members[it->second];
    }
  }

  size_t removed = 0;
  for (size_t i = 0; i < fetched; ++i) {
    int64_t removed_id = 0;
    {
      std::lock_guard<std::mutex> lock(pass_lock);
      const size_t pos = position_of[i];
      if (members[key_of[i]] < 2) continue;
      --members[key_of[i]];
      removed_id = alerts[pos].AlertID;
      logPrintln("remove :", alertOneLine(alerts[pos]));
      const size_t last = alerts.size() - 1;
      const size_t moved = original_at[last];
      RemoveToSlice(alerts, pos);
      ++removed;
      if (pos != last) {
        original_at[pos] = moved;
        position_of[moved] = pos;
      }
    }
    // The lock is never held across the network call; the DELETE needs only the alert's id.
    pending.add();
    deleteAlertAsync(settings.AteraAPIURL, settings.AteraAPIKEY, removed_id,
                     [&pending, removed_id](bool deleted) {
                       if (!deleted) {
                         logPrintln("Erreur pendant la supression de l'alerte dans atera",
                                    std::to_string(removed_id));
                       }
                       pending.done();
                     },
                     &counts);
  }
  pending.wait();
  return removed;
}

// Sends one sample per distinct label set; a second alert with the same seven label values
// would otherwise fail the whole scrape.
class DistinctSender {
 public:
  explicit DistinctSender(metrics::MetricSink& sink) : sink_(sink) {}

  void send(const metrics::DescPtr& desc, std::vector<std::string> labels) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!seen_.insert(labels).second) return;
    }
    sink_.send(metrics::mustNewConstMetric(desc, metrics::ValueType::kCounter, 1,
                                           std::move(labels)));
  }

  // Samples sent so far; read once every send has returned.
  size_t sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

 private:
  metrics::MetricSink& sink_;
  std::mutex mutex_;  // guards seen_
  std::set<std::vector<std::string>> seen_;
};

}  // namespace

std::string alertOneLine(const Alert& a) {
  return joinFields(a.AlertID, a.Code, a.Source, a.Title, a.Severity, a.Created,
                    a.SnoozedEndDate, a.DeviceGUID, a.AdditionalInfo, a.Archived,
                    a.AlertCategoryID, a.ArchivedDate, a.TicketID, a.AlertMessage, a.DeviceName,
                    a.CustomerID, a.BusinessNumber, a.CustomerName, a.FolderID, a.OSType,
                    a.PollingCyclesCount);
}

PassReport runCollectionPass(const Settings& settings, const metrics::DescPtr& ateraAlert,
                             metrics::MetricSink& sink, RequestCounts& counts) {
  PassReport report;
  std::vector<Alert> alerts = getAlerts(settings.AteraAPIURL, settings.AteraAPIKEY, "Open",
                                        &counts, &report.listingComplete);
  report.listed = alerts.size();
  if (alerts.empty()) return report;

  // Declared before anything the completions use, so its destructor (which waits for every
  // request of the pass) runs on every way out.
  PendingRequests pending;
  report.pruned = pruneDuplicates(settings, alerts, pending, counts);

  // The zone is read once per pass rather than once per alert; a zone that can't be loaded
  // leaves each instant in the zone it was decoded with.
  std::string zone_error;
  ZonePtr zone = loadZone(settings.TimeZone, &zone_error);
  const std::string credential = basicAuth(settings.ElasticUser, settings.ElasticPassword);

  // Every lookup goes to the transfer engine at once; the engine bounds what is in flight. The
  // zone conversion and the label values are done here, so the engine's thread only decodes the
  // answer and sends the sample.
  DistinctSender sender(sink);
  for (Alert& alert : alerts) {
    const Instant created = zone ? inZone(alert.Created, zone) : alert.Created;
    // Label order of the descriptor: host, customer, severity, category, ostype, title,
    // created; ostype is filled in by the lookup.
    std::vector<std::string> labels = {std::move(alert.DeviceName), std::move(alert.CustomerName),
                                       std::move(alert.Severity), std::move(alert.AlertCategoryID),
                                       std::string(), std::move(alert.Title),
                                       formatInstant(created)};
    pending.add();
    getOSTypeAsync(settings.ElasticURL, credential, alert.DeviceGUID,
                   [&sender, &ateraAlert, &pending, labels = std::move(labels)](
                       std::string ostype) mutable {
                     labels[4] = std::move(ostype);
                     sender.send(ateraAlert, std::move(labels));
                     pending.done();
                   },
                   &counts);
  }
  pending.wait();
  report.published = sender.sent();
  return report;
}

}  // namespace atera
