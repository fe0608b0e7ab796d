// Counts of the requests sent to the two upstreams since the process started, by upstream,
// method and outcome, for the exporter's own metrics.
//
// Thread-safe: add and rows may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace atera {

inline constexpr std::string_view kUpstreamAtera = "atera";
inline constexpr std::string_view kUpstreamElasticsearch = "elasticsearch";
// The outcome of a request that got no answer and did not end the process.
inline constexpr std::string_view kOutcomeError = "error";

class RequestCounts {
 public:
  struct Row {
    std::string upstream;  // kUpstreamAtera or kUpstreamElasticsearch
    std::string method;    // "GET", "DELETE"
    std::string code;      // the final status in decimal ("200", "429"), or kOutcomeError
    uint64_t count = 0;
  };

  // Counts one request (a redirect chain counts once, with its final status; status 0 means
  // kOutcomeError).
  void add(std::string_view upstream, std::string_view method, long status) {
    std::string code = status > 0 ? std::to_string(status) : std::string(kOutcomeError);
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[Key(std::string(upstream), std::string(method), std::move(code))];
  }

  // Every combination seen so far, in a stable order.
  std::vector<Row> rows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Row> out;
    out.reserve(counts_.size());
    for (const auto& [key, n] : counts_) {
      out.push_back(Row{std::get<0>(key), std::get<1>(key), std::get<2>(key), n});
    }
    return out;
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  mutable std::mutex mutex_;  // guards counts_
  std::map<Key, uint64_t> counts_;
};

}  // namespace atera
