// Connections and message exchange against the scriptable loopback server,
// over real sockets in the test's own network namespace: replies end at
// their framing and are held in memory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/network.h"
#include "platform/idle.h"
#include "tests/support/loopback_server.h"

namespace {

constexpr char kRequest[] = "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr char kUnresolvable[] = "no-such-scanner.invalid";

int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count;
}

// A port on loopback where nothing listens.
uint16_t refused_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

class Exchange : public testing::Test {
 protected:
  void TearDown() override {
    network_set_idle_limit_ms(0);
    network_set_connect_limit_ms(0);
    network_set_reply_deadline_ms(0);
    platform_set_idle_hook(nullptr);
    platform_clear_abort();
  }
};

// -------------------------------------------------------------------------
// Connections. An exchange's own connect, limited in time, is the
// reachability test: no connection is opened without a request.

// Connects to a plain service and closes again; the connect's result.
int reach(const char* host, uint32_t port) {
  Connection conn;
  int r = connect_service(&conn, host, port, kTransportPlain, nullptr);
  conn_close(&conn);
  return r;
}

TEST_F(Exchange, ReachabilityOfListeningRefusedAndUnknownTargets) {
  LoopbackServer server;
  ASSERT_NE(server.port(), 0);
  server.add(LoopbackReply{});
  int before = open_descriptors();
  struct Case {
    const char* host;
    uint16_t port;
    int expected;
  };
  const Case cases[] = {
      {"127.0.0.1", server.port(), kServiceConnected},
      {"127.0.0.1", refused_port(), kServiceUnreached},  // refused: not reachable, though writable
      {kUnresolvable, server.port(), kServiceUnreached},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reach(c.host, c.port), c.expected) << c.host << ":" << c.port;
    ASSERT_TRUE(server.wait_idle());  // the server has closed its end too
    EXPECT_EQ(open_descriptors(), before) << c.host << ":" << c.port;
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(Exchange, ReachabilityUsesOnlyTheLow16BitsOfThePort) {
  LoopbackServer server;
  server.add(LoopbackReply{});
  EXPECT_EQ(reach("127.0.0.1", 0x50000u + server.port()), kServiceConnected);
  ASSERT_TRUE(server.wait_idle());
}

TEST_F(Exchange, HostThatDoesNotAnswerFailsAtTheLimit) {
  // A listener whose accept queue is full drops further connection
  // requests unanswered, as a switched-off host would.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 8 && !full; i++) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
    pollfd p{f, POLLOUT, 0};
    full = poll(&p, 1, 300) == 0;
  }
  ASSERT_TRUE(full) << "the accept queue never filled";
  network_set_connect_limit_ms(500);
  int hook_calls = 0;
  static int* calls;
  calls = &hook_calls;
  platform_set_idle_hook([] { (*calls)++; });
  EXPECT_EQ(reach("127.0.0.1", ntohs(a.sin_port)), kServiceUnreached);
  EXPECT_GT(hook_calls, 0) << "the window was not given its turn during the wait";
  for (int f : fillers) close(f);
  close(listener);
}

TEST_F(Exchange, ConnectPrinterResults) {
  LoopbackServer server;
  server.add(LoopbackReply{});
  int before = open_descriptors();
  Connection conn;
  EXPECT_EQ(connect_printer(&conn, kUnresolvable, server.port()), 0);
  EXPECT_EQ(conn.fd, -1);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(connect_printer(&conn, "127.0.0.1", refused_port()), 0);
  EXPECT_EQ(conn.fd, -1);
  EXPECT_EQ(open_descriptors(), before);
  ASSERT_EQ(connect_printer(&conn, "localhost", server.port()), 1);
  ASSERT_GE(conn.fd, 0);
  EXPECT_EQ(conn.tls, nullptr);
  // The socket stays non-blocking for the whole exchange.
  EXPECT_NE(fcntl(conn.fd, F_GETFL) & O_NONBLOCK, 0);
  conn_close(&conn);
  EXPECT_EQ(conn.fd, -1);
  conn_close(&conn);  // a second close is harmless
  ASSERT_TRUE(server.wait_idle());
}

