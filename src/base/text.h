// The small text helpers every layer needs, written once: ASCII case-folding, hex digits,
// percent-encoding, trimming, UTF-8 decoding and encoding, and the quoting used inside error
// texts. All of them work on bytes with fixed ASCII rules, never on the C locale.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace atera {

// `c` with A-Z turned into a-z; every other byte unchanged.
constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// `s` with A-Z turned into a-z.
std::string asciiLowered(std::string_view s);

// True when `a` and `b` are equal once A-Z are folded to a-z.
bool asciiEqualFold(std::string_view a, std::string_view b);

// True when `s` starts with `prefix` once A-Z are folded to a-z.
bool asciiStartsWithFold(std::string_view s, std::string_view prefix);

// The value of the hex digit `c` (either case), or -1 when it is not one.
int hexDigitValue(char c);

// Appends the `digits` lowest hex digits of `value`, most significant first.
void appendHex(std::string& out, uint32_t value, int digits, bool upperCase = false);

// Appends "%XX" (upper-case hex) for the byte `c`.
void appendPercentEscape(std::string& out, unsigned char c);

// Decodes every "%XX" of `encoded` into `decoded`; false (with `decoded` unspecified) when a
// "%" is not followed by two hex digits.
bool percentDecode(std::string_view encoded, std::string* decoded);

// `s` without the leading and trailing bytes that occur in `chars`.
std::string_view trimAny(std::string_view s, std::string_view chars);

// The sets of bytes `trimAny` is called with.
inline constexpr std::string_view kSpaces = " ";
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// `s` without leading and trailing spaces (a tab is kept).
inline std::string_view trimSpaces(std::string_view s) { return trimAny(s, kSpaces); }

// `s` without leading and trailing spaces and tabs.
inline std::string_view trimBlanks(std::string_view s) { return trimAny(s, kBlanks); }

// Length of the well-formed UTF-8 sequence at the start of `text` (with *cp set to its
// character), or 0 when the bytes there do not form one: no overlong forms, no surrogates,
// nothing past U+10FFFF, nothing cut short.
std::size_t decodeUtf8(std::string_view text, char32_t* cp);

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

// True when `text` is well-formed UTF-8 in the sense of decodeUtf8.
bool isValidUtf8(std::string_view text);

// `text` in double quotes with quotes, backslashes and non-printable characters written as
// backslash sequences (\n, \t, \x.. for control bytes and bytes that are not UTF-8, \u.... for
// invisible characters): the %q of the error texts. Example: quote("a\"b\n") is "\"a\\\"b\\n\"".
std::string quote(std::string_view text);

}  // namespace atera
