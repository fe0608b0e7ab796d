#include "upstream/json_text.h"

#include <cstdint>

#include "upstream/json_scan.h"

namespace atera {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline bool inRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence starting at s[i] (lead byte >= 0x80), or 0 when the
// bytes there do not form one. Ranges as in the Unicode table of well-formed byte sequences:
// no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t wellFormedLength(std::string_view s, std::size_t i, char32_t* cp) {
  auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  const int b0 = at(0);
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    int b = at(k);
    return b >= 0 && inRange(static_cast<unsigned char>(b), lo, hi);
  };
  if (inRange(b0, 0xC2, 0xDF)) {
    if (!cont(1)) return 0;
    *cp = ((b0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (inRange(b0, 0xE0, 0xEF)) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    *cp = ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    return 3;
  }
  if (inRange(b0, 0xF0, 0xF4)) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    *cp = ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    return 4;
  }
  return 0;
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code unit of the \uXXXX escape at raw[i], when one is there.
bool readU4(std::string_view raw, std::size_t i, char32_t* unit) {
  if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return false;
  *unit = static_cast<char32_t>((hexValue(raw[i + 2]) << 12) | (hexValue(raw[i + 3]) << 8) |
                                (hexValue(raw[i + 4]) << 4) | hexValue(raw[i + 5]));
  return true;
}

inline bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

void appendJsonText(std::string& out, std::string_view raw) {
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the longest run of plain ASCII in one go.
    // (A quote inside `raw` always follows a backslash, so the scan stops at the backslash.)
    const std::size_t run = json_scan::findSpecial<false, true>(raw.data(), i, n);
    out.append(raw.data() + i, run - i);
    i = run;
    if (i >= n) break;

    if (raw[i] != '\\') {
      char32_t cp = 0;
      std::size_t len = wellFormedLength(raw, i, &cp);
      if (len == 0) {
        appendUtf8(out, kReplacement);
        ++i;
      } else {
        out.append(raw.data() + i, len);
        i += len;
      }
      continue;
    }

    char e = raw[i + 1];
    switch (e) {
      case 'b':
        out.push_back('\b');
        i += 2;
        continue;
      case 'f':
        out.push_back('\f');
        i += 2;
        continue;
      case 'n':
        out.push_back('\n');
        i += 2;
        continue;
      case 'r':
        out.push_back('\r');
        i += 2;
        continue;
      case 't':
        out.push_back('\t');
        i += 2;
        continue;
      case 'u':
        break;
      default:
        out.push_back(e);
        i += 2;
        continue;  // '"', '\\' or '/'
    }
    char32_t unit = 0;
    readU4(raw, i, &unit);
    i += 6;
    if (isHighSurrogate(unit)) {
      char32_t low = 0;
      if (readU4(raw, i, &low) && isLowSurrogate(low)) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 6;
      } else {
        // The partner is missing: the next escape, if any, is read on its own.
        appendUtf8(out, kReplacement);
      }
    } else if (isLowSurrogate(unit)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, unit);
    }
  }
}

bool keyEqualFold(std::string_view key, std::string_view fieldKey) {
  std::size_t k = 0;
  for (char f : fieldKey) {
    if (k >= key.size()) return false;
    const char lf = asciiLower(f);
    unsigned char c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      if (asciiLower(static_cast<char>(c)) != lf) return false;
      ++k;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = wellFormedLength(key, k, &cp);
    if (len == 0) return false;
    if (!((cp == 0x212A && lf == 'k') || (cp == 0x017F && lf == 's'))) return false;
    k += len;
  }
  return k == key.size();
}

}  // namespace atera
