// Content negotiation over arbitrary header bytes: the input up to the first line feed is the
// Accept header, the rest the Accept-Encoding header. Whatever the bytes, negotiation must
// answer one of the four formats, with its Content-Type, and never crash or hang.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_message.h"
#include "metrics/negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  atera::HttpRequest request;
  request.headers.emplace_back("Accept", std::string(input.substr(0, split)));
  if (split != std::string_view::npos) {
    request.headers.emplace_back("accept-encoding", std::string(input.substr(split + 1)));
  }

  using atera::metrics::Format;
  const Format format = atera::metrics::negotiateFormat(request.header("Accept"));
  switch (format) {
    case Format::kText:
    case Format::kProtoDelimited:
    case Format::kProtoText:
    case Format::kProtoCompactText:
      break;
    default:
      std::abort();
  }
  if (atera::metrics::contentType(format).empty()) std::abort();

  const bool gzip = atera::metrics::acceptsGzip(request.header("Accept-Encoding"));
  // Without an Accept-Encoding header gzip is never accepted.
  if (split == std::string_view::npos && gzip) std::abort();

  // Parsed ranges hold no separator in their type or subtype, and their weights are numbers.
  for (const auto& range : atera::metrics::parseAccept(input.substr(0, split))) {
    for (const std::string* part : {&range.type, &range.subtype}) {
      if (part->find_first_of(",;/") != std::string::npos) std::abort();
    }
    if (range.weight != range.weight) std::abort();
  }
  return 0;
}
