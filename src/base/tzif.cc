// Our own TZif reader rather than abseil/cctz or date/tz: the zone lookup must follow rules
// neither exposes (ZONEINFO directory or zip first, then three fixed system directories, refusal
// of ".." and leading slash/backslash names, no caching, year 1 placed by the zone's earliest
// rule).
#include "base/tzif.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/civil.h"

namespace atera {
namespace tzif {
namespace {

// ---- POSIX TZ rule -------------------------------------------------------------------------

// Reads a number of one to four digits that must lie within [lo, hi].
bool readNumber(std::string_view& s, int lo, int hi, int* out) {
  int value = 0;
  size_t n = 0;
  while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') {
    value = value * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0 || value < lo || value > hi) return false;
  s.remove_prefix(n);
  *out = value;
  return true;
}

// An abbreviation: three or more letters, or anything of letters, digits, '+' and '-' in <>.
bool readName(std::string_view& s, std::string* out) {
  if (!s.empty() && s[0] == '<') {
    size_t close = s.find('>');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view name = s.substr(1, close - 1);
    for (char c : name) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-';
      if (!ok) return false;
    }
    *out = std::string(name);
    s.remove_prefix(close + 1);
    return true;
  }
  size_t n = 0;
  while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
  if (n < 3) return false;
  *out = std::string(s.substr(0, n));
  s.remove_prefix(n);
  return true;
}

// [+-]hh[:mm[:ss]] in seconds; hours up to 167 (seven days), as TZif version 3 allows.
bool readHms(std::string_view& s, int32_t* out) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  int h = 0, m = 0, sec = 0;
  if (!readNumber(s, 0, 167, &h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!readNumber(s, 0, 59, &m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!readNumber(s, 0, 59, &sec)) return false;
    }
  }
  *out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

bool readDate(std::string_view& s, RuleDate* out) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    out->kind = RuleDate::Kind::kJulian;
    if (!readNumber(s, 1, 365, &out->day)) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    out->kind = RuleDate::Kind::kMonthWeekDay;
    if (!readNumber(s, 1, 12, &out->month)) return false;
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!readNumber(s, 1, 5, &out->week)) return false;
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!readNumber(s, 0, 6, &out->day)) return false;
  } else {
    out->kind = RuleDate::Kind::kDayOfYear;
    if (!readNumber(s, 0, 365, &out->day)) return false;
  }
  out->time = 2 * 3600;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!readHms(s, &out->time)) return false;
  }
  return true;
}

// Days since 1970-01-01 of the day `date` names in `year`.
int64_t ruleDay(int64_t year, const RuleDate& date) {
  const int64_t jan1 = civil::daysFromCivil(year, 1, 1);
  switch (date.kind) {
    case RuleDate::Kind::kJulian: {
      int64_t day = jan1 + date.day - 1;
      if (civil::isLeapYear(year) && date.day >= 60) ++day;
      return day;
    }
    case RuleDate::Kind::kDayOfYear:
      return jan1 + date.day;
    case RuleDate::Kind::kMonthWeekDay:
      break;
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int monthDays = kMonthDays[date.month - 1];
  if (date.month == 2 && civil::isLeapYear(year)) ++monthDays;
  const int64_t first = civil::daysFromCivil(year, date.month, 1);
  int64_t day = first + (date.day - civil::weekday(first) + 7) % 7 + int64_t{7} * (date.week - 1);
  while (day >= first + monthDays) day -= 7;  // week 5 means the last one
  return day;
}

// ---- TZif data -----------------------------------------------------------------------------

constexpr size_t kHeaderSize = 44;

struct LocalType {
  int32_t utoff = 0;
  bool isdst = false;
  std::string abbrev;
};

class TZifZone final : public Zone {
 public:
  TZifZone(std::string name, std::vector<int64_t> when, std::vector<uint8_t> index,
           std::vector<LocalType> types, std::optional<PosixRule> footer)
      : name_(std::move(name)),
        when_(std::move(when)),
        index_(std::move(index)),
        types_(std::move(types)),
        footer_(std::move(footer)),
        first_(firstType()) {}

  const std::string& name() const override { return name_; }

  ZoneOffset lookup(int64_t unixSeconds) const override {
    if (when_.empty()) {
      if (footer_) return lookupPosixRule(*footer_, unixSeconds);
      return offsetOf(first_);
    }
    if (unixSeconds < when_.front()) return offsetOf(first_);
    // The last transition at or before the instant.
    size_t i = static_cast<size_t>(std::upper_bound(when_.begin(), when_.end(), unixSeconds) -
                                   when_.begin()) -
               1;
    if (i == when_.size() - 1 && footer_) return lookupPosixRule(*footer_, unixSeconds);
    return offsetOf(index_[i]);
  }

 private:
  ZoneOffset offsetOf(size_t type) const {
    const LocalType& t = types_[type];
    return ZoneOffset{t.utoff, t.abbrev, t.isdst};
  }

  // The type in force before the first transition: the zone's earliest rule. Type 0 when no
  // transition uses it (it then exists only for that purpose); else, when the first transition
  // enters daylight time, the nearest standard type listed before it; else the first standard
  // type; else type 0.
  size_t firstType() const {
    if (std::find(index_.begin(), index_.end(), 0) == index_.end()) return 0;
    if (!index_.empty() && types_[index_[0]].isdst) {
      for (size_t i = index_[0]; i-- > 0;) {
        if (!types_[i].isdst) return i;
      }
    }
    for (size_t i = 0; i < types_.size(); ++i) {
      if (!types_[i].isdst) return i;
    }
    return 0;
  }

  std::string name_;
  std::vector<int64_t> when_;   // transition instants, strictly ascending
  std::vector<uint8_t> index_;  // the type that each transition enters
  std::vector<LocalType> types_;
  std::optional<PosixRule> footer_;
  size_t first_;
};

// Big-endian reads over a bounds-checked cursor.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  std::string_view take(size_t n) {  // caller checks remaining()
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  uint8_t u8() { return static_cast<uint8_t>(data_[pos_++]); }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // Size of the data block that follows, with `timeSize`-byte times (4 in version 1, else 8).
  uint64_t blockSize(uint64_t timeSize) const {
    return uint64_t{timecnt} * timeSize + timecnt + uint64_t{typecnt} * 6 + charcnt +
           uint64_t{leapcnt} * (timeSize + 4) + isstdcnt + isutcnt;
  }
};

