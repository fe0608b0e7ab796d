#include "metrics/handler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/gzip.h"
#include "metrics/negotiation.h"

namespace atera::metrics {
namespace {

// The scrapes answered, by final status code. Codes 200, 500 and 503 are present from the
// start; others appear when first counted. Each code's label set is made with its entry, once.
class ScrapeCounter : public Collector {
 public:
  ScrapeCounter()
      : desc_(newDesc("promhttp_metric_handler_requests_total",
                      "Total number of scrapes by HTTP status code.", {"code"})) {
    for (size_t i = 0; i < kFirstCodes.size(); ++i) first_[i] = &entryOf(kFirstCodes[i]).count;
  }

  void add(int code) {
    // The codes present from the start are counted without the lock: their slots are set once,
    // before any scrape, and entries are never removed.
    for (size_t i = 0; i < kFirstCodes.size(); ++i) {
      if (kFirstCodes[i] == code) {
        first_[i]->fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    std::atomic<uint64_t>* slot;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot = &entryOf(code).count;  // stable: entries are never removed
    }
    slot->fetch_add(1, std::memory_order_relaxed);
  }

  void describe(DescSink& sink) override { sink.send(desc_); }

  void collect(MetricSink& sink) override {
    struct Reading {
      LabelSet labels;
      uint64_t value;
    };
    constexpr size_t kUsualCodes = 8;
    std::vector<Reading> snapshot;
    snapshot.reserve(kUsualCodes);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [code, entry] : codes_) {
        snapshot.push_back(Reading{entry->labels, entry->count.load(std::memory_order_relaxed)});
      }
    }
    // Sent outside the lock: each send runs the gathering's checks.
    for (Reading& r : snapshot) {
      sink.send(mustNewConstMetricWithLabels(desc_, ValueType::kCounter,
                                             static_cast<double>(r.value), std::move(r.labels)));
    }
  }

 private:
  struct Entry {
    std::atomic<uint64_t> count{0};
    LabelSet labels;
  };

  // The entry of `code`, made when first asked for; mu_ held (or the constructor running).
  Entry& entryOf(int code) {
    std::unique_ptr<Entry>& entry = codes_[code];
    if (entry == nullptr) {
      entry = std::make_unique<Entry>();
      const std::string text = std::to_string(code);
      const std::string_view values[] = {text};
      entry->labels = mustNewLabelSet(desc_, values);
    }
    return *entry;
  }

  static constexpr std::array<int, 3> kFirstCodes = {200, 500, 503};

  const DescPtr desc_;
  std::mutex mu_;  // guards the table of codes (the counts themselves are atomic)
  std::map<int, std::unique_ptr<Entry>> codes_;
  std::array<std::atomic<uint64_t>*, kFirstCodes.size()> first_{};  // their entries' counts
};

// The scrapes being answered right now.
class InFlightGauge : public Collector {
 public:
  InFlightGauge()
      : desc_(newDesc("promhttp_metric_handler_requests_in_flight",
                      "Current number of scrapes being served.", {})) {}

  void add(int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }

  void describe(DescSink& sink) override { sink.send(desc_); }

  void collect(MetricSink& sink) override {
    sink.send(mustNewConstMetric(desc_, ValueType::kGauge,
                                 static_cast<double>(value_.load(std::memory_order_relaxed)), {}));
  }

