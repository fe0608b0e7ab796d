// The web configuration in force on the front end: the TLS context of new connections, and
// the rate limit, basic authentication and extra headers in front of the next handler (the
// router), to which it passes the requests it lets through. The file is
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
#include "service/request_handler.h"

namespace boost::asio::ssl {
class context;
}

namespace atera {

class WebGate : public RequestHandler {
 public:
  // Loads the file at `path`; the requests let through go to `next`, which must outlive the
  // gate. Returns null with `error` set to one line naming the file and the problem ("web config
  // file /etc/web.yml: line 4: unknown key \"certfile\" in tls_server_config").
  static std::unique_ptr<WebGate> open(const std::filesystem::path& path, RequestHandler& next,
                                       std::string* error);

  // The context for a new connection, or null for plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tlsContext();

  // Answers 429 beyond the rate limit and 401 (with WWW-Authenticate: Basic) without valid
  // credentials, through `respond` before returning; otherwise hands the request to the next
  // handler, which answers when it does. The extra headers of the configuration in force when
  // the request came go on every answer.
  void serve(const HttpRequest& request, const Respond& respond) override;

  // True when serve may take tens of milliseconds before reaching the next handler (a bcrypt
  // check), or when the next handler may block for this request.
  bool mayBlock(const HttpRequest& request) override;

 private:
  struct Active;  // one loaded configuration, shared with the answers still to come under it

  explicit WebGate(RequestHandler& next) : next_(next) {}
  // Loads and builds everything a configuration needs; null with `error` on failure.
  static std::shared_ptr<Active> load(const std::filesystem::path& path, std::string* error);
  std::shared_ptr<Active> current();

  RequestHandler& next_;
  std::filesystem::path path_;
  std::mutex mu_;  // guards the three members below; never held across a request
  std::shared_ptr<Active> active_;
  std::chrono::steady_clock::time_point checked_;
  std::string broken_digest_;  // the digest of the files of the last failed load
};

}  // namespace atera