bool readHeader(Reader& r, Header* h, std::string* why) {
  if (r.remaining() < kHeaderSize) {
    *why = "truncated header";
    return false;
  }
  if (r.take(4) != "TZif") {
    *why = "bad magic";
    return false;
  }
  h->version = static_cast<char>(r.u8());
  if (h->version != 0 && h->version != '2' && h->version != '3' && h->version != '4') {
    *why = "unknown version";
    return false;
  }
  r.skip(15);
  h->isutcnt = r.u32();
  h->isstdcnt = r.u32();
  h->leapcnt = r.u32();
  h->timecnt = r.u32();
  h->typecnt = r.u32();
  h->charcnt = r.u32();
  return true;
}

// Reads and checks one data block; fills the transitions and local time types.
bool readBlock(Reader& r, const Header& h, int timeSize, std::vector<int64_t>* when,
               std::vector<uint8_t>* index, std::vector<LocalType>* types, std::string* why) {
  if (h.typecnt == 0 || h.charcnt == 0 || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    *why = "inconsistent counts";
    return false;
  }
  if (h.blockSize(timeSize) > r.remaining()) {
    *why = "counts point past the end";
    return false;
  }
  when->resize(h.timecnt);
  for (int64_t& w : *when) {
    w = timeSize == 4 ? static_cast<int64_t>(static_cast<int32_t>(r.u32()))
                      : static_cast<int64_t>(r.u64());
  }
  for (size_t i = 1; i < when->size(); ++i) {
    if ((*when)[i] <= (*when)[i - 1]) {
      *why = "transitions out of order";
      return false;
    }
  }
  index->resize(h.timecnt);
  for (uint8_t& x : *index) {
    x = r.u8();
    if (x >= h.typecnt) {
      *why = "transition to an unknown type";
      return false;
    }
  }
  struct RawType {
    int32_t utoff;
    uint8_t isdst;
    uint8_t idx;
  };
  std::vector<RawType> raw(h.typecnt);
  for (RawType& t : raw) {
    t.utoff = static_cast<int32_t>(r.u32());
    t.isdst = r.u8();
    t.idx = r.u8();
    // Offsets beyond -25h..+26h are not produced by any database and would not print as hhmm.
    if (t.utoff < -89999 || t.utoff > 93599 || t.isdst > 1 || t.idx >= h.charcnt) {
      *why = "bad local time type";
      return false;
    }
  }
  std::string_view chars = r.take(h.charcnt);
  types->resize(h.typecnt);
  for (size_t i = 0; i < raw.size(); ++i) {
    size_t end = chars.find('\0', raw[i].idx);
    if (end == std::string_view::npos) {
      *why = "unterminated abbreviation";
      return false;
    }
    (*types)[i] = LocalType{raw[i].utoff, raw[i].isdst == 1,
                            std::string(chars.substr(raw[i].idx, end - raw[i].idx))};
  }
  // Leap-second records play no part in civil time as shown here.
  r.skip(uint64_t{h.leapcnt} * (timeSize + 4));
  for (uint32_t i = 0; i < h.isstdcnt + h.isutcnt; ++i) {
    if (r.u8() > 1) {
      *why = "bad standard/UT indicator";
      return false;
    }
  }
  return true;
}

}  // namespace

