// The connection handle beneath every exchange: a connected non-blocking
// socket, plain or with a TLS session on it, behind the same few operations
// so that the exchange code never knows which one it talks through.
//
//   1. The handle       Connection, conn_init
//   2. Connecting       conn_connect, conn_start_tls, conn_peer_key_sha256,
//                       and in steps: conn_connect_begin ... conn_tls_step
//   3. Reading, writing conn_recv, conn_send, conn_wait, conn_wait_many
//   4. Closing          conn_close
//   5. Window turns     conn_now_ms, conn_idle_now, conn_idle_if_due
//
// Every wait runs in slices of at most kIdleSliceMs with platform_idle()
// between them, and checks the abandon flag after each turn; the TLS
// handshake waits the same way, so the window paints and Stop works during
// it too.
#pragma once

#include <cstdint>

#include "net/io_result.h"
#include "net/tls.h"

struct Connection {
  int fd;            // connected non-blocking socket, -1 when closed
  TlsSession* tls;   // the TLS session on fd, owned; nullptr: plain
};

// Results of conn_wait and conn_connect.
constexpr int kWaitReady = 1;       // the socket is ready (connected)
constexpr int kWaitTimedOut = 0;    // the deadline passed first
constexpr int kWaitFailed = -1;     // the wait or the connect failed (refused, no such host)
constexpr int kWaitAbandoned = -2;  // an abandon was requested during a window turn
constexpr int kWaitPlainHttp = -3;  // conn_start_tls: the server answered in plain HTTP
constexpr int kWaitPending = 2;     // a step: not done yet, wait for the socket and step again

constexpr long long kNoDeadline = -1;  // a deadline_ms that never passes

// ---------------------------------------------------------------------------
// 1. The handle

// A closed plain handle (fd -1, tls nullptr).
void conn_init(Connection* conn);

// ---------------------------------------------------------------------------
// 2. Connecting

// Connects `conn` (closed) to the IPv4 address of `host` (dotted text or a
// name; its first IPv4 address) and the low 16 bits of `port`, waiting in
// slices until `deadline_ms` (a conn_now_ms() value, or kNoDeadline: only
// the kernel's own limit). kWaitReady with conn->fd open and non-blocking;
// any other result leaves conn closed.
int conn_connect(Connection* conn, const char* host, uint32_t port, long long deadline_ms);

// Starts TLS on the connected plain `conn`: the handshake runs in slices
// until `deadline_ms`. kWaitReady: conn reads and writes through TLS from
// now on. kWaitPlainHttp (the server's first bytes began "HTTP/"),
// kWaitFailed (no TLS 1.2 or later: another protocol, an alert, a close or
// reset), kWaitTimedOut (no answer in time) and kWaitAbandoned leave conn
// closed.
int conn_start_tls(Connection* conn, long long deadline_ms);

// SHA-256 of the TLS peer's public key into out[kTlsKeySha256Size]: 1, or
// 0 for a plain or closed connection (out untouched).
int conn_peer_key_sha256(const Connection* conn, unsigned char out[kTlsKeySha256Size]);

// The same in steps, for work that waits on several connections at once
// (net/race.h); nothing here waits.
//
// conn_connect_begin starts the connect of `conn` (closed): kWaitReady when
// connected at once, kWaitPending (wait for POLLOUT, then
// conn_connect_finish), kWaitFailed with conn closed.
int conn_connect_begin(Connection* conn, const char* host, uint32_t port);
// After the socket of a pending connect became writable: kWaitReady when
// connected, kWaitFailed (refused, unreachable) with conn closed.
int conn_connect_finish(Connection* conn);
// Makes the TLS session on the connected plain `conn`: kWaitReady, or
// kWaitFailed with conn closed.
int conn_tls_begin(Connection* conn);
// Drives the handshake as far as the socket allows: kWaitReady when it is
// complete; kWaitPending with `*poll_events` set to what the socket must
// become before the next step; kWaitPlainHttp or kWaitFailed as
// conn_start_tls says, with conn closed. `*first_bytes_seen` is false
// before the first step and carried from step to step: the server's first
// bytes are looked at once, as conn_start_tls does.
int conn_tls_step(Connection* conn, bool* first_bytes_seen, short* poll_events);

// ---------------------------------------------------------------------------
// 3. Reading and writing, never blocking

// Reads at most `size` bytes (through TLS when conn->tls is set): the count
// (> 0), 0 for an orderly close by the peer, kIoWantRead/kIoWantWrite when
// nothing is there yet (either may come under TLS), kIoError.
int conn_recv(Connection* conn, char* buffer, int size);

// 1 when conn_recv's 0 was a TLS peer's close without close_notify; 0 for a
// plain connection, or after a close_notify.
int conn_closed_without_notify(const Connection* conn);

// Writes at most `length` bytes (through TLS when conn->tls is set): the
// count (> 0), kIoWantWrite/kIoWantRead when the socket takes nothing now
// (after which the same bytes are offered again), kIoError. Never raises
// SIGPIPE (under TLS: once tls_global_init has ignored it).
int conn_send(Connection* conn, const char* data, int length);

// Waits until the socket is ready for `poll_events` (POLLIN, POLLOUT) or
// `deadline_ms` passes (kNoDeadline: never), in slices with a window turn
// between. kWaitReady, kWaitTimedOut, kWaitFailed or kWaitAbandoned.
int conn_wait(Connection* conn, short poll_events, long long deadline_ms);

constexpr int kWaitManyMax = 4;  // connections one conn_wait_many watches at most
// The same over `count` (1 to kWaitManyMax) connections at once: waits until at least one open
// connection is ready for its `poll_events[i]`, then sets `ready[i]` to 1
// for each that is (0 for the others and for closed ones). kWaitReady,
// kWaitTimedOut, kWaitAbandoned, or kWaitFailed (also when none is open).
int conn_wait_many(Connection* const* conns, const short* poll_events, int count,
                   long long deadline_ms, int* ready);

// ---------------------------------------------------------------------------
// 4. Closing

// Frees the TLS session (one close_notify attempt, never waited for) and
// closes the socket if it is open; safe to call again.
void conn_close(Connection* conn);

// ---------------------------------------------------------------------------
// 5. Window turns, for work that runs without waiting (a page being written)

// Monotonic milliseconds.
long long conn_now_ms();
// Runs platform_idle() now. 1 when an abandon is requested after it, else 0.
int conn_idle_now();
// Runs platform_idle() when kIdleSliceMs have passed since the last turn.
// 1 when an abandon is requested (after this turn or an earlier one), else 0.
int conn_idle_if_due();
