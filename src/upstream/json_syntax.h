// The up-front grammar check of a response body, run before anything of it is decoded, so that
// the decoder can then walk the body knowing it is well-formed JSON.
//
// A pure function of the body: thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace atera {

// Deepest nesting of arrays and objects a body may have, the outermost one counted.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// True when `body` holds exactly one JSON value, with only space, tab, CR and LF around it.
// Fails for an empty body, trailing text, a raw byte below 0x20 inside a string, an unknown
// escape, a number outside the JSON number grammar, or nesting deeper than kMaxJsonDepth.
// Bytes that are not valid UTF-8 pass. On failure, sets *error (when given) to a short reason
// with the byte offset. Iterative: uses no C stack in proportion to the nesting.
bool checkJsonSyntax(std::string_view body, std::string* error);

}  // namespace atera
