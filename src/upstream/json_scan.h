// Fast scanning inside JSON strings, eight bytes at a time, shared by the syntax check and the
// decoder: most of a body's bytes sit inside strings, so this loop sets the decoding speed.
//
// Pure functions on the caller's bytes: thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace atera::json_scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Marks (high bit of the byte) the bytes of `v` equal to `c`. Only the lowest mark is sure to
// be exact (a borrow may mark bytes above it), which is all the scans below use.
inline uint64_t markEqual(uint64_t v, unsigned char c) {
  const uint64_t x = v ^ (kOnes * c);
  return (x - kOnes) & ~x & kHigh;
}

// Marks the bytes below 0x20; same exactness as markEqual.
inline uint64_t markControl(uint64_t v) { return (v - kOnes * 0x20) & ~v & kHigh; }

// The index of the first byte at or after `i` in s[0, n) that is a quote, a backslash, or (when
// `stopAtControl`) below 0x20, or (when `stopAtHigh`) 0x80 or above; `n` when there is none.
template <bool stopAtControl, bool stopAtHigh>
inline std::size_t findSpecial(const char* s, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, s + i, 8);
      uint64_t marks = markEqual(v, '"') | markEqual(v, '\\');
      if constexpr (stopAtControl) marks |= markControl(v);
      if constexpr (stopAtHigh) marks |= v & kHigh;
      if (marks != 0) return i + (std::countr_zero(marks) >> 3);
      i += 8;
    }
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') return i;
    if (stopAtControl && c < 0x20) return i;
    if (stopAtHigh && c >= 0x80) return i;
  }
  return n;
}

}  // namespace atera::json_scan
