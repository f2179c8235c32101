// HTTP side of the scanner simulator: listening sockets, connections read
// and written without blocking (in plain TCP or TLS), requests parsed,
// replies framed as the options say. One thread; poll() multiplexes every socket, so a connection
// held open never stops another one from being served.
//
//   1. Requests and replies   SimRequest, SimReply, SimPlace
//   2. The server             sim_http_run, sim_http_stop_listening
//   3. Helpers                sim_request_header
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_options.h"

// One request as received.
struct SimRequest {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // the request target as sent
  std::string path;     // the target without scheme, authority and query
  int version = 11;     // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;     // decoded from Content-Length or chunked framing
};

using SimBytes = std::shared_ptr<const std::vector<unsigned char>>;

// What the eSCL layer answers. A reply with `page` set is sent with the
// page framing of the options; any other reply with Content-Length.
struct SimReply {
  int status = 200;
  std::string content_type;   // empty: no Content-Type header
  std::string extra_headers;  // whole header lines, each ending in CR LF
  std::string body;
  SimBytes page;              // a page document, instead of `body`
  bool cut_mid_page = false;  // send half of `page`, then close
  int hold_ms = 0;            // wait this long before the reply goes out
  bool reset_after_head = false;  // no length, no body: the connection is reset after the head
  std::string job;            // the job whose page this is (for --airsane-stop)
};

// Where a request arrived.
struct SimPlace {
  const SimListen* listen = nullptr;  // the --listen entry
  std::string local_host;             // the connection's local address, numeric
  int local_port = 0;                 // the connection's local port
};

// The request handler: fills `reply` for `request`.
using SimHandler = void (*)(const SimRequest& request, const SimPlace& place, SimReply& reply);

// Binds every --listen address, writes the ready file, then serves until
// SIGINT or SIGTERM (SIGUSR1 switches the TLS key). Returns the exit status:
// 0 after a signal, 1 when an address cannot be bound, TLS cannot be set up
// or the log cannot be opened, 3 when --empty-connection-kills ended it.
int sim_http_run(const SimOptions& options, SimHandler handler);

// Closes every listening socket: later connections are refused. Open
// connections go on.
void sim_http_stop_listening();

// Ends, from the simulator's side, every connection whose page of job
// `job` is still held (AirSane ends them when the job is deleted).
void sim_http_end_held_pages(const std::string& job);

// The value of the first header called `name` (any letter case), or
// nullptr.
const std::string* sim_request_header(const SimRequest& request, const char* name);
