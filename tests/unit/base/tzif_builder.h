// Builds TZif bytes from a description, so that tests can state exactly the file they read,
// including files that break one rule at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace atera::testing {

struct TZifType {
  int32_t utoff = 0;
  uint8_t isdst = 0;
  std::string abbrev;
};

struct TZifLayout {
  char version = '2';  // 0 for a version 1 file
  std::vector<int64_t> when;
  std::vector<uint8_t> index;
  std::vector<TZifType> types;
  std::string footer;                  // the TZ rule, written between two line feeds
  std::optional<std::string> rawTail;  // replaces "\n" footer "\n" entirely
  bool dropFinalNul = false;           // the last abbreviation loses its terminator
  std::vector<uint8_t> isstd;          // empty or one per type
};

struct TZifBytes {
  std::string bytes;
  size_t dataHeader = 0;  // offset of the header that describes the data actually used
};

// Header fields, as offsets from the start of a header.
inline constexpr size_t kTimecntField = 32;
inline constexpr size_t kTypecntField = 36;

inline void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void patchBE32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
}

inline void appendHeader(std::string& out, char version, uint32_t isstdcnt, uint32_t timecnt,
                         uint32_t typecnt, uint32_t charcnt) {
  out += "TZif";
  out.push_back(version);
  out.append(15, '\0');
  putBE(out, 0, 4);  // isutcnt
  putBE(out, isstdcnt, 4);
  putBE(out, 0, 4);  // leapcnt
  putBE(out, timecnt, 4);
  putBE(out, typecnt, 4);
  putBE(out, charcnt, 4);
}

inline void appendBlock(std::string& out, const TZifLayout& s, int timeSize) {
  std::string chars;
  std::vector<uint8_t> idx;
  for (const TZifType& t : s.types) {
    idx.push_back(static_cast<uint8_t>(chars.size()));
    chars += t.abbrev;
    chars.push_back('\0');
  }
  if (s.dropFinalNul && !chars.empty()) chars.pop_back();
  appendHeader(out, s.version, static_cast<uint32_t>(s.isstd.size()),
               static_cast<uint32_t>(s.when.size()), static_cast<uint32_t>(s.types.size()),
               static_cast<uint32_t>(chars.size()));
  for (int64_t w : s.when) putBE(out, static_cast<uint64_t>(w), timeSize);
  for (uint8_t i : s.index) out.push_back(static_cast<char>(i));
  for (size_t i = 0; i < s.types.size(); ++i) {
    putBE(out, static_cast<uint32_t>(s.types[i].utoff), 4);
    out.push_back(static_cast<char>(s.types[i].isdst));
    out.push_back(static_cast<char>(idx[i]));
  }
  out += chars;
  for (uint8_t v : s.isstd) out.push_back(static_cast<char>(v));
}

// Version 2+ files get a version 1 block that disagrees with the real data (one type, offset
// 12345, "V1"), so a reader that used it would be caught.
inline TZifBytes buildTZif(const TZifLayout& s) {
  TZifBytes out;
  if (s.version == 0) {
    appendBlock(out.bytes, s, 4);
    return out;
  }
  TZifLayout v1;
  v1.version = s.version;
  v1.types = {{12345, 0, "V1"}};
  appendBlock(out.bytes, v1, 4);
  out.dataHeader = out.bytes.size();
  appendBlock(out.bytes, s, 8);
  out.bytes += s.rawTail ? *s.rawTail : "\n" + s.footer + "\n";
  return out;
}

}  // namespace atera::testing
