/*
 * Reads the YAML web configuration into a WebConfig and checks it on the way. loadWebConfig reads
 * the file and hands its text and directory to parseWebConfig, which walks the top-level map with
 * forEachKey and gives each section to its own function. These check single values as they meet
 * them; the TLS section also checks its settings against each other once its keys are read. The
 * first failed check ends the parse with one message, usually with its line. PEM files named by
 * the TLS section are read here too, and their paths are gathered next to that of the
 * configuration.
 */
#include "service/web_config.h"

#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "base/text.h"

namespace atera {
namespace {

namespace fs = std::filesystem;

// Failures inside the parser travel as this exception up to parseWebConfig, which turns it into
// the one error text; it never leaves this file.
struct ConfigError {
  std::string text;
};

// yaml-cpp counts lines from 0, people from 1.
int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

[[noreturn]] void failAt(const YAML::Node& node, const std::string& text) {
  if (node.Mark().is_null()) throw ConfigError{text};
  throw ConfigError{"line " + std::to_string(lineOf(node)) + ": " + text};
}

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A key without a value reads as empty text, which callers treat as not given or refuse by their
// own rules. Lists and maps are refused.
std::string scalar(const YAML::Node& node, const std::string& key) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) failAt(node, key + " must be a text");
  return node.Scalar();
}

// Unlike scalar, this refuses a key without a value: a null node is not a scalar. The decoding is
// yaml-cpp's, so "yes" and "on" count as true as well.
bool boolean(const YAML::Node& node, const std::string& key) {
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    failAt(node, key + " must be true or false");
  }
  return value;
}

// Pairs each text with its node, so that the caller can report a bad entry at its own line instead
// of the list's. A null list is an empty one.
std::vector<std::pair<std::string, YAML::Node>> listOf(const YAML::Node& node,
                                                       const std::string& key) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) failAt(node, key + " must be a list");
  for (const auto& item : node) out.emplace_back(scalar(item, key + " entry"), item);
  return out;
}

// Calls `handle` for each key of the map `node`, refusing repeated keys and, when `known` is
// given, keys outside it.
void forEachKey(
    const YAML::Node& node, const std::string& where, const std::vector<std::string_view>& known,
    const std::function<void(const std::string&, const YAML::Node&, const YAML::Node&)>& handle) {
  // A section without content counts as an empty map: handle isn't called and the defaults stay.
  if (node.IsNull()) return;
  if (!node.IsMap()) failAt(node, where + " must be a map");
  std::set<std::string> seen;
  for (const auto& entry : node) {
    const YAML::Node& keyNode = entry.first;
    std::string key = scalar(keyNode, "a key of " + where);
    // An empty known list turns this check off, for maps whose keys are user names or are checked
    // by handle itself (the headers).
    if (!known.empty() && std::find(known.begin(), known.end(), key) == known.end()) {
      failAt(keyNode, "unknown key " + inQuotes(key) + " in " + where);
    }
    // Checked before handle runs, so a repeated key can't override the first or add a second
    // entry.
    if (!seen.insert(key).second) failAt(keyNode, "key " + inQuotes(key) + " repeated in " + where);
    handle(key, keyNode, entry.second);
  }
}

// The numbers are OpenSSL's own protocol versions, so makeServerTlsContext can pass them on as
// they are. They grow with the version, which the minimum and maximum check in tlsConfig relies
// on.
int tlsVersion(const YAML::Node& node, const std::string& key) {
  static const std::map<std::string, int, std::less<>> kVersions = {
      {"TLS10", 0x0301}, {"TLS11", 0x0302}, {"TLS12", 0x0303}, {"TLS13", 0x0304}};
  std::string text = scalar(node, key);
  auto it = kVersions.find(text);
  if (it == kVersions.end()) {
    failAt(node, "unknown TLS version " + inQuotes(text) + " for " + key +
                     " (TLS10, TLS11, TLS12 or TLS13)");
  }
  return it->second;
}

