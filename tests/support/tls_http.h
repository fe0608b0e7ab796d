// A minimal HTTPS client for the front-end tests, on OpenSSL over the plain socket of
// raw_http.h (so reads keep their time-out): it trusts one CA, may present a client
// certificate, may be pinned to old protocol versions, and sends exactly the bytes it is given.
// A connection belongs to one thread at a time; tlsRequest is thread-safe.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "raw_http.h"

namespace atera::testing {

struct TlsClientOptions {
  std::string ca_pem;    // the CA the server's certificate must chain to
  std::string cert_pem;  // a client certificate and its key, or empty
  std::string key_pem;
  int min_version = 0;  // e.g. TLS1_1_VERSION; 0: the library's defaults
  int max_version = 0;
};

class TlsConnection {
 public:
  TlsConnection(int port, const TlsClientOptions& options, int timeoutSeconds = 20)
      : raw_(port, timeoutSeconds), ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    if (!raw_.connected() || !ctx_) return;
    SSL_CTX* ctx = ctx_.get();
    if (options.min_version != 0 && options.min_version < TLS1_2_VERSION) {
      // Old versions are refused at the default security level: allow them on our side, so
      // that a refusal is the server's.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx, options.min_version);
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx, options.max_version);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!addPem(options.ca_pem, [&](X509* c) { return X509_STORE_add_cert(store, c); })) return;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!options.cert_pem.empty()) {
      if (!addPem(options.cert_pem, [&](X509* c) { return SSL_CTX_use_certificate(ctx, c); })) {
        return;
      }
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(
          BIO_new_mem_buf(options.key_pem.data(), static_cast<int>(options.key_pem.size())),
          BIO_free);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
      if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1) return;
      EVP_PKEY_free(key);
    }
    ssl_.reset(SSL_new(ctx));
    SSL_set_fd(ssl_.get(), raw_.fd());
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    SSL_set1_host(ssl_.get(), "localhost");
    handshake_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
  }

  // True when the handshake succeeded (over TLS 1.3 the server may still refuse the client's
  // certificate afterwards: the first read then fails).
  bool handshakeDone() const { return handshake_; }
  int version() const { return ssl_ ? SSL_version(ssl_.get()) : 0; }

  bool send(std::string_view bytes) {
    if (!handshake_) return false;
    while (!bytes.empty()) {
      int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::optional<RawResponse> read(bool noBody = false) {
    if (!handshake_) return std::nullopt;
    return readResponse(
        buffer_, [this] { return fill(); }, noBody);
  }

 private:
  template <class Use>
  static bool addPem(const std::string& pem, Use use) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) return false;
    bool ok = use(cert) == 1;
    X509_free(cert);
    return ok;
  }

  bool fill() {
    char chunk[16384];
    int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  RawConnection raw_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  bool handshake_ = false;
  std::string buffer_;
};

// One request over a fresh TLS connection; nullopt when the handshake or the exchange fails.
inline std::optional<RawResponse> tlsRequest(int port, const TlsClientOptions& options,
                                             std::string_view target,
                                             std::string_view extraHeaders = "") {
  TlsConnection c(port, options);
  if (!c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
              std::string(extraHeaders) + "Connection: close\r\n\r\n")) {
    return std::nullopt;
  }
  return c.read();
}

}  // namespace atera::testing
