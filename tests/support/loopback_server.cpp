#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLingerMs = 10000;  // longest wait for the client to close after a reply
constexpr size_t kReadChunk = 4096;

// Waits for `fd` to be readable or the wake pipe to fire, at most `ms`
// (-1: no limit). 1 readable, 0 time up, -1 woken (the server stops).
int wait_readable(int fd, int wake, int ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (p[1].revents != 0) return -1;
    return r > 0 ? 1 : 0;
  }
}

// The value of Content-Length in a request header, 0 when there is none.
size_t content_length(const std::string& header) {
  std::string lower = header;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(strtoul(lower.c_str() + at + 17, nullptr, 10));
}

// Whether `request` holds a whole request: the header up to its blank line
// and a Content-Length body. `wanted` keeps its length once known.
bool request_whole(const std::string& request, size_t* wanted) {
  if (*wanted == std::string::npos) {
    size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos) *wanted = end + 4 + content_length(request.substr(0, end + 2));
  }
  return *wanted != std::string::npos && request.size() >= *wanted;
}

// Reads one request. Stops early when the client closes or sends nothing
// for a while.
std::string read_request(int fd, int wake) {
  std::string request;
  size_t wanted = std::string::npos;
  char buffer[kReadChunk];
  while (!request_whole(request, &wanted)) {
    if (wait_readable(fd, wake, kLingerMs) != 1) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  return request;
}

// The same through a TLS session on a socket with a receive timeout.
std::string read_request_tls(SSL* ssl) {
  std::string request;
  size_t wanted = std::string::npos;
  char buffer[kReadChunk];
  while (!request_whole(request, &wanted)) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  return request;
}

// The server side of TLS on the blocking `fd`, with key pair 1 of
// tests/data/tls: the session after its handshake, or nullptr (and no
// context) when it failed. The caller frees both.
SSL* tls_accept(int fd, SSL_CTX** ctx) {
  *ctx = SSL_CTX_new(TLS_server_method());
  if (*ctx == nullptr) return nullptr;
  std::string dir = std::string(QUILLET_TEST_DATA) + "/tls/";
  SSL* ssl = nullptr;
  if (SSL_CTX_use_certificate_file(*ctx, (dir + "cert1.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_use_PrivateKey_file(*ctx, (dir + "key1.pem").c_str(), SSL_FILETYPE_PEM) == 1) {
    ssl = SSL_new(*ctx);
  }
  timeval limit{kLingerMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    SSL_CTX_free(*ctx);
    *ctx = nullptr;
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

bool send_all_tls(SSL* ssl, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// An application-data record of TLS 1.2 and 1.3 whose contents cannot pass
// any integrity check: the client's session fails on it.
const std::string kBrokenRecord = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');

// Sleeps `ms`; false when the server is told to stop meanwhile.
bool pause_unless_stopped(int wake, int ms) {
  pollfd p{wake, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Waits until the client closes its end (or `ms` pass, or the server stops).
void wait_client_close(int fd, int wake, int ms) {
  char buffer[kReadChunk];
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int left = ms;
    if (ms >= 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start).count();
      left = ms - static_cast<int>(spent);
      if (left <= 0) return;
    }
    if (wait_readable(fd, wake, left) != 1) return;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

}  // namespace

std::vector<std::string> loopback_blocks(const LoopbackReply& reply) {
  std::vector<std::string> blocks;
  size_t start = 0;
  if (reply.block_size > 0) {
    for (; start < reply.bytes.size(); start += reply.block_size) {
      blocks.push_back(reply.bytes.substr(start, reply.block_size));
    }
    return blocks;
  }
  for (size_t cut : reply.cuts) {
    if (cut <= start || cut >= reply.bytes.size()) continue;
    blocks.push_back(reply.bytes.substr(start, cut - start));
    start = cut;
  }
  if (start < reply.bytes.size() || blocks.empty()) blocks.push_back(reply.bytes.substr(start));
  return blocks;
}

LoopbackServer::LoopbackServer(uint16_t port) {
  if (pipe(wake_) != 0) return;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  if (thread_.joinable()) {
    char stop = 1;
    if (write(wake_[1], &stop, 1) != 1) abort();
    thread_.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void LoopbackServer::add(LoopbackReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(reply));
}

bool LoopbackServer::wait_idle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return replies_.empty() && !busy_; });
}

std::vector<std::string> LoopbackServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int LoopbackServer::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void LoopbackServer::serve() {
  for (;;) {
    if (wait_readable(listen_fd_, wake_[0], -1) != 1) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_++;
      busy_ = true;
    }
    serve_one(fd);
    close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

void LoopbackServer::serve_one(int fd) {
  LoopbackReply reply;
  bool have_reply = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
      have_reply = true;
    }
  }
  if (!have_reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back();
    return;
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = reply.tls ? tls_accept(fd, &ctx) : nullptr;
  if (reply.tls && ssl == nullptr) return;
  std::string request;
  if (reply.read_request) request = ssl != nullptr ? read_request_tls(ssl) : read_request(fd, wake_[0]);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  send_reply(fd, ssl, reply);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
}

void LoopbackServer::send_reply(int fd, SSL* ssl, const LoopbackReply& reply) {
  // Each block leaves as segments of its own, so a pause really splits the
  // reply where the script says.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (reply.delay_ms > 0 && !pause_unless_stopped(wake_[0], reply.delay_ms)) return;
  bool first = true;
  for (const std::string& block : loopback_blocks(reply)) {
    if (!first && reply.pause_ms > 0 && !pause_unless_stopped(wake_[0], reply.pause_ms)) return;
    first = false;
    if (!(ssl != nullptr ? send_all_tls(ssl, block) : send_all(fd, block))) return;
  }
  if (ssl != nullptr && reply.tls_broken_record && !send_all(fd, kBrokenRecord)) return;
  if (reply.reset) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return;
  }
  if (reply.abrupt) return;
  if (reply.hold) {
    wait_client_close(fd, wake_[0], -1);
    return;
  }
  // Close gently: the client sees the end of the reply, and no unread bytes
  // of ours turn the close into a reset that could cost it the reply's tail.
  if (ssl != nullptr && !reply.tls_broken_record) SSL_shutdown(ssl);
  shutdown(fd, SHUT_WR);
  wait_client_close(fd, wake_[0], kLingerMs);
}