// The empty name lets client_auth_type stand without a value and mean the same as NoClientCert.
ClientAuth clientAuth(const YAML::Node& node) {
  static const std::map<std::string, ClientAuth, std::less<>> kTypes = {
      {"", ClientAuth::kNoClientCert},
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
      {"RequireClientCert", ClientAuth::kRequireAnyClientCert},  // the older name
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert}};
  std::string text = scalar(node, "client_auth_type");
  auto it = kTypes.find(text);
  if (it == kTypes.end()) failAt(node, "unknown client_auth_type " + inQuotes(text));
  return it->second;
}

// IANA suite name -> OpenSSL name, for every suite of TLS 1.2 and earlier this OpenSSL knows;
// TLS 1.3 suites map to the empty text (they are not configurable, as in the shared format).
const std::map<std::string, std::string, std::less<>>& cipherNames() {
  // Built on the first call, once even with several threads, and deliberately not freed, so the
  // returned reference stays valid until the process ends.
  static const auto* names = [] {
    auto* out = new std::map<std::string, std::string, std::less<>>();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    // Level 0 keeps in the list the suites that OpenSSL's default security level would hide. If
    // this fails the map stays empty, and any configured suite is then reported as unknown.
    if (!ctx || SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0") != 1) {
      return out;
    }
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
      const char* iana = SSL_CIPHER_standard_name(c);
      if (iana == nullptr) continue;
      // "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" maps to "ECDHE-RSA-AES128-GCM-SHA256", the
      // spelling SSL_CTX_set_cipher_list takes. The empty text for TLS 1.3 lets tlsConfig tell
      // such a suite from an unknown one.
      bool tls13 = std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3";
      (*out)[iana] = tls13 ? std::string() : std::string(SSL_CIPHER_get_name(c));
    }
    return out;
  }();
  return *names;
}

// Gives the group name that SSL_CTX_set1_groups_list understands; the order of the configured list
// is kept.
std::string curveName(const YAML::Node& node, const std::string& text) {
  static const std::map<std::string, std::string, std::less<>> kCurves = {
      {"CurveP256", "P-256"}, {"CurveP384", "P-384"}, {"CurveP521", "P-521"}, {"X25519", "X25519"}};
  auto it = kCurves.find(text);
  if (it == kCurves.end()) {
    failAt(node, "unknown curve " + inQuotes(text) + " (CurveP256, CurveP384, CurveP521, X25519)");
  }
  return it->second;
}

// Relative names count from dir, the configuration's directory, and not from the working
// directory: "c.pem" with dir "/etc/web" gives "/etc/web/c.pem".
std::string resolve(const fs::path& dir, const std::string& file) {
  fs::path p(file);
  return (p.is_absolute() ? p : dir / p).string();
}

// Fills `pem` from the inline form or the file, refusing both together.
void pemFrom(const YAML::Node& tls, const char* inlineKey, const char* fileKey, const fs::path& dir,
             std::string* pem, std::string* source, int* line, std::vector<fs::path>* files) {
  // The node is const, so looking up a missing key adds nothing to the map and gives a node that
  // tests false.
  const YAML::Node inlineNode = tls[inlineKey];
  const YAML::Node fileNode = tls[fileKey];
  std::string text = inlineNode ? scalar(inlineNode, inlineKey) : std::string();
  std::string file = fileNode ? scalar(fileNode, fileKey) : std::string();
  // Only texts that aren't empty conflict, so an empty "cert" next to a filled "cert_file" is
  // accepted. With neither given the outputs stay as they were, and the caller decides whether
  // that is an error.
  if (!text.empty() && !file.empty()) {
    failAt(fileNode, std::string(inlineKey) + " and " + fileKey + " are both given");
  }
  if (!file.empty()) {
    // The source and line are kept beyond this check: makeServerTlsContext names them when the PEM
    // text was readable but holds no usable key or certificate.
    std::string path = resolve(dir, file);
    *source = std::string(fileKey) + " " + path;
    *line = lineOf(fileNode);
    files->push_back(path);
    if (!readWholeFile(path, pem)) failAt(fileNode, "can't read " + *source);
  } else if (!text.empty()) {
    *pem = std::move(text);
    *source = inlineKey;
    *line = lineOf(inlineNode);
  }
}

