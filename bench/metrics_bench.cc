// Gathering and encoding a registry that holds 10,000 atera_alert-shaped samples, in each
// exposition format: the cost of one large scrape, without the network.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/gzip.h"
#include "metrics/handler.h"
#include "metrics/process_collector.h"
#include "metrics/registry.h"
#include "metrics/runtime_collector.h"

namespace atera::metrics {
namespace {

constexpr int kSamples = 10000;

// Registers a benchmark measured in process CPU time (the collector threads included, so the
// figure is the work of one core) with a "min" statistic beside mean and median: on a shared
// machine the fastest repetition is the closest to the code's own cost.
void configure(benchmark::internal::Benchmark* b) {
  b->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
      });
}

// Seven label values per alert, with the spread of a real Atera tenant: unique hosts, a few
// dozen customers and titles, a handful of severities, categories and OS types.
class AlertLoad : public Collector {
 public:
  explicit AlertLoad(int n)
      : desc_(newDesc("atera_alert", "Shows atera alerts occured and open",
                      {"host", "customer", "severity", "category", "ostype", "title", "created"})) {
    static const char* kSeverities[] = {"Critical", "Warning", "Information"};
    static const char* kCategories[] = {"Disk",        "Hardware", "Availability",
                                        "Performance", "General",  "Agent"};
    static const char* kOsTypes[] = {"Windows", "Linux", "Mac"};
    char buf[96];
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> v;
      std::snprintf(buf, sizeof buf, "WKS-%05d.corp.example", i);
      v.emplace_back(buf);
      std::snprintf(buf, sizeof buf, "Customer %02d GmbH", (i * 7) % 50);
      v.emplace_back(buf);
      v.emplace_back(kSeverities[i % 3]);
      v.emplace_back(kCategories[(i / 3) % 6]);
      v.emplace_back(kOsTypes[(i / 7) % 3]);
      std::snprintf(buf, sizeof buf, "Monitoring threshold %02d exceeded on volume C:", i % 40);
      v.emplace_back(buf);
      std::snprintf(buf, sizeof buf, "2024-05-%02d %02d:%02d:%02d +0200 CEST", 1 + i % 28, i % 24,
                    (i / 24) % 60, i % 60);
      v.emplace_back(buf);
      values_.push_back(std::move(v));
    }
  }
  void describe(DescSink& sink) override { sink.send(desc_); }
  void collect(MetricSink& sink) override {
    for (const auto& v : values_) sink.send(mustNewConstMetric(desc_, ValueType::kCounter, 1, v));
  }

 private:
  DescPtr desc_;
  std::vector<std::vector<std::string>> values_;
};

Registry& loadedRegistry() {
  static Registry& registry = *[] {
    auto* r = new Registry();
    r->mustRegister(std::make_shared<AlertLoad>(kSamples));
    return r;
  }();
  return registry;
}

void BM_Gather(benchmark::State& state) {
  Registry& registry = loadedRegistry();
  for (auto _ : state) {
    GatherResult r = registry.gather();
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.families.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_Gather)->Apply(configure);

void BM_Encode(benchmark::State& state, Format format) {
  GatherResult r = loadedRegistry().gather();
  std::string body;
  for (auto _ : state) {
    body.clear();
    encodeFamilies(r.families, format, &body);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(BM_Encode, text, Format::kText)->Apply(configure);
BENCHMARK_CAPTURE(BM_Encode, delimited, Format::kProtoDelimited)->Apply(configure);

// One whole scrape's work: gather, encode and (for text+gzip) compress.
void BM_GatherEncode(benchmark::State& state, Format format, bool gzip) {
  Registry& registry = loadedRegistry();
  std::string body;
  std::string compressed;
  std::string error;
  for (auto _ : state) {
    GatherResult r = registry.gather();
    body.clear();
    encodeFamilies(r.families, format, &body);
    if (gzip) {
      compressed.clear();
      if (!gzipCompress(body, &compressed, &error)) state.SkipWithError(error.c_str());
    }
    benchmark::DoNotOptimize(body.data());
    benchmark::DoNotOptimize(compressed.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.counters["bytes"] = static_cast<double>(gzip ? compressed.size() : body.size());
}
BENCHMARK_CAPTURE(BM_GatherEncode, text, Format::kText, false)->Apply(configure);
BENCHMARK_CAPTURE(BM_GatherEncode, delimited, Format::kProtoDelimited, false)->Apply(configure);
BENCHMARK_CAPTURE(BM_GatherEncode, proto_text, Format::kProtoText, false)->Apply(configure);
BENCHMARK_CAPTURE(BM_GatherEncode, compact_text, Format::kProtoCompactText, false)
    ->Apply(configure);
BENCHMARK_CAPTURE(BM_GatherEncode, text_gzip, Format::kText, true)->Apply(configure);

// One request through the exposition handler, as the server makes it: gather, encode, compress
// when asked. Small: the scrape Prometheus makes most often (the process and run-time families
// only, so the fixed costs of a scrape dominate); large: the 10,000 samples above.
void BM_Serve(benchmark::State& state, bool large, bool gzip) {
  static Registry& small = *[] {
    auto* r = new Registry();
    r->mustRegister(newProcessCollector());
    r->mustRegister(newRuntimeCollector());
    return r;
  }();
  static auto smallHandler = newExpositionHandler(small);
  static auto largeHandler = newExpositionHandler(loadedRegistry());
  ExpositionHandler& handler = large ? *largeHandler : *smallHandler;
  HttpRequest request;
  request.method = "GET";
  request.target = "/metrics";
  request.headers.emplace_back("Accept", "text/plain;version=0.0.4;q=1,*/*;q=0.1");
  if (gzip) request.headers.emplace_back("Accept-Encoding", "gzip");
  size_t bytes = 0;
  for (auto _ : state) {
    HttpResponse response = handler.serve(request);
    if (response.status != 200) state.SkipWithError(response.body.c_str());
    bytes = response.body.size();
    benchmark::DoNotOptimize(response.body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_Serve, small_plain, false, false)
    ->Apply(configure)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Serve, small_gzip, false, true)
    ->Apply(configure)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Serve, large_gzip, true, true)->Apply(configure);

// The run-time collector alone, on a heap left fragmented by a large scrape (many free chunks
// in the allocator's bins): what a scrape pays for the allocator's figures.
void BM_RuntimeCollector(benchmark::State& state) {
  static std::vector<std::unique_ptr<char[]>>& kept = *[] {
    auto* blocks = new std::vector<std::unique_ptr<char[]>>();
    for (int i = 0; i < 400000; ++i) blocks->push_back(std::make_unique<char[]>(24 + (i % 7) * 16));
    for (size_t i = 0; i < blocks->size(); i += 2) (*blocks)[i].reset();
    return blocks;
  }();
  benchmark::DoNotOptimize(kept.data());
  static Registry& registry = *[] {
    auto* r = new Registry();
    r->mustRegister(newRuntimeCollector());
    return r;
  }();
  for (auto _ : state) {
    GatherResult r = registry.gather();
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.families.data());
  }
}
BENCHMARK(BM_RuntimeCollector)->Apply(configure)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace atera::metrics

BENCHMARK_MAIN();
