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
  return platform_abort_requested() ? 1 : 0;
}

int conn_idle_if_due() {
  if (platform_since_turn_ms() >= kIdleSliceMs) return conn_idle_now();
  return platform_abort_requested() ? 1 : 0;
}

void conn_init(Connection* conn) {
  conn->fd = -1;
  conn->tls = nullptr;
}

int conn_connect(Connection* conn, const char* host, uint32_t port, long long deadline_ms) {
  int begun = conn_connect_begin(conn, host, port);
  if (begun != kWaitPending) return begun;
  int waited = conn_wait(conn, POLLOUT, deadline_ms);
  if (waited == kWaitReady) return conn_connect_finish(conn);
  conn_close(conn);
  return waited;
}

int conn_connect_begin(Connection* conn, const char* host, uint32_t port) {
  conn_init(conn);
  sockaddr_in target{};
  if (!resolve_target(host, port, &target)) return kWaitFailed;
  // Non-blocking from the start and for the whole exchange: the window
  // paints while the connect waits, and a TLS layer needs it so.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return kWaitFailed;
  conn->fd = s;
  if (connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return kWaitReady;
  if (errno == EINPROGRESS) return kWaitPending;
  conn_close(conn);
  return kWaitFailed;
}

int conn_connect_finish(Connection* conn) {
  // The pending error decides, not writability alone: a refused connection
  // also makes the socket writable.
  if (conn->fd >= 0 && connect_error(conn->fd) == 0) return kWaitReady;
  conn_close(conn);
  return kWaitFailed;
}

int conn_start_tls(Connection* conn, long long deadline_ms) {
  if (conn_tls_begin(conn) != kWaitReady) return kWaitFailed;
  bool first_bytes_seen = false;
  for (;;) {
    short events = 0;
    int step = conn_tls_step(conn, &first_bytes_seen, &events);
    if (step != kWaitPending) return step;
    int waited = conn_wait(conn, events, deadline_ms);
    if (waited != kWaitReady) {
      conn_close(conn);
      return waited;
    }
  }
}

int conn_tls_begin(Connection* conn) {
  if (conn->fd < 0 || conn->tls != nullptr) return kWaitFailed;
  conn->tls = tls_session_new(conn->fd);
  if (conn->tls != nullptr) return kWaitReady;
  conn_close(conn);
  return kWaitFailed;
}

int conn_tls_step(Connection* conn, bool* first_bytes_seen, short* poll_events) {
  if (conn->fd < 0 || conn->tls == nullptr) return kWaitFailed;
  // The server's first bytes are looked at once, before the handshake
  // reads them: a plain HTTP server on port 443 that answers a ClientHello
  // at all answers with its status line. Fewer bytes than the prefix leave
  // the verdict to the handshake, which fails on anything that is not TLS.
  if (!*first_bytes_seen) {
    char first[kTlsProbeBytes];
    ssize_t n = recv(conn->fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) *first_bytes_seen = true;
    if (n > 0 && tls_reply_is_plain_http(first, static_cast<int>(n)) == 1) {
      conn_close(conn);
      return kWaitPlainHttp;
    }
  }
  int step = tls_handshake(conn->tls);
  if (step == 1) return kWaitReady;
  if (step == kIoWantRead || step == kIoWantWrite) {
    *poll_events = step == kIoWantRead ? POLLIN : POLLOUT;
    return kWaitPending;
  }
  conn_close(conn);
  return kWaitFailed;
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

int conn_closed_without_notify(const Connection* conn) {
  return conn->tls != nullptr ? tls_closed_without_notify(conn->tls) : 0;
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
  int ready = 0;
  return conn_wait_many(&conn, &poll_events, 1, deadline_ms, &ready);
}

int conn_wait_many(Connection* const* conns, const short* poll_events, int count,
                   long long deadline_ms, int* ready) {
  pollfd p[kWaitManyMax];
  if (count < 1 || count > kWaitManyMax) return kWaitFailed;
  bool any_open = false;
  for (int i = 0; i < count; i++) {
    ready[i] = 0;
    // poll() passes over a negative descriptor: a closed connection waits for nothing.
    p[i] = pollfd{conns[i]->fd, poll_events[i], 0};
    if (conns[i]->fd >= 0) any_open = true;
  }
  if (!any_open) return kWaitFailed;
  for (;;) {
    if (conn_idle_if_due()) return kWaitAbandoned;
    // Records that read-ahead took from the socket are not in it any more:
    // a poll would wait for bytes that have already come.
    bool pending = false;
    for (int i = 0; i < count; i++) {
      if ((poll_events[i] & POLLIN) != 0 && conns[i]->fd >= 0 && tls_pending(conns[i]->tls) == 1) {
        ready[i] = 1;
        pending = true;
      }
    }
    if (pending) return kWaitReady;
    long long now = conn_now_ms();
    long long slice = kIdleSliceMs - platform_since_turn_ms();
    if (deadline_ms != kNoDeadline) {
      if (deadline_ms - now <= 0) return kWaitTimedOut;
      if (deadline_ms - now < slice) slice = deadline_ms - now;
    }
    if (slice < 0) slice = 0;
    int r = poll(p, static_cast<nfds_t>(count), static_cast<int>(slice));
    if (r < 0 && errno != EINTR) return kWaitFailed;
    if (r <= 0) continue;
    // An error or hang-up is ready too: the next read or write tells which.
    for (int i = 0; i < count; i++) ready[i] = p[i].revents != 0 ? 1 : 0;
    return conn_idle_if_due() ? kWaitAbandoned : kWaitReady;
  }
}

void conn_close(Connection* conn) {
  // The session goes first: its close_notify needs the socket.
  tls_session_free(conn->tls);
  conn->tls = nullptr;
  if (conn->fd >= 0) close(conn->fd);
  conn->fd = -1;
}