// Works in two steps, because keys may come in any order: first each key is checked alone, then
// the PEM texts are read and the rules that span several keys are applied.
TlsServerConfig tlsConfig(const YAML::Node& node, const fs::path& dir,
                          std::vector<fs::path>* files) {
  TlsServerConfig tls;
  forEachKey(node, "tls_server_config",
             {"cert_file", "key_file", "cert", "key", "client_auth_type", "client_ca_file",
              "client_ca", "client_allowed_sans", "min_version", "max_version", "cipher_suites",
              "prefer_server_cipher_suites", "curve_preferences"},
             [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
               if (key == "client_auth_type") {
                 tls.client_auth = clientAuth(value);
               } else if (key == "client_allowed_sans") {
                 for (auto& [san, item] : listOf(value, key))
                   tls.client_allowed_sans.push_back(san);
               } else if (key == "min_version") {
                 tls.min_version = tlsVersion(value, key);
               } else if (key == "max_version") {
                 tls.max_version = tlsVersion(value, key);
               } else if (key == "cipher_suites") {
                 for (auto& [name, item] : listOf(value, key)) {
                   auto it = cipherNames().find(name);
                   if (it == cipherNames().end())
                     failAt(item, "unknown cipher suite " + inQuotes(name));
                   // A TLS 1.3 suite is accepted but adds nothing. When the list names no others,
                   // cipher_suites stays empty and makeServerTlsContext leaves OpenSSL's own list
                   // in place.
                   if (!it->second.empty()) tls.cipher_suites.push_back(it->second);
                 }
               } else if (key == "prefer_server_cipher_suites") {
                 tls.prefer_server_cipher_suites = boolean(value, key);
               } else if (key == "curve_preferences") {
                 for (auto& [name, item] : listOf(value, key)) {
                   tls.curve_preferences.push_back(curveName(item, name));
                 }
               } else {
                 // Called for its check alone, so that a list or map under a PEM key fails here;
                 // the text is dropped.
                 scalar(value, key);  // the PEM keys are read below, in a fixed order
               }
             });
  if (node.IsNull()) return tls;
  // Certificate, key, then client CA: with several bad entries the same one is reported whatever
  // their order in the file.
  pemFrom(node, "cert", "cert_file", dir, &tls.cert, &tls.cert_source, &tls.cert_line, files);
  pemFrom(node, "key", "key_file", dir, &tls.key, &tls.key_source, &tls.key_line, files);
  pemFrom(node, "client_ca", "client_ca_file", dir, &tls.client_ca, &tls.client_ca_source,
          &tls.client_ca_line, files);
  // This also catches a PEM file that was read but is empty.
  if (tls.cert.empty()) failAt(node, "tls_server_config needs cert_file (or cert)");
  if (tls.key.empty()) failAt(node, "tls_server_config needs key_file (or key)");
  // TLS13 as minimum with TLS12 as maximum is 0x0304 > 0x0303 and fails. The maximum may be the
  // default, with no key to point at; the error then names the section's line.
  if (tls.min_version > tls.max_version) {
    failAt(node["max_version"] ? node["max_version"] : node,
           "max_version is lower than min_version");
  }
  bool verifies = tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                  tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  // Both verifying modes need a CA to check the client's chain against.
  if (verifies && tls.client_ca.empty()) {
    failAt(node["client_auth_type"], "this client_auth_type needs client_ca_file (or client_ca)");
  }
  // Only kNoClientCert is refused here. The modes that request a certificate without verifying it
  // may have a CA, since makeServerTlsContext sends its names to clients with the request.
  if (!verifies && !tls.client_ca.empty() && tls.client_auth != ClientAuth::kRequestClientCert &&
      tls.client_auth != ClientAuth::kRequireAnyClientCert) {
    failAt(node["client_ca_file"] ? node["client_ca_file"] : node["client_ca"],
           "a client CA is given but client_auth_type doesn't ask for client certificates");
  }
  // makeServerTlsContext installs the SAN check for these two modes only; with another mode the
  // list would have no effect, so it is refused.
  if (!tls.client_allowed_sans.empty() && tls.client_auth != ClientAuth::kRequireAnyClientCert &&
      tls.client_auth != ClientAuth::kRequireAndVerifyClientCert) {
    failAt(node["client_allowed_sans"],
           "client_allowed_sans needs client_auth_type RequireAnyClientCert or "
           "RequireAndVerifyClientCert");
  }
  return tls;
}

