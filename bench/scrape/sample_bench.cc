// sample_bench: what each alert costs the exporter in allocations and CPU, and what an empty scrape
// costs, in one process against the in-process fake upstream (no latency, no TLS). A plain
// program that prints figures; it checks only that every scrape answered 200.
//
//   sample_bench [--alerts N] [--rounds R] [--empty-scrapes S]
//
// Three measures, each R rounds (medians printed):
//   pass    one collection pass over N alerts (no duplicates, DELETE_DUPLICATES=false): the
//           listing and lookups over loopback, the decoding and the samples. CPU of the thread
//           that runs it (libcurl runs there too; the fake's threads are not counted) and the
//           C++ allocations (operator new) made on it, per alert.
//   first   the first scrape (text format, gzip) of a pass that has just ended, through the
//           exposition handler of a registry holding the process, run-time and Atera
//           collectors: the pass service checking and sorting the pass's samples (the pass
//           replays those of a real one, copied), gathering, encoding the pass's families once
//           for its outcome (and the gzip state after them), the live families and their
//           compression. Per alert (two samples each).
//   scrape  a later scrape of that pass reused: gathering the live families, the pass's kept
//           encoding spliced in, and the compression of the rest. Per alert.
//   empty   a scrape as above of a tenant without alerts: the fixed cost of a scrape.
//   threads empty scrapes of one handler from 1, 2, 4 and 8 threads at once for a second each:
//           scrapes answered per second in all, which grows with the threads as long as no lock
//           is held across a gathering or an encoding (and the machine has the cores free).
//
// Compare two builds by running both binaries in turn (A B A B) on the same machine.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alerts/collection_pass.h"
#include "alerts/collector.h"
#include "alerts/delete_queue.h"
#include "alerts/families.h"
#include "base/zone.h"
#include "fake_settings.h"
#include "fake_upstream.h"
#include "metrics/handler.h"
#include "metrics/process_collector.h"
#include "metrics/registry.h"
#include "metrics/runtime_collector.h"
#include "upstream/http_client.h"
#include "upstream/request_counts.h"

namespace {

// C++ allocations made on this thread so far.
thread_local uint64_t tAllocations = 0;

}  // namespace