TEST_F(Exchange, FailedSendClosesTheConnection) {
  LoopbackServer server;
  LoopbackReply closes;
  closes.read_request = false;
  closes.abrupt = true;  // closes at once, resetting the connection
  server.add(closes);
  Connection conn;
  ASSERT_EQ(connect_printer(&conn, "127.0.0.1", server.port()), 1);
  int fd = conn.fd;
  ASSERT_TRUE(server.wait_idle());
  // The first send meets the closed end and brings its reset back; a later
  // one fails (no SIGPIPE ends the program meanwhile).
  int result = 1;
  for (int i = 0; i < 50 && result == 1; i++) {
    result = send_message(&conn, kRequest, static_cast<int32_t>(strlen(kRequest)));
    if (result == 1) usleep(10000);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(conn.fd, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket was left open";
}

// -------------------------------------------------------------------------
// One exchange: request, reply header into the record, body into memory

std::string hex(size_t n) {
  char text[32];
  snprintf(text, sizeof text, "%zx", n);
  return text;
}

// `data` in chunks of `size` bytes, and the last chunk.
std::string chunked(const std::string& data, size_t size) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += size) {
    std::string piece = data.substr(at, size);
    out += hex(piece.size()) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// One exchange as the eSCL operations run it: connect to the server, send
// kRequest, receive the reply into `info` (initialised here) and `body`.
// receive_reply's result; kReplyCut also when no connection or send worked.
int exchange_with(const LoopbackServer& server, HttpResponseInfo* info, std::string* body,
                  Connection* conn) {
  http_response_init(info);
  EXPECT_EQ(connect_printer(conn, "127.0.0.1", server.port()), 1);
  if (conn->fd < 0) return kReplyCut;
  EXPECT_EQ(send_message(conn, kRequest, static_cast<int32_t>(strlen(kRequest))), 1);
  return receive_reply(conn, info, body);
}

struct ExchangeCase {
  const char* name;
  LoopbackReply reply;
  int result;
  int32_t status;
  int32_t http_version;
  const char* location;
  std::string body;
};

std::vector<ExchangeCase> exchange_cases() {
  std::string big = pattern(100000);
  std::string header_201 = "HTTP/1.1 201 Created\r\nLocation: /eSCL/ScanJobs/A1b2\r\n\r\n";
  size_t in_location = header_201.find("ScanJobs");
  size_t in_blank = header_201.size() - 3;
  std::string caps = "<scan:ScannerCapabilities><pwg:MakeAndModel>HP LaserJet MFP M426fdw"
                     "</pwg:MakeAndModel><pwg:Version>2.63</pwg:Version></scan:ScannerCapabilities>";
  std::string te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string two = "0123456789" + std::string("abcdefghij");
  return {
      {"header and body in one receive",
       {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"}, kReplyWhole, 200, 11, "",
       "hello world"},
      {"body over 16000 bytes", {"HTTP/1.0 200 OK\r\n\r\n" + big}, kReplyWhole, 200, 10, "", big},
      {"body in many pieces",
       {"HTTP/1.0 200 OK\r\n\r\n" + big.substr(0, 40000), {19, 5000, 21000}, 20}, kReplyWhole, 200,
       10, "", big.substr(0, 40000)},
      // The reply ends at its length; the bytes after it are not its own.
      {"content-length 10 with 20 bytes sent",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + two}, kReplyWhole, 200, 11, "",
       "0123456789"},
      {"close right after the status line", {"HTTP/1.1 200 OK\r\n"}, kReplyCut, 200, 11, "", ""},
      {"close before anything", {""}, kReplyCut, 0, 0, "", ""},
      {"location cut by the network", {header_201, {in_location}, 50}, kReplyWhole, 201, 11,
       "/eSCL/ScanJobs/A1b2", ""},
      {"blank line cut by the network", {header_201 + "body", {in_blank}, 50}, kReplyWhole, 201, 11,
       "/eSCL/ScanJobs/A1b2", "body"},
      {"status line cut by the network", {header_201, {5}, 50}, kReplyWhole, 201, 11,
       "/eSCL/ScanJobs/A1b2", ""},
      {"404 over HTTP/1.0", {"HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno"}, kReplyWhole,
       404, 10, "", "no"},
      {"100 Continue before 201",
       {"HTTP/1.1 100 Continue\r\n\r\n" + header_201, {10, 28}, 20}, kReplyWhole, 201, 11,
       "/eSCL/ScanJobs/A1b2", ""},
      // A chunk-size line never reaches the document, wherever the chunks
      // and the network cut it.
      {"capabilities in 7-byte chunks", {te + chunked(caps, 7), {60, 61, 75, 200}, 20}, kReplyWhole,
       200, 11, "", caps},
      {"chunk extension of 10000 bytes",
       {te + "5;" + std::string(10000, 'x') + "\r\nhello\r\n0\r\n\r\n"}, kReplyWhole, 200, 11, "",
       "hello"},
      {"chunk line past the line bound",
       {te + "5;" + std::string(16100, 'x') + "\r\nhello\r\n0\r\n\r\n"}, kReplyCut, 200, 11, "", ""},
      {"trailer fields and bytes after the last chunk",
       {te + chunked("hello", 5).substr(0, 10) + "0\r\nX-Sum: 1\r\n\r\nGARBAGE"}, kReplyWhole, 200, 11,
       "", "hello"},
      {"chunked cut at a chunk boundary", {te + "5\r\nhello\r\n"}, kReplyCut, 200, 11, "", ""},
      {"chunked cut by a reset", [&] {
         LoopbackReply r{te + "5\r\nhello\r\n"};
         r.reset = true;
         return r;
       }(), kReplyCut, 200, 11, "", ""},
      {"body short of its Content-Length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello"}, kReplyCut, 200, 11, "", ""},
      {"conflicting Content-Length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"}, kReplyCut, 200,
       11, "", ""},
      {"equal Content-Length values",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello"}, kReplyWhole,
       200, 11, "", "hello"},
      {"Content-Length not plain digits",
       {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello"}, kReplyCut, 200, 11, "", ""},
      {"unframed body cut by a reset", [&] {
         LoopbackReply r{"HTTP/1.0 200 OK\r\n\r\nhello"};
         r.reset = true;
         return r;
       }(), kReplyCut, 200, 10, "", ""},
  };
}

TEST_F(Exchange, ReplyIsParsedAndItsBodyHeld) {
  for (const ExchangeCase& c : exchange_cases()) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.add(c.reply);
    Connection conn;
    HttpResponseInfo info;
    std::string body = "left over";
    EXPECT_EQ(exchange_with(server, &info, &body, &conn), c.result);
    EXPECT_EQ(conn.fd, -1) << "the connection stayed open";
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.http_version, c.http_version);
    EXPECT_STREQ(info.location, c.location);
    EXPECT_EQ(info.body_prefix, nullptr);
    EXPECT_EQ(info.body_prefix_length, 0);
    EXPECT_EQ(info.pending_line, nullptr);
    EXPECT_EQ(body, c.body);
    ASSERT_TRUE(server.wait_idle());
    EXPECT_EQ(server.requests().at(0), kRequest);
  }
}