bool parsePosixRule(std::string_view s, PosixRule* out) {
  *out = PosixRule{};
  int32_t west = 0;
  if (!readName(s, &out->std_abbrev) || !readHms(s, &west)) return false;
  out->std_offset = -west;
  if (s.empty()) return true;
  out->has_dst = true;
  if (!readName(s, &out->dst_abbrev)) return false;
  out->dst_offset = out->std_offset + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!readHms(s, &west)) return false;
    out->dst_offset = -west;
  }
  if (s.empty()) s = ",M3.2.0,M11.1.0";
  if (s[0] != ',') return false;
  s.remove_prefix(1);
  if (!readDate(s, &out->start)) return false;
  if (s.empty() || s[0] != ',') return false;
  s.remove_prefix(1);
  if (!readDate(s, &out->end)) return false;
  return s.empty();
}

ZoneOffset lookupPosixRule(const PosixRule& rule, int64_t unixSeconds) {
  ZoneOffset std{rule.std_offset, rule.std_abbrev, false};
  if (!rule.has_dst) return std;
  // The calendar, and with it every rule, repeats each 400 years: fold the instant into
  // 1970-2370 so that no arithmetic below can overflow.
  constexpr int64_t kPeriod = civil::kDaysPer400Years * civil::kSecondsPerDay;
  int64_t t = unixSeconds % kPeriod;
  if (t < 0) t += kPeriod;
  const int64_t year =
      civil::civilFromDays(civil::floorDiv(t + rule.std_offset, civil::kSecondsPerDay)).year;
  const int64_t start =
      ruleDay(year, rule.start) * civil::kSecondsPerDay + rule.start.time - rule.std_offset;
  const int64_t end =
      ruleDay(year, rule.end) * civil::kSecondsPerDay + rule.end.time - rule.dst_offset;
  // Northern rules start and end in one year; southern ones end early in the year and
  // start again late in it.
  const bool dst = start <= end ? (start <= t && t < end) : (t < end || t >= start);
  if (!dst) return std;
  return ZoneOffset{rule.dst_offset, rule.dst_abbrev, true};
}

}  // namespace tzif

ZonePtr parseTZif(std::string name, std::string_view data, std::string* error) {
  std::string why;
  auto fail = [&](std::string_view reason) -> ZonePtr {
    if (error) *error = "malformed time zone information for " + name + ": " + std::string(reason);
    return nullptr;
  };
  tzif::Reader r(data);
  tzif::Header h;
  if (!tzif::readHeader(r, &h, &why)) return fail(why);

  std::vector<int64_t> when;
  std::vector<uint8_t> index;
  std::vector<tzif::LocalType> types;
  std::optional<tzif::PosixRule> footer;
  if (h.version == 0) {
    if (!tzif::readBlock(r, h, 4, &when, &index, &types, &why)) return fail(why);
  } else {
    // Version 2 and later repeat the data with 64-bit times after the 32-bit block: skip it.
    if (!r.skip(h.blockSize(4))) return fail("counts point past the end");
    tzif::Header h2;
    if (!tzif::readHeader(r, &h2, &why)) return fail(why);
    if (h2.version == 0) return fail("second header without a version");
    if (!tzif::readBlock(r, h2, 8, &when, &index, &types, &why)) return fail(why);
    std::string_view rest = data.substr(data.size() - r.remaining());
    if (rest.empty() || rest[0] != '\n') return fail("missing footer");
    size_t close = rest.find('\n', 1);
    if (close == std::string_view::npos) return fail("unterminated footer");
    std::string_view tz = rest.substr(1, close - 1);
    if (!tz.empty()) {
      tzif::PosixRule rule;
      if (!tzif::parsePosixRule(tz, &rule)) return fail("bad footer rule");
      footer = std::move(rule);
    }
  }
  return std::make_shared<tzif::TZifZone>(std::move(name), std::move(when), std::move(index),
                                          std::move(types), std::move(footer));
}

}  // namespace atera
