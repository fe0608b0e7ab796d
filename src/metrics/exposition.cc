#include "metrics/exposition.h"

#include <utility>

#include "metrics/gzip.h"
#include "metrics/proto_format.h"
#include "metrics/text_format.h"

namespace atera::metrics {
namespace {

// Encodings smaller than this are compressed with the rest of each body: taking up a kept
// gzip state copies a few hundred KiB, more than compressing a few KiB costs.
constexpr size_t kGzipPrefixMinBytes = size_t{32} * 1024;
// A body continued from a kept prefix is compressed with the large body's parameters, those the
// prefix was made with: the ones a stream gives that body compressed whole.
static_assert(kGzipPrefixMinBytes > kGzipSmallBodyMaxBytes);

// A kept item of a SharedFamilies cache: the one in `slot`, else the one `make` makes now
// (outside the lock), kept unless another thread kept one first.
template <typename T, typename Make>
std::shared_ptr<const T> keptOrMade(std::mutex& mutex, std::shared_ptr<const T>& slot, Make make) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (slot != nullptr) return slot;
  }
  std::shared_ptr<const T> made = make();
  std::lock_guard<std::mutex> lock(mutex);
  if (slot == nullptr) slot = std::move(made);
  return slot;
}

size_t countSamples(const CheckedFamilies& checked) {
  size_t n = 0;
  for (const Family& f : checked.families) n += f.metrics.size();
  return n;
}

}  // namespace

void encodeFamilies(std::span<const Family> families, Format format, std::string* out) {
  switch (format) {
    case Format::kText:
      writeText(families, out);
      return;
    case Format::kProtoDelimited:
      writeDelimited(families, out);
      return;
    case Format::kProtoText:
      writeProtoText(families, out);
      return;
    case Format::kProtoCompactText:
      writeProtoCompactText(families, out);
      return;
  }
}

void MetricSink::sendFamilies(const std::shared_ptr<const SharedFamilies>& families) {
  for (const Family& f : families->families()) {
    for (const Metric& m : f.metrics) send(m);
  }
}

SharedFamilies::SharedFamilies(CheckedFamilies checked)
    : checked_(std::move(checked)), samples_(countSamples(checked_)) {}

std::string_view SharedFamilies::Encoding::family(size_t i) const {
  const size_t begin = i == 0 ? 0 : ends[i - 1];
  return std::string_view(bytes).substr(begin, ends[i] - begin);
}

const SharedFamilies::Encoding& SharedFamilies::encoding(Format format) const {
  const auto at = static_cast<size_t>(format);
  // The set holds the encoding for its own life once kept, so the reference stays valid.
  return *keptOrMade(mutex_, encodings_[at], [this, format] {
    auto made = std::make_shared<Encoding>();
    made->ends.reserve(checked_.families.size());
    for (const Family& f : checked_.families) {
      encodeFamilies(std::span<const Family>(&f, 1), format, &made->bytes);
      made->ends.push_back(made->bytes.size());
    }
    made->bytes.shrink_to_fit();
    return std::shared_ptr<const Encoding>(std::move(made));
  });
}

std::shared_ptr<const GzipPrefix> SharedFamilies::gzipPrefix(Format format) const {
  const auto at = static_cast<size_t>(format);
  return *keptOrMade(mutex_, prefixes_[at], [this, format] {
    const Encoding& encoded = encoding(format);
    std::shared_ptr<const GzipPrefix> prefix;
    if (encoded.bytes.size() >= kGzipPrefixMinBytes) {
      std::string error;  // on failure each body is compressed whole, which reports it
      prefix = GzipPrefix::make(encoded.bytes, &error);
    }
    return std::make_shared<const std::shared_ptr<const GzipPrefix>>(std::move(prefix));
  });
}

std::shared_ptr<const SharedFamilies> shareSamples(std::vector<Metric> samples) {
  return std::make_shared<const SharedFamilies>(checkFamilies(std::move(samples)));
}

void encodeGathering(const GatherResult& gathered, Format format, std::string* out) {
  const std::vector<Family>& own = gathered.families;
  const std::vector<SharedFamily>& shared = gathered.shared;
  // Runs of the gathering's own families encoded together, each shared family spliced in
  // between at its place in name order.
  size_t from = 0;
  for (const SharedFamily& s : shared) {
    size_t to = from;
    while (to < own.size() && own[to].name < s.family().name) ++to;
    encodeFamilies(std::span<const Family>(own).subspan(from, to - from), format, out);
    out->append(s.set->encoding(format).family(s.index));
    from = to;
  }
  encodeFamilies(std::span<const Family>(own).subspan(from), format, out);
}

bool compressGathering(const GatherResult& gathered, Format format, GzipStream& stream,
                       std::string* body, std::string* out, std::string* error) {
  const std::vector<SharedFamily>& shared = gathered.shared;
  // The kept state serves when the body begins with the whole of one set's encoding.
  bool leading =
      !shared.empty() && shared.size() == shared[0].set->families().size() &&
      (gathered.families.empty() || shared.back().family().name < gathered.families.front().name);
  for (size_t i = 0; leading && i < shared.size(); ++i) {
    leading = shared[i].set == shared[0].set && shared[i].index == i;
  }
  if (leading) {
    if (std::shared_ptr<const GzipPrefix> prefix = shared[0].set->gzipPrefix(format)) {
      encodeFamilies(gathered.families, format, body);
      return stream.compressAfter(*prefix, *body, out, error);
    }
  }
  encodeGathering(gathered, format, body);
  return stream.compress(*body, out, error);
}

}  // namespace atera::metrics
