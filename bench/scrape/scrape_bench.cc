// scrape_bench: the cost of whole scrapes of the real exporter against the in-process fake
// upstream, per scenario. A plain program rather than a Google Benchmark: every figure comes
// from another process (the exporter) and from the fake's counters, not from a timed loop here.
//
//   scrape_bench [--scenario small|large|latency|tls|concurrent|50k|real|real-h2|serve|abandon|
//                            faults|all, or a list of them: real,real-h2]
//                [--scrapes K] [--alerts N] [--latency-ms L] [--exporter PATH] [--compare PATH_B]
//                [--quick] [--fault-seconds S] [--clients N]
//
// With --compare, each scenario (but serve) runs both exporters against one fake, one scrape of
// each in turn (A B A B ..., K each), and prints per-figure medians of both and their ratio
// A/B from that one run: on a shared, noisy machine only such a ratio compares two builds.
// Without it, the same run has one exporter, and prints the floor and the ratio to it per scrape
// and a line of medians.
//
// Per scrape it prints: wall time, the floor ((pages + 2) x latency) and the ratio to it, the
// exporter's CPU time (utime + stime from /proc/<pid>/stat), its peak RSS (VmHWM), the most
// threads seen (sampled every 2 ms), and the upstream requests, DELETEs, new connections, the
// connections that carried Atera requests and full TLS handshakes counted by the fake. The
// exporter may send its DELETEs after the answer: a scrape's figures but the wall time are read
// once the fake has been left idle (no request for a while), and `drain_s`
// says how long after the answer that happened. The fake's data is generated again before every
// scrape, since a scrape deletes the duplicates it finds. The exporters run with
// ATERA_REQUESTS_PER_MINUTE=0: the budget is made for Prometheus's pace, and a benchmark's scrapes
// follow one another far faster.
//
// The real scenario (by name only, or short with --quick) stands for a deployment: Atera 150 ms
// away and Elasticsearch 5 ms away, both over TLS and under different host names, so the
// client's per-host bounds apply to each apart. The real-h2 scenario (by name only, or short
// with --quick) is the same deployment over HTTP/2: Debian's nghttpx (nghttp2-proxy) on loopback
// terminates TLS, offers h2 by ALPN and passes every request on to the fake over HTTP/1.1, so
// the latencies are the fake's, as in real; both names reach the one nghttpx. Its connections,
// the connections that carried Atera requests and the full handshakes are the client connections
// nghttpx's access log shows (a connection is known by its client port; one that carried no
// request is not in the log), not the fake's, which are nghttpx's own; nghttpx advertises its
// default of 100 streams at once. With real and real-h2 in one run (--scenario real,real-h2),
// one after the other, it ends with the ratio of their median walls after the first scrape.
//
// The serve scenario has wrk keep 8 connections (--clients) open against the exporter for
// --serve-seconds and prints its requests/s and the exporter's CPU per request.
//
// The faults scenario (by name only) has 8 clients (--clients) scrape the exporter in a loop
// for 60 s (--fault-seconds) against 60 alerts on 12 devices while the fake misbehaves as
// upstream_faults.h says (slow and failing listings and lookups), and prints the scrapes
// answered within the time, of which 500, those not answered, the passes and the median and
// largest scrape time; with --compare it runs A B A B, a fresh exporter and the same fault
// schedule each time, and prints the ratio of A's answers to B's.
//
// The abandon scenario (by name only) sends 30 scrapes at once against a slow upstream, drops
// their connections after half a second as a Prometheus at its scrape timeout would, and prints
// the exporter's threads and descriptors before, at their peak and afterwards, how many passes
// and upstream requests the dropped scrapes caused, and when everything was given back (for
// each exporter, with --compare).
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "exporter_process.h"
#include "fake_upstream.h"
#include "http2_peers.h"
#include "process_probe.h"
#include "raw_http.h"
#include "support.h"
#include "upstream_faults.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using atera::testing::cpuSeconds;
using atera::testing::openDescriptors;
using atera::testing::RawConnection;
using atera::testing::statusField;

struct Scenario {
  std::string name;
  size_t alerts = 10000;
  int latency_ms = 1;  // Atera's, and Elasticsearch's unless es_latency_ms is set
  bool tls = false;
  int parallel = 1;  // scrapes at once
  int es_latency_ms = -1;
  bool two_hosts = false;     // Atera as "localhost", Elasticsearch as "127.0.0.1"
  bool by_name_only = false;  // left out of "all"
  bool h2 = false;            // over HTTP/2: nghttpx, over TLS, in front of a plain fake
};

struct Options {
  std::string scenario = "all";
  int scrapes = 5;
  long alerts = -1;
  int latency_ms = -1;
  std::string exporter = ATERA_EXPORTER_PATH;
  std::string compare;  // a second exporter: scrape both in turn (A B A B ...) and print A/B
  bool quick = false;
  int serve_seconds = 5;
  int fault_seconds = 60;
  int clients = 8;
};

// ---- the exporter process -------------------------------------------------------------------

