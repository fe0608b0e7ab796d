// churn_bench: the real exporter scraped back to back while Atera's list changes under it, as
// other users open and resolve alerts. A plain program: it prints, per case, what the exporter
// deleted and what its answers missed, and the listing pages each pass cost against a static
// list; it exits 1 when an alert without a duplicate was deleted or, where no change can race
// another at one place, an alert was missing.
//
//   churn_bench [--seconds S] [--exporter PATH]
//
// The fake holds 400 alerts (8 pages of 50) whose titles are their own, 60 ms away. The cases:
//   static      nothing changes (the cost reference)
//   head        an alert opened at the head every 0.1 s, a copy of a listed alert every 1 s
//   resolve     a listed alert resolved at a random place every 0.25 s, a copy every 1 s
//   own-deletes 200 alerts and 20 copies; each copy the exporter deletes comes back (a new
//               AlertID) 50 ms later, before the next listing
// An alert counts as missing from an answer when it was listed before the scrape was sent and
// still is after its answer, and no sample shows its title. A DELETE counts as deleting a real
// alert when, as it arrives, no other listed alert has the deleted one's title.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exporter_process.h"
#include "fake_upstream.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 30;
  std::string exporter = ATERA_EXPORTER_PATH;
};

size_t toString(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

long scrape(const std::string& url, std::string* body) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, toString);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

// The titles of the `atera_alert` samples of an exposition.
std::set<std::string> titlesOf(const std::string& body) {
  std::set<std::string> out;
  for (size_t pos = 0; (pos = body.find("\natera_alert{", pos)) != std::string::npos; ++pos) {
    const size_t at = body.find("title=\"", pos);
    if (at == std::string::npos) break;
    const size_t end = body.find('"', at + 7);
    out.insert(body.substr(at + 7, end - at - 7));
  }
  return out;
}

// The alerts of one case: their titles by AlertID (copies share their original's).
class Book {
 public:
  std::string json(int64_t id, const std::string& title) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      titles_[id] = title;
    }
    return "{\"AlertID\":" + std::to_string(id) + ",\"Title\":\"" + title +
           "\",\"Severity\":\"Warning\",\"AlertCategoryID\":\"Disk\",\"CustomerName\":\"ACME\","
           "\"DeviceName\":\"PC-1\",\"DeviceGuid\":\"g-1\",\"Created\":\"2026-01-01T00:00:00Z\"}";
  }
  std::string title(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return titles_[id];
  }
  int64_t next() { return next_id_++; }

 private:
  std::mutex mutex_;
  std::unordered_map<int64_t, std::string> titles_;
  std::atomic<int64_t> next_id_{1};
};

struct Figures {
  size_t scrapes = 0, failed = 0, deletes = 0, real_deleted = 0, answers_missing = 0, missed = 0;
  size_t pages = 0;
  size_t short_answers = 0;  // own-deletes: answers without every alert
};

