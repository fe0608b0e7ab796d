#include "base/http_message.h"

#include "base/text.h"

namespace atera {

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (asciiEqualFold(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace atera
