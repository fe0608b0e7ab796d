// Our own strict base64 decoder: OpenSSL's EVP_DecodeBlock skips blanks and hides how much
// padding there was, and an Authorization header must be read exactly.
#include "service/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "base/text.h"

namespace atera {
namespace {

constexpr std::size_t kCacheSize = 64;

// Checked against when the user is unknown, so that such a request costs what a known one
// does (cost 10, like the hashes operators make).
constexpr const char* kDummyHash = "$2y$10$abcdefghijklmnopqrstuu5Qv1yB0tZ3m3YtjbJ6Hs4pVOk9jWG0y";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, nothing else (no blanks, no line breaks).
bool base64Decode(std::string_view in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        // Padding only at the very end, at most two.
        if (i + 4 != in.size() || j < 2) return false;
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[j] = base64Value(c);
      if (v[j] < 0) return false;
    }
    unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

// bcrypt through libxcrypt; the comparison takes the same time wherever the texts differ.
bool bcryptMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* computed = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (computed == nullptr || computed[0] == '*') return false;
  std::string_view c(computed);
  return c.size() == hash.size() && CRYPTO_memcmp(c.data(), hash.data(), hash.size()) == 0;
}

}  // namespace

bool parseBasicAuthorization(std::string_view header, std::string* user, std::string* password) {
  constexpr std::string_view kScheme = "basic";
  if (header.size() <= kScheme.size() || !asciiStartsWithFold(header, kScheme)) return false;
  header.remove_prefix(kScheme.size());
  if (header[0] != ' ' && header[0] != '\t') return false;
  header = trimBlanks(header);
  std::string decoded;
  if (!base64Decode(header, &decoded)) return false;
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

BasicAuthChecker::BasicAuthChecker(const std::vector<std::pair<std::string, std::string>>& users) {
  for (const auto& [user, hash] : users) users_[user] = hash;
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    // Without randomness the cache is simply not used (see cacheKey).
    secret_.fill(0);
  }
}

bool BasicAuthChecker::cacheKey(const std::string* authorization, std::string* user,
                                std::string* password, Digest* key) const {
  if (authorization == nullptr || !parseBasicAuthorization(*authorization, user, password)) {
    return false;
  }
  auto it = users_.find(*user);
  const std::string& hash = it == users_.end() ? std::string() : it->second;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  // Lengths in front of each part, so that no two different triples feed the same bytes.
  auto feed = [&](const void* data, std::size_t size) {
    std::size_t n = size;
    return EVP_DigestUpdate(md.get(), &n, sizeof n) == 1 &&
           EVP_DigestUpdate(md.get(), data, size) == 1;
  };
  return md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
         feed(secret_.data(), secret_.size()) && feed(user->data(), user->size()) &&
         feed(hash.data(), hash.size()) && feed(password->data(), password->size()) &&
         EVP_DigestFinal_ex(md.get(), key->data(), &len) == 1 && len == key->size();
}

bool BasicAuthChecker::cached(const Digest& key) {
  std::lock_guard lock(mu_);
  return std::any_of(recent_.begin(), recent_.end(), [&](const Digest& d) {
    return CRYPTO_memcmp(d.data(), key.data(), key.size()) == 0;
  });
}

bool BasicAuthChecker::isQuick(const std::string* authorization) {
  if (!enabled()) return true;
  std::string user, password;
  Digest key;
  if (!cacheKey(authorization, &user, &password, &key)) return true;
  return cached(key);
}

bool BasicAuthChecker::check(const std::string* authorization) {
  if (!enabled()) return true;
  std::string user, password;
  if (authorization == nullptr || !parseBasicAuthorization(*authorization, &user, &password)) {
    return false;
  }
  Digest key;
  bool keyed = cacheKey(authorization, &user, &password, &key);
  if (keyed && cached(key)) return true;
  auto it = users_.find(user);
  bool known = it != users_.end();
  bool ok = bcryptMatches(password, known ? it->second : std::string(kDummyHash)) && known;
  if (ok && keyed) {
    std::lock_guard lock(mu_);
    recent_.push_back(key);
    if (recent_.size() > kCacheSize) recent_.pop_front();
  }
  return ok;
}

}  // namespace atera
