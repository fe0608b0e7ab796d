// The web configuration in force on the front end: the TLS context of new connections, and
// the rate limit, basic authentication and extra headers in front of the router. The file is
// read again when it or a file it names changes (checked at most once a second, when a
// connection or request arrives), so a renewed certificate or a new user applies without a
// restart; a change that doesn't load keeps the last good configuration and logs one line.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/http_message.h"
#include "service/router.h"

namespace boost::asio::ssl {
class context;
}

namespace atera {

class WebGate {
 public:
  // Loads the file at `path`. Returns null with `error` set to one line naming the file and the
  // problem ("web config file /etc/web.yml: line 4: unknown key \"certfile\" in
  // tls_server_config").
  static std::shared_ptr<WebGate> open(const std::filesystem::path& path, std::string* error);

  // The context for a new connection, or null for plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tlsContext();

  // Answers 429 beyond the rate limit and 401 (with WWW-Authenticate: Basic) without valid
  // credentials, through `respond` before returning; otherwise calls `next`, which answers when
  // it does. The extra headers of the configuration in force when the request came go on every
  // answer.
  void serve(const HttpRequest& request, const Respond& respond, const AsyncHandler& next);

  // True when serve may take tens of milliseconds before reaching `next` (a bcrypt check).
  bool mayBlock(const HttpRequest& request);

  struct Active;  // one loaded configuration

 private:
  WebGate() = default;
  std::shared_ptr<Active> current();

  std::filesystem::path path_;
  std::mutex mu_;  // guards the three members below; never held across a request
  std::shared_ptr<Active> active_;
  std::chrono::steady_clock::time_point checked_;
  std::string broken_digest_;  // the digest of the files of the last failed load
};

}  // namespace atera
