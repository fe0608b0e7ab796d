// The throwaway CA and server certificate of the test double, made with the OpenSSL API at run
// time so that no private key ever sits in the repository.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "test_server.h"

namespace atera::testserver {
namespace {

// The deleters let the OpenSSL objects live in unique_ptr, so they are released on each return
// path below.
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Aborts instead of returning an error, so the code after each check can rely on the OpenSSL call
// having worked.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

// Builds one extension from OpenSSL's text syntax and appends it (position -1). The context names
// issuer and subject because some values are computed from them: "hash" needs the subject's public
// key and "keyid" the issuer's key identifier, so both must be in place before the call.
// X509_add_ext stores a copy, so the extension made here is still ours to free.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("X509_add_ext");
  X509_EXTENSION_free(ext);
}

// Makes and signs one certificate. A null `issuer` makes it self-signed, and the caller then
// passes the certificate's own key as `issuerKey`. `sans` and `usage` matter for leaf certificates
// alone; the CA branch ignores them.
Cert makeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
              bool ca, const char* sans = "DNS:localhost,IP:127.0.0.1",
              const char* usage = "serverAuth") {
  Cert cert(X509_new());
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions. Validity
  // runs from one hour ago, which tolerates a client whose clock is slightly behind, to 30 days
  // ahead (2,592,000 seconds).
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    fail("X509 set-up");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                 0) != 1) {
    fail("X509_NAME_add_entry_by_txt");
  }
  // For a self-signed certificate the signer is the certificate itself. Its subject name must
  // therefore already be filled in, as the next line copies it into the issuer field.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) fail("issuer");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copied from the issuer's subject key identifier, which the CA received when it went through
    // this same function.
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, usage);
    // An empty list leaves the extension out altogether, giving a certificate with nothing but its
    // common name.
    if (sans[0] != '\0') addExtension(cert.get(), signer, NID_subject_alt_name, sans);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's length, not 1, on success, hence the comparison with 0.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) fail("X509_sign");
  return cert;
}

// Runs an OpenSSL PEM writer against a memory BIO and returns the text. `write` gets the BIO and
// must return 1 on success.
template <typename Write>
std::string toPem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) fail("PEM write");
  char* data = nullptr;
  // `data` points into the BIO's own memory and has no terminating zero, so it is copied by length
  // before the BIO is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string keyPem(EVP_PKEY* key);

// Makes a CA with serial 1 and a localhost certificate with serial 2 signed by it. The CA's
// private key is freed on return and is not part of the result, so nothing more can be issued
// under this CA; TestCa keeps its key for that purpose.
TestCertificates generate() {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) fail("EVP_EC_gen");
  Cert ca = makeCert(caKey.get(), "atera test CA", 1, nullptr, caKey.get(), true);
  Cert server = makeCert(serverKey.get(), "localhost", 2, ca.get(), caKey.get(), false);
  TestCertificates out;
  out.ca_pem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.server_cert_pem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  out.server_key_pem = keyPem(serverKey.get());
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  return toPem([&](BIO* b) {
    // With no cipher and no passphrase the key is written unencrypted, so it can be loaded without
    // a password prompt.
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace

// What a TestCa needs to go on issuing. Serials start at 2 because the CA's own certificate takes
// 1, and each issued certificate takes the next, so no two under one CA share a serial. The
// counter has no lock, so calls to issue on the same CA must not overlap.
struct TestCa::State {
  Key key;
  Cert cert;
  std::string pem;
  long next_serial = 2;
};

TestCa::TestCa(const std::string& name) : state_(std::make_shared<State>()) {
  state_->key.reset(EVP_EC_gen("P-256"));
  if (!state_->key) fail("EVP_EC_gen");
  state_->cert = makeCert(state_->key.get(), name.c_str(), 1, nullptr, state_->key.get(), true);
  state_->pem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, state_->cert.get()); });
}

const std::string& TestCa::certPem() const { return state_->pem; }

// Each call makes a fresh key pair and signs its certificate with the CA's key. `client` picks the
// extended key usage, which a verifying peer checks against the role the certificate is used in.
// The method is const yet advances the serial, since the state sits behind a pointer.
TestCa::Issued TestCa::issue(const std::string& commonName, const std::string& sans,
                             bool client) const {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("EVP_EC_gen");
  Cert cert =
      makeCert(key.get(), commonName.c_str(), state_->next_serial++, state_->cert.get(),
               state_->key.get(), false, sans.c_str(), client ? "clientAuth" : "serverAuth");
  Issued out;
  out.cert_pem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = keyPem(key.get());
  return out;
}

const TestCertificates& TestCertificates::get() {
  // A function-local static is initialised once even when several threads arrive together, so
  // servers and clients in one process see the same CA.
  static const TestCertificates certs = generate();
  return certs;
}

void TestCertificates::writeCa(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary);
  out << ca_pem;
  // Flushing here brings a failed open or write to light while it can still be reported; the
  // destructor would swallow it.
  if (!out.flush()) fail("writing the CA file");
}

}  // namespace atera::testserver
