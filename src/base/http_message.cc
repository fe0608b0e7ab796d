/*
 * Scans request headers linearly, ignoring ASCII case, and builds the short text answer; the
 * pointer header() returns is valid only while the request's headers stay unchanged.
 */
#include "base/http_message.h"

#include <utility>

#include "base/text.h"

namespace atera {

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (asciiEqualFold(key, name)) return &value;
  }
  return nullptr;
}

HttpResponse plainTextAnswer(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(text);
  return r;
}

}  // namespace atera
