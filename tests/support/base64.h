// Standard base64 (the "+/" alphabet, "=" padding, no line breaks), for the tests and fuzz
// targets that build basic credentials themselves rather than trust the exporter's encoder.
// A pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace atera::testing {

std::string base64(std::string_view in);

}  // namespace atera::testing
