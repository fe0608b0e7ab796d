// A client made from the environment as it is now and a session of its own, for a test that
// runs one call as a pass of its own would: the session's connections close when the full
// expression ends. Usage: getRestMethod(oneOffSession(), url, {"X-Api-Key", "k"}), or
// oneOffSession(1s) for a client whose requests must end within a second.
#pragma once

#include <chrono>
#include <utility>

#include "upstream/http_client.h"

namespace atera::testing {

class OneOffSession {
 public:
  OneOffSession() : client_(HttpClientOptions::fromEnvironment()), session_(client_) {}
  explicit OneOffSession(std::chrono::milliseconds timeout)
      : client_(withTimeout(timeout)), session_(client_) {}
  operator HttpSession&() { return session_; }  // NOLINT: stands in for a session

 private:
  static HttpClientOptions withTimeout(std::chrono::milliseconds timeout) {
    HttpClientOptions options = HttpClientOptions::fromEnvironment();
    options.timeout = timeout;
    return options;
  }

  HttpClient client_;
  HttpSession session_;
};

inline OneOffSession oneOffSession() { return {}; }
inline OneOffSession oneOffSession(std::chrono::milliseconds timeout) {
  return OneOffSession(timeout);
}

}  // namespace atera::testing
