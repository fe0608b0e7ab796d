// Turning the raw bytes of a JSON string (between its quotes) into stored text, and comparing
// member names the way the decoder matches them to fields.
//
// Pure functions on the caller's text: thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace atera {

// Appends to `out` the text that `raw` stands for: escapes resolved, an escaped surrogate pair
// joined into one character, a lone escaped surrogate replaced by U+FFFD (the escape after it
// read on its own), and every byte that is not part of a well-formed UTF-8 sequence replaced
// by U+FFFD. `raw` must have passed checkJsonSyntax as part of a string; never fails.
void appendJsonText(std::string& out, std::string_view raw);

// True when `key` (decoded UTF-8 text) equals `fieldKey` (ASCII) ignoring letter case: ASCII
// letters in either case, the Kelvin sign U+212A for k or K, the long s U+017F for s or S;
// every other character must be identical.
bool keyEqualFold(std::string_view key, std::string_view fieldKey);

}  // namespace atera
