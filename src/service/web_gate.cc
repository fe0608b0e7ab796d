/*
 * Connections and requests take their settings from current(), which hands out a shared snapshot
 * of configuration, TLS context, password checker and rate limiter, and swaps it as a whole once
 * the digest of its files changes. load builds such a snapshot completely before it is published,
 * for open and for a reload alike. serve keeps one snapshot from the rate limit through
 * authentication to the headers of the answer, so a reload never mixes two configurations within a
 * request.
 */
#include "service/web_gate.h"

#include <openssl/evp.h>

#include <boost/asio/ssl/context.hpp>
#include <vector>

#include "base/log.h"
#include "service/basic_auth.h"
#include "service/tls_context.h"
#include "service/web_config.h"

namespace atera {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kCheckEvery = std::chrono::seconds(1);

// SHA-256 of the contents of `files`; a file that can't be read counts as empty.
std::string digestOf(const std::vector<fs::path>& files) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return {};
  for (const auto& file : files) {
    std::string content;
    readWholeFile(file, &content);
    // The length goes in before the content so that file boundaries count: "ab" then "c" gives a
    // different digest from "a" then "bc".
    std::size_t n = content.size();
    EVP_DigestUpdate(md.get(), &n, sizeof n);
    EVP_DigestUpdate(md.get(), content.data(), content.size());
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

// Token bucket of the rate_limit setting.
class RateLimiter {
 public:
  explicit RateLimiter(const RateLimit& limit)
      : interval_(limit.interval), burst_(limit.burst), tokens_(limit.burst) {}
  bool allow() {
    // An interval of 0 means no limit, and leaving here also keeps the division below from seeing
    // a zero.
    if (interval_.count() <= 0) return true;
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    // The epoch value marks the first call, which finds the bucket full and has no elapsed time to
    // credit.
    if (last_ != Clock::time_point()) {
      // Fractions of a token are kept: with an interval of 100 ms, a burst of 5 and 2 tokens left,
      // 250 ms later there are 4.5, and a second later 5, the cap.
      tokens_ = std::min<double>(
          burst_, tokens_ + double((now - last_).count()) / double(interval_.count()));
    }
    // Moves on even when the request is refused, since the time up to now is already credited in
    // tokens_ and would otherwise count twice.
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  std::chrono::nanoseconds interval_;
  int burst_;
  std::mutex mu_;  // guards tokens_ and last_
  double tokens_;
  Clock::time_point last_;
};

}  // namespace

// The limiter lives in the snapshot, so a successful reload starts with a full bucket.
struct WebGate::Active {
  WebConfig config;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::unique_ptr<BasicAuthChecker> auth;
  std::unique_ptr<RateLimiter> limiter;
  std::string digest;
};

std::shared_ptr<WebGate::Active> WebGate::load(const fs::path& path, std::string* error) {
  auto active = std::make_shared<WebGate::Active>();
  std::string problem;
  if (!loadWebConfig(path, &active->config, &problem)) {
    *error = "web config file " + path.string() + ": " + problem;
    return nullptr;
  }
  if (active->config.tls) {
    active->tls = makeServerTlsContext(*active->config.tls, &problem);
    if (!active->tls) {
      *error = "web config file " + path.string() + ": " + problem;
      return nullptr;
    }
  }
  active->auth = std::make_unique<BasicAuthChecker>(active->config.basic_auth_users);
  active->limiter = std::make_unique<RateLimiter>(active->config.rate_limit);
  active->digest = digestOf(active->config.files);
  return active;
}

std::unique_ptr<WebGate> WebGate::open(const fs::path& path, RequestHandler& next,
                                       std::string* error) {
  auto active = load(path, error);
  if (!active) return nullptr;
  std::unique_ptr<WebGate> gate(new WebGate(next));
  gate->path_ = path;
  gate->active_ = std::move(active);
  gate->checked_ = Clock::now();
  return gate;
}

std::shared_ptr<WebGate::Active> WebGate::current() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (now - checked_ < kCheckEvery) return active_;
  // Set before the files are read, so a failed reload also waits a full interval before the next
  // look.
  checked_ = now;
  std::string digest = digestOf(active_->config.files);
  // Content that already failed to load is recognised by its digest and not parsed again.
  if (digest == active_->digest || digest == broken_digest_) return active_;
  std::string error;
  auto fresh = load(path_, &error);
  if (!fresh) {
    // One line per broken state of the files, not one per check.
    broken_digest_ = digest;
    logLine(error + "; keeping the previous configuration");
    return active_;
  }
  broken_digest_.clear();
  active_ = std::move(fresh);
  return active_;
}

std::shared_ptr<boost::asio::ssl::context> WebGate::tlsContext() { return current()->tls; }

bool WebGate::mayBlock(const HttpRequest& request) {
  // A slow password check settles the answer alone; the next handler is asked only when the check
  // is quick.
  return !current()->auth->isQuick(request.header("Authorization")) || next_.mayBlock(request);
}

void WebGate::serve(const HttpRequest& request, const Respond& respond) {
  std::shared_ptr<Active> active = current();
  // The configuration stays with the answer, which may come after a reload.
  Respond withHeaders = [active, respond](HttpResponse response) {
    for (const auto& header : active->config.headers) {
      // The configured value replaces the handler's own. Names are compared exactly, which relies
      // on both sides using the canonical spelling.
      std::erase_if(response.headers, [&](const auto& h) { return h.first == header.first; });
      response.headers.push_back(header);
    }
    respond(std::move(response));
  };
  // The limit comes before the password check, so a refused request costs no bcrypt work, while
  // one with bad credentials has still used up a token.
  if (!active->limiter->allow()) return withHeaders(plainTextAnswer(429, "Too Many Requests\n"));
  if (!active->auth->check(request.header("Authorization"))) {
    HttpResponse refused = plainTextAnswer(401, "Unauthorized\n");
    refused.headers.emplace_back("WWW-Authenticate", "Basic");
    return withHeaders(std::move(refused));
  }
  next_.serve(request, withHeaders);
}

}  // namespace atera
