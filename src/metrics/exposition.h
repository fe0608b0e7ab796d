// Writes gathered families in one of the exposition formats: the one entry point that the
// handler and the benchmarks share. Beside it, the families a collector hands to many
// gatherings as they are (SharedFamilies), whose encodings are made once and kept.
//
// The functions are pure and thread-safe; SharedFamilies says below what it allows.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/gzip.h"
#include "metrics/negotiation.h"
#include "metrics/registry.h"

namespace atera::metrics {

// Appends `families`, in their order, to *out in `format`.
void encodeFamilies(std::span<const Family> families, Format format, std::string* out);
inline void encodeFamilies(const std::vector<Family>& families, Format format, std::string* out) {
  encodeFamilies(std::span<const Family>(families), format, out);
}

// Families checked once and shown by any number of gatherings as they are (a collection pass's
// samples, shown by every scrape that shares or reuses the pass): the samples are checked and
// sorted when the set is made, and each format's encoding is made by the first gathering that
// needs it and then kept, as is, for a large encoding, the gzip stream's state after it.
//
// Thread-safe: immutable but for that cache, which takes a lock only to look at or keep an
// encoding, never while one is made; gatherings that find none encode at once, each its own,
// and the first kept is the one every later gathering shows.
class SharedFamilies {
 public:
  explicit SharedFamilies(CheckedFamilies checked);

  const std::vector<Family>& families() const { return checked_.families; }
  // The errors of the checks, in the order of the samples (a gathering reports them).
  const std::vector<std::string>& errors() const { return checked_.errors; }
  // The samples of all the families.
  size_t sampleCount() const { return samples_; }

  // The families encoded in one format, one after another.
  struct Encoding {
    std::string bytes;
    std::vector<size_t> ends;  // where each family's bytes end
    std::string_view family(size_t i) const;
  };
  const Encoding& encoding(Format format) const;
  // The whole encoding in `format` compressed as the start of a gzip member; null when it is
  // too small for that to pay, or zlib failed.
  std::shared_ptr<const GzipPrefix> gzipPrefix(Format format) const;

 private:
  static constexpr size_t kFormats = 4;

  const CheckedFamilies checked_;
  const size_t samples_;
  mutable std::mutex mutex_;  // guards the two arrays below
  mutable std::array<std::shared_ptr<const Encoding>, kFormats> encodings_;
  // Once made (or found not to pay): the prefix, possibly null.
  mutable std::array<std::shared_ptr<const std::shared_ptr<const GzipPrefix>>, kFormats> prefixes_;
};

// The set of `samples`, checked as a gathering checks them (checkFamilies).
std::shared_ptr<const SharedFamilies> shareSamples(std::vector<Metric> samples);

// Appends every family of `gathered` in name order to *out in `format`: each shared family as
// its set keeps it encoded, the others encoded now. The bytes are those encodeFamilies writes
// for the same families.
void encodeGathering(const GatherResult& gathered, Format format, std::string* out);

// Appends the encoding of `gathered` (as encodeGathering writes it) to *out compressed as one
// gzip member with `stream`, `body` serving as room for the uncompressed bytes. When the
// families of one shared set come first, the set's kept gzip state is taken up and only the rest
// is compressed; the bytes are the same either way. Fails like GzipStream::compress.
bool compressGathering(const GatherResult& gathered, Format format, GzipStream& stream,
                       std::string* body, std::string* out, std::string* error);

}  // namespace atera::metrics