 private:
  const DescPtr desc_;
  std::atomic<int64_t> value_{0};
};

struct Instrumentation {
  std::shared_ptr<ScrapeCounter> counter = std::make_shared<ScrapeCounter>();
  std::shared_ptr<InFlightGauge> in_flight = std::make_shared<InFlightGauge>();
};

// The instrumentation of a registry is created and registered by its first handler; later
// handlers of the same registry share it (registering the same families again would be
// refused). The registry keeps the collectors alive, so an expired entry means the registry
// is gone and its address may be reused.
std::shared_ptr<Instrumentation> instrumentationOf(Registry& registry) {
  struct Registered {
    std::weak_ptr<ScrapeCounter> counter;
    std::weak_ptr<InFlightGauge> in_flight;
  };
  static std::mutex mu;  // guards `byRegistry`
  static auto& byRegistry = *new std::unordered_map<const Registry*, Registered>();
  std::lock_guard<std::mutex> lock(mu);
  auto instrumentation = std::make_shared<Instrumentation>();
  Registered& registered = byRegistry[&registry];
  auto counter = registered.counter.lock();
  auto inFlight = registered.in_flight.lock();
  if (counter != nullptr && inFlight != nullptr) {
    instrumentation->counter = std::move(counter);
    instrumentation->in_flight = std::move(inFlight);
    return instrumentation;
  }
  registry.mustRegister(instrumentation->counter);
  registry.mustRegister(instrumentation->in_flight);
  registered = Registered{instrumentation->counter, instrumentation->in_flight};
  return instrumentation;
}

// What one scrape writes into besides its answer: the uncompressed body when the answer is
// compressed, the gzip stream, and the storage of the gathering's families (their samples
// let go). Kept between scrapes so that a scrape like the last one allocates and zeroes
// nothing anew.
struct ScrapeBuffers {
  std::string body;
  GzipStream gzip;
  std::vector<Family> families;
};

// The buffers of the scrapes not running now. A scrape takes one set (a new one when none is
// free) and gives it back; at most kKeptSets are kept, each only while its body buffer is no
// larger than kKeptBodyBytes, so a rare large scrape doesn't hold its memory afterwards.
class BufferPool {
 public:
  std::unique_ptr<ScrapeBuffers> take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<ScrapeBuffers> buffers = std::move(free_.back());
        free_.pop_back();
        return buffers;
      }
    }
    return std::make_unique<ScrapeBuffers>();
  }

  // Gives `buffers` back, with `families` (a gathering's, encoded) as the storage of the next
  // one: their samples go now, a family that held many samples goes whole.
  void giveBack(std::unique_ptr<ScrapeBuffers> buffers, std::vector<Family> families) {
    if (buffers->body.capacity() > kKeptBodyBytes) return;
    buffers->body.clear();
    std::erase_if(families,
                  [](const Family& f) { return f.metrics.capacity() > kKeptFamilySamples; });
    for (Family& f : families) f.metrics.clear();
    buffers->families = std::move(families);
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kKeptSets) free_.push_back(std::move(buffers));
  }

  // The size of the last plain answer (at most kKeptBodyBytes): the next one reserves it up
  // front instead of growing its body step by step.
  size_t sizeHint() const { return size_hint_.load(std::memory_order_relaxed); }
  void noteSize(size_t bytes) {
    size_hint_.store(std::min(bytes, kKeptBodyBytes), std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kKeptSets = 4;
  static constexpr size_t kKeptBodyBytes = 1 << 20;
  static constexpr size_t kKeptFamilySamples = 64;
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<ScrapeBuffers>> free_;
  std::atomic<size_t> size_hint_{0};
};

class Handler : public ExpositionHandler {
 public:
  Handler(Registry& registry, std::shared_ptr<Instrumentation> instrumentation)
      : registry_(registry), instrumentation_(std::move(instrumentation)) {}

  HttpResponse serve(const HttpRequest& request, std::span<Collector* const> extra) override {
    // Counts the scrape however the answer comes about; "200" when nothing was produced.
    struct Accounting {
      Instrumentation& in;
      int status = 200;
      explicit Accounting(Instrumentation& i) : in(i) { in.in_flight->add(1); }
      ~Accounting() {
        in.in_flight->add(-1);
        in.counter->add(status);
      }
    } accounting(*instrumentation_);

    HttpResponse response = answer(request, extra);
    accounting.status = response.status;
    return response;
  }

  HttpResponse unavailable(const std::string& line) override {
    HttpResponse response = plainTextAnswer(503, line + "\n");
    instrumentation_->counter->add(response.status);
    return response;
  }

 private:
  HttpResponse answer(const HttpRequest& request, std::span<Collector* const> extra) {
    std::unique_ptr<ScrapeBuffers> buffers = pool_.take();
    GatherResult gathered = registry_.gather(extra, std::move(buffers->families));
    if (!gathered.ok()) {
      pool_.giveBack(std::move(buffers), std::move(gathered.families));
      return errorResponse(gathered.error);
    }

    const Format format = negotiateFormat(request.header("Accept"));
    HttpResponse response;
    response.status = 200;
    response.headers.reserve(2);  // the type, and the encoding when compressed
    response.headers.emplace_back("Content-Type", contentType(format));
    if (!acceptsGzip(request.header("Accept-Encoding"))) {
      // The answer owns its body (it leaves with the response), sized by the previous one.
      response.body.reserve(pool_.sizeHint() + pool_.sizeHint() / 8);
      encodeGathering(gathered, format, &response.body);
      pool_.noteSize(response.body.size());
      pool_.giveBack(std::move(buffers), std::move(gathered.families));
      return response;
    }
    std::string error;
    const bool compressed =
        compressGathering(gathered, format, buffers->gzip, &buffers->body, &response.body, &error);
    pool_.giveBack(std::move(buffers), std::move(gathered.families));
    if (!compressed) return errorResponse(error);
    response.headers.emplace_back("Content-Encoding", "gzip");
    return response;
  }

  static HttpResponse errorResponse(const std::string& error) {
    return plainTextAnswer(500, "An error has occurred while serving metrics:\n\n" + error + "\n");
  }

  Registry& registry_;
  const std::shared_ptr<Instrumentation> instrumentation_;
  BufferPool pool_;
};

}  // namespace

std::shared_ptr<ExpositionHandler> newExpositionHandler(Registry& registry) {
  return std::make_shared<Handler>(registry, instrumentationOf(registry));
}

}  // namespace atera::metrics
