// HTTP basic authentication of the front end's requests against bcrypt hashes: parsing of the
// Authorization header, the check through libxcrypt, and a small cache of recent successes so
// that a scrape every few seconds doesn't pay bcrypt's cost each time.
//
// BasicAuthChecker is thread-safe; its cache holds digests, never a password.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atera {

// Reads the value of an Authorization header of the Basic scheme (scheme name in any case,
// then blanks, then the standard base64 of "user:password" with its padding). Returns false
// for any other scheme, malformed base64 or a decoded text without ":"; the password may
// itself hold ":".
bool parseBasicAuthorization(std::string_view header, std::string* user, std::string* password);

class BasicAuthChecker {
 public:
  // `users`: user name -> bcrypt hash, as checked by isBcryptHash.
  explicit BasicAuthChecker(const std::vector<std::pair<std::string, std::string>>& users);

  // False when no user is configured: every request passes.
  bool enabled() const { return !users_.empty(); }

  // True when `authorization` (the header's value, or nullptr) holds the name and password of
  // a configured user. A cache miss costs one bcrypt computation (tens of milliseconds), also
  // for an unknown user, so that timing doesn't tell which users exist.
  bool check(const std::string* authorization);

  // True when check would answer without bcrypt: no users, no or malformed header, or a
  // credential checked successfully a moment ago.
  bool isQuick(const std::string* authorization);

 private:
  using Digest = std::array<unsigned char, 32>;
  // Keyed with a random secret of this checker, over the user, the stored hash and the
  // password; empty when the header doesn't parse.
  bool cacheKey(const std::string* authorization, std::string* user, std::string* password,
                Digest* key) const;
  bool cached(const Digest& key);

  std::map<std::string, std::string, std::less<>> users_;
  std::array<unsigned char, 32> secret_{};
  std::mutex mu_;              // guards recent_
  std::deque<Digest> recent_;  // successes, newest last; at most kCacheSize
};

}  // namespace atera
