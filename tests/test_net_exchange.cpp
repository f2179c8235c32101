// Connections and message exchange against the scriptable loopback server,
// over real sockets in the test's own network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/network.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "tests/support/loopback_server.h"

namespace {

constexpr char kStaging[] = "RAM:T/test_exchange_temp";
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

bool read_file(const char* program_path, std::string& out) {
  std::string host;
  if (!platform_resolve(program_path, host)) return false;
  std::ifstream in(host, std::ios::binary);
  if (!in) return false;
  std::stringstream all;
  all << in.rdbuf();
  out = all.str();
  return true;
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
  void SetUp() override { platform_remove(kStaging); }
  void TearDown() override {
    network_set_idle_limit_ms(0);
    network_set_connect_limit_ms(0);
    platform_set_idle_hook(nullptr);
    platform_remove(kStaging);
  }
};

// -------------------------------------------------------------------------
// Reachability test and connections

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
      {"127.0.0.1", server.port(), 1},
      {"127.0.0.1", refused_port(), 0},  // refused: not reachable, though writable
      {kUnresolvable, server.port(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connect_nonblocked(c.host, c.port), c.expected) << c.host << ":" << c.port;
    ASSERT_TRUE(server.wait_idle());  // the server has closed its end too
    EXPECT_EQ(open_descriptors(), before) << c.host << ":" << c.port;
  }
  // The test connection was made and closed without a request.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().at(0), "");
}

TEST_F(Exchange, ReachabilityUsesOnlyTheLow16BitsOfThePort) {
  LoopbackServer server;
  server.add(LoopbackReply{});
  EXPECT_EQ(connect_nonblocked("127.0.0.1", 0x50000u + server.port()), 1);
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
  EXPECT_EQ(connect_nonblocked("127.0.0.1", ntohs(a.sin_port)), 0);
  EXPECT_GT(hook_calls, 0) << "the window was not given its turn during the wait";
  for (int f : fillers) close(f);
  close(listener);
}

TEST_F(Exchange, ConnectPrinterResults) {
  LoopbackServer server;
  server.add(LoopbackReply{});
  int before = open_descriptors();
  EXPECT_EQ(connect_printer(kUnresolvable, server.port()), -1);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(connect_printer("127.0.0.1", refused_port()), -1);
  EXPECT_EQ(open_descriptors(), before);
  int s = connect_printer("localhost", server.port());
  ASSERT_GE(s, 0);
  // The socket is handed over blocking, as a plain connect leaves it.
  EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  close(s);
  ASSERT_TRUE(server.wait_idle());
}

