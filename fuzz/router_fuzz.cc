// Routes arbitrary request targets and redirects to arbitrary metrics paths: never crashes,
// a cleaned path is already clean, and a 301 always points at a path that is served directly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/router.h"

namespace {

const atera::Router& router() {
  static const atera::Router* r = [] {
    auto* router = new atera::Router();
    router->handle("/metrics", [](const atera::metrics::HttpRequest&) {
      return atera::metrics::HttpResponse{};
    });
    router->handle("/", [](const atera::metrics::HttpRequest& request) {
      return atera::indexHandler("/metrics", request);
    });
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  std::string clean = atera::cleanPath(input);
  if (atera::cleanPath(clean) != clean || clean.empty() || clean[0] != '/') __builtin_trap();

  atera::metrics::HttpRequest request;
  request.method = "GET";
  request.target = input;
  auto response = router().serve(request);
  if (response.status == 301) {
    // Following the redirect must not redirect again.
    std::string location;
    for (const auto& [name, value] : response.headers) {
      if (name == "Location") location = value;
    }
    if (location.empty()) __builtin_trap();
    request.target = location;
    if (router().serve(request).status == 301) __builtin_trap();
  }

  auto index = atera::indexHandler("/" + input, request);
  for (const auto& [name, value] : index.headers) {
    for (unsigned char c : value) {
      if (c < 0x20 || c >= 0x7F) __builtin_trap();  // nothing can break the header apart
    }
  }
  return 0;
}