Figures runCase(const Options& options, const std::string& name) {
  atera::fake::FakeOptions fo;
  fo.atera_latency = std::chrono::milliseconds(60);
  fo.es_latency = std::chrono::milliseconds(5);
  fo.threads = 4;
  atera::fake::FakeUpstream fake(fo);
  Book book;
  const bool own = name == "own-deletes";
  std::string alerts;
  std::vector<int64_t> originals;
  const int count = own ? 200 : 400;
  for (int i = 0; i < count; ++i) {
    const int64_t id = book.next();
    originals.push_back(id);
    alerts += (i ? "," : "") + book.json(id, "alert " + std::to_string(id));
  }
  if (own) {
    for (int c = 0; c < 20; ++c) {
      const int64_t of = originals[static_cast<size_t>(c * 10)];
      alerts += "," + book.json(book.next(), "alert " + std::to_string(of));
    }
  }
  std::string error;
  if (!fake.loadJson("{\"alerts\":[" + alerts +
                         "],\"agents\":[{\"DeviceGuid\":\"g-1\",\"OSType\":\"Linux\"}]}",
                     &error)) {
    std::fprintf(stderr, "fake data: %s\n", error.c_str());
    std::exit(2);
  }

  Figures f;
  std::mutex figures_mutex;
  std::vector<std::thread> comebacks;
  std::mutex comebacks_mutex;
  fake.setOverride([&](const atera::testserver::RecordedRequest& r) {
    if (r.method != "DELETE") return std::optional<atera::testserver::Response>();
    const int64_t id = std::stoll(r.target.substr(r.target.rfind('/') + 1));
    const std::string title = book.title(id);
    size_t same = 0;
    for (int64_t other : fake.listedIds()) {
      if (other != id && book.title(other) == title) ++same;
    }
    {
      std::lock_guard<std::mutex> lock(figures_mutex);
      ++f.deletes;
      if (same == 0) ++f.real_deleted;
    }
    if (own) {
      // The copy comes back under a new AlertID before the next listing.
      std::lock_guard<std::mutex> lock(comebacks_mutex);
      comebacks.emplace_back([&fake, &book, title] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fake.openAlert(0, book.json(book.next(), title));
      });
    }
    return std::optional<atera::testserver::Response>();
  });

  atera::testing::TempDir dir;
  atera::testing::ExporterProcess exporter(options.exporter, dir.path(),
                                           atera::testing::freeLoopbackPort(),
                                           {{"ATERA_URL", fake.baseUrl()},
                                            {"ELASTICSEARCH_URL", fake.baseUrl()},
                                            {"ATERA_KEY", "demo-atera-key"},
                                            {"ELASTICSEARCH_USER", "demo-user"},
                                            {"ELASTICSEARCH_PASSWORD", "demo-password"},
                                            {"TIME_ZONE", "UTC"},
                                            {"ATERA_REQUESTS_PER_MINUTE", "0"}},
                                           /*inheritEnvironment=*/false);
  if (!exporter.waitListening(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the exporter did not start\n");
    std::exit(2);
  }

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::mt19937 rng(7);
    auto next = Clock::now();
    for (int tick = 1; !stop.load(); ++tick) {
      next += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
      if (name == "head" && tick % 2 == 0) {
        const int64_t id = book.next();
        fake.openAlert(0, book.json(id, "alert " + std::to_string(id)));
      }
      if (name == "resolve" && tick % 5 == 0) {
        const std::vector<int64_t> listed = fake.listedIds();
        if (!listed.empty()) fake.resolveAlert(listed[rng() % listed.size()]);
      }
      if ((name == "head" || name == "resolve") && tick % 20 == 0) {
        const std::vector<int64_t> listed = fake.listedIds();
        if (listed.empty()) continue;
        const int64_t of = listed[rng() % listed.size()];
        fake.openAlert(name == "head" ? 0 : rng() % listed.size(),
                       book.json(book.next(), book.title(of)));
      }
    }
  });

  const std::string url = exporter.url("/metrics");
  const auto until = Clock::now() + std::chrono::seconds(options.seconds);
  while (Clock::now() < until) {
    const std::vector<int64_t> before = fake.listedIds();
    std::string body;
    const long status = scrape(url, &body);
    const std::vector<int64_t> afterList = fake.listedIds();
    ++f.scrapes;
    if (status != 200) {
      ++f.failed;
      continue;
    }
    const std::set<int64_t> after(afterList.begin(), afterList.end());
    const std::set<std::string> shown = titlesOf(body);
    size_t missing = 0;
    for (int64_t id : before) {
      if (after.count(id) != 0 && shown.count(book.title(id)) == 0) ++missing;
    }
    f.missed += missing;
    if (missing > 0) ++f.answers_missing;
    if (own && shown.size() != 200) ++f.short_answers;
  }
  stop = true;
  churn.join();
  for (const auto& r : fake.server().requests()) {
    if (r.method == "GET" && r.target.starts_with("/api/v3/alerts?")) ++f.pages;
  }
  // Let the last DELETEs and comebacks finish before the fake goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fake.setOverride({});
  std::lock_guard<std::mutex> lock(comebacks_mutex);
  for (std::thread& t : comebacks) t.join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      options.seconds = std::atoi(argv[++i]);
    } else if (arg == "--exporter" && i + 1 < argc) {
      options.exporter = argv[++i];
    } else {
      std::fprintf(stderr, "usage: churn_bench [--seconds S] [--exporter PATH]\n");
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("%-12s %8s %7s %8s %13s %16s %8s %11s %12s\n", "case", "scrapes", "failed", "DELETEs",
              "real_deleted", "answers_missing", "missed", "pages/pass", "vs_static");
  double staticPages = 0;
  bool bad = false;
  for (const std::string name : {"static", "head", "resolve", "own-deletes"}) {
    const Figures f = runCase(options, name);
    const double perPass = f.scrapes ? static_cast<double>(f.pages) / f.scrapes : 0;
    if (name == "static") staticPages = perPass;
    // own-deletes lists 220 alerts (5 pages) where the others list 400 (8).
    const double reference = name == "own-deletes" ? 5.0 : staticPages;
    std::printf("%-12s %8zu %7zu %8zu %13zu %16zu %8zu %11.2f %12.2f\n", name.c_str(), f.scrapes,
                f.failed, f.deletes, f.real_deleted, f.answers_missing, f.missed, perPass,
                reference > 0 ? perPass / reference : 0);
    if (name == "own-deletes") {
      std::printf("%-12s answers without every one of the 200 alerts: %zu of %zu\n", "",
                  f.short_answers, f.scrapes);
    }
    std::fflush(stdout);
    // Resolved alerts can race one another at one place: their misses are printed, not held
    // against the run.
    if (f.real_deleted > 0 || f.failed > 0 || (name != "resolve" && f.missed > 0) ||
        f.short_answers > 0) {
      bad = true;
    }
  }
  curl_global_cleanup();
  return bad ? 1 : 0;
}