// One exporter under measure, in a directory of its own (no .env in it) and with only the
// variables it needs, not this process's.
class Exporter {
 public:
  Exporter(const std::string& path, const std::string& ateraUrl, const std::string& esUrl,
           const std::string& caFile)
      : process_(path, dir_.path(), atera::testing::freeLoopbackPort(),
                 environment(ateraUrl, esUrl, caFile), /*inheritEnvironment=*/false),
        ready_(process_.waitListening(std::chrono::seconds(10))) {}

  pid_t pid() const { return process_.pid(); }
  unsigned short port() const { return static_cast<unsigned short>(process_.port()); }
  std::string metricsUrl() const { return process_.url("/metrics"); }
  bool alive() { return ready_ && !process_.wait(std::chrono::milliseconds(0)).has_value(); }
  // The end of the exporter's log, for a scrape that went wrong.
  std::string logTail() const {
    const std::string log = process_.stderrText();
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
  }

 private:
  static atera::testing::ExporterProcess::Environment environment(const std::string& ateraUrl,
                                                                  const std::string& esUrl,
                                                                  const std::string& caFile) {
    atera::testing::ExporterProcess::Environment env = {{"ATERA_URL", ateraUrl},
                                                        {"ELASTICSEARCH_URL", esUrl},
                                                        {"ATERA_KEY", "demo-atera-key"},
                                                        {"ELASTICSEARCH_USER", "demo-user"},
                                                        {"ELASTICSEARCH_PASSWORD", "demo-password"},
                                                        {"TIME_ZONE", "UTC"},
                                                        {"ATERA_REQUESTS_PER_MINUTE", "0"}};
    if (!caFile.empty()) env["SSL_CERT_FILE"] = caFile;
    // Passed on for runs that try another page concurrency; a build without it ignores it.
    if (const char* pages = std::getenv("LISTING_CONCURRENCY"); pages != nullptr) {
      env["LISTING_CONCURRENCY"] = pages;
    }
    // The same for runs that try another number of workers.
    if (const char* workers = std::getenv("WORKER_THREADS"); workers != nullptr) {
      env["WORKER_THREADS"] = workers;
    }
    return env;
  }

  atera::testing::TempDir dir_;  // first, so that it outlives the process
  atera::testing::ExporterProcess process_;
  bool ready_;
};

size_t toString(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

// One scrape the way a Prometheus server asks for it (text format, gzip); returns the status.
long scrape(const std::string& url, size_t* bytes, size_t* samples) {
  CURL* c = curl_easy_init();
  std::string body;
  curl_slist* headers =
      curl_slist_append(nullptr, "Accept: text/plain;version=0.0.4;q=1,*/*;q=0.1");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, toString);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  *bytes = body.size();
  *samples = 0;
  for (size_t pos = 0; (pos = body.find("\natera_alert{", pos)) != std::string::npos; ++pos)
    ++*samples;
  return status;
}

