/*
 * Checks the text helpers for case folding, hex and percent coding, trimming, UTF-8 and quoting on
 * fixed inputs, many of them at the edge of what is accepted. The append functions add to the
 * string they are given, while the decoders return success or a length and deliver the result
 * through a pointer.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace atera {
namespace {

TEST(TextTest, AsciiFoldingIgnoresTheLocaleAndBytesBeyondAscii) {
  EXPECT_EQ(asciiLowered("No_Proxy.EXAMPLE:80"), "no_proxy.example:80");
  // A byte of a UTF-8 sequence (here "É") is never folded, whatever the C locale says.
  EXPECT_EQ(asciiLowered("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_TRUE(asciiEqualFold("Location", "lOCATION"));
  EXPECT_FALSE(asciiEqualFold("Location", "Locatio"));
  EXPECT_FALSE(asciiEqualFold("[", "{"));  // 0x5B and 0x7B differ only in the case bit
  EXPECT_TRUE(asciiStartsWithFold("BASIC dXNlcg==", "basic"));
  EXPECT_FALSE(asciiStartsWithFold("bas", "basic"));
}

TEST(TextTest, HexAndPercentEncoding) {
  struct Case {
    char c;
    int value;
  };
  // The rejected characters are neighbours of the accepted ranges: '/' and ':' enclose the digits,
  // '@' precedes 'A', and 'g' and 'G' follow the last hex letters.
  for (const Case& c : {Case{'0', 0}, Case{'9', 9}, Case{'a', 10}, Case{'F', 15}, Case{'g', -1},
                        Case{'G', -1}, Case{'/', -1}, Case{':', -1}, Case{'@', -1}}) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(hexDigitValue(c.c), c.value);
  }
  std::string out;
  // The last argument is the number of digits: 1f60a is padded to eight. Hex digits come out in
  // lower case here, but in upper case in a percent escape.
  appendHex(out, 0x1F60A, 8);
  appendPercentEscape(out, 0xE9);
  appendPercentEscape(out, ' ');
  EXPECT_EQ(out, "0001f60a%E9%20");

  std::string decoded;
  EXPECT_TRUE(percentDecode("a%2Fb%2fc%00", &decoded));
  // The explicit length keeps the final NUL, which a plain literal would lose.
  EXPECT_EQ(decoded, std::string("a/b/c\0", 6));
  for (std::string_view bad : {"%", "%4", "%4g", "a%%41"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(percentDecode(bad, &decoded));
  }
}

TEST(TextTest, TrimmingTakesOnlyTheGivenBytes) {
  EXPECT_EQ(trimSpaces("  \ta b\t  "), "\ta b\t");
  EXPECT_EQ(trimBlanks(" \t a b \t"), "a b");
  EXPECT_EQ(trimAny("\r\n\v x \f", kAsciiWhiteSpace), "x");
  EXPECT_EQ(trimAny("   ", kSpaces), "");
  EXPECT_EQ(trimAny("", kSpaces), "");
}

// Length 0 means that nothing could be decoded, for empty and malformed text alike; otherwise it
// is the bytes used, so "\xC3\xA9x" gives 2 and leaves the x.
TEST(TextTest, Utf8DecodingRejectsMalformedSequences) {
  struct Case {
    std::string_view text;
    std::size_t length;
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, 'A'},
      {"\xC3\xA9x", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x8A", 4, 0x1F60A},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"", 0, 0},
      {"\xC0\xAF", 0, 0},          // overlong "/"
      {"\xE0\x80\xAF", 0, 0},      // overlong "/"
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // lone continuation byte
      {"\xC3(", 0, 0},             // continuation byte missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    char32_t cp = 0;
    EXPECT_EQ(decodeUtf8(c.text, &cp), c.length);
    // The code point is compared only on success, then encoded again to check that the same bytes
    // return.
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
      std::string encoded;
      appendUtf8(encoded, cp);
      EXPECT_EQ(encoded, c.text.substr(0, c.length));
    }
  }
  EXPECT_TRUE(isValidUtf8("plain ascii text of more than eight bytes \xE2\x82\xAC"));
  // The fault lies in the last bytes, after a long ASCII run.
  EXPECT_FALSE(isValidUtf8("plain ascii text of more than eight bytes \xE2\x82"));
}

TEST(TextTest, QuoteEscapesWhatCannotBeShownAsIs) {
  EXPECT_EQ(quote("a\"b\\c\n\t\x01\x7F"), R"("a\"b\\c\n\t\x01\x7f")");
  EXPECT_EQ(quote("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \\xff\"");
  // Zero-width space and byte order mark are valid UTF-8 but invisible, so they are escaped,
  // unlike "é" above.
  EXPECT_EQ(quote("\xE2\x80\x8B|\xEF\xBB\xBF"), R"("\u200b|\ufeff")");
  EXPECT_EQ(quote(""), "\"\"");
}

}  // namespace
}  // namespace atera
