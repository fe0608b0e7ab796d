// A client made from the environment as it is now and a session of its own, for a test that
// runs one call as a pass of its own would: the session's connections close when the full
// expression ends. Usage: getRestMethod(oneOffSession(), url, "X-Api-Key", "k").
#pragma once

#include "upstream/http_client.h"

namespace atera::testing {

class OneOffSession {
 public:
  OneOffSession() : client_(HttpClientOptions::fromEnvironment()), session_(client_) {}
  operator HttpSession&() { return session_; }  // NOLINT: stands in for a session

 private:
  HttpClient client_;
  HttpSession session_;
};

inline OneOffSession oneOffSession() { return {}; }

}  // namespace atera::testing
