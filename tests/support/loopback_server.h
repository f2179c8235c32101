// A scriptable TCP peer on 127.0.0.1 for tests: real sockets, one scripted
// reply per accepted connection, sent as raw bytes.
//
//   LoopbackServer server;                        // listens on an ephemeral port
//   server.add(LoopbackReply{"HTTP/1.1 200 OK\r\n\r\nbody"});
//   ... connect to 127.0.0.1:server.port() ...
//   server.wait_idle();                           // all queued replies served
//   server.requests()[0];                         // what the client sent
//
// For each connection the server first reads the request (its header up to
// the blank line, and a Content-Length body), then sends the reply in the
// given blocks with the given pauses, then closes the connection or holds it
// open until the client closes it. Connections are served one after the
// other, in the order the replies were added; a connection beyond the last
// reply is closed at once. The server runs on a thread of its own, so the
// code under test runs on the test's thread as in the program. A reply may
// be spoken through TLS, as an HTTPS scanner speaks it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_st;  // OpenSSL's SSL

struct LoopbackReply {
  LoopbackReply() = default;
  // The reply, cut at `at` into blocks sent `pause` milliseconds apart.
  LoopbackReply(std::string reply, std::vector<size_t> at = {}, int pause = 0)
      : bytes(std::move(reply)), cuts(std::move(at)), pause_ms(pause) {}

  std::string bytes;                // the reply, sent as it stands
  std::vector<size_t> cuts;         // offsets at which the reply is cut into blocks
  size_t block_size = 0;            // or: blocks of this many bytes (0: not used)
  int pause_ms = 0;                 // pause before every block but the first
  int delay_ms = 0;                 // silence before the first block
  bool hold = false;                // after the reply keep the connection open
                                    // until the client closes it
  bool read_request = true;         // read the request before replying
  bool abrupt = false;              // close at once after the reply, without
                                    // waiting for the client's close (bytes
                                    // left unread make it a reset)
  bool reset = false;               // reset the connection right after the
                                    // reply (SO_LINGER of 0), as a crash does
  bool tls = false;                 // speak TLS (tests/data/tls key pair 1): the
                                    // request and the blocks go through the
                                    // session, a gentle close sends close_notify
  bool tls_broken_record = false;   // with tls: after the blocks, a record that
                                    // fails its integrity check (a fatal error)
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port (or on `port`) and starts serving.
  explicit LoopbackServer(uint16_t port = 0);
  // Stops serving, closing every connection it still holds.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // Queues the reply for the next connection that has none yet.
  void add(LoopbackReply reply);
  // Waits until every queued reply has been served and its connection
  // closed, at most `timeout_ms`. true when that happened.
  bool wait_idle(int timeout_ms = 10000);
  // The requests received so far, one per connection, in order.
  std::vector<std::string> requests();
  // Connections accepted so far.
  int connections();

 private:
  void serve();
  void serve_one(int fd);
  void send_reply(int fd, ssl_st* ssl, const LoopbackReply& reply);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the serving thread
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<LoopbackReply> replies_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  bool busy_ = false;  // a connection is being served
  std::thread thread_;
};

// The reply cut into its blocks, as the server sends them.
std::vector<std::string> loopback_blocks(const LoopbackReply& reply);
