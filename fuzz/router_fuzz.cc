// Routes arbitrary request targets and redirects to arbitrary metrics paths: never crashes,
// a cleaned path is already clean, and a 301 always points at a path that is served directly.
// Reads the same bytes as an Authorization header: what parses re-encodes to the same
// credentials, and the user name never holds ":".
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base64.h"
#include "service/basic_auth.h"
#include "service/router.h"

namespace {

using atera::testing::base64;

atera::Router& router() {
  static atera::Router* r = [] {
    auto* router = new atera::Router();
    router->handle("/metrics", [](const atera::HttpRequest&) { return atera::HttpResponse{}; });
    router->handle("/", [](const atera::HttpRequest& request) {
      return atera::indexHandler("/metrics", request);
    });
    return router;
  }();
  return *r;
}

// The answer of a request; every route here answers before returning, exactly once.
atera::HttpResponse serveNow(const atera::HttpRequest& request) {
  atera::HttpResponse answer;
  int answers = 0;
  router().serve(request, [&](atera::HttpResponse r) {
    ++answers;
    answer = std::move(r);
  });
  if (answers != 1) __builtin_trap();
  return answer;
}

void checkAuthorization(const std::string& header) {
  std::string user, password;
  if (!atera::parseBasicAuthorization(header, &user, &password)) return;
  if (user.find(':') != std::string::npos) __builtin_trap();
  std::string again = "Basic " + base64(user + ":" + password);
  std::string user2, password2;
  if (!atera::parseBasicAuthorization(again, &user2, &password2)) __builtin_trap();
  if (user2 != user || password2 != password) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  std::string clean = atera::cleanPath(input);
  if (atera::cleanPath(clean) != clean || clean.empty() || clean[0] != '/') __builtin_trap();

  atera::HttpRequest request;
  request.method = "GET";
  request.target = input;
  auto response = serveNow(request);
  if (response.status == 301) {
    // Following the redirect must not redirect again.
    std::string location;
    for (const auto& [name, value] : response.headers) {
      if (name == "Location") location = value;
    }
    if (location.empty()) __builtin_trap();
    request.target = location;
    if (serveNow(request).status == 301) __builtin_trap();
  }

  checkAuthorization(input);
  checkAuthorization("Basic " + base64(input));

  auto index = atera::indexHandler("/" + input, request);
  for (const auto& [name, value] : index.headers) {
    for (unsigned char c : value) {
      if (c < 0x20 || c >= 0x7F) __builtin_trap();  // nothing can break the header apart
    }
  }
  return 0;
}
