// Our own checker rather than a library's: the decoder's rules need exactly this grammar
// (10,000-deep nesting, invalid UTF-8 accepted) without building a document tree.
#include "upstream/json_syntax.h"

#include <bitset>
#include <string>

#include "upstream/json_scan.h"

namespace atera {
namespace {

// JSON's own four whitespace characters: a form feed or a non-breaking space around a value is
// rejected as an unexpected character.
inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Walks the body once, left to right, as a small state machine. value() and the loop in runInner()
// hand each other the next expected item, while depth_ and object_ take the place of a call stack,
// so deep nesting costs one bit per level. An instance is good for one run, since nothing resets
// its position.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  bool run(std::string* error) {
    bool ok = runInner();
    // The offset is where pos_ stood when the check gave up. For a bad escape that is the
    // backslash, not the character after it.
    if (!ok && error) *error = reason_ + " at offset " + std::to_string(pos_);
    return ok;
  }

 private:
  // What the walk expects next at the current position.
  enum class Expect { kValue, kKey, kAfterValue };

  // Returns false so that callers can write `return fail(...)`. It leaves pos_ alone, because
  // run() reports that position.
  bool fail(const char* why) {
    reason_ = why;
    return false;
  }

  void skipWs() {
    while (pos_ < s_.size() && isWs(s_[pos_])) ++pos_;
  }

  bool runInner() {
    skipWs();
    if (pos_ >= s_.size()) return fail("empty body");
    Expect expect = Expect::kValue;
    for (;;) {
      switch (expect) {
        case Expect::kValue:
          if (!value(expect)) return false;
          break;
        case Expect::kKey:
          // Reached after '{' or after a comma in an object. A '}' is refused here, which is how
          // {"a":1,} fails.
          if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
          if (!string()) return false;
          skipWs();
          if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
          ++pos_;
          skipWs();
          expect = Expect::kValue;
          break;
        case Expect::kAfterValue:
          skipWs();
          // The outermost value is complete. This test must come before inObject() is called
          // below, which needs at least one open level.
          if (depth_ == 0) {
            if (pos_ != s_.size()) return fail("text after the value");
            return true;
          }
          if (pos_ >= s_.size()) return fail("unexpected end");
          if (s_[pos_] == ',') {
            ++pos_;
            skipWs();
            // The closed container is itself a value of its parent, so after a closing bracket the
            // state stays kAfterValue and the parent's comma or bracket is read next.
            expect = inObject() ? Expect::kKey : Expect::kValue;
          } else if (s_[pos_] == (inObject() ? '}' : ']')) {
            ++pos_;
            --depth_;
          } else {
            return fail("expected ',' or a closing bracket");
          }
          break;
      }
    }
  }

  // Precondition: depth_ is at least 1, otherwise the index wraps around.
  bool inObject() const { return object_[depth_ - 1]; }

  // Reads one value, or opens a container; sets what comes next.
  bool value(Expect& expect) {
    // The body may end right after a comma or colon, as in [1, so the end is tested before the
    // byte is read.
    if (pos_ >= s_.size()) return fail("unexpected end");
    char c = s_[pos_];
    switch (c) {
      case '{':
      case '[': {
        // Tested before the write below, so the index stays within object_: 10,000 open levels
        // pass and the next bracket fails.
        if (depth_ == kMaxJsonDepth) return fail("nesting too deep");
        object_[depth_++] = (c == '{');
        ++pos_;
        skipWs();
        // An empty container is closed right here, because neither kKey nor kValue accepts a
        // closing bracket. That keeps [] valid while [1,] fails.
        if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          --depth_;
          expect = Expect::kAfterValue;
        } else {
          expect = c == '{' ? Expect::kKey : Expect::kValue;
        }
        return true;
      }
      case '"':
        expect = Expect::kAfterValue;
        return string();
      case 't':
        expect = Expect::kAfterValue;
        return literal("true");
      case 'f':
        expect = Expect::kAfterValue;
        return literal("false");
      case 'n':
        expect = Expect::kAfterValue;
        return literal("null");
      default:
        expect = Expect::kAfterValue;
        if (c == '-' || isDigit(c)) return number();
        return fail("unexpected character");
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the body, so a cut-off "tru" compares unequal instead of reading
    // past it.
    if (s_.substr(pos_, word.size()) != word) return fail("bad literal");
    pos_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; what follows is judged by the caller, so
  // "01" fails there as a value followed by a stray digit.
  bool number() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return fail("bad number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return fail("bad number");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return fail("bad number");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    return true;
  }

  // A string starting at the opening quote; leaves pos_ after the closing one.
  bool string() {
    ++pos_;
    const std::size_t n = s_.size();
    for (;;) {
      // Stops at a quote, a backslash or a control byte. Bytes of 0x80 and above are passed over,
      // so invalid UTF-8 is accepted here.
      pos_ = json_scan::findSpecial<true, false>(s_.data(), pos_, n);
      if (pos_ >= n) return fail("unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Of the three kinds of byte the scan stops at, a control byte is the one left.
      if (c != '\\') return fail("control character in string");
      if (pos_ + 1 >= n) return fail("unterminated string");
      switch (s_[pos_ + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          // Both bytes are skipped together, so an escaped quote does not end the string.
          pos_ += 2;
          break;
        case 'u':
          if (pos_ + 6 > n || !isHex(s_[pos_ + 2]) || !isHex(s_[pos_ + 3]) ||
              !isHex(s_[pos_ + 4]) || !isHex(s_[pos_ + 5])) {
            return fail("bad \\u escape");
          }
          pos_ += 6;
          break;
        default:
          return fail("bad escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Bits of closed levels are left stale, which is harmless because opening a level writes its bit
  // again.
  std::bitset<kMaxJsonDepth> object_;  // per open level: object (1) or array (0)
  std::string reason_;
};

}  // namespace

bool checkJsonSyntax(std::string_view body, std::string* error) {
  Checker checker(body);
  return checker.run(error);
}

}  // namespace atera