TEST_F(Exchange, ReplyThatStallsEndsAtTheIdleLimit) {
  network_set_idle_limit_ms(1000);
  struct Case {
    const char* name;
    std::string sent;
    int result;
    int32_t status;
    std::string body;
  };
  const Case cases[] = {
      // Without framing a silence ends the body as the close would.
      {"stalls in an unframed body", "HTTP/1.1 200 OK\r\n\r\npart of", kReplyWhole, 200, "part of"},
      {"stalls before its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart",
       kReplyCut, 200, ""},
      {"stalls between chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n",
       kReplyCut, 200, ""},
      {"stalls in the header", "HTTP/1.1 404 Not Found\r\nServ", kReplyCut, 404, ""},
      {"sends nothing", "", kReplyCut, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    LoopbackReply reply{c.sent};
    reply.hold = true;
    server.add(reply);
    Connection conn;
    HttpResponseInfo info;
    std::string body;
    EXPECT_EQ(exchange_with(server, &info, &body, &conn), c.result);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(body, c.body);
    EXPECT_TRUE(server.wait_idle());
  }
}

// A server that ignores "Connection: close" and holds the connection: the
// framing already said the reply was complete, so the exchange is over long
// before the server's own time-out (and before the idle limit).
TEST_F(Exchange, ReplyEndsAtItsFramingOnAConnectionKeptOpen) {
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  for (const std::string& sent : replies) {
    LoopbackServer server;
    LoopbackReply reply{sent};
    reply.hold = true;  // until the client closes, however long that takes
    server.add(reply);
    auto start = std::chrono::steady_clock::now();
    Connection conn;
    HttpResponseInfo info;
    std::string body;
    EXPECT_EQ(exchange_with(server, &info, &body, &conn), kReplyWhole);
    EXPECT_EQ(body, "hello");
    EXPECT_TRUE(server.wait_idle());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// A body larger than any status or capabilities document ends its exchange
// as failed, holding no more than the bound.
TEST_F(Exchange, ReplyLargerThanTheBoundFails) {
  const size_t fifty_mb = 50u * 1024 * 1024;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fifty_mb) + "\r\n\r\n";
  // Every byte received for the body counts, its chunk framing and an
  // endless trailer section too, not only the data the decoder keeps.
  std::string empty_chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n";
  for (int i = 0; i < 200000; i++) empty_chunks += "0000000000001;ext=long-enough\r\ny\r\n";
  for (const std::string& sent : {head + std::string(fifty_mb, '<'),
                                  "HTTP/1.0 200 OK\r\n\r\n" + std::string(2 * kReplyMaxBytes, 'x'),
                                  empty_chunks}) {
    LoopbackServer server;
    server.add(LoopbackReply{sent});
    Connection conn;
    HttpResponseInfo info;
    std::string body;
    EXPECT_EQ(exchange_with(server, &info, &body, &conn), kReplyTooLarge);
    EXPECT_TRUE(body.empty());
    EXPECT_LE(body.capacity(), static_cast<size_t>(2 * kReplyMaxBytes));
    EXPECT_TRUE(server.wait_idle(30000));
  }
}

// A chunked reply whose trailer section never ends is cut at its bound.
TEST_F(Exchange, EndlessTrailerSectionEndsTheReply) {
  std::string sent = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  for (int i = 0; i < 100000; i++) sent += "X-Trailer: endless\r\n";
  LoopbackServer server;
  server.add(LoopbackReply{sent});
  Connection conn;
  HttpResponseInfo info;
  std::string body;
  EXPECT_EQ(exchange_with(server, &info, &body, &conn), kReplyCut);
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(server.wait_idle(30000));
}

// A peer that trickles a byte now and then never meets the idle limit; the
// reply's own deadline ends the exchange.
TEST_F(Exchange, TricklingReplyEndsAtItsDeadline) {
  network_set_reply_deadline_ms(1500);
  LoopbackServer server;
  LoopbackReply trickle{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(2000, 'x')};
  trickle.block_size = 1;
  trickle.pause_ms = 100;
  server.add(trickle);
  auto start = std::chrono::steady_clock::now();
  Connection conn;
  HttpResponseInfo info;
  std::string body;
  EXPECT_EQ(exchange_with(server, &info, &body, &conn), kReplyCut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(body.empty());
}

// An abandon requested during a window turn ends the exchange at once.
TEST_F(Exchange, AbandonEndsTheExchangeAtOnce) {
  static int turns = 0;
  turns = 0;
  platform_set_idle_hook([] {
    if (++turns == 3) platform_request_abort();
  });
  LoopbackServer server;
  LoopbackReply reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"};
  reply.hold = true;
  server.add(reply);
  Connection conn;
  HttpResponseInfo info;
  std::string body;
  EXPECT_EQ(exchange_with(server, &info, &body, &conn), kReplyAbandoned);
  EXPECT_EQ(network_abandoned(), 1);
  EXPECT_EQ(conn.fd, -1);
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(server.wait_idle());
}

}  // namespace
