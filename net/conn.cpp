// The connection handle over POSIX sockets, with OpenSSL (net/tls.h)
// beneath it when the connection is TLS.
#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/idle.h"

namespace {

constexpr int kMsPerSec = 1000;
constexpr long kNsPerMs = 1000000;

long long last_idle_ms = 0;  // when platform_idle() last ran

// Resolves `host` to its first IPv4 address with the low 16 bits of `port`.
// false when the name does not resolve.
bool resolve_target(const char* host, uint32_t port, sockaddr_in* target) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  memset(target, 0, sizeof *target);
  target->sin_family = AF_INET;
  target->sin_port = htons(static_cast<uint16_t>(port & 0xffffu));
  target->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// The socket's pending error after its connect finished: 0 when connected.
int connect_error(int s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

long long conn_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * kMsPerSec + t.tv_nsec / kNsPerMs;
}

int conn_idle_now() {
  platform_idle();
  last_idle_ms = conn_now_ms();
  return platform_abort_requested() ? 1 : 0;
}

int conn_idle_if_due() {
  if (conn_now_ms() - last_idle_ms >= kIdleSliceMs) return conn_idle_now();
  return platform_abort_requested() ? 1 : 0;
}

void conn_init(Connection* conn) {
  conn->fd = -1;
  conn->tls = nullptr;
}

int conn_connect(Connection* conn, const char* host, uint32_t port, long long deadline_ms) {
  conn_init(conn);
  sockaddr_in target{};
  if (!resolve_target(host, port, &target)) return kWaitFailed;
  // Non-blocking from the start and for the whole exchange: the window
  // paints while the connect waits, and a TLS layer needs it so.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return kWaitFailed;
  conn->fd = s;
  if (connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return kWaitReady;
  if (errno != EINPROGRESS) {
    conn_close(conn);
    return kWaitFailed;
  }
  int waited = conn_wait(conn, POLLOUT, deadline_ms);
  // The pending error decides, not writability alone: a refused connection
  // also makes the socket writable.
  if (waited == kWaitReady && connect_error(s) != 0) waited = kWaitFailed;
  if (waited != kWaitReady) conn_close(conn);
  return waited;
}

int conn_start_tls(Connection* conn, long long deadline_ms) {
  if (conn->fd < 0 || conn->tls != nullptr) return kWaitFailed;
  conn->tls = tls_session_new(conn->fd);
  if (conn->tls == nullptr) {
    conn_close(conn);
    return kWaitFailed;
  }
  // The server's first bytes are looked at once, before the handshake
  // reads them: a plain HTTP server on port 443 that answers a ClientHello
  // at all answers with its status line.
  bool first_bytes_seen = false;
  for (;;) {
    int step = tls_handshake(conn->tls);
    if (step == 1) return kWaitReady;
    int waited = kWaitFailed;
    if (step == kIoWantRead || step == kIoWantWrite) {
      waited = conn_wait(conn, step == kIoWantRead ? POLLIN : POLLOUT, deadline_ms);
    }
    if (waited == kWaitReady && step == kIoWantRead && !first_bytes_seen) {
      char first[kTlsProbeBytes];
      ssize_t n = recv(conn->fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
      // Fewer bytes than the prefix leave the verdict to the handshake,
      // which fails on anything that is not TLS.
      if (n > 0) first_bytes_seen = true;
      if (n > 0 && tls_reply_is_plain_http(first, static_cast<int>(n)) == 1) waited = kWaitPlainHttp;
    }
    if (waited != kWaitReady) {
      conn_close(conn);
      return waited;
    }
  }
}

int conn_peer_key_sha256(const Connection* conn, unsigned char out[kTlsKeySha256Size]) {
  if (conn->fd < 0 || conn->tls == nullptr) return 0;
  return tls_peer_key_sha256(conn->tls, out);
}

int conn_recv(Connection* conn, char* buffer, int size) {
  if (conn->fd < 0) return kIoError;
  if (conn->tls != nullptr) return tls_recv(conn->tls, buffer, size);
  for (;;) {
    ssize_t n = recv(conn->fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kIoWantRead;
    return kIoError;
  }
}

int conn_send(Connection* conn, const char* data, int length) {
  if (conn->fd < 0) return kIoError;
  if (conn->tls != nullptr) return tls_send(conn->tls, data, length);
  for (;;) {
    // MSG_NOSIGNAL: a scanner that has closed its end must give an error
    // here, not end the program with SIGPIPE.
    ssize_t n = send(conn->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return kIoWantWrite;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kIoWantWrite;
    return kIoError;
  }
}

int conn_wait(Connection* conn, short poll_events, long long deadline_ms) {
  if (conn->fd < 0) return kWaitFailed;
  for (;;) {
    if (conn_idle_if_due()) return kWaitAbandoned;
    // Records that read-ahead took from the socket are not in it any more:
    // a poll would wait for bytes that have already come.
    if ((poll_events & POLLIN) != 0 && tls_pending(conn->tls) == 1) return kWaitReady;
    long long now = conn_now_ms();
    long long slice = kIdleSliceMs - (now - last_idle_ms);
    if (deadline_ms != kNoDeadline) {
      if (deadline_ms - now <= 0) return kWaitTimedOut;
      if (deadline_ms - now < slice) slice = deadline_ms - now;
    }
    if (slice < 0) slice = 0;
    pollfd p{conn->fd, poll_events, 0};
    int r = poll(&p, 1, static_cast<int>(slice));
    if (r < 0 && errno != EINTR) return kWaitFailed;
    // An error or hang-up is ready too: the next read or write tells which.
    if (r > 0) return conn_idle_if_due() ? kWaitAbandoned : kWaitReady;
  }
}

void conn_close(Connection* conn) {
  // The session goes first: its close_notify needs the socket.
  tls_session_free(conn->tls);
  conn->tls = nullptr;
  if (conn->fd >= 0) close(conn->fd);
  conn->fd = -1;
}