// Samples the exporter's thread count every 2 ms while alive.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid), worker_([this] { run(); }) {}
  ~ThreadSampler() { stop(); }
  long stop() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    return max_;
  }

 private:
  void run() {
    while (!stop_) {
      max_ = std::max(max_, statusField(pid_, "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  long max_ = 0;
  std::thread worker_;
};

// ---- the fake upstream of a scenario ---------------------------------------------------------

std::string withoutSlash(std::string url) {
  url.pop_back();
  return url;
}

// One fake for Atera and Elasticsearch, and what it counts of each scrape.
class Upstream {
 public:
  explicit Upstream(const Scenario& s) : two_hosts_(s.two_hosts), fake_(options(s)) {
    if (s.h2) {
      front_ = std::make_unique<atera::testing::Http2Front>(fake_.server().port());
      if (!front_->waitReady(std::chrono::seconds(10))) {
        std::printf("%s: nghttpx did not start: %s\n", s.name.c_str(), front_->log().c_str());
        front_.reset();
      }
    }
    quiet_ = std::chrono::milliseconds(2 * std::max(s.latency_ms, s.es_latency_ms) + 300);
    data_.alerts = s.alerts;
    fake_.setOverride([this](const atera::testserver::RecordedRequest& r) {
      ++requests_;
      if (r.target.starts_with("/atera-agents/")) ++lookups_;
      if (r.target.starts_with("/api/v3/alerts")) {
        if (r.method == "DELETE") ++deletes_;
        std::lock_guard<std::mutex> lock(mutex_);
        atera_connections_.insert(r.connection_id);
      }
      return std::optional<atera::testserver::Response>();
    });
    if (s.tls && !s.h2) {
      ca_file_ =
          (fs::temp_directory_path() / ("scrape-bench-ca-" + std::to_string(getpid()) + ".pem"))
              .string();
      atera::testserver::TestCertificates::get().writeCa(ca_file_);
    }
  }
  ~Upstream() {
    if (!ca_file_.empty()) fs::remove(ca_file_);
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // False when the scenario wants nghttpx and it did not start.
  bool ready(const Scenario& s) const { return !s.h2 || front_ != nullptr; }
  std::string ateraUrl() {
    if (front_) return front_->url(two_hosts_ ? "localhost" : "127.0.0.1");
    return two_hosts_ ? withoutSlash(fake_.server().url("/", "localhost")) : fake_.baseUrl();
  }
  std::string esUrl() const { return front_ ? front_->url("127.0.0.1") : fake_.baseUrl(); }
  std::string caFile() const { return front_ ? front_->caFile().string() : ca_file_; }

  // Fresh data and zeroed counts, before a scrape.
  void reset() {
    fake_.generate(data_);
    if (front_) {
      // What nghttpx logged so far belongs to the scrapes before.
      const std::vector<atera::testing::Http2Front::Request> logged = front_->requests();
      logged_before_ = logged.size();
      for (const auto& r : logged) ports_before_.insert(r.remote_port);
    }
    requests_ = 0;
    lookups_ = 0;
    deletes_ = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      atera_connections_.clear();
    }
    fake_.server().clear();
  }

  // Waits (at most 300 s) until no request has come for a while (longer than any answer takes; the
  // exporter keeps its connections open between passes), and
  // returns the seconds from `answered` to the moment the fake was last left idle.
  double waitIdle(Clock::time_point answered) {
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    uint64_t seen = requests_.load();
    std::optional<Clock::time_point> idleSince;
    while (Clock::now() < deadline) {
      const uint64_t now = requests_.load();
      const bool idle = now == seen;
      seen = now;
      if (!idle) {
        idleSince.reset();
      } else if (!idleSince) {
        idleSince = Clock::now();
      } else if (Clock::now() - *idleSince >= quiet_) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Clock::time_point end = idleSince.value_or(Clock::now());
    return std::max(0.0, std::chrono::duration<double>(end - answered).count());
  }

  uint64_t requests() const { return requests_; }
  uint64_t lookups() const { return lookups_; }
  uint64_t deletes() const { return deletes_; }
  uint64_t ateraConnections() const {
    if (front_) return frontCounts().atera;
    std::lock_guard<std::mutex> lock(mutex_);
    return atera_connections_.size();
  }
  uint64_t connections() {
    return front_ ? frontCounts().opened : fake_.server().connectionsAccepted();
  }
  uint64_t fullHandshakes() {
    return front_ ? frontCounts().full_tls : fake_.server().fullHandshakes();
  }

 private:
  // The client connections of this scrape as nghttpx logged them: those first seen in it, those
  // that carried Atera requests, and the new ones whose TLS session was not resumed.
  struct FrontCounts {
    uint64_t opened = 0, atera = 0, full_tls = 0;
  };
  FrontCounts frontCounts() const {
    const std::vector<atera::testing::Http2Front::Request> logged = front_->requests();
    std::unordered_set<std::string> opened, atera;
    FrontCounts counts;
    for (size_t i = logged_before_; i < logged.size(); ++i) {
      const auto& r = logged[i];
      if (r.path.starts_with("/api/v3/alerts")) atera.insert(r.remote_port);
      if (ports_before_.count(r.remote_port) == 0 && opened.insert(r.remote_port).second) {
        if (!r.resumed) ++counts.full_tls;
      }
    }
    counts.opened = opened.size();
    counts.atera = atera.size();
    return counts;
  }

  static atera::fake::FakeOptions options(const Scenario& s) {
    atera::fake::FakeOptions fo;
    fo.latency = std::chrono::milliseconds(s.latency_ms);
    if (s.es_latency_ms >= 0) fo.es_latency = std::chrono::milliseconds(s.es_latency_ms);
    fo.tls = s.tls && !s.h2;  // behind nghttpx, TLS ends at nghttpx
    fo.record = false;
    return fo;
  }

  const bool two_hosts_;
  std::chrono::milliseconds quiet_{300};
  atera::fake::GeneratedData data_;
  std::string ca_file_;
  std::atomic<uint64_t> requests_{0}, lookups_{0}, deletes_{0};
  mutable std::mutex mutex_;  // guards atera_connections_
  std::unordered_set<uint64_t> atera_connections_;
  // With nghttpx: the lines of its access log and the client ports from before this scrape.
  size_t logged_before_ = 0;
  std::unordered_set<std::string> ports_before_;
  std::unique_ptr<atera::testing::Http2Front> front_;
  // Last, so that it stops answering (and calling the override) before the counts go.
  atera::fake::FakeUpstream fake_;
};

std::string describe(const Scenario& s) {
  std::string text = std::to_string(s.alerts) + " alerts, ";
  if (s.es_latency_ms >= 0) {
    text += "Atera " + std::to_string(s.latency_ms) + " ms and Elasticsearch " +
            std::to_string(s.es_latency_ms) + " ms away";
  } else {
    text += std::to_string(s.latency_ms) + " ms latency";
  }
  if (s.tls) text += ", TLS";
  if (s.h2) text += ", HTTP/2 through nghttpx";
  if (s.two_hosts) text += ", two host names";
  if (s.parallel > 1) text += ", two at once";
  return text;
}

// ---- one scenario, for one exporter or for two in turn ----------------------------------------

// What one scrape cost (one client's, when several ask at once); the figures but the wall time
// are the exporter's and the fake's over the whole scrape, the same for every client of it.
struct Sample {
  int round = 0;  // 0 for the first scrape of its exporter
  long status = 0;
  double wall = 0, drain = 0, cpu = 0, hwm_mb = 0, threads = 0, requests = 0, lookups = 0,
         deletes = 0, conns = 0, atera_conns = 0, full_tls = 0, samples = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double peak(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// One figure of every sample that `keep` accepts.
template <class Field, class Keep>
std::vector<double> figures(const std::vector<Sample>& of, Field field, Keep keep) {
  std::vector<double> out;
  for (const Sample& x : of) {
    if (keep(x)) out.push_back(field(x));
  }
  return out;
}

std::vector<double> figures(const std::vector<Sample>& of, double Sample::*field) {
  return figures(
      of, [field](const Sample& x) { return x.*field; }, [](const Sample&) { return true; });
}

struct Summary {
  double wall = 0, cpu = 0, ratio = 0, hwm_mb = 0, threads = 0, full_per_10 = 0, atera_conns = 0;
  // After the first scrape, when connections and TLS sessions may be kept from before.
  double later_wall = 0, later_conns = 0, later_full_tls = 0;
  bool ok = true;
};

// The samples of one exporter summed up as the single-exporter line gives them.
Summary summarise(const std::vector<Sample>& of, double floor) {
  Summary sum;
  sum.wall = median(figures(of, &Sample::wall));
  sum.ratio = median(figures(
      of, [floor](const Sample& x) { return floor > 0 ? x.wall / floor : 0; },
      [](const Sample&) { return true; }));
  sum.cpu = median(figures(of, &Sample::cpu));
  sum.hwm_mb = peak(figures(of, &Sample::hwm_mb));
  sum.threads = peak(figures(of, &Sample::threads));
  // After the first scrape: TLS sessions can be resumed only once one was made.
  sum.full_per_10 = median(figures(
      of, [](const Sample& x) { return 10.0 * x.full_tls / x.requests; },
      [](const Sample& x) { return x.round > 0 && x.requests > 0; }));
  sum.atera_conns = median(figures(of, &Sample::atera_conns));
  const auto later = [](const Sample& x) { return x.round > 0; };
  sum.later_wall = median(figures(
      of, [](const Sample& x) { return x.wall; }, later));
  sum.later_conns = median(figures(
      of, [](const Sample& x) { return x.conns; }, later));
  sum.later_full_tls = median(figures(
      of, [](const Sample& x) { return x.full_tls; }, later));
  return sum;
}

// The medians (or peaks) of both exporters' samples and their ratio A/B.
void printComparison(const std::vector<Sample> (&of)[2]) {
  struct Row {
    const char* name;
    double Sample::*field;
    bool peak;  // the largest rather than the median
  };
  const Row rows[] = {
      {"wall_s", &Sample::wall, false},       {"drain_s", &Sample::drain, false},
      {"cpu_s", &Sample::cpu, false},         {"peak_RSS_MB", &Sample::hwm_mb, true},
      {"threads", &Sample::threads, true},    {"requests", &Sample::requests, false},
      {"lookups", &Sample::lookups, false},   {"deletes", &Sample::deletes, false},
      {"connections", &Sample::conns, false}, {"atera_conns", &Sample::atera_conns, false},
      {"full_TLS", &Sample::full_tls, false}, {"samples", &Sample::samples, false}};
  std::printf("%-12s %10s %10s %8s\n", "median", "A", "B", "A/B");
  for (const Row& r : rows) {
    double v[2];
    for (int which = 0; which < 2; ++which) {
      const std::vector<double> xs = figures(of[which], r.field);
      v[which] = r.peak ? peak(xs) : median(xs);
    }
    // A ratio to nothing means nothing (drain_s of a build that deletes before answering).
    if (v[1] > 0) {
      std::printf("%-12s %10.3f %10.3f %8.2f\n", r.name, v[0], v[1], v[0] / v[1]);
    } else {
      std::printf("%-12s %10.3f %10.3f %8s\n", r.name, v[0], v[1], "-");
    }
  }
}

// Runs scenario `s` against one fake for the exporter of --exporter (A) and, with --compare, the
// one of --compare (B): K rounds, each scraping every exporter in turn (A B A B ...) with
// s.parallel clients at once. Prints a row per client and scrape, then for one exporter the line
// of its medians, for two the table of both and their ratio A/B from that one run. The summary
// returned is A's.
Summary runScenario(const Options& o, const Scenario& s) {
  std::vector<std::string> paths = {o.exporter};
  if (!o.compare.empty()) paths.push_back(o.compare);
  const bool ab = paths.size() == 2;
  Upstream upstream(s);
  Summary sum;
  if (!upstream.ready(s)) {
    sum.ok = false;
    return sum;
  }
  std::vector<std::unique_ptr<Exporter>> exporters;
  bool started = true;
  for (const std::string& path : paths) {
    exporters.push_back(
        std::make_unique<Exporter>(path, upstream.ateraUrl(), upstream.esUrl(), upstream.caFile()));
    started = exporters.back()->alive() && started;
  }
  if (!started) {
    std::printf(ab ? "%s: an exporter did not start\n" : "%s: the exporter did not start\n",
                s.name.c_str());
    sum.ok = false;
    return sum;
  }
  const size_t pages = std::max<size_t>(1, (s.alerts + 49) / 50);
  const double floor = static_cast<double>(pages + 2) * s.latency_ms / 1000.0;
  if (ab) {
    std::printf("== A/B %s: %s, %d scrape(s) each, in turn\n   A = %s\n   B = %s\n", s.name.c_str(),
                describe(s).c_str(), o.scrapes, o.exporter.c_str(), o.compare.c_str());
    std::printf("%-4s %2s %8s %8s %8s %8s %7s %8s %8s %7s %6s %6s %7s %7s\n", "#", "", "wall_s",
                "drain_s", "cpu_s", "hwm_MB", "threads", "requests", "lookups", "deletes", "conns",
                "atera", "fullTLS", "samples");
  } else {
    std::printf("== %s: %s, %d scrape(s)\n", s.name.c_str(), describe(s).c_str(), o.scrapes);
    std::printf("%-4s %8s %8s %6s %8s %8s %8s %7s %8s %7s %6s %6s %7s %7s\n", "#", "wall_s",
                "floor_s", "ratio", "drain_s", "cpu_s", "hwm_MB", "threads", "requests", "deletes",
                "conns", "atera", "fullTLS", "samples");
  }
  std::vector<Sample> of[2];
  for (int k = 0; k < o.scrapes; ++k) {
    for (size_t which = 0; which < exporters.size(); ++which) {
      Exporter& e = *exporters[which];
      upstream.reset();
      const double cpu0 = cpuSeconds(e.pid());
      ThreadSampler sampler(e.pid());
      std::vector<Sample> each(static_cast<size_t>(s.parallel));
      std::vector<std::thread> clients;
      const auto t0 = Clock::now();
      for (Sample& x : each) {
        clients.emplace_back([&e, &x, t0] {
          size_t bytes = 0, samples = 0;
          x.status = scrape(e.metricsUrl(), &bytes, &samples);
          x.wall = std::chrono::duration<double>(Clock::now() - t0).count();
          x.samples = static_cast<double>(samples);
        });
      }
      for (auto& t : clients) t.join();
      const auto answered = Clock::now();
      const double drain = upstream.waitIdle(answered);
      const double threads = static_cast<double>(sampler.stop());
      const double cpu = cpuSeconds(e.pid()) - cpu0;
      const double hwm = statusField(e.pid(), "VmHWM") / 1024.0;
      for (Sample& x : each) {
        x.round = k;
        x.drain = drain;
        x.cpu = cpu;
        x.hwm_mb = hwm;
        x.threads = threads;
        x.requests = static_cast<double>(upstream.requests());
        x.lookups = static_cast<double>(upstream.lookups());
        x.deletes = static_cast<double>(upstream.deletes());
        x.conns = static_cast<double>(upstream.connections());
        x.atera_conns = static_cast<double>(upstream.ateraConnections());
        x.full_tls = static_cast<double>(upstream.fullHandshakes());
        const char* flag = x.status == 200 ? "" : "  (status not 200)";
        if (ab) {
          std::printf(
              "%-4d %2s %8.3f %8.3f %8.3f %8.1f %7.0f %8.0f %8.0f %7.0f %6.0f %6.0f %7.0f "
              "%7.0f%s\n",
              k + 1, which == 0 ? "A" : "B", x.wall, x.drain, x.cpu, x.hwm_mb, x.threads,
              x.requests, x.lookups, x.deletes, x.conns, x.atera_conns, x.full_tls, x.samples,
              flag);
        } else {
          std::printf(
              "%-4d %8.3f %8.3f %6.2f %8.3f %8.3f %8.1f %7.0f %8.0f %7.0f %6.0f %6.0f %7.0f "
              "%7.0f%s\n",
              k + 1, x.wall, floor, floor > 0 ? x.wall / floor : 0, x.drain, x.cpu, x.hwm_mb,
              x.threads, x.requests, x.deletes, x.conns, x.atera_conns, x.full_tls, x.samples,
              flag);
        }
        if (x.status != 200 && sum.ok) {
          std::printf("the exporter's log ends:\n%s\n", e.logTail().c_str());
        }
        if (x.status != 200) sum.ok = false;
        of[which].push_back(x);
      }
    }
  }
  const bool ok = sum.ok;
  sum = summarise(of[0], floor);
  sum.ok = ok;
  if (ab) {
    printComparison(of);
    std::printf("\n");
  } else {
    std::printf(
        "median %s: wall %.3f s, ratio to floor %.2f, cpu %.3f s per scrape, peak RSS %.1f MB, "
        "max threads %.0f, Atera connections per scrape %.0f, full TLS handshakes per 10 "
        "requests after the first scrape %.2f; after the first scrape: wall %.3f s, new "
        "connections %.0f, full TLS handshakes %.0f per scrape\n\n",
        s.name.c_str(), sum.wall, sum.ratio, sum.cpu, sum.hwm_mb, sum.threads, sum.atera_conns,
        sum.full_per_10, sum.later_wall, sum.later_conns, sum.later_full_tls);
  }
  return sum;
}

bool runServe(const Options& o) {
  atera::fake::FakeOptions fo;
  fo.record = false;
  atera::fake::FakeUpstream fake(fo);  // no alerts
  Exporter exporter(o.exporter, fake.baseUrl(), fake.baseUrl(), "");
  if (!exporter.alive()) {
    std::printf("serve: the exporter did not start\n");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idleKb = statusField(exporter.pid(), "VmRSS");
  std::printf("== serve: no alerts, wrk with %d connections for %d s\n", o.clients,
              o.serve_seconds);
  std::printf("idle RSS after start: %.1f MB\n", idleKb / 1024.0);
  const double cpu0 = cpuSeconds(exporter.pid());
  ThreadSampler sampler(exporter.pid());
  const std::string cmd = "wrk -t2 -c" + std::to_string(o.clients) + " -d" +
                          std::to_string(o.serve_seconds) + "s " + exporter.metricsUrl() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::printf("serve: cannot run wrk\n");
    return false;
  }
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int rc = pclose(p);
  const long maxThreads = sampler.stop();
  const double cpu = cpuSeconds(exporter.pid()) - cpu0;
  double rps = 0;
  long total = 0;
  if (size_t at = out.find("Requests/sec:"); at != std::string::npos)
    rps = std::atof(out.c_str() + at + 13);
  if (size_t at = out.find(" requests in "); at != std::string::npos) {
    size_t start = out.rfind('\n', at);
    total = std::atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  std::printf("%s", out.c_str());
  std::printf(
      "median serve: %.0f requests/s with %d clients, exporter cpu %.1f us per request, "
      "max threads %ld, idle RSS %.1f MB, peak RSS %.1f MB\n\n",
      rps, o.clients, total > 0 ? cpu * 1e6 / static_cast<double>(total) : 0.0, maxThreads,
      idleKb / 1024.0, statusField(exporter.pid(), "VmHWM") / 1024.0);
  return rc == 0 && rps > 0;
}

// ---- scrapes abandoned by their client ------------------------------------------------------

bool runAbandonOne(const std::string& label, const std::string& path, int latencyMs,
                   size_t alerts) {
  constexpr int kDropped = 30;
  atera::fake::FakeOptions fo;
  fo.latency = std::chrono::milliseconds(latencyMs);
  fo.record = false;
  atera::fake::FakeUpstream fake(fo);
  std::atomic<uint64_t> requests{0}, listings{0};
  fake.setOverride([&](const atera::testserver::RecordedRequest& r) {
    ++requests;
    if (r.method == "GET" && r.target.starts_with("/api/v3/alerts?") &&
        r.target.find("page=") == std::string::npos) {
      ++listings;  // the first page: one per pass
    }
    return std::optional<atera::testserver::Response>();
  });
  atera::fake::GeneratedData data;
  data.alerts = alerts;
  data.devices = std::max<size_t>(1, alerts / 5);
  // No duplicates: their DELETEs would start the DELETE queue's thread, which stays, and the
  // figures would never come back to where they were.
  data.duplicate_ratio = 0;
  fake.generate(data);
  Exporter e(path, fake.baseUrl(), fake.baseUrl(), "");
  if (!e.alive()) {
    std::printf("%s: the exporter did not start\n", label.c_str());
    return false;
  }
  const unsigned short port = e.port();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the readiness probe's close
  const long threads0 = statusField(e.pid(), "Threads"), fds0 = openDescriptors(e.pid());
  long peakThreads = threads0, peakFds = fds0;
  auto sample = [&] {
    const long t = statusField(e.pid(), "Threads"), f = openDescriptors(e.pid());
    peakThreads = std::max(peakThreads, t);
    peakFds = std::max(peakFds, f);
    // The exporter keeps its upstream connections (one descriptor each) and the client's
    // connection thread, started with the first request, for the next pass.
    const long kept = static_cast<long>(fake.server().openConnections());
    return t <= threads0 + 1 && f <= fds0 + kept;
  };
  const auto t0 = Clock::now();
  bool allSent = true;
  {
    // Each sends one scrape request and is closed, unanswered, when the scope ends.
    std::vector<std::unique_ptr<RawConnection>> scrapes;
    for (int i = 0; i < kDropped; ++i) {
      scrapes.push_back(std::make_unique<RawConnection>(port));
      allSent = scrapes.back()->connected() &&
                scrapes.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && allSent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sample();
  }
  // Back when threads, descriptors and upstream connections are all as before, for a second.
  double backAfter = -1;
  int steady = 0;
  while (Clock::now() - t0 < std::chrono::seconds(180)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!sample()) {
      steady = 0;
      backAfter = -1;
      continue;
    }
    if (steady++ == 0) backAfter = std::chrono::duration<double>(Clock::now() - t0).count();
    if (steady >= 10) break;
  }
  std::printf("%-2s %9ld %7ld %9ld %7ld %7llu %9llu %12.1f%s\n", label.c_str(), threads0, fds0,
              peakThreads, peakFds, static_cast<unsigned long long>(listings.load()),
              static_cast<unsigned long long>(requests.load()), backAfter,
              allSent ? "" : "  (some scrapes were not sent)");
  return allSent && backAfter >= 0;
}

bool runAbandon(const Options& o) {
  const int latencyMs = o.latency_ms >= 0 ? o.latency_ms : 1000;
  const size_t alerts = o.alerts >= 0 ? static_cast<size_t>(o.alerts) : 50;
  std::printf(
      "== abandon: 30 scrapes at once, dropped after 0.5 s; %zu alerts, %d ms latency\n"
      "   A = %s%s%s\n",
      alerts, latencyMs, o.exporter.c_str(),
      o.compare.empty() ? "" : "\n   B = ", o.compare.c_str());
  std::printf("%-2s %9s %7s %9s %7s %7s %9s %12s\n", "", "threads0", "fds0", "threads^", "fds^",
              "passes", "requests", "back_after_s");
  bool ok = runAbandonOne("A", o.exporter, latencyMs, alerts);
  if (!o.compare.empty()) ok = runAbandonOne("B", o.compare, latencyMs, alerts) && ok;
  std::printf("\n");
  return ok;
}

// ---- scrapes against a faulty upstream ------------------------------------------------------

struct FaultFigures {
  int answered = 0, errors = 0, unanswered = 0;
  uint64_t passes = 0;
  double median_ms = 0, max_ms = 0;
};

// `clients` clients scrape a fresh exporter `path` in a loop for `duration` against `fake`,
// whose faults start their schedule again; a scrape answered after the time is not counted.
FaultFigures runFaultsOnce(const std::string& path, atera::fake::FakeUpstream& fake,
                           atera::bench::UpstreamFaults& faults, int clients,
                           std::chrono::seconds duration, bool* started) {
  FaultFigures f;
  Exporter e(path, fake.baseUrl(), fake.baseUrl(), "");
  *started = e.alive();
  if (!*started) return f;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the readiness probe's close
  faults.reset();
  const unsigned short port = e.port();
  std::mutex mu;  // guards f and times
  std::vector<double> times;
  const auto deadline = Clock::now() + duration;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        const int status = atera::bench::scrapeOnce(port);
        const auto t1 = Clock::now();
        std::lock_guard<std::mutex> lock(mu);
        if (t1 > deadline) break;
        if (status == 200 || status == 500) {
          ++f.answered;
          f.errors += status == 500;
          times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          ++f.unanswered;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  f.passes = faults.passes();
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    f.median_ms = times[times.size() / 2];
    f.max_ms = times.back();
  }
  *started = e.alive();  // it must have survived the faults
  return f;
}

bool runFaults(const Options& o) {
  atera::fake::FakeOptions fo;
  fo.record = false;
  atera::fake::FakeUpstream fake(fo);
  atera::fake::GeneratedData data;
  data.alerts = 60;
  data.devices = 12;
  data.duplicate_ratio = 0;  // a pass deletes nothing, so every pass sees the same data
  fake.generate(data);
  atera::bench::UpstreamFaults faults;
  fake.setOverride(
      [&faults](const atera::testserver::RecordedRequest& r) { return faults.answer(r); });
  std::vector<std::pair<std::string, std::string>> runs = {{"A", o.exporter}};
  if (!o.compare.empty()) {
    runs = {{"A", o.exporter}, {"B", o.compare}, {"A", o.exporter}, {"B", o.compare}};
  }
  std::printf(
      "== faults: %d clients for %d s a run, 60 alerts on 12 devices; listing: 1 in 3 answered "
      "502 after 2 s, 1 in 4 answered 503; lookups: 1 in 29 answered 502 after 2 s, 1 in 7 "
      "answered 500\n   A = %s%s%s\n",
      o.clients, o.fault_seconds, o.exporter.c_str(),
      o.compare.empty() ? "" : "\n   B = ", o.compare.c_str());
  std::printf("%-2s %8s %6s %10s %7s %10s %8s\n", "", "answered", "of500", "unanswered", "passes",
              "median_ms", "max_ms");
  bool ok = true;
  double sum[2] = {0, 0};
  for (const auto& [label, path] : runs) {
    bool started = false;
    const FaultFigures f = runFaultsOnce(path, fake, faults, o.clients,
                                         std::chrono::seconds(o.fault_seconds), &started);
    std::printf("%-2s %8d %6d %10d %7llu %10.0f %8.0f%s\n", label.c_str(), f.answered, f.errors,
                f.unanswered, static_cast<unsigned long long>(f.passes), f.median_ms, f.max_ms,
                started ? "" : "  (the exporter did not start or ended)");
    std::fflush(stdout);
    ok = ok && started && f.answered > 0;
    sum[label == "A" ? 0 : 1] += f.answered;
  }
  if (sum[1] > 0) std::printf("answered A/B %.2f\n", sum[0] / sum[1]);
  std::printf("\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--scenario")
      o.scenario = next();
    else if (a == "--scrapes")
      o.scrapes = std::max(1, std::atoi(next().c_str()));
    else if (a == "--alerts")
      o.alerts = std::atol(next().c_str());
    else if (a == "--latency-ms")
      o.latency_ms = std::atoi(next().c_str());
    else if (a == "--exporter")
      o.exporter = next();
    else if (a == "--compare")
      o.compare = next();
    else if (a == "--serve-seconds")
      o.serve_seconds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--quick")
      o.quick = true;
    else if (a == "--fault-seconds")
      o.fault_seconds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--clients")
      o.clients = std::max(1, std::atoi(next().c_str()));
    else {
      std::fprintf(
          stderr,
          "usage: scrape_bench [--scenario small|large|latency|tls|concurrent|50k|real|real-h2|\n"
          "                                serve|abandon|faults|all, or a list: real,real-h2]\n"
          "                    [--scrapes K] [--alerts N] [--latency-ms L]\n"
          "                    [--exporter PATH] [--compare PATH_B] [--serve-seconds S]\n"
          "                    [--quick] [--fault-seconds S] [--clients N]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<Scenario> all = {{"small", 50, 0, false, 1},
                               {"large", 10000, 1, false, 1},
                               {"latency", 2000, 20, false, 1},
                               {"tls-plain", 2000, 1, false, 1},
                               {"tls", 2000, 1, true, 1},
                               {"concurrent", 10000, 1, false, 2},
                               {"50k", 50000, 1, false, 1, -1, false, true},
                               {"real", 10000, 150, true, 1, 5, true, true},
                               {"real-h2", 10000, 150, true, 1, 5, true, true, true}};
  if (o.quick) {
    // The ctest mode: every path once, on small data, within seconds.
    all = {{"small", 50, 0, false, 1},
           {"latency", 300, 5, false, 1},
           {"tls", 300, 1, true, 1},
           {"real", 300, 150, true, 1, 5, true, false},
           {"real-h2", 300, 150, true, 1, 5, true, false, true}};
    o.scrapes = 2;
    o.serve_seconds = 1;
  }
  if (o.scenario == "faults") {
    const bool ok = runFaults(o);
    curl_global_cleanup();
    return ok ? 0 : 1;
  }
  if (o.scenario == "abandon") {
    const bool ok = runAbandon(o);
    curl_global_cleanup();
    return ok ? 0 : 1;
  }
  std::unordered_set<std::string> names;
  {
    std::istringstream list(o.scenario);
    for (std::string name; std::getline(list, name, ',');) names.insert(name);
  }
  bool ok = true;
  double largeWall = 0, plainCpu = 0, realWall = 0;
  for (Scenario s : all) {
    const bool wanted = (names.count("all") && !s.by_name_only) || names.count(s.name) ||
                        (names.count("tls") && s.name == "tls-plain") ||
                        (names.count("concurrent") && s.name == "large");
    if (!wanted) continue;
    if (s.h2 && atera::testing::Http2Front::binary().empty()) {
      std::printf("%s: skipped, no nghttpx (Debian's nghttp2-proxy)\n\n", s.name.c_str());
      continue;
    }
    if (o.alerts >= 0) s.alerts = static_cast<size_t>(o.alerts);
    if (o.latency_ms >= 0) s.latency_ms = o.latency_ms;
    Summary sum = runScenario(o, s);
    ok = ok && sum.ok;
    if (!o.compare.empty()) continue;
    if (s.name == "large") largeWall = sum.wall;
    if (s.name == "tls-plain") plainCpu = sum.cpu;
    if (s.name == "real") realWall = sum.later_wall;
    if (s.name == "real-h2" && realWall > 0) {
      std::printf("real-h2: wall after the first scrape %.2fx that of real (HTTP/1.1)\n\n",
                  sum.later_wall / realWall);
    }
    if (s.name == "tls" && plainCpu > 0) {
      std::printf("tls: cpu %.2fx that of the same scrape over plain HTTP\n\n", sum.cpu / plainCpu);
    }
    if (s.name == "concurrent" && largeWall > 0) {
      std::printf("concurrent: each scrape %.2fx the single-scrape wall time\n\n",
                  sum.wall / largeWall);
    }
  }
  if (o.compare.empty() && (names.count("all") || names.count("serve"))) ok = runServe(o) && ok;
  curl_global_cleanup();
  return ok ? 0 : 1;
}
