// Feeds arbitrary bytes to the TZif reader (and, as text, to the POSIX rule reader); any zone
// that comes back is looked up and printed at instants up to the 64-bit limits.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/instant.h"
#include "base/tzif.h"
#include "base/zone.h"

namespace {

void exercise(const atera::Zone& zone, int64_t extra) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (int64_t t :
       {atera::kZeroInstantUnix, int64_t{0}, int64_t{-1}, int64_t{1626246300},
        int64_t{253402300800}, int64_t{1} << 40, kMax, kMax - 1, kMin, kMin + 1, extra}) {
    atera::ZoneOffset offset = zone.lookup(t);
    if (offset.abbrev.size() > (1u << 20)) __builtin_trap();  // a view into nowhere
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int64_t extra = 0;
  if (size >= sizeof extra) std::memcpy(&extra, data + size - sizeof extra, sizeof extra);

  std::string error;
  if (atera::ZonePtr zone = atera::parseTZif("Fuzz/Zone", bytes, &error)) {
    exercise(*zone, extra);
    std::string text;
    atera::appendInstant(text, atera::Instant{atera::kZeroInstantUnix, 0, zone});
    atera::appendInstant(text, atera::Instant{extra, 123456789, zone});
    atera::appendInstant(text, atera::Instant{std::numeric_limits<int64_t>::max(), 1, zone});
  } else if (error.empty()) {
    __builtin_trap();  // a refusal always says why
  }

  atera::tzif::PosixRule rule;
  if (size < 256 && atera::tzif::parsePosixRule(bytes, &rule)) {
    for (int64_t t : {atera::kZeroInstantUnix, int64_t{0}, extra,
                      std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
      atera::tzif::lookupPosixRule(rule, t);
    }
  }
  return 0;
}
