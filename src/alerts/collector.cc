#include "alerts/collector.h"

#include "alerts/collection_pass.h"

namespace atera {

ateraCollector::ateraCollector(metrics::DescPtr desc, const Settings& settings, HttpClient& client)
    : ateraAlert(std::move(desc)), settings_(settings), client_(client) {}

void ateraCollector::describe(metrics::DescSink& sink) { sink.send(ateraAlert); }

void ateraCollector::collect(metrics::MetricSink& sink) {
  runCollectionPass(client_, settings_, ateraAlert, sink);
}

std::shared_ptr<ateraCollector> newAteraCollector(metrics::DescPtr ateraAlert,
                                                  const Settings& settings, HttpClient& client) {
  return std::make_shared<ateraCollector>(std::move(ateraAlert), settings, client);
}

}  // namespace atera
