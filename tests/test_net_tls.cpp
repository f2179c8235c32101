// TLS client sessions against real TLS (and not-TLS) peers on loopback: a
// peer thread with OpenSSL's server side, the test's own poll loop driving
// the non-blocking calls as the connection handle does, and then the
// connection handle itself with the exchange code above it. The peers' keys are
// the EC P-256 pairs in tests/data/tls, their fingerprints made with the
// openssl command (see the README there).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "net/conn.h"
#include "net/http.h"
#include "net/network.h"
#include "net/tls.h"

namespace {

constexpr int kSliceMs = 100;             // one wait, as the transport's slices
constexpr int kLimitMs = 20000;           // generous bound on any exchange here
constexpr int kSilentWaitMs = 500;        // how long the silent peer is given
constexpr int kPeerTimeoutSec = 20;       // a peer gives up on a stuck client
constexpr int kSmallSocketBuffer = 4096;  // client socket buffers, in bytes
constexpr char kPlainRefusal[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string data_path(const std::string& name) {
  return std::string(QUILLET_TEST_DATA) + "/tls/" + name;
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// The fingerprint of certN.pem, as the openssl command wrote it (hex).
std::string expected_fingerprint(int cert) {
  std::ifstream in(data_path("cert" + std::to_string(cert) + ".sha256"));
  std::string hex;
  in >> hex;
  return hex;
}

std::string hex(const unsigned char* bytes, int length) {
  std::string out;
  char two[3];
  for (int i = 0; i < length; i++) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// A listening socket on 127.0.0.1 at an ephemeral port.
int listen_loopback(uint16_t* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return s;
}

// A connected, non-blocking client socket, as the transport hands it over.
// Its small buffers make sends wait for the socket and records arrive in
// pieces, as on a slow network.
int connect_loopback(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int small = kSmallSocketBuffer;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// ---------------------------------------------------------------------------
// The peer: one connection, served on a thread of its own with blocking I/O.

enum class PeerKind {
  kTls,        // TLS 1.2 or 1.3 as the row says: reads a request, answers it
  kTls11Only,  // offers TLS 1.1 and nothing newer
  kPlainHttp,  // a plain HTTP server: answers the ClientHello with a 400
};

struct PeerScript {
  PeerKind kind = PeerKind::kTls;
  int max_version = 0;       // highest TLS version offered (0: the newest)
  int cert = 1;              // which key pair of tests/data/tls
  std::string reply;         // what the TLS peer sends after the request
  bool close_notify = true;  // false: the TLS peer closes without it
};

class Peer {
 public:
  explicit Peer(PeerScript script) : script_(std::move(script)) {
    listener_ = listen_loopback(&port_);
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    finish();
    if (listener_ >= 0) close(listener_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  // Waits for the peer to end its connection; what it received of the
  // client's request (TLS peers only).
  const std::string& finish() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  // After finish(): whether the peer was set up as its script says and
  // played its part (a TLS peer reached its handshake).
  bool played() const { return played_; }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, kLimitMs) != 1) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{kPeerTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (script_.kind == PeerKind::kPlainHttp) {
      char hello[4096];
      if (recv(fd, hello, sizeof hello, 0) > 0) {
        // The answer comes a little later, as over a real network: the
        // client's step that sent the hello has returned to wait by then,
        // so the probe peeks at the answer instead of OpenSSL eating it.
        usleep(100 * 1000);
        played_ = send(fd, kPlainRefusal, strlen(kPlainRefusal), MSG_NOSIGNAL) > 0;
      }
    } else {
      serve_tls(fd);
    }
    // End the connection from this side and wait for the client's close,
    // so that nothing unread turns the close into a reset.
    shutdown(fd, SHUT_WR);
    char drain[4096];
    while (recv(fd, drain, sizeof drain, 0) > 0) {
    }
    close(fd);
  }

  void serve_tls(int fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return;
    std::string cert = data_path("cert" + std::to_string(script_.cert) + ".pem");
    std::string key = data_path("key" + std::to_string(script_.cert) + ".pem");
    bool ready = SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
                 SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (script_.kind == PeerKind::kTls11Only) {
      // TLS 1.1 signs with SHA-1, which only security level 0 still allows.
      ready = ready && SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") == 1;
    } else if (script_.max_version != 0) {
      ready = ready && SSL_CTX_set_max_proto_version(ctx, script_.max_version) == 1;
    }
    SSL* ssl = ready ? SSL_new(ctx) : nullptr;
    played_ = ssl != nullptr && SSL_set_fd(ssl, fd) == 1;
    if (played_ && SSL_accept(ssl) == 1) {
      read_request(ssl);
      size_t sent = 0;
      while (sent < script_.reply.size()) {
        int n = SSL_write(ssl, script_.reply.data() + sent,
                          static_cast<int>(script_.reply.size() - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (script_.close_notify) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  }

  // The request's header up to its blank line and its Content-Length body.
  void read_request(SSL* ssl) {
    char block[16384];
    size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request_.size() < wanted) {
      int n = SSL_read(ssl, block, sizeof block);
      if (n <= 0) return;
      request_.append(block, static_cast<size_t>(n));
      size_t end = request_.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        size_t at = request_.find("Content-Length: ");
        size_t body = at < end ? strtoul(request_.c_str() + at + 16, nullptr, 10) : 0;
        wanted = end + 4 + body;
      }
    }
  }

  PeerScript script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  bool played_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The client side: the poll loop of the connection handle.

// Calls `step` until it returns something other than kIoWantRead or
// kIoWantWrite, waiting in slices for what it asks, at most `limit_ms`; the
// last want when the limit comes first.
int drive(int fd, const std::function<int()>& step, int limit_ms) {
  int result = step();
  for (int waited = 0; (result == kIoWantRead || result == kIoWantWrite) && waited < limit_ms;
       waited += kSliceMs) {
    pollfd p{fd, static_cast<short>(result == kIoWantRead ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, kSliceMs) > 0) result = step();
  }
  return result;
}

struct Client {
  explicit Client(uint16_t port) : fd(connect_loopback(port)) {
    if (fd >= 0) session = tls_session_new(fd);
  }
  ~Client() {
    tls_session_free(session);
    if (fd >= 0) close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The handshake as the 443 probe drives it: once the server's first bytes
  // are there, they are peeked at (not read) before the handshake goes on.
  int handshake(int limit_ms) {
    bool peeked = false;
    bool wants_read = false;  // the last step waited for the server's bytes
    return drive(fd, [&] {
      if (!peeked && wants_read) {
        char first[kTlsProbeBytes];
        ssize_t n = recv(fd, first, sizeof first, MSG_PEEK);
        peeked = true;
        plain = tls_reply_is_plain_http(first, n > 0 ? static_cast<int>(n) : 0);
      }
      int r = tls_handshake(session);
      wants_read = r == kIoWantRead;
      return r;
    }, limit_ms);
  }

  int send_all(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      int n = drive(fd, [&] {
        return tls_send(session, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      }, kLimitMs);
      if (n <= 0) return n;
      sent += static_cast<size_t>(n);
    }
    return 1;
  }

  // Everything up to the peer's close: 0 then, else the failing code.
  int receive_all(std::string* out) {
    char block[4096];
    for (;;) {
      int n = drive(fd, [&] { return tls_recv(session, block, sizeof block); }, kLimitMs);
      if (n <= 0) return n;
      out->append(block, static_cast<size_t>(n));
    }
  }

  int fd;
  TlsSession* session = nullptr;
  int plain = -1;  // the probe's verdict, -1 before it ran
};

class Tls : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(tls_global_init(), 0); }
};

// ---------------------------------------------------------------------------

TEST_F(Tls, ExchangeAndKeyFingerprint) {
  std::string big_body = pattern(1 << 20);
  std::string big_request =
      "POST /eSCL/ScanJobs HTTP/1.1\r\nContent-Length: " + std::to_string(big_body.size()) +
      "\r\n\r\n" + big_body;
  std::string big_reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                          std::to_string(big_body.size()) + "\r\n\r\n" + big_body;
  std::string small_request = "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string small_reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Cut short: the header promises more than comes before the bare close.
  std::string cut_reply = big_reply.substr(0, 70000);
  struct Case {
    const char* name;
    int max_version;
    int cert;
    const std::string& request;
    const std::string& reply;
    bool close_notify;
  };
  const Case cases[] = {
      {"tls12", TLS1_2_VERSION, 1, small_request, small_reply, true},
      {"tls13", 0, 2, small_request, small_reply, true},
      // Megabytes each way: partial sends, writes that wait, many records.
      {"tls13_large", 0, 1, big_request, big_reply, true},
      {"tls12_large", TLS1_2_VERSION, 2, big_request, big_reply, true},
      // Closes without close_notify: the bytes, then 0, the framing judges.
      {"unexpected_eof", 0, 1, small_request, cut_reply, false},
      {"unexpected_eof_tls12", TLS1_2_VERSION, 2, small_request, cut_reply, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({PeerKind::kTls, c.max_version, c.cert, c.reply, c.close_notify});
    {
      Client client(peer.port());
      ASSERT_NE(client.session, nullptr);
      ASSERT_EQ(client.handshake(kLimitMs), 1);
      EXPECT_EQ(client.plain, 0);
      unsigned char key[kTlsKeySha256Size];
      ASSERT_EQ(tls_peer_key_sha256(client.session, key), 1);
      EXPECT_EQ(hex(key, kTlsKeySha256Size), expected_fingerprint(c.cert));
      EXPECT_NE(hex(key, kTlsKeySha256Size), expected_fingerprint(3 - c.cert));
      ASSERT_EQ(client.send_all(c.request), 1);
      std::string reply;
      EXPECT_EQ(client.receive_all(&reply), 0);
      EXPECT_TRUE(reply == c.reply) << reply.size() << " of " << c.reply.size() << " bytes";
    }
    // The client has closed its end: the peer is done.
    EXPECT_TRUE(peer.finish() == c.request);
    EXPECT_TRUE(peer.played());
  }
}

TEST_F(Tls, PeersThatAreNotTls12OrLaterFailTheHandshake) {
  struct Case {
    const char* name;
    PeerKind kind;
    int plain;  // the probe's verdict on the first bytes
  };
  const Case cases[] = {
      {"plain_http", PeerKind::kPlainHttp, 1},
      {"tls11_only", PeerKind::kTls11Only, 0},  // its alert is TLS, not HTTP
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript script;
    script.kind = c.kind;
    Peer peer(script);
    {
      Client client(peer.port());
      ASSERT_NE(client.session, nullptr);
      EXPECT_EQ(client.handshake(kLimitMs), kIoError);
      EXPECT_EQ(client.plain, c.plain);
      unsigned char key[kTlsKeySha256Size];
      EXPECT_EQ(tls_peer_key_sha256(client.session, key), 0);
      char block[16];
      EXPECT_EQ(tls_recv(client.session, block, sizeof block), kIoError);
      EXPECT_EQ(tls_send(client.session, block, sizeof block), kIoError);
    }
    peer.finish();
    EXPECT_TRUE(peer.played());
  }
}

TEST_F(Tls, SilentPeerLeavesTheHandshakeWantingToRead) {
  // The connection is accepted by the kernel, and nobody ever answers.
  uint16_t port = 0;
  int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  {
    Client client(port);
    ASSERT_NE(client.session, nullptr);
    EXPECT_EQ(client.handshake(kSilentWaitMs), kIoWantRead);
    EXPECT_EQ(client.plain, -1) << "nothing arrived to look at";
  }
  close(listener);
}

TEST(TlsProbe, OnlyAReplyBeginningWithTheHttpVersionIsPlain) {
  struct Case {
    const char* bytes;
    int length;
    int plain;
  };
  const Case cases[] = {
      {"HTTP/1.1 400 Bad Request\r\n", 26, 1},
      {"HTTP/", 5, 1},
      {"HTTP", 4, 0},             // too short to say: the handshake decides
      {"http/1.1 400", 12, 0},    // the protocol name is case-sensitive
      {"\x16\x03\x03\x00\x7a", 5, 0},  // a TLS handshake record
      {"\x15\x03\x02\x00\x02", 5, 0},  // a TLS alert record
      {"", 0, 0},
      {nullptr, 5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tls_reply_is_plain_http(c.bytes, c.length), c.plain)
        << (c.bytes == nullptr ? "(null)" : c.bytes);
  }
}

TEST(TlsSessionArguments, NothingToWorkOnIsRefused) {
  EXPECT_EQ(tls_session_new(-1), nullptr);
  EXPECT_EQ(tls_handshake(nullptr), kIoError);
  char block[4];
  EXPECT_EQ(tls_recv(nullptr, block, sizeof block), kIoError);
  EXPECT_EQ(tls_send(nullptr, block, sizeof block), kIoError);
  unsigned char key[kTlsKeySha256Size];
  EXPECT_EQ(tls_peer_key_sha256(nullptr, key), 0);
  tls_session_free(nullptr);
}

// ---------------------------------------------------------------------------
// The connection handle: the handshake in the transport's slices, and the
// exchange code unchanged above it.

TEST_F(Tls, ConnectionHandleExchangesThroughTlsOnceStarted) {
  std::string request = "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string body = pattern(300000);
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Peer peer({PeerKind::kTls, 0, 2, reply, true});
  Connection conn;
  ASSERT_EQ(conn_connect(&conn, "127.0.0.1", peer.port(), conn_now_ms() + kLimitMs), kWaitReady);
  ASSERT_EQ(conn_start_tls(&conn, conn_now_ms() + kLimitMs), kWaitReady);
  ASSERT_NE(conn.tls, nullptr);
  unsigned char key[kTlsKeySha256Size];
  ASSERT_EQ(conn_peer_key_sha256(&conn, key), 1);
  EXPECT_EQ(hex(key, kTlsKeySha256Size), expected_fingerprint(2));
  ASSERT_EQ(send_message(&conn, request.data(), static_cast<int32_t>(request.size())), 1);
  HttpResponseInfo info;
  http_response_init(&info);
  std::string got;
  EXPECT_EQ(receive_reply(&conn, &info, &got), kReplyWhole);
  EXPECT_EQ(info.status, 200);
  http_response_release(&info);
  EXPECT_TRUE(got == body) << got.size() << " of " << body.size() << " bytes";
  // The reply closed the handle: the session freed, the socket closed.
  EXPECT_EQ(conn.fd, -1);
  EXPECT_EQ(conn.tls, nullptr);
  EXPECT_TRUE(peer.finish() == request);
}

// A page over TLS is held to its framing: one framed by the close alone is
// whole only when the close_notify came, since a bare close is a cut that
// anyone on the path could make; one whose Content-Length or last chunk
// ended it is whole either way (embedded TLS stacks often omit the
// close_notify).
TEST_F(Tls, APageFramedByTheCloseNeedsTheCloseNotify) {
  const std::string request = "GET /eSCL/ScanJobs/1/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string body = "%PDF-" + pattern(200000);
  const std::string by_close = "HTTP/1.0 200 OK\r\n\r\n" + body;
  const std::string by_length =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    const char* name;
    const std::string& reply;
    bool close_notify;
    int expected;
  };
  const Case cases[] = {
      {"close-framed with close_notify", by_close, true, kDocumentArrived},
      {"close-framed without close_notify", by_close, false, kDocumentCut},
      {"Content-Length without close_notify", by_length, false, kDocumentArrived},
  };
  std::string dir = testing::TempDir() + "/tls-pages";
  mkdir(dir.c_str(), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({PeerKind::kTls, 0, 1, c.reply, c.close_notify});
    Connection conn;
    ASSERT_EQ(conn_connect(&conn, "127.0.0.1", peer.port(), conn_now_ms() + kLimitMs), kWaitReady);
    ASSERT_EQ(conn_start_tls(&conn, conn_now_ms() + kLimitMs), kWaitReady);
    ASSERT_EQ(send_message(&conn, request.data(), static_cast<int32_t>(request.size())), 1);
    HttpResponseInfo info;
    http_response_init(&info);
    PageFile page;
    PageArrival arrival;
    EXPECT_EQ(receive_document(&conn, &info, dir.c_str(), &page, &arrival), c.expected);
    http_response_release(&info);
    if (c.expected == kDocumentArrived) {
      EXPECT_EQ(arrival.bytes, static_cast<long long>(body.size()));
      page_file_discard(&page);
    }
    EXPECT_EQ(page.fd, -1);
    peer.finish();
  }
}

TEST_F(Tls, ConnectionHandleSaysWhyTlsDidNotStart) {
  struct Case {
    const char* name;
    PeerKind kind;
    int expected;
  };
  const Case cases[] = {
      {"plain_http", PeerKind::kPlainHttp, kWaitPlainHttp},  // its "HTTP/" seen before the handshake
      {"tls11_only", PeerKind::kTls11Only, kWaitFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript script;
    script.kind = c.kind;
    Peer peer(script);
    Connection conn;
    ASSERT_EQ(conn_connect(&conn, "127.0.0.1", peer.port(), conn_now_ms() + kLimitMs), kWaitReady);
    EXPECT_EQ(conn_start_tls(&conn, conn_now_ms() + kLimitMs), c.expected);
    EXPECT_EQ(conn.fd, -1);
    EXPECT_EQ(conn.tls, nullptr);
    peer.finish();
  }
  // Accepted by the kernel and never answered: the deadline ends it.
  uint16_t port = 0;
  int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  Connection conn;
  ASSERT_EQ(conn_connect(&conn, "127.0.0.1", port, conn_now_ms() + kLimitMs), kWaitReady);
  EXPECT_EQ(conn_start_tls(&conn, conn_now_ms() + kSilentWaitMs), kWaitTimedOut);
  EXPECT_EQ(conn.fd, -1);
  close(listener);
}

}  // namespace