// Every operator new of the program counts on its thread.
void* operator new(std::size_t size) {
  ++tAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace atera;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Cost {
  double cpu_seconds = 0;
  uint64_t allocations = 0;
};

// The cost of `work` on this thread.
template <typename Work>
Cost measure(Work&& work) {
  const uint64_t allocations = tAllocations;
  const double cpu = threadCpuSeconds();
  work();
  return Cost{threadCpuSeconds() - cpu, tAllocations - allocations};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class CountingSink : public metrics::MetricSink {
 public:
  void send(metrics::Metric metric) override {
    (void)metric;
    ++samples;
  }
  size_t samples = 0;
};

// Keeps every sample it is sent.
class KeepingSink : public metrics::MetricSink {
 public:
  explicit KeepingSink(std::vector<metrics::Metric>& out) : out_(out) {}
  void send(metrics::Metric metric) override {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.push_back(std::move(metric));
  }

 private:
  std::mutex mutex_;  // guards out_: a pass sends from several threads
  std::vector<metrics::Metric>& out_;
};

HttpRequest scrapeRequest() {
  HttpRequest request;
  request.method = "GET";
  request.target = "/metrics";
  request.headers.emplace_back("Accept", "text/plain;version=0.0.4;q=1,*/*;q=0.1");
  request.headers.emplace_back("Accept-Encoding", "gzip");
  return request;
}

// A registry as the exporter builds it (process, run-time and Atera collectors) and its handler,
// the Atera collector reusing its first pass for an hour.
struct Exposition {
  Exposition(SharedPass::RunPass run, RequestCounts& counts)
      : passes(std::move(run), std::chrono::hours(1)),
        collector(std::make_shared<ateraCollector>(newAlertDescs(), counts, nullptr, nullptr)) {
    registry.mustRegister(metrics::newProcessCollector());
    registry.mustRegister(metrics::newRuntimeCollector());
    registry.mustRegister(collector);
    handler = metrics::newExpositionHandler(registry);
  }
  // The pass a scrape shows, as the metrics route obtains it (waiting when it joins one).
  PassShare obtain() {
    auto joined = std::make_shared<std::promise<PassShare>>();
    std::future<PassShare> later = joined->get_future();
    std::optional<PassShare> now =
        passes.obtainOrJoin([joined](PassShare share) { joined->set_value(std::move(share)); });
    return now ? std::move(*now) : later.get();
  }
  SharedPass passes;
  metrics::Registry registry;
  std::shared_ptr<ateraCollector> collector;
  std::shared_ptr<metrics::ExpositionHandler> handler;
};

bool serveShare(Exposition& exposition, PassShare share, const HttpRequest& request,
                size_t* bytes) {
  PassSamples samples(*exposition.collector, exposition.passes, std::move(share));
  metrics::Collector* const extra[] = {&samples};
  HttpResponse response = exposition.handler->serve(request, extra);
  *bytes = response.body.size();
  if (response.status != 200) {
    std::fprintf(stderr, "scrape answered %d: %s\n", response.status, response.body.c_str());
    return false;
  }
  return true;
}

bool serveOk(Exposition& exposition, const HttpRequest& request, size_t* bytes) {
  return serveShare(exposition, exposition.obtain(), request, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  size_t alerts = 10000;
  int rounds = 5;
  int emptyScrapes = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--alerts") alerts = static_cast<size_t>(value);
    if (flag == "--rounds") rounds = static_cast<int>(value);
    if (flag == "--empty-scrapes") emptyScrapes = static_cast<int>(value);
  }

  fake::FakeUpstream upstream(fake::FakeOptions{.record = false, .threads = 2});
  fake::GeneratedData data;
  data.alerts = alerts;
  data.duplicate_ratio = 0;
  upstream.generate(data);
  Settings settings = testing::settingsFor(upstream);
  settings.deleteDuplicates = false;
  settings.ateraRequestsPerMinute = 0;
  RequestCounts counts;
  HttpClientOptions options = HttpClientOptions::fromEnvironment();
  options.counts = &counts;
  HttpClient client(options);
  DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
  const ZoneLoader zones = ZoneLoader::fromEnvironment();
  const AlertDescs descs = newAlertDescs();
  SharedPass::RunPass run =
      collectionPasses(client, settings, zones, descs, PassUpstreams{nullptr, deletes});

  // The pass.
  std::vector<double> passCpu, passAllocs;
  size_t published = 0;
  for (int r = 0; r < rounds + 1; ++r) {
    CountingSink sink;
    const Cost cost = measure([&] { published = run(sink).published; });
    if (r == 0) continue;  // the first pass sets up the client, the connections and the zone
    passCpu.push_back(cost.cpu_seconds / static_cast<double>(published));
    passAllocs.push_back(static_cast<double>(cost.allocations) / static_cast<double>(published));
  }

  // The first scrape of a pass just ended, each on a pass service of its own whose pass replays
  // the samples of one real pass: the pass service's checks of them are counted, the listing
  // is not.
  std::vector<metrics::Metric> kept;
  {
    KeepingSink sink(kept);
    run(sink);
  }
  const SharedPass::RunPass replay = [&kept, published](metrics::MetricSink& sink) {
    for (const metrics::Metric& m : kept) sink.send(m);
    PassReport report;
    report.published = published;
    return report;
  };
  const HttpRequest request = scrapeRequest();
  std::vector<double> firstCpu, firstAllocs;
  size_t bytes = 0;
  for (int r = 0; r < rounds + 1; ++r) {
    Exposition exposition(replay, counts);
    bool ok = true;
    const Cost cost = measure([&] { ok = serveOk(exposition, request, &bytes); });
    if (!ok) return 1;
    if (r == 0) continue;
    firstCpu.push_back(cost.cpu_seconds / static_cast<double>(published));
    firstAllocs.push_back(static_cast<double>(cost.allocations) / static_cast<double>(published));
  }

  // Scrapes of that pass, reused.
  std::vector<double> scrapeCpu, scrapeAllocs;
  {
    Exposition exposition(run, counts);
    if (!serveOk(exposition, request, &bytes)) return 1;  // runs the pass
    for (int r = 0; r < rounds + 1; ++r) {
      bool ok = true;
      const Cost cost = measure([&] { ok = serveOk(exposition, request, &bytes); });
      if (!ok) return 1;
      if (r == 0) continue;
      scrapeCpu.push_back(cost.cpu_seconds / static_cast<double>(published));
      scrapeAllocs.push_back(static_cast<double>(cost.allocations) /
                             static_cast<double>(published));
    }
  }
  const size_t scrapeBytes = bytes;

  // Empty scrapes.
  std::vector<double> emptyCpu, emptyAllocs;
  {
    Exposition exposition([](metrics::MetricSink&) { return PassReport{}; }, counts);
    if (!serveOk(exposition, request, &bytes)) return 1;
    for (int r = 0; r < rounds; ++r) {
      bool ok = true;
      const Cost cost = measure([&] {
        for (int s = 0; s < emptyScrapes && ok; ++s) {
          ok = serveOk(exposition, request, &bytes);
        }
      });
      if (!ok) return 1;
      emptyCpu.push_back(cost.cpu_seconds / emptyScrapes);
      emptyAllocs.push_back(static_cast<double>(cost.allocations) / emptyScrapes);
    }
  }

  // Empty scrapes from several threads at once.
  std::vector<std::pair<int, double>> perSecond;
  {
    Exposition exposition([](metrics::MetricSink&) { return PassReport{}; }, counts);
    if (!serveOk(exposition, request, &bytes)) return 1;
    for (int threads : {1, 2, 4, 8}) {
      std::atomic<long> served{0};
      std::atomic<bool> failed{false};
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      std::vector<std::thread> scrapers;
      for (int t = 0; t < threads; ++t) {
        scrapers.emplace_back([&] {
          size_t n = 0;
          while (std::chrono::steady_clock::now() < until) {
            if (!serveOk(exposition, request, &n)) failed = true;
            served.fetch_add(1, std::memory_order_relaxed);
          }
        });
      }
      for (std::thread& t : scrapers) t.join();
      if (failed) return 1;
      perSecond.emplace_back(threads, static_cast<double>(served.load()));
    }
  }

  std::printf("alerts published per pass: %zu (two samples each), scrape body %zu bytes gzip\n",
              published, scrapeBytes);
  std::printf("%-8s %22s %22s\n", "measure", "CPU", "allocations");
  std::printf("%-8s %17.2f us/alert %16.2f /alert\n", "pass", median(passCpu) * 1e6,
              median(passAllocs));
  std::printf("%-8s %17.2f us/alert %16.2f /alert\n", "first", median(firstCpu) * 1e6,
              median(firstAllocs));
  std::printf("%-8s %17.2f us/alert %16.2f /alert\n", "scrape", median(scrapeCpu) * 1e6,
              median(scrapeAllocs));
  std::printf("%-8s %16.1f us/scrape %15.1f /scrape\n", "empty", median(emptyCpu) * 1e6,
              median(emptyAllocs));
  for (const auto& [threads, n] : perSecond) {
    std::printf("threads  %d at once: %.0f empty scrapes/s (%.2fx one thread)\n", threads, n,
                n / perSecond[0].second);
  }
  return 0;
}
