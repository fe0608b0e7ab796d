// The header lists of the outbound HTTP client's requests.
#include "upstream/header_lists.h"

#include <cstdint>

namespace atera::http_detail {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// FNV-1a, fed piece by piece: a key and the lines it was made of hash alike.
class Fnv {
 public:
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash_ ^= c;
      hash_ *= 1099511628211ULL;
    }
  }
  size_t value() const { return static_cast<size_t>(hash_); }

 private:
  uint64_t hash_ = 14695981039346656037ULL;
};

// The separator after a line's name: ": " before a value, ";" alone for an empty one.
std::string_view separatorOf(const HeaderLine& line) { return line.value.empty() ? ";" : ": "; }

std::string keyOf(std::span<const HeaderLine> lines) {
  size_t size = 0;
  for (const HeaderLine& l : lines) size += l.name.size() + l.value.size() + 3;
  std::string key;
  key.reserve(size);
  for (const HeaderLine& l : lines) {
    key.append(l.name).append(separatorOf(l)).append(l.value).push_back('\n');
  }
  return key;
}

}  // namespace

SharedSlist buildHeaderList(std::span<const HeaderLine> lines) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  std::string text;
  auto append = [&list](const char* line) {
    curl_slist* next = curl_slist_append(list.get(), line);
    if (next == nullptr) return false;
    // The returned head owns every node, the old ones included: hand them over without freeing.
    static_cast<void>(list.release());
    list.reset(next);
    return true;
  };
  for (const HeaderLine& l : lines) {
    text.assign(l.name).append(separatorOf(l)).append(l.value);
    if (!append(text.c_str())) return nullptr;
  }
  if (!append("Accept:")) return nullptr;  // "Name:" removes libcurl's own header
  return SharedSlist(list.release(), SlistDeleter{});
}

size_t HeaderListCache::Hash::operator()(std::string_view key) const {
  Fnv h;
  h.add(key);
  return h.value();
}

size_t HeaderListCache::Hash::operator()(const Lines& l) const {
  Fnv h;
  for (const HeaderLine& line : l.lines) {
    h.add(line.name);
    h.add(separatorOf(line));
    h.add(line.value);
    h.add("\n");
  }
  return h.value();
}

bool HeaderListCache::Equal::operator()(const Lines& l, std::string_view key) const {
  auto take = [&key](std::string_view part) {
    if (!key.starts_with(part)) return false;
    key.remove_prefix(part.size());
    return true;
  };
  for (const HeaderLine& line : l.lines) {
    if (!take(line.name) || !take(separatorOf(line)) || !take(line.value) || !take("\n")) {
      return false;
    }
  }
  return key.empty();
}

HeaderListCache::HeaderListCache(size_t capacity) : capacity_(capacity) {}

SharedSlist HeaderListCache::get(std::span<const HeaderLine> lines) {
  const Lines wanted{lines};
  {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(wanted);
    if (it != lists_.end()) return it->second;
  }
  // Built outside the lock; two requests that miss together both build, and the first kept wins.
  SharedSlist built = buildHeaderList(lines);
  if (!built) return nullptr;
  std::string key = keyOf(lines);
  std::lock_guard lock(mutex_);
  if (lists_.size() >= capacity_) lists_.clear();
  return lists_.try_emplace(std::move(key), std::move(built)).first->second;
}

size_t HeaderListCache::size() const {
  std::lock_guard lock(mutex_);
  return lists_.size();
}

}  // namespace atera::http_detail