// The documented extra headers, in their canonical spelling, and the values some of them allow.
struct HeaderRule {
  std::string_view name;
  std::vector<std::string_view> values;  // empty: any value
};
// Names are matched without regard to case, and the spelling here is the one stored:
// "x-frame-options: DENY" is kept as "X-Frame-Options" with the value "DENY".
const HeaderRule kHeaderRules[] = {
    {"Content-Security-Policy", {}},         {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-Content-Type-Options", {"nosniff"}}, {"X-XSS-Protection", {}},
    {"Strict-Transport-Security", {}},
};

void httpServerConfig(const YAML::Node& node, WebConfig* out) {
  forEachKey(node, "http_server_config", {"http2", "headers"},
             [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
               if (key == "http2") {
                 out->http2 = boolean(value, key);
                 return;
               }
               forEachKey(
                   value, "headers", {},
                   [&](const std::string& name, const YAML::Node& nameNode, const YAML::Node& v) {
                     const HeaderRule* rule = nullptr;
                     for (const auto& r : kHeaderRules) {
                       // The names in the table differ, so at most one rule matches and the loop
                       // needs no break.
                       if (asciiEqualFold(r.name, name)) rule = &r;
                     }
                     if (rule == nullptr)
                       failAt(nameNode, "header " + inQuotes(name) + " is not allowed");
                     std::string text = scalar(v, name);
                     // A rule without values allows any text, even an empty one; otherwise the
                     // text must equal one of the values, ignoring case.
                     bool allowed = rule->values.empty();
                     for (auto a : rule->values) allowed |= asciiEqualFold(a, text);
                     if (!allowed)
                       failAt(v, "value " + inQuotes(text) + " is not allowed for " +
                                     std::string(rule->name));
                     out->headers.emplace_back(std::string(rule->name), text);
                   });
             });
}

// A duration in the Prometheus form: one or more <number><unit>, units y w d h m s ms.
bool parseDuration(std::string_view text, std::chrono::nanoseconds* out) {
  using namespace std::chrono;
  // "ms" must stand before "m": "500ms" would otherwise match as 500 minutes and leave an "s" that
  // fails to parse. A year counts as 365 days.
  static const std::pair<std::string_view, nanoseconds> kUnits[] = {
      {"ms", milliseconds(1)}, {"y", hours(24 * 365)}, {"w", hours(24 * 7)}, {"d", hours(24)},
      {"h", hours(1)},         {"m", minutes(1)},      {"s", seconds(1)}};
  // Zero is the one number allowed without a unit; "5" fails below because no unit matches.
  if (text == "0") {
    *out = nanoseconds(0);
    return true;
  }
  nanoseconds total(0);
  if (text.empty()) return false;
  // Each round takes one number and its unit: "1h30m" adds 1 hour, then 30 minutes, for 90 minutes
  // in all. The result is written only when the whole text has been used up.
  while (!text.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars reads a minus sign, hence the test for n < 0. It skips no spaces and takes no
    // plus sign, so " 1s" and "+1s" fail, as does a number too big for 64 bits.
    if (ec != std::errc() || end == text.data() || n < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    bool matched = false;
    for (const auto& [unit, length] : kUnits) {
      if (text.starts_with(unit)) {
        total += n * length;
        text.remove_prefix(unit.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  *out = total;
  return true;
}

// A key that is left out keeps the value already in out.
void rateLimit(const YAML::Node& node, RateLimit* out) {
  forEachKey(node, "rate_limit", {"interval", "burst"},
             [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
               std::string text = scalar(value, key);
               if (key == "interval") {
                 if (!parseDuration(text, &out->interval)) {
                   failAt(value, "interval must be a duration such as 1s or 500ms");
                 }
               } else {
                 int burst = -1;
                 auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), burst);
                 // The test of end refuses trailing text such as "5x" or "1.5"; ec covers an empty
                 // text and a number too big for int.
                 if (ec != std::errc() || end != text.data() + text.size() || burst < 0) {
                   failAt(value, "burst must be a whole number");
                 }
                 out->burst = burst;
               }
             });
}

}  // namespace

// Checks the form only: "$2b$10$" is 7 characters, and 53 characters of salt and digest make up
// the 60. The length is tested first, so the fixed positions read after it exist.
bool isBcryptHash(std::string_view hash) {
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return false;
  }
  // The two digits "12" give 1 * 10 + 2 = 12. bcrypt defines costs from 4 to 31.
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/';
  });
}

