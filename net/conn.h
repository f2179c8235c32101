// The connection handle beneath every exchange: a connected non-blocking
// socket, and later a TLS session on it, behind the same few operations so
// that the exchange code never knows which one it talks through.
//
//   1. The handle       Connection, conn_init
//   2. Connecting       conn_connect
//   3. Reading, writing conn_recv, conn_send, conn_wait
//   4. Closing          conn_close
//   5. Window turns     conn_now_ms, conn_idle_now, conn_idle_if_due
//
// Every wait runs in slices of at most kIdleSliceMs with platform_idle()
// between them, and checks the abandon flag after each turn.
#pragma once

#include <cstdint>

#include "net/io_result.h"

struct TlsSession;   // defined later in net/tls.h; nullptr for plain HTTP
struct Connection {
  int fd;            // connected non-blocking socket, -1 when closed
  TlsSession* tls;   // nullptr: plain
};

// Results of conn_wait and conn_connect.
constexpr int kWaitReady = 1;       // the socket is ready (connected)
constexpr int kWaitTimedOut = 0;    // the deadline passed first
constexpr int kWaitFailed = -1;     // the wait or the connect failed (refused, no such host)
constexpr int kWaitAbandoned = -2;  // an abandon was requested during a window turn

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

// ---------------------------------------------------------------------------
// 3. Reading and writing, never blocking

// Reads at most `size` bytes: the count (> 0), 0 for an orderly close by the
// peer, kIoWantRead/kIoWantWrite when nothing is there yet, kIoError.
int conn_recv(Connection* conn, char* buffer, int size);

// Writes at most `length` bytes: the count (> 0), kIoWantWrite/kIoWantRead
// when the socket takes nothing now, kIoError. Never raises SIGPIPE.
int conn_send(Connection* conn, const char* data, int length);

// Waits until the socket is ready for `poll_events` (POLLIN, POLLOUT) or
// `deadline_ms` passes (kNoDeadline: never), in slices with a window turn
// between. kWaitReady, kWaitTimedOut, kWaitFailed or kWaitAbandoned.
int conn_wait(Connection* conn, short poll_events, long long deadline_ms);

// ---------------------------------------------------------------------------
// 4. Closing

// Closes the connection if it is open; safe to call again.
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
