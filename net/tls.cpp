// TLS client sessions over non-blocking sockets with OpenSSL.
//
// Every operation follows one rule: clear the thread's error queue, call the
// SSL_* operation, and only when SSL_get_error() says SSL_ERROR_WANT_READ or
// SSL_ERROR_WANT_WRITE report that the socket must become readable or
// writable. Any other outcome is final: the session is marked failed, its
// error queue cleared, and no close_notify is sent on it later (OpenSSL
// forbids SSL_shutdown after a fatal error).
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstring>

struct TlsSession {
  SSL* ssl;         // the OpenSSL session, bound to the caller's socket
  bool failed;      // a fatal error happened: no close_notify on this session
  bool unnotified;  // the peer closed the connection without close_notify
};

namespace {

// OpenSSL's read buffer with read-ahead: one socket read takes many 16 KiB
// records at once, about a tenth of the reads of a record at a time.
constexpr size_t kTlsReadBufferBytes = 256 * 1024;

constexpr char kHttpPrefix[] = "HTTP/";
static_assert(sizeof kHttpPrefix - 1 == kTlsProbeBytes, "the probe peeks at the whole prefix");

// Module state for the program's one thread: SIGPIPE ignored by
// tls_global_init, the context made by the first session.
struct TlsModule {
  SSL_CTX* client;  // shared by every client session; lives as long as the process
  bool ready;       // SIGPIPE is ignored
};
TlsModule tls_module = {nullptr, false};

SSL_CTX* make_client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  // Devices present self-signed certificates; the caller pins the key instead.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A close without close_notify is told apart from one with it (OpenSSL
  // 3.0 reports both alike under SSL_OP_IGNORE_UNEXPECTED_EOF, so that
  // option is not set): where the HTTP framing has ended the reply it does
  // not matter, but a body framed by the close alone is then cut. No
  // renegotiation: a scanner has no reason to ask for one mid-page.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // SSL_write takes one record at a time, as send() takes what fits, and its
  // retry may come from another address holding the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBufferBytes);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The result of an SSL_* operation that did not succeed, for the caller.
int wait_or_fail(TlsSession* s, int result) {
  int error = SSL_get_error(s->ssl, result);
  if (error == SSL_ERROR_WANT_READ) return kIoWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return kIoWantWrite;
  s->failed = true;
  ERR_clear_error();
  return kIoError;
}

}  // namespace

int tls_global_init() {
  if (tls_module.ready) return 0;
  // A write to a socket the scanner has reset must fail with EPIPE instead
  // of ending the program.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return -1;
  tls_module.ready = true;
  return 0;
}

TlsSession* tls_session_new(int fd) {
  if (fd < 0 || tls_global_init() != 0) return nullptr;
  // OpenSSL is set up by the first session, not at the program's start: its
  // set-up and the context's algorithm tables take about 3 MiB, which a run
  // that reaches only plain-HTTP scanners never needs. A failure is tried
  // again by the next session.
  if (tls_module.client == nullptr) {
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    tls_module.client = make_client_context();
    if (tls_module.client == nullptr) {
      ERR_clear_error();
      return nullptr;
    }
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(tls_module.client);
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  // The socket BIO does not close the socket when the session is freed. No
  // SSL_set_tlsext_host_name: scanners are addressed by IP literal, which
  // RFC 6066 keeps out of the server name.
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  return new TlsSession{ssl, false, false};
}

int tls_handshake(TlsSession* s) {
  if (s == nullptr || s->failed) return kIoError;
  ERR_clear_error();
  int result = SSL_do_handshake(s->ssl);
  if (result == 1) return 1;
  return wait_or_fail(s, result);
}

void tls_session_free(TlsSession* s) {
  if (s == nullptr) return;
  if (!s->failed && SSL_is_init_finished(s->ssl)) {
    // One attempt at close_notify: a full socket buffer or a peer that has
    // gone leaves it unsent, and nothing waits for the peer's own.
    ERR_clear_error();
    SSL_shutdown(s->ssl);
    ERR_clear_error();
  }
  SSL_free(s->ssl);
  delete s;
}

int tls_recv(TlsSession* s, char* buffer, int size) {
  if (s != nullptr && s->unnotified && buffer != nullptr && size >= 1) return 0;
  if (s == nullptr || s->failed || buffer == nullptr || size < 1) return kIoError;
  // SSL_read gives one record at a time: the block is filled from as many
  // as there are, so that the caller writes it in one piece.
  int got = 0;
  while (got < size) {
    ERR_clear_error();
    int result = SSL_read(s->ssl, buffer + got, size - got);
    if (result > 0) {
      got += result;
      continue;
    }
    int error = SSL_get_error(s->ssl, result);
    // A close_notify is final: the next call sees it again.
    if (error == SSL_ERROR_ZERO_RETURN) return got;
    // A close without close_notify ends the stream as a close does; the
    // caller asks tls_closed_without_notify whether that matters. The
    // session is over, so no close_notify is sent on it either; the next
    // call gives the close again.
    if (error == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      s->unnotified = true;
      s->failed = true;
      return got;
    }
    int code = wait_or_fail(s, result);
    // The bytes that came before a fatal error are given now; the session is
    // marked failed, so the next call reports kIoError.
    return got > 0 ? got : code;
  }
  return got;
}

int tls_closed_without_notify(const TlsSession* s) { return s != nullptr && s->unnotified ? 1 : 0; }

int tls_pending(TlsSession* s) { return s != nullptr && !s->failed && SSL_has_pending(s->ssl) == 1; }

int tls_send(TlsSession* s, const char* data, int length) {
  if (s == nullptr || s->failed || data == nullptr || length < 1) return kIoError;
  ERR_clear_error();
  int result = SSL_write(s->ssl, data, length);
  if (result > 0) return result;
  return wait_or_fail(s, result);
}

int tls_peer_key_sha256(TlsSession* s, unsigned char out[kTlsKeySha256Size]) {
  if (s == nullptr || out == nullptr) return 0;
  X509* cert = SSL_get0_peer_certificate(s->ssl);
  if (cert == nullptr) return 0;
  unsigned char* der = nullptr;
  int der_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (der_length <= 0) {
    ERR_clear_error();
    return 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  int done = EVP_Digest(der, static_cast<size_t>(der_length), digest, &digest_length,
                        EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (done != 1 || digest_length != static_cast<unsigned int>(kTlsKeySha256Size)) {
    ERR_clear_error();
    return 0;
  }
  memcpy(out, digest, kTlsKeySha256Size);
  return 1;
}

int tls_reply_is_plain_http(const char* bytes, int length) {
  if (bytes == nullptr || length < kTlsProbeBytes) return 0;
  return memcmp(bytes, kHttpPrefix, kTlsProbeBytes) == 0 ? 1 : 0;
}
