// TLS beneath a connection: one client session over a connected,
// non-blocking socket, with OpenSSL.
//
//   1. Set-up           tls_global_init
//   2. The session      tls_session_new, tls_handshake, tls_session_free
//   3. Transfer         tls_recv, tls_send, tls_pending
//   4. Trust            tls_peer_key_sha256
//   5. The 443 probe    tls_reply_is_plain_http
//
// Nothing here blocks or polls: every call tries its OpenSSL operation once
// and says what the socket must become (readable or writable) before the
// same call is made again. The caller owns the socket, does all waiting in
// its own slices and closes the socket after tls_session_free.
//
// No CA verification: scanners present self-signed certificates. Trust is
// by the fingerprint of the scanner's public key, recorded when the scanner
// is added and compared by the caller on every later session.
#pragma once

#include "net/io_result.h"

constexpr int kTlsKeySha256Size = 32;   // bytes of a public-key fingerprint
constexpr int kTlsProbeBytes = 5;       // strlen("HTTP/"): what the 443 probe peeks at
constexpr int kTlsProbeSilenceSec = 5;  // a plain server never answers a ClientHello

struct TlsSession;

// ---------------------------------------------------------------------------
// 1. Set-up

// Ignores SIGPIPE for the whole process, because OpenSSL writes with write(),
// not with MSG_NOSIGNAL; OpenSSL itself and the shared client context are
// set up by the first tls_session_new. 0 when done (also on every later
// call), -1 when SIGPIPE could not be ignored.
int tls_global_init();

// ---------------------------------------------------------------------------
// 2. The session

// A client session on `fd` (connected, non-blocking; not taken over): TLS 1.2
// or later, an unexpected EOF read as the peer's close, no CA verification,
// no SNI (the scanner is always an IP literal). nullptr on failure.
TlsSession* tls_session_new(int fd);

// Drives the handshake one step: 1 when complete; kIoWantRead or
// kIoWantWrite to be called again once the socket is ready; kIoError when it
// failed (wrong protocol, refused version, the peer's close or reset).
int tls_handshake(TlsSession* s);

// Best-effort close_notify (only after a complete handshake that did not
// fail, never waits) and frees the session; nullptr is ignored. The caller
// closes the socket.
void tls_session_free(TlsSession* s);

// ---------------------------------------------------------------------------
// 3. Transfer, after tls_handshake returned 1. The codes are those of a plain
// connection; either call may want the other direction (a renegotiation or
// a key update), so wait for what the code names, not for what the call does.

// Up to `size` bytes into `buffer`, from as many records as have arrived:
// their count (> 0); 0 for the peer's close, with close_notify or without
// (tls_closed_without_notify tells; the HTTP framing decides whether that
// matters); kIoWantRead, kIoWantWrite; kIoError (also for size < 1). A fatal
// error after some bytes gives those bytes, and kIoError from the next call
// on.
int tls_recv(TlsSession* s, char* buffer, int size);

// Sends from `data`: the bytes taken (> 0, at most `length`, possibly fewer);
// kIoWantRead or kIoWantWrite, after which the same bytes are offered again
// (they may sit at another address); kIoError (also for length < 1).
int tls_send(TlsSession* s, const char* data, int length);

// 1 when tls_recv's 0 came from a close without close_notify (a truncation
// anyone on the path could make), 0 after a close_notify or before a close.
int tls_closed_without_notify(const TlsSession* s);

// 1 when bytes already read from the socket wait in the session (read-ahead
// took them): the socket is then not to be polled before the next tls_recv.
int tls_pending(TlsSession* s);

// ---------------------------------------------------------------------------
// 4. Trust

// SHA-256 of the peer certificate's public key (its DER SubjectPublicKeyInfo)
// into out[kTlsKeySha256Size]: 1, or 0 when there is none (out untouched).
int tls_peer_key_sha256(TlsSession* s, unsigned char out[kTlsKeySha256Size]);

// ---------------------------------------------------------------------------
// 5. The probe at port 443

// Whether the first bytes a server sent back after our ClientHello (peeked,
// not read, so the handshake still sees them) begin with "HTTP/": 1 when they
// do and the server speaks plain HTTP; 0 otherwise, also with fewer than
// kTlsProbeBytes bytes (the handshake then decides: it fails on any bytes
// that are not TLS, and a failed handshake at the probe also means plain).
int tls_reply_is_plain_http(const char* bytes, int length);
