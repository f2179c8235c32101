/*
 * Builds up to two TLS server contexts, each pairing a private key with a certificate signed by
 * that same key, and creates server connections from the current one. Setup must succeed before
 * the first connection is made, because it fills the context slots in the shared state. Each new
 * connection reads the current index once, so a switch leaves existing connections on their old
 * key. The switch comes from the handshake count or a direct call, and only goes from first to
 * second.
 */
#include "sim/sim_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace {

constexpr long kValidBeforeSeconds = 24L * 3600;           // a day back, for skewed clocks
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;      // ten years, as devices ship
constexpr size_t kFingerprintBytes = 32;                   // SHA-256
constexpr int kSerial = 1;

struct TlsState {
  SSL_CTX* contexts[2] = {nullptr, nullptr};  // first and second key
  int current = 0;                            // the key new connections get
  int handshakes = 0;                         // finished with the first key
  int switch_after = 0;                       // 0: on SIGUSR1 only
};
TlsState tls;

void print_errors(const char* what) {
  fprintf(stderr, "quillet-scanner-sim: TLS: %s\n", what);
  ERR_print_errors_fp(stderr);
}

EVP_PKEY* load_key(const std::string& path) {
  if (path.empty()) return EVP_EC_gen("P-256");
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    fprintf(stderr, "quillet-scanner-sim: cannot read key %s\n", path.c_str());
    return nullptr;
  }
  // With no callback given, OpenSSL asks for the passphrase on the terminal if the key is
  // encrypted.
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (key == nullptr) print_errors(("no private key in " + path).c_str());
  return key;
}

// A self-signed certificate for `key`, as devices make for themselves.
X509* make_certificate(EVP_PKEY* key) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert);
  const unsigned char cn[] = "quillet-scanner-sim";
  // The order matters: the issuer is copied from the subject, so the CN must be in place first,
  // and the signature covers all the other fields, so it comes last. Version 2 means X.509 v3, as
  // the field counts from zero.
  bool ok = X509_set_version(cert, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), kSerial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -kValidBeforeSeconds) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), kValidSeconds) != nullptr &&
            X509_set_pubkey(cert, key) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

void print_fingerprint(EVP_PKEY* key, const char* which) {
  unsigned char* der = nullptr;
  // Hashes the encoded public key, not the certificate, so a key file gives the same fingerprint
  // on every run although the certificate's dates change. OpenSSL allocates the buffer because der
  // is null.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return;
  unsigned char digest[kFingerprintBytes];
  unsigned int digest_length = 0;
  if (EVP_Digest(der, static_cast<size_t>(n), digest, &digest_length, EVP_sha256(), nullptr) == 1 &&
      digest_length == kFingerprintBytes) {
    printf("quillet-scanner-sim: TLS %s SHA-256 ", which);
    for (unsigned char b : digest) printf("%02x", b);
    printf("\n");
  }
  OPENSSL_free(der);
}

SSL_CTX* make_context(const std::string& key_path, const char* which) {
  EVP_PKEY* key = load_key(key_path);
  if (key == nullptr) {
    print_errors("no key");
    return nullptr;
  }
  X509* cert = make_certificate(key);
  SSL_CTX* ctx = cert != nullptr ? SSL_CTX_new(TLS_server_method()) : nullptr;
  bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  if (ok) {
    // A client that closes without close_notify has still sent whole
    // requests; the HTTP framing decides.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A non-blocking write may take only part of the data, and its retry may pass the same bytes
    // from a different address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    print_fingerprint(key, which);
  } else {
    print_errors("cannot make the certificate");
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  // The context holds its own references, so these are released on success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

int sim_tls_setup(const SimOptions& options) {
  tls.switch_after = options.tls_key2_after;
  tls.contexts[0] = make_context(options.tls_key_path, "key");
  if (tls.contexts[0] == nullptr) return 0;
  if (!options.tls_key2_path.empty()) {
    tls.contexts[1] = make_context(options.tls_key2_path, "key2");
    if (tls.contexts[1] == nullptr) return 0;
  }
  return 1;
}

SSL* sim_tls_new(int fd) {
  SSL* ssl = SSL_new(tls.contexts[tls.current]);
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return ssl;
}

void sim_tls_handshake_done() {
  if (tls.current != 0) return;
  tls.handshakes++;
  // With switch_after 2, the second finished handshake sets current to 1, and later calls return
  // before counting.
  if (tls.switch_after > 0 && tls.handshakes >= tls.switch_after) sim_tls_switch_key();
}

void sim_tls_switch_key() {
  if (tls.contexts[1] != nullptr) tls.current = 1;
}
