#include "service/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace atera {
namespace {

namespace ssl = boost::asio::ssl;

std::string at(int line, const std::string& text) {
  return line > 0 ? "line " + std::to_string(line) + ": " + text : text;
}

// The reason of OpenSSL's latest error, without the library's code numbers; `fallback` when
// OpenSSL gave none.
std::string opensslReason(const char* fallback = "invalid PEM data") {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  return reason != nullptr ? reason : fallback;
}

// The allowed SANs of one context, reachable from the verify callback through SSL_CTX ex data.
// The context owns the list: OpenSSL frees it with the context.
void freeSans(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::vector<std::string>*>(ptr);
}
int sansIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSans);
  return index;
}

void freeNames(STACK_OF(X509_NAME) * names) { sk_X509_NAME_pop_free(names, X509_NAME_free); }

bool sanAllowed(X509* cert, const std::vector<std::string>& allowed) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string text;
    if (name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) {
      const ASN1_STRING* s = name->d.ia5;
      text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                  static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char buf[64] = {};
      int len = ASN1_STRING_length(ip);
      const unsigned char* d = ASN1_STRING_get0_data(ip);
      if (len == 4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
        text = buf;
      } else if (len == 16) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), d, 16);
        text = boost::asio::ip::address_v6(bytes).to_string();
      }
    } else {
      continue;
    }
    found = std::find(allowed.begin(), allowed.end(), text) != allowed.end();
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Verification callbacks. `verified` is OpenSSL's verdict for the certificate at hand.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

int checkSans(bool verify, int verified, X509_STORE_CTX* store) {
  if (verify && verified != 1) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return verify ? verified : 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* allowed = static_cast<const std::vector<std::string>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sansIndex()));
  if (allowed == nullptr) return 1;
  return sanAllowed(X509_STORE_CTX_get_current_cert(store), *allowed) ? 1 : 0;
}
int verifyWithSans(int verified, X509_STORE_CTX* store) { return checkSans(true, verified, store); }
int anyWithSans(int verified, X509_STORE_CTX* store) { return checkSans(false, verified, store); }

// Sends the subject names of the certificates in `pem` with each certificate request. False when
// OpenSSL can't allocate or copy a name.
bool setClientCaNames(SSL_CTX* native, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<STACK_OF(X509_NAME), decltype(&freeNames)> names(sk_X509_NAME_new_null(),
                                                                   freeNames);
  if (!bio || !names) return false;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert));
    X509_free(cert);
    if (name == nullptr) return false;
    if (sk_X509_NAME_push(names.get(), name) <= 0) {
      X509_NAME_free(name);
      return false;
    }
  }
  // The loop ends on the "no start line" error at the end of the text; that one is expected.
  ERR_clear_error();
  SSL_CTX_set_client_CA_list(native, names.release());  // the context takes the list
  return true;
}

}  // namespace

std::shared_ptr<ssl::context> makeServerTlsContext(const TlsServerConfig& config,
                                                   std::string* error) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  boost::system::error_code ec;

  // The key and chain come from the PEM text already read, so that what is checked is what
  // serves. The key goes first: OpenSSL refuses a key that doesn't match a certificate already
  // loaded without saying why.
  ctx->use_private_key(boost::asio::buffer(config.key), ssl::context::pem, ec);
  if (ec) {
    *error = at(config.key_line,
                config.key_source + ": no usable private key (" + opensslReason() + ")");
    return nullptr;
  }
  ctx->use_certificate_chain(boost::asio::buffer(config.cert), ec);
  if (ec) {
    *error = at(config.cert_line,
                config.cert_source + ": no usable certificate (" + opensslReason() + ")");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    *error = at(config.key_line,
                config.key_source + " doesn't match the certificate of " + config.cert_source);
    return nullptr;
  }

  if (config.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(native, 0);
  if (SSL_CTX_set_min_proto_version(native, config.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(native, config.max_version) != 1) {
    *error = "min_version or max_version: a TLS version this OpenSSL doesn't offer (" +
             opensslReason("no reason given") + ")";
    return nullptr;
  }
  long options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (config.prefer_server_cipher_suites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(native, options);
  if (!config.cipher_suites.empty()) {
    std::string list;
    for (const auto& c : config.cipher_suites) list += (list.empty() ? "" : ":") + c;
    if (config.min_version < TLS1_2_VERSION) list += ":@SECLEVEL=0";
    if (SSL_CTX_set_cipher_list(native, list.c_str()) != 1) {
      ERR_clear_error();
      *error = "no usable cipher suite in cipher_suites";
      return nullptr;
    }
  }
  if (!config.curve_preferences.empty()) {
    std::string list;
    for (const auto& c : config.curve_preferences) list += (list.empty() ? "" : ":") + c;
    if (SSL_CTX_set1_groups_list(native, list.c_str()) != 1) {
      ERR_clear_error();
      *error = "curve_preferences names a curve this OpenSSL doesn't offer";
      return nullptr;
    }
  }

  if (!config.client_ca.empty()) {
    ctx->add_certificate_authority(boost::asio::buffer(config.client_ca), ec);
    if (ec) {
      *error = at(config.client_ca_line,
                  config.client_ca_source + ": no usable CA certificate (" + opensslReason() + ")");
      return nullptr;
    }
    // The CA names sent with the certificate request, so clients pick the right certificate.
    if (!setClientCaNames(native, config.client_ca)) {
      *error = at(config.client_ca_line, config.client_ca_source + ": cannot list the CA names (" +
                                             opensslReason("no reason given") + ")");
      return nullptr;
    }
  }

  if (!config.client_allowed_sans.empty()) {
    auto allowed = std::make_unique<std::vector<std::string>>(config.client_allowed_sans);
    const int index = sansIndex();
    if (index < 0 || SSL_CTX_set_ex_data(native, index, allowed.get()) != 1) {
      *error = "client_allowed_sans: cannot attach the names to the TLS context (" +
               opensslReason("no reason given") + ")";
      return nullptr;
    }
    static_cast<void>(allowed.release());  // the context frees the list (freeSans)
  }
  bool sans = !config.client_allowed_sans.empty();
  switch (config.client_auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, acceptAny);
      break;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         sans ? anyWithSans : acceptAny);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         sans ? verifyWithSans : nullptr);
      break;
  }
  // Sessions are resumed only within one context, so a rotated certificate or CA never lets
  // an old session in.
  static const unsigned char kSessionContext[] = "atera-alerts-exporter";
  if (SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1) != 1) {
    *error = "cannot set the TLS session context (" + opensslReason("no reason given") + ")";
    return nullptr;
  }
  return ctx;
}

}  // namespace atera