bool readWholeFile(const fs::path& path, std::string* out) {
  std::error_code ec;
  // Some platforms let a directory be opened as a stream, so it is refused first. A missing path
  // is no directory and fails at the open below.
  if (fs::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  // For an empty file this sets the fail state of buffer, not of in, so the file still counts as
  // read and gives an empty text.
  buffer << in.rdbuf();
  if (in.bad()) return false;
  *out = std::move(buffer).str();
  return true;
}

bool parseWebConfig(std::string_view text, const fs::path& dir, WebConfig* out,
                    std::string* error) {
  // Filled apart from out, which is assigned only after every check has passed: after a failure
  // the caller's settings are as before.
  WebConfig config;
  try {
    YAML::Node root;
    try {
      // Syntax errors are given their line here. The outer YAML handler is for what yaml-cpp
      // throws later, while the nodes are being read.
      root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
      throw ConfigError{"line " + std::to_string(e.mark.line + 1) + ": " + e.msg};
    }
    // An empty file loads as null and is accepted: every setting keeps its default.
    if (!root.IsNull() && !root.IsMap()) failAt(root, "the file must hold a map of settings");
    forEachKey(
        root, "the file",
        {"tls_server_config", "http_server_config", "basic_auth_users", "rate_limit"},
        [&](const std::string& key, const YAML::Node&, const YAML::Node& value) {
          if (key == "tls_server_config") {
            // An empty section leaves the server on plain HTTP.
            if (!value.IsNull() && !(value.IsMap() && value.size() == 0)) {
              config.tls = tlsConfig(value, dir, &config.files);
            } else if (!value.IsNull() && !value.IsMap()) {
              failAt(value, "tls_server_config must be a map");
            }
          } else if (key == "http_server_config") {
            httpServerConfig(value, &config);
          } else if (key == "rate_limit") {
            rateLimit(value, &config.rate_limit);
          } else {
            forEachKey(
                value, "basic_auth_users", {},
                [&](const std::string& user, const YAML::Node& userNode, const YAML::Node& hash) {
                  std::string h = scalar(hash, "the hash of " + inQuotes(user));
                  // The message names the user, never the value.
                  if (!isBcryptHash(h)) {
                    // A user without a hash is reported at the line of the name, as there is no
                    // value to point at.
                    failAt(hash.IsNull() ? userNode : hash,
                           "the hash of user " + inQuotes(user) + " is not a bcrypt hash");
                  }
                  config.basic_auth_users.emplace_back(user, h);
                });
          }
        });
  } catch (const ConfigError& e) {
    *error = e.text;
    return false;
  } catch (const YAML::Exception& e) {
    *error = "line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
    return false;
  }
  *out = std::move(config);
  return true;
}

bool loadWebConfig(const fs::path& path, WebConfig* out, std::string* error) {
  std::string text;
  if (!readWholeFile(path, &text)) {
    // The overload with an error code doesn't throw, so a failing lookup still ends in an error
    // text.
    std::error_code ec;
    *error = fs::exists(path, ec) ? "can't read the file" : "no such file";
    return false;
  }
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent path; "." then stands for the directory that relative PEM
  // paths start from.
  if (!parseWebConfig(text, dir.empty() ? fs::path(".") : dir, out, error)) return false;
  // The configuration goes first, before the PEM files in the order they were read. This comes
  // after the parse because parseWebConfig replaces the whole of out.
  out->files.insert(out->files.begin(), path);
  return true;
}

}  // namespace atera
