/*
 * Turns raw JSON string bytes into UTF-8 text and matches member names to fields without regard to
 * case. The text conversion alternates between copying a run of plain ASCII and handling the one
 * escape or non-ASCII sequence that ended it. It relies on the syntax check having passed, and so
 * reads the bytes of an escape without testing them again.
 */
#include "upstream/json_text.h"

#include <cstdint>

#include "base/text.h"
#include "upstream/json_scan.h"

namespace atera {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code unit of the \uXXXX escape at raw[i], when one is there.
bool readU4(std::string_view raw, std::size_t i, char32_t* unit) {
  // The length test keeps the four digit reads in bounds. It matters when looking for a second
  // surrogate, since the text may end right after the first.
  if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return false;
  *unit =
      static_cast<char32_t>((hexDigitValue(raw[i + 2]) << 12) | (hexDigitValue(raw[i + 3]) << 8) |
                            (hexDigitValue(raw[i + 4]) << 4) | hexDigitValue(raw[i + 5]));
  return true;
}

inline bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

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
      std::size_t len = decodeUtf8(raw.substr(i), &cp);
      // One bad byte is replaced and the scan resumes at the next, so two stray bytes give two
      // U+FFFD.
      if (len == 0) {
        appendUtf8(out, kReplacement);
        ++i;
      } else {
        out.append(raw.data() + i, len);
        i += len;
      }
      continue;
    }

    // In bounds because the syntax check refuses a string that ends in a lone backslash.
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
    std::size_t len = decodeUtf8(key.substr(k), &cp);
    if (len == 0) return false;
    // The two non-ASCII characters that fold to ASCII letters. They take three and two bytes in
    // UTF-8, so k moves by len while the field name moves by one.
    if (!((cp == 0x212A && lf == 'k') || (cp == 0x017F && lf == 's'))) return false;
    k += len;
  }
  // Bytes left over in the key mean it is longer than the field name, so no match.
  return k == key.size();
}

}  // namespace atera
