#include "alerts/collection_pass.h"

#include <mutex>
#include <set>
#include <vector>

#include "alerts/dedupe.h"
#include "alerts/worker_pool.h"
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

// Prunes duplicates in list order under the pass lock and deletes each removed copy on the
// pool. Removing in list order is one of the orders in which concurrent tasks could take the
// lock: the first k-1 members of a group of k go, and the check-and-remove of each stays
// atomic with respect to the list.
void pruneDuplicates(const Settings& settings, std::vector<Alert>& alerts, WorkerPool& pool) {
  std::mutex pass_lock;  // guards `alerts` and the position tables
  const size_t fetched = alerts.size();
  // RemoveToSlice moves the last element into the hole; these tables follow every element to
  // the position it now holds.
  std::vector<size_t> position_of(fetched);
  std::vector<size_t> original_at(fetched);
  for (size_t i = 0; i < fetched; ++i) position_of[i] = original_at[i] = i;

  for (size_t i = 0; i < fetched; ++i) {
    Alert copy;
    {
      std::lock_guard<std::mutex> lock(pass_lock);
      const size_t pos = position_of[i];
      if (!ContainTwice(alerts, alerts[pos])) continue;
      copy = alerts[pos];
      logPrintln("remove :", alertOneLine(copy));
      const size_t last = alerts.size() - 1;
      const size_t moved = original_at[last];
      RemoveToSlice(alerts, pos);
      if (pos != last) {
        original_at[pos] = moved;
        position_of[moved] = pos;
      }
    }
    // The lock is never held across the network call.
    pool.submit([&settings, alert = std::move(copy)] {
      if (!alert.Delete(settings.AteraAPIURL, settings.AteraAPIKEY)) {
        logPrintln("Erreur pendant la supression de l'alerte dans atera",
                   std::to_string(alert.AlertID));
      }
    });
  }
  pool.wait();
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

void runCollectionPass(const Settings& settings, const metrics::DescPtr& ateraAlert,
                       metrics::MetricSink& sink, size_t concurrency) {
  std::vector<Alert> alerts = getAlerts(settings.AteraAPIURL, settings.AteraAPIKEY, "Open");
  if (alerts.empty()) return;

  // Declared before anything the tasks use, so its destructor (which waits for every task)
  // runs on every way out.
  WorkerPool pool(concurrency);
  pruneDuplicates(settings, alerts, pool);

  // The zone is read once per pass rather than once per alert; a zone that can't be loaded
  // leaves each instant in the zone it was decoded with.
  std::string zone_error;
  ZonePtr zone = loadZone(settings.TimeZone, &zone_error);

  DistinctSender sender(sink);
  for (Alert& alert : alerts) {
    pool.submit([&settings, &ateraAlert, &sender, &zone, alert = std::move(alert)] {
      const Instant created = zone ? inZone(alert.Created, zone) : alert.Created;
      std::string ostype = getOSType(settings.ElasticURL, settings.ElasticUser,
                                     settings.ElasticPassword, alert.DeviceGUID);
      // Label order of the descriptor: host, customer, severity, category, ostype, title,
      // created.
      sender.send(ateraAlert, {alert.DeviceName, alert.CustomerName, alert.Severity,
                               alert.AlertCategoryID, std::move(ostype), alert.Title,
                               formatInstant(created)});
    });
  }
  pool.wait();
}

}  // namespace atera
