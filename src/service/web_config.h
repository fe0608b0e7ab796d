// The web configuration file: TLS, basic authentication, extra headers and a request rate limit
// for the front end, in the YAML format that Prometheus and its exporters share
// (--web.config.file). Parsing is strict: an unknown key anywhere is an error.
//
// Pure functions on text and files; no shared state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atera {

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,          // asked for, neither required nor verified
  kRequireAnyClientCert,       // required, not verified
  kVerifyClientCertIfGiven,    // verified when sent
  kRequireAndVerifyClientCert  // required and verified: real client authentication
};

struct TlsServerConfig {
  std::string cert;       // PEM chain, inline or read from cert_file
  std::string key;        // PEM private key, inline or read from key_file
  std::string client_ca;  // PEM, inline or read from client_ca_file; empty when not given
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::vector<std::string> client_allowed_sans;
  int min_version = 0x0303;  // protocol numbers: 0x0301 TLS 1.0 ... 0x0304 TLS 1.3
  int max_version = 0x0304;
  std::vector<std::string> cipher_suites;  // OpenSSL names of the IANA names written
  bool prefer_server_cipher_suites = true;
  std::vector<std::string> curve_preferences;  // OpenSSL group names ("P-256", "X25519")
  // Where cert, key and client CA came from ("cert_file /etc/x.pem", "cert") and the line
  // that names them, for the messages about their content.
  std::string cert_source, key_source, client_ca_source;
  int cert_line = 0, key_line = 0, client_ca_line = 0;
};

struct RateLimit {
  std::chrono::nanoseconds interval{0};  // one token per interval; 0: no limit
  int burst = 0;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;                                 // nullopt: plain HTTP
  std::vector<std::pair<std::string, std::string>> basic_auth_users;  // user, bcrypt hash
  std::vector<std::pair<std::string, std::string>> headers;           // canonical name, value
  bool http2 = true;  // accepted for compatibility; the server speaks HTTP/1.1
  RateLimit rate_limit;
  // Every file the configuration read, itself first, so that a change to any is noticed.
  std::vector<std::filesystem::path> files;
};

// Parses the YAML `text` of a web configuration file. Relative file names in it are read
// relative to `dir` (the file's own directory). Returns false and sets `error` to
// "line N: <problem>" (or just "<problem>" when no line applies) for a syntax error, an unknown
// or repeated key, a value of the wrong type, an unknown TLS version, client authentication type,
// cipher suite, curve or header, a hash that is not bcrypt, or a file that can't be read. The
// certificate and key themselves are checked when the TLS context is built.
bool parseWebConfig(std::string_view text, const std::filesystem::path& dir, WebConfig* out,
                    std::string* error);

// Reads and parses the file at `path`. On failure `error` names the problem as above; the
// caller adds the file's name.
bool loadWebConfig(const std::filesystem::path& path, WebConfig* out, std::string* error);

// True for a bcrypt hash in modular crypt form: "$2a$", "$2b$" or "$2y$", a two-digit cost
// from 04 to 31, "$", then 53 characters of bcrypt's base64 alphabet.
bool isBcryptHash(std::string_view hash);

// Reads a whole file; false when it can't be opened or read.
bool readWholeFile(const std::filesystem::path& path, std::string* out);

}  // namespace atera
