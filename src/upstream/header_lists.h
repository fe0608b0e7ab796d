// The header lists of the outbound HTTP client's requests, built once per distinct set of header
// lines instead of once per request: the requests of a pass carry the same few sets (the Atera
// key, the Elasticsearch credential), so each set's libcurl list is made on its first request
// and handed, shared, to the requests after it. Internal to the client.
//
// HeaderListCache is thread-safe. A SharedSlist it hands out is never changed; it stays valid
// for as long as a holder keeps it, whatever the cache drops meanwhile.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace atera::http_detail {

// One header line of a request, sent as "name: value" ("name;" when the value is empty, which
// is libcurl's way to send an empty header). The name is a token and the value holds no line
// break (the client refuses any other before a request is made).
struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

using SharedSlist = std::shared_ptr<curl_slist>;

// The list of `lines` followed by "Accept:", which keeps libcurl from adding "Accept: */*" of its
// own; null when libcurl can't allocate it.
SharedSlist buildHeaderList(std::span<const HeaderLine> lines);

// The distinct header sets seen lately and their lists, owned by the client. The sets hold
// credentials: they are kept only in memory, compared byte for byte and never written anywhere.
class HeaderListCache {
 public:
  // At most `capacity` sets are kept; the cache is emptied when a new one finds it full (a
  // client sees a handful, so only a stream of ever new credentials gets there).
  explicit HeaderListCache(size_t capacity);
  HeaderListCache(const HeaderListCache&) = delete;
  HeaderListCache& operator=(const HeaderListCache&) = delete;

  // The kept list of exactly `lines`, or one built now and kept; null when libcurl can't
  // allocate it.
  SharedSlist get(std::span<const HeaderLine> lines);

  size_t size() const;

 private:
  // A set's key is its lines, each as sent and ended by '\n'; a lookup hashes and compares the
  // lines in place, so a request whose set is kept allocates nothing.
  struct Lines {
    std::span<const HeaderLine> lines;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const;
    size_t operator()(const Lines& l) const;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const Lines& l, std::string_view key) const;
    bool operator()(std::string_view key, const Lines& l) const { return (*this)(l, key); }
  };

  const size_t capacity_;
  mutable std::mutex mutex_;  // guards lists_
  std::unordered_map<std::string, SharedSlist, Hash, Equal> lists_;
};

}  // namespace atera::http_detail