TEST_F(Exchange, FailedSendClosesTheSocket) {
  LoopbackServer server;
  LoopbackReply closes;
  closes.read_request = false;
  closes.abrupt = true;  // closes at once, resetting the connection
  server.add(closes);
  int s = connect_printer("127.0.0.1", server.port());
  ASSERT_GE(s, 0);
  ASSERT_TRUE(server.wait_idle());
  // The first send meets the closed end and brings its reset back; a later
  // one fails (no SIGPIPE ends the program meanwhile).
  int result = 1;
  for (int i = 0; i < 50 && result == 1; i++) {
    result = send_message(s, kRequest, static_cast<int32_t>(strlen(kRequest)));
    if (result == 1) usleep(10000);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(fcntl(s, F_GETFD), -1) << "the socket was left open";
}

// -------------------------------------------------------------------------
// One exchange: request, reply header into the record, body into the file

struct ExchangeCase {
  const char* name;
  LoopbackReply reply;
  int32_t status;
  int32_t http_version;
  const char* location;
  std::string staged;
};

std::vector<ExchangeCase> exchange_cases() {
  std::string big = pattern(100000);
  std::string header_201 = "HTTP/1.1 201 Created\r\nLocation: /eSCL/ScanJobs/A1b2\r\n\r\n";
  size_t in_location = header_201.find("ScanJobs");
  size_t in_blank = header_201.size() - 3;
  return {
      {"header and body in one receive",
       {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"}, 200, 11, "", "hello world"},
      {"body over 16000 bytes", {"HTTP/1.0 200 OK\r\n\r\n" + big}, 200, 10, "", big},
      {"body in many pieces",
       {"HTTP/1.0 200 OK\r\n\r\n" + big.substr(0, 40000), {19, 5000, 21000}, 20}, 200, 10, "",
       big.substr(0, 40000)},
      {"content-length 10 with 20 bytes sent",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234567890123456789"}, 200, 11, "",
       "01234567890123456789"},
      {"close right after the status line", {"HTTP/1.1 200 OK\r\n"}, 200, 11, "", ""},
      {"close before anything", {""}, 0, 0, "", ""},
      {"location cut by the network", {header_201, {in_location}, 50}, 201, 11,
       "/eSCL/ScanJobs/A1b2", ""},
      {"blank line cut by the network", {header_201 + "body", {in_blank}, 50}, 201, 11,
       "/eSCL/ScanJobs/A1b2", "body"},
      {"status line cut by the network", {header_201, {5}, 50}, 201, 11,
       "/eSCL/ScanJobs/A1b2", ""},
  };
}

TEST_F(Exchange, ReplyIsParsedAndItsBodyStaged) {
  for (const ExchangeCase& c : exchange_cases()) {
    SCOPED_TRACE(c.name);
    platform_remove(kStaging);
    LoopbackServer server;
    server.add(c.reply);
    int s = connect_printer("127.0.0.1", server.port());
    ASSERT_GE(s, 0);
    ASSERT_EQ(send_message(s, kRequest, static_cast<int32_t>(strlen(kRequest))), 1);
    HttpResponseInfo info;
    http_response_init(&info);
    receive_message(s, &info, kStaging);
    close(s);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.http_version, c.http_version);
    EXPECT_STREQ(info.location, c.location);
    EXPECT_EQ(info.body_prefix, nullptr);
    EXPECT_EQ(info.body_prefix_length, 0);
    EXPECT_EQ(info.pending_line, nullptr);
    std::string staged;
    ASSERT_TRUE(read_file(kStaging, staged)) << "no staging file";
    EXPECT_EQ(staged, c.staged);
    ASSERT_TRUE(server.wait_idle());
    EXPECT_EQ(server.requests().at(0), kRequest);
  }
}

TEST_F(Exchange, ReplyThatStallsEndsAtTheIdleLimit) {
  network_set_idle_limit_ms(1000);
  struct Case {
    const char* name;
    std::string sent;
    int32_t status;
    std::string staged;
  };
  const Case cases[] = {
      {"stalls in the body", "HTTP/1.1 200 OK\r\n\r\npart of", 200, "part of"},
      {"stalls in the header", "HTTP/1.1 404 Not Found\r\nServ", 404, ""},
      {"sends nothing", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    LoopbackReply reply{c.sent};
    reply.hold = true;
    server.add(reply);
    int s = connect_printer("127.0.0.1", server.port());
    ASSERT_GE(s, 0);
    ASSERT_EQ(send_message(s, kRequest, static_cast<int32_t>(strlen(kRequest))), 1);
    HttpResponseInfo info;
    http_response_init(&info);
    receive_message(s, &info, kStaging);
    close(s);
    EXPECT_EQ(info.status, c.status);
    std::string staged;
    ASSERT_TRUE(read_file(kStaging, staged));
    EXPECT_EQ(staged, c.staged);
    EXPECT_TRUE(server.wait_idle());
  }
}

TEST_F(Exchange, StagingFileThatCannotBeMadeLeavesTheBodyUnread) {
  LoopbackServer server;
  server.add(LoopbackReply{"HTTP/1.1 201 Created\r\nLocation: /j\r\n\r\nbody"});
  int s = connect_printer("127.0.0.1", server.port());
  ASSERT_GE(s, 0);
  ASSERT_EQ(send_message(s, kRequest, static_cast<int32_t>(strlen(kRequest))), 1);
  HttpResponseInfo info;
  http_response_init(&info);
  receive_message(s, &info, "RAM:T/no-such-directory/staging");
  close(s);
  EXPECT_EQ(info.status, 201);
  EXPECT_STREQ(info.location, "/j");
  EXPECT_EQ(info.body_prefix, nullptr);
  EXPECT_EQ(info.body_prefix_length, 0);
  EXPECT_TRUE(server.wait_idle());
}

}  // namespace
