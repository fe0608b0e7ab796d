/*
 * Text helpers that work on bytes: ASCII case folding, hex and percent escapes, UTF-8 coding, and
 * quoting for display. decodeUtf8 is the centre of the UTF-8 part: isValidUtf8 and quote both
 * advance by the length it returns and take 0 to mean an ill-formed sequence, so the two agree on
 * what is valid. The first rejects the whole text at that point, while the second escapes the byte
 * and goes on.
 */
#include "base/text.h"

#include <cstring>

namespace atera {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The characters beyond ASCII that are shown escaped because they are invisible or control
// characters: C1 controls, format characters, separators other than the ASCII space, private
// use and non-characters, without full Unicode tables.
bool isInvisible(char32_t r) {
  // The mask test near the end catches the last two code points of every plane, such as U+FFFE and
  // U+1FFFF.
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         (r & 0xFFFE) == 0xFFFE || r >= 0xF0000;
}

}  // namespace

std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool asciiStartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiEqualFold(s.substr(0, prefix.size()), prefix);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHex(std::string& out, uint32_t value, int digits, bool upperCase) {
  const char* hex = upperCase ? kUpperHex : kLowerHex;
  // Highest digit first; bits above the requested digits are dropped, so 0x1AB with 2 digits gives
  // "ab". More than 8 digits would shift a 32-bit value too far.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hex[(value >> shift) & 0xF]);
}

void appendPercentEscape(std::string& out, unsigned char c) {
  out.push_back('%');
  appendHex(out, c, 2, true);
}

// A malformed or cut-off escape returns false and leaves what was decoded before it in *decoded. A
// '+' is copied as it is. The output is cleared first, so `encoded` must not view the same string.
bool percentDecode(std::string_view encoded, std::string* decoded) {
  decoded->clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded->push_back(encoded[i]);
      continue;
    }
    int hi = i + 1 < encoded.size() ? hexDigitValue(encoded[i + 1]) : -1;
    int lo = i + 2 < encoded.size() ? hexDigitValue(encoded[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    decoded->push_back(static_cast<char>(hi * 16 + lo));
    // Together with the loop's own step this passes the whole escape, so decoded output is not
    // decoded again: "%2541" gives "%41".
    i += 2;
  }
  return true;
}

std::string_view trimAny(std::string_view s, std::string_view chars) {
  const std::size_t first = s.find_first_not_of(chars);
  // Nothing survives the trim: the result is an empty view at the end of `s`.
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// Returns the number of bytes used, or 0 for empty or ill-formed text; *cp is written only on
// success.
std::size_t decodeUtf8(std::string_view text, char32_t* cp) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they
  // return 0 like a stray continuation byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are refused as
  // well.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *cp = r;
  return len;
}

// Surrogates and values past U+10FFFF are not refused here, so the caller must keep them out.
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

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case: eight bytes at a time.
    if (i + 8 <= text.size()) {
      uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, sizeof chunk);
      // Tests the top bit of all eight bytes at once, so the machine's byte order does not matter.
      if ((chunk & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decodeUtf8(text.substr(i), &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t rune;
    std::size_t len = decodeUtf8(text.substr(i), &rune);
    // Only one byte is consumed, so the scan resumes at the very next one: a cut-off E2 82 reads
    // \xe2\x82.
    if (len == 0) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          out.append("\\x");
          appendHex(out, rune, 2);
        } else if (rune >= 0x80 && isInvisible(rune)) {
          if (rune < 0x10000) {
            out.append("\\u");
            appendHex(out, rune, 4);
          } else {
            out.append("\\U");
            appendHex(out, rune, 8);
          }
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace atera
