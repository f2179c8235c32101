#include "sim/sim_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "sim/sim_escl.h"
#include "sim/sim_mdns.h"
#include "sim/sim_tls.h"

namespace {

constexpr size_t kMaxHeader = 64 * 1024;        // far more than any scanner client sends
constexpr size_t kMaxBody = 1024 * 1024;        // ScanSettings are well below 4 KiB
constexpr size_t kReceiveBlock = 16 * 1024;
constexpr size_t kPlainBlock = 256 * 1024;      // bytes of a page queued at a time
constexpr long long kLingerMs = 2000;           // wait for the client's close after ours
constexpr int kListenBacklog = 16;
constexpr int kMaxWaitMs = 1000;                // poll wakes at least this often
constexpr char kSignalEnd = 1;                  // signal pipe bytes: SIGINT or SIGTERM
constexpr char kSignalKey = 2;                  // SIGUSR1: switch the TLS key
constexpr long long kWouldBlock = -2;           // conn_recv, conn_send: try again later
constexpr int kExitKilled = 3;                  // --empty-connection-kills ended the run
constexpr size_t kTrailerPiece = 16 * 1024;     // --endless-trailer bytes queued at a time

struct Connection {
  int fd = -1;
  const SimListen* listen = nullptr;
  std::string local_host;
  int local_port = 0;
  std::string in;                 // received bytes not yet taken as a request
  std::string out;                // bytes queued for sending
  size_t out_at = 0;              // bytes of `out` already sent
  SimBytes page;                  // page whose body is still being sent
  size_t page_at = 0;             // page bytes sent so far
  size_t page_end = 0;            // where the body stops (half of it when cut)
  bool page_chunked = false;
  bool page_cut = false;
  bool page_trailer_endless = false;  // the last chunk is followed by trailer lines without end
  bool trailer_open = false;      // the last chunk of that page has gone
  bool close_after = false;       // shut down once everything queued is sent
  bool continue_sent = false;     // 100 Continue already sent for this request
  bool peer_closed = false;       // the client shut its side
  bool lingering = false;         // our side shut, waiting for the client's close
  long long deadline_ms = 0;      // idle or linger limit
  long long hold_until_ms = 0;    // the queued reply waits until then; 0: no wait
  SSL* ssl = nullptr;             // TLS on this connection; nullptr: plain TCP
  bool handshake_done = false;
  bool want_write = false;        // TLS waits for the socket to take bytes
  bool got_bytes = false;         // the client has sent something
  bool reset_after = false;       // reset the connection once everything queued is sent
  std::string held_job;           // the job of the page held here (--airsane-stop)
  bool end_now = false;           // closed from our side at the next turn
};

// Kept as one global because on_signal and sim_http_stop_listening get no context argument. The
// connections are in a std::list so that iterators to the others stay valid when one is erased or
// a new one is appended.
struct HttpState {
  const SimOptions* options = nullptr;
  SimHandler handler = nullptr;
  std::vector<int> listen_fds;        // one per --listen entry, -1 once closed
  std::list<Connection> connections;
  int log_fd = -1;
  int signal_pipe[2] = {-1, -1};
  int mdns_fd = -1;
  bool page_sent = false;             // a page reply has been queued
  int exit_status = -1;               // set: end the run with this status
};
HttpState http;

// Monotonic, so that a change of the wall clock neither expires nor prolongs a deadline. 2 s and
// 345678901 ns give 2 * 1000 + 345 = 2345.
long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs in signal context, so it does no more than write(), which is async-signal-safe. The poll
// loop reads the byte and does the real work.
void on_signal(int number) {
  const char byte = number == SIGUSR1 ? kSignalKey : kSignalEnd;
  ssize_t n = write(http.signal_pipe[1], &byte, 1);
  (void)n;  // the pipe is only a wake-up; a full pipe already wakes the loop
}

// Finishes the TLS handshake. Returns 1 when done, 0 while it waits for
// the socket, -1 when it failed.
int drive_handshake(Connection& c) {
  // Plain connections count as done, so callers can ask before every read or write without telling
  // the two kinds apart.
  if (c.ssl == nullptr || c.handshake_done) return 1;
  c.want_write = false;
  // SSL_get_error also looks at the thread's error queue. An entry left by another connection
  // would make it misjudge this one, so the queue is emptied before each TLS call.
  ERR_clear_error();
  int r = SSL_do_handshake(c.ssl);
  if (r == 1) {
    c.handshake_done = true;
    sim_tls_handshake_done();
    return 1;
  }
  int error = SSL_get_error(c.ssl, r);
  if (error == SSL_ERROR_WANT_READ) return 0;
  if (error == SSL_ERROR_WANT_WRITE) {
    // The poll loop asks for POLLOUT only when output is pending or this flag is set; without it a
    // handshake blocked on writing would not be resumed by the socket becoming writable.
    c.want_write = true;
    return 0;
  }
  if (http.options->verbose) fprintf(stderr, "quillet-scanner-sim: TLS handshake failed\n");
  return -1;
}

// Reads into `block`. Returns the bytes read, 0 at the client's end, -1 on
// an error, kWouldBlock when nothing is there yet.
long long conn_recv(Connection& c, char* block, size_t n) {
  // Repeats only after an interrupted plain recv; every other outcome returns.
  for (;;) {
    if (c.ssl == nullptr) {
      ssize_t got = recv(c.fd, block, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
      return got < 0 ? -1 : got;
    }
    c.want_write = false;
    ERR_clear_error();
    int got = SSL_read(c.ssl, block, static_cast<int>(n));
    if (got > 0) return got;
    int error = SSL_get_error(c.ssl, got);
    if (error == SSL_ERROR_WANT_READ) return kWouldBlock;
    if (error == SSL_ERROR_WANT_WRITE) {
      c.want_write = true;
      return kWouldBlock;
    }
    // Only a proper close_notify counts as the client's end. A TCP end without one is an error
    // here, and on_readable then drops the connection instead of answering what is left in `in`.
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
}

// Sends from `data`. Returns the bytes taken, -1 on an error, kWouldBlock
// when the socket takes nothing now.
long long conn_send(Connection& c, const char* data, size_t n) {
  for (;;) {
    if (c.ssl == nullptr) {
      ssize_t done = send(c.fd, data, n, MSG_NOSIGNAL);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWouldBlock;
      // Zero bytes taken counts as a failure, so pump_output cannot spin on a send that makes no
      // progress. Callers pass n > 0.
      return done <= 0 ? -1 : done;
    }
    c.want_write = false;
    ERR_clear_error();
    // After a would-block, OpenSSL expects the same bytes to be offered again. That holds because
    // pump_output moves `out_at` only on success and nothing is added to `out` while part of it is
    // unsent.
    int done = SSL_write(c.ssl, data, static_cast<int>(n));
    if (done > 0) return done;
    int error = SSL_get_error(c.ssl, done);
    if (error == SSL_ERROR_WANT_WRITE) {
      c.want_write = true;
      return kWouldBlock;
    }
    return error == SSL_ERROR_WANT_READ ? kWouldBlock : -1;
  }
}

// One thread serves all sockets, so a single blocking call would stall every other client.
void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Carries on after short writes and interruptions. On any other failure the rest is dropped
// silently: a log that cannot be written does not stop the serving.
void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t done = write(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    data += done;
    n -= static_cast<size_t>(done);
  }
}

void log_bytes(const std::string& bytes) {
  if (http.log_fd >= 0 && !bytes.empty()) write_all(http.log_fd, bytes.data(), bytes.size());
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Changes ASCII letters only, whatever the locale, which is all that header names and tokens need.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Strips a carriage return at the end only; that is what remains of a CRLF line that was split at
// its line feed.
std::string trim(const std::string& text) {
  size_t a = 0, b = text.size();
  while (a < b && (text[a] == ' ' || text[a] == '\t')) a++;
  while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r')) b--;
  return text.substr(a, b - a);
}

// Compares whole elements of a comma-separated list, not substrings: "Keep-Alive, Close" holds
// "close", but "closed" does not. `token` must be in lower case, as only the value is converted. A
// missing header (nullptr) holds no token.
bool has_token(const std::string* value, const char* token) {
  if (value == nullptr) return false;
  std::string v = lower(*value);
  size_t at = 0;
  // `at` may equal the size after a trailing comma; substr then gives an empty element rather than
  // throwing.
  while (at <= v.size()) {
    size_t comma = v.find(',', at);
    if (trim(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at)) == token) {
      return true;
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return false;
}

// Decodes a chunked request body starting at `at`. Returns the offset just
// past the body (trailer included), 0 while it is incomplete, or -1 when it
// is malformed or too long.
long long decode_chunked(const std::string& in, size_t at, std::string& body) {
  // Starts afresh on each call, since the caller decodes again from the beginning whenever more
  // bytes arrive. For "5\r\nhello\r\n0\r\n\r\n" at offset 0: the size line ends at 1, the data is
  // 3 to 8, the next size line starts at 10, and the empty trailer line ends at 15, the value
  // returned.
  body.clear();
  for (;;) {
    size_t eol = in.find("\r\n", at);
    // A size line is short, so more than 64 bytes without a line end are judged malformed instead
    // of being waited on.
    if (eol == std::string::npos) return in.size() - at > 64 ? -1 : 0;
    std::string size_text = in.substr(at, eol - at);
    size_t semicolon = size_text.find(';');
    // Chunk extensions after the semicolon are ignored.
    if (semicolon != std::string::npos) size_text.resize(semicolon);
    size_text = trim(size_text);
    if (size_text.empty()) return -1;
    char* end = nullptr;
    errno = 0;
    unsigned long long size = strtoull(size_text.c_str(), &end, 16);
    // Limiting the size here also keeps the sum `at + size + 2` below from wrapping around.
    if (errno != 0 || *end != '\0' || size > kMaxBody) return -1;
    at = eol + 2;
    if (size == 0) {
      // Trailer lines up to an empty line.
      for (;;) {
        size_t line_end = in.find("\r\n", at);
        if (line_end == std::string::npos) return 0;
        bool empty = line_end == at;
        at = line_end + 2;
        if (empty) return static_cast<long long>(at);
      }
    }
    // The chunk counts only once its closing CRLF has arrived too, so the compare below has both
    // bytes to look at.
    if (in.size() < at + size + 2) return 0;
    if (in.compare(at + size, 2, "\r\n") != 0) return -1;
    body.append(in, at, size);
    // The limit is on the sum: many small chunks may not exceed what a single one may not.
    if (body.size() > kMaxBody) return -1;
    at += size + 2;
  }
}

// The reply head as the options write it: header names in lower case for
// --lower-case-headers (AirSane), the status line as it is.
std::string dress_head(std::string head) {
  // Walks line by line from the end of the status line and changes only what is before each colon,
  // so "Content-Length: 0" becomes "content-length: 0" and values keep their case. The empty line
  // at the end has no colon and stops the walk.
  if (!http.options->lower_case_headers) return head;
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    at += 2;
    size_t colon = head.find(':', at);
    size_t end = head.find("\r\n", at);
    if (colon == std::string::npos || end == std::string::npos || colon > end) break;
    for (size_t i = at; i < colon; i++) {
      if (head[i] >= 'A' && head[i] <= 'Z') head[i] = static_cast<char>(head[i] - 'A' + 'a');
    }
    at = end;
  }
  return head;
}

// An empty reply made without the handler, used for requests that cannot be taken. `close` can
// only add a close, not cancel one already decided.
void queue_simple(Connection& c, int status, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                     "\r\nContent-Length: 0\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
  c.out.append(dress_head(text));
  c.close_after = c.close_after || close;
}

// Appends `body` in chunks of `size` bytes and the last chunk.
void append_chunked(std::string& out, const std::string& body, size_t size) {
  // `size` must be above 0 or the loop would not advance; queue_reply checks that. A body of 10
  // bytes with size 4 goes out as chunks of 4, 4 and 2, then the zero chunk.
  for (size_t at = 0; at < body.size(); at += size) {
    size_t n = body.size() - at < size ? body.size() - at : size;
    char size_line[24];
    int written = snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    if (written <= 0 || written >= static_cast<int>(sizeof size_line)) return;
    out.append(size_line);
    out.append(body, at, n);
    out.append("\r\n");
  }
  out.append("0\r\n\r\n");
}

// The Server header's value: HP's office MFPs name theirs HP_Compact_Server.
std::string server_name() {
  return http.options->hp_compact ? "HP_Compact_Server" : "quillet-scanner-sim";
}

// Queues the reply; `continued`: a 100 Continue went out for this request.
void queue_reply(Connection& c, const SimRequest& request, const SimReply& reply, bool continued) {
  const SimOptions& o = *http.options;
  bool close = !o.hold_open || request.version == 10 ||
               has_token(sim_request_header(request, "connection"), "close");
  // Servers that keep their connections until their own idle time-out,
  // whatever the client asked for.
  if (o.ignore_close) close = false;
  if (o.send_continue && request.method == "POST" && !continued) {
    c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (reply.hold_ms > 0) c.hold_until_ms = now_ms() + reply.hold_ms;
  if (!reply.page) {
    // Devices that chunk their XML documents too, in any chunk size.
    bool chunked = o.xml_chunk_size > 0 && request.version == 11 && !reply.body.empty() &&
                   reply.content_type == "text/xml";
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       reason_phrase(reply.status) + "\r\nServer: " + server_name() + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    if (reply.reset_after_head) {
      // Kyocera ECOSYS M6526cdn: the head of its 201, then the connection
      // is gone.
      head += reply.extra_headers + "\r\n";
      c.out.append(dress_head(head));
      c.close_after = true;
      c.reset_after = true;
      return;
    }
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    else head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += reply.extra_headers;
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    c.out.append(dress_head(head));
    if (chunked) append_chunked(c.out, reply.body, static_cast<size_t>(o.xml_chunk_size));
    else c.out.append(reply.body);
    c.close_after = close;
    return;
  }
  const size_t size = reply.page->size();
  SimFraming framing = o.framing;
  // Chunks are an HTTP/1.1 coding: an HTTP/1.0 client gets a length.
  if (framing == SimFraming::Chunked && request.version == 10) framing = SimFraming::Length;
  std::string head;
  if (framing == SimFraming::Http10) {
    head = "HTTP/1.0 200 OK\r\nServer: " + server_name() + "\r\nContent-Type: " +
           reply.content_type + "\r\n" + reply.extra_headers + "\r\n";
    close = true;  // the close is what ends the body
  } else {
    head = "HTTP/1.1 200 OK\r\nServer: " + server_name() + "\r\nContent-Type: " +
           reply.content_type + "\r\n";
    if (framing == SimFraming::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    head += reply.extra_headers;
    if (close || reply.cut_mid_page) head += "Connection: close\r\n";
    head += "\r\n";
  }
  c.out.append(dress_head(head));
  http.page_sent = true;
  if (reply.hold_ms > 0) c.held_job = reply.job;
  c.page = reply.page;
  c.page_at = 0;
  c.page_end = reply.cut_mid_page ? size / 2 : size;
  c.page_chunked = framing == SimFraming::Chunked;
  c.page_cut = reply.cut_mid_page;
  c.page_trailer_endless = c.page_chunked && o.endless_trailer;
  c.trailer_open = false;
  c.close_after = close || reply.cut_mid_page;
}

// Queues the next piece of the page being sent, once `out` has gone.
void produce_page_piece(Connection& c) {
  if (!c.page || c.out_at < c.out.size()) return;
  c.out.clear();
  c.out_at = 0;
  const std::vector<unsigned char>& page = *c.page;
  const char* data = reinterpret_cast<const char*>(page.data());
  if (c.page_at < c.page_end) {
    if (c.page_chunked) {
      size_t chunk = page.size() - c.page_at;
      if (chunk > static_cast<size_t>(http.options->chunk_size)) {
        chunk = static_cast<size_t>(http.options->chunk_size);
      }
      size_t sent = chunk < c.page_end - c.page_at ? chunk : c.page_end - c.page_at;
      char size_line[24];
      int n = snprintf(size_line, sizeof size_line, "%zx\r\n", chunk);
      if (n > 0 && n < static_cast<int>(sizeof size_line)) c.out.append(size_line);
      c.out.append(data + c.page_at, sent);
      if (sent == chunk) c.out.append("\r\n");
      c.page_at += sent;
    } else {
      size_t n = c.page_end - c.page_at < kPlainBlock ? c.page_end - c.page_at : kPlainBlock;
      c.out.append(data + c.page_at, n);
      c.page_at += n;
    }
    return;
  }
  if (c.page_chunked && !c.page_cut && c.page_trailer_endless) {
    // The last chunk, then trailer fields, each a valid line, that never
    // come to the empty line: the page goes on until the client closes.
    if (!c.trailer_open) c.out.append("0\r\n");
    c.trailer_open = true;
    static const std::string kLine = "X-Quillet-Filler: " + std::string(100, 'f') + "\r\n";
    while (c.out.size() < kTrailerPiece) c.out.append(kLine);
    return;
  }
  if (c.page_chunked && !c.page_cut) c.out.append("0\r\n\r\n");
  c.page.reset();
}

// Erases the list element, so `it` and any reference to the connection are invalid afterwards.
// Loops must fetch the next iterator first, and callers must return at once.
void close_connection(std::list<Connection>::iterator it) {
  log_bytes(it->in);  // bytes that never made a whole request
  if (it->ssl != nullptr) SSL_free(it->ssl);
  close(it->fd);
  http.connections.erase(it);
}

// Takes one complete request from `in` and queues its reply. Returns 1 when
// a request was taken, 0 when more bytes are needed.
int take_request(Connection& c) {
  // Until a request is complete, `in` is left untouched and 0 is returned; the next call parses it
  // again from the start. Refused requests empty `in` and queue a closing error reply, because the
  // start of a next request can no longer be found.
  const SimOptions& o = *http.options;
  size_t crlf = c.in.find("\r\n\r\n");
  size_t lf = c.in.find("\n\n");
  size_t head_end = std::string::npos;
  // Accepts heads that end in bare line feeds as well; whichever ending comes first in the buffer
  // counts, so an "\n\n" inside a body is not mistaken for it.
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) head_end = crlf + 4;
  else if (lf != std::string::npos) head_end = lf + 2;
  if (head_end == std::string::npos) {
    if (c.in.size() > kMaxHeader) {
      log_bytes(c.in);
      c.in.clear();
      queue_simple(c, 431, true);
      return 1;
    }
    return 0;
  }

  SimRequest request;
  bool bad = false;
  std::string head = c.in.substr(0, head_end);
  size_t line_end = head.find('\n');
  std::string line = trim(head.substr(0, line_end));
  size_t s1 = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6. The rest after the second one must be exactly
  // a known version, so a target with a space in it makes the request bad.
  size_t s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) {
    bad = true;
  } else {
    request.method = line.substr(0, s1);
    request.target = line.substr(s1 + 1, s2 - s1 - 1);
    std::string version = line.substr(s2 + 1);
    if (version == "HTTP/1.0") request.version = 10;
    else if (version == "HTTP/1.1") request.version = 11;
    else bad = true;
  }
  size_t at = line_end + 1;
  while (!bad && at < head.size()) {
    size_t next = head.find('\n', at);
    std::string header = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next == std::string::npos ? head.size() : next + 1;
    if (!header.empty() && header.back() == '\r') header.pop_back();
    if (header.empty()) break;
    size_t colon = header.find(':');
    if (colon == std::string::npos || colon == 0) {
      bad = true;
      break;
    }
    request.headers.emplace_back(header.substr(0, colon), trim(header.substr(colon + 1)));
  }
  if (bad) {
    log_bytes(c.in);
    c.in.clear();
    queue_simple(c, 400, true);
    return 1;
  }

  size_t total = head_end;
  const std::string* te = sim_request_header(request, "transfer-encoding");
  const std::string* cl = sim_request_header(request, "content-length");
  // Chunked coding is tested first, so a Content-Length sent along with it is ignored.
  if (has_token(te, "chunked")) {
    long long end = decode_chunked(c.in, head_end, request.body);
    if (end < 0) {
      log_bytes(c.in);
      c.in.clear();
      queue_simple(c, 400, true);
      return 1;
    }
    // 0 cannot be mistaken for an offset: a decoded body ends beyond the head, which is never
    // empty.
    if (end == 0) return 0;
    total = static_cast<size_t>(end);
  } else if (cl != nullptr) {
    char* end = nullptr;
    errno = 0;
    unsigned long long length = strtoull(cl->c_str(), &end, 10);
    // The whole value must be a number: an empty value or "12abc" is answered with 400.
    if (errno != 0 || end == cl->c_str() || *end != '\0') {
      log_bytes(c.in);
      c.in.clear();
      queue_simple(c, 400, true);
      return 1;
    }
    // Must come before the length is added to head_end, as a huge value could make that sum wrap
    // around and look complete.
    if (length > kMaxBody) {
      log_bytes(c.in);
      c.in.clear();
      queue_simple(c, 413, true);
      return 1;
    }
    if (c.in.size() < head_end + length) {
      if (!c.continue_sent && has_token(sim_request_header(request, "expect"), "100-continue")) {
        // Only queued here: `out` is then pending, so the next poll round waits for POLLOUT and
        // sends it. The flag keeps later calls, made while the body trickles in, from queueing it
        // again.
        c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
        c.continue_sent = true;
      }
      return 0;
    }
    request.body = c.in.substr(head_end, length);
    total = head_end + length;
  }
  // Takes exactly this request. Bytes of a following one stay in `in` and are logged when their
  // turn comes.
  log_bytes(c.in.substr(0, total));
  c.in.erase(0, total);
  // Saved before the reset: the reply to this request needs the old value, while the next request
  // must start without it.
  const bool continued = c.continue_sent;
  c.continue_sent = false;

  // The target may be absolute (a client that follows an absolute Location).
  request.path = request.target;
  if (lower(request.path.substr(0, 7)) == "http://" || lower(request.path.substr(0, 8)) == "https://") {
    size_t scheme_end = request.path.find("//") + 2;
    size_t slash = request.path.find('/', scheme_end);
    request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
  }
  size_t query = request.path.find('?');
  if (query != std::string::npos) request.path.resize(query);

  SimPlace place;
  place.listen = c.listen;
  place.local_host = c.local_host;
  place.local_port = c.local_port;
  SimReply reply;
  // Runs inside the loop, so a handler that takes long delays all clients. A wait belongs in
  // reply.hold_ms instead.
  http.handler(request, place, reply);
  if (o.verbose) {
    fprintf(stderr, "quillet-scanner-sim: %s %s -> %d%s\n", request.method.c_str(),
            request.target.c_str(), reply.status, reply.cut_mid_page ? " (cut)" : "");
  }
  queue_reply(c, request, reply, continued);
  return 1;
}

// Sends what it can; moves on to the next request or to the close when
// everything queued has gone.
void pump_output(std::list<Connection>::iterator it, bool& closed) {
  Connection& c = *it;
  closed = false;
  int handshake = drive_handshake(c);
  if (handshake <= 0) {
    if (handshake < 0) {
      close_connection(it);
      closed = true;
    }
    return;
  }
  for (;;) {
    if (c.hold_until_ms > 0) {
      if (c.hold_until_ms > now_ms()) return;
      c.hold_until_ms = 0;
    }
    produce_page_piece(c);
    if (c.out_at < c.out.size()) {
      long long n = conn_send(c, c.out.data() + c.out_at, c.out.size() - c.out_at);
      if (n == kWouldBlock) return;
      if (n <= 0) {
        close_connection(it);
        closed = true;
        return;
      }
      c.out_at += static_cast<size_t>(n);
      continue;
    }
    c.out.clear();
    c.out_at = 0;
    if (c.page) continue;
    // Everything queued has been sent.
    if (c.reset_after) {
      // A reset, no close_notify: the peer sees the connection cut.
      linger hard{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close_connection(it);
      closed = true;
      return;
    }
    if (c.close_after) {
      if (c.peer_closed) {
        close_connection(it);
        closed = true;
        return;
      }
      // Shut our side and read until the client closes, so that no unread
      // byte turns our close into a reset that would destroy the reply.
      // What the client sent beyond the answered request still goes to
      // the log.
      // close_notify when the reply is whole, unless the options leave it
      // out; a page cut short never gets one, as a cut on the path has none.
      if (c.ssl != nullptr && !c.page_cut && !http.options->no_close_notify) SSL_shutdown(c.ssl);
      shutdown(c.fd, SHUT_WR);
      c.lingering = true;
      log_bytes(c.in);
      c.in.clear();
      c.deadline_ms = now_ms() + kLingerMs;
      return;
    }
    if (!take_request(c)) {
      if (c.peer_closed) {
        close_connection(it);
        closed = true;
        return;
      }
      c.deadline_ms = now_ms() + static_cast<long long>(http.options->idle_timeout) * 1000;
      return;
    }
  }
}

void on_readable(std::list<Connection>::iterator it) {
  Connection& c = *it;
  int handshake = drive_handshake(c);
  if (handshake < 0) {
    close_connection(it);
    return;
  }
  if (handshake == 0) return;
  char block[kReceiveBlock];
  for (;;) {
    long long n = conn_recv(c, block, sizeof block);
    if (n == kWouldBlock) break;
    if (n == 0 && !c.got_bytes && c.ssl == nullptr && http.page_sent &&
        http.options->empty_connection_kills) {
      // AirSane answers an empty connection into the closed socket and,
      // after its first scan, dies of the SIGPIPE.
      fprintf(stderr, "quillet-scanner-sim: a connection without a request after a page: ending\n");
      http.exit_status = kExitKilled;
      close_connection(it);
      return;
    }
    if (n <= 0) {
      // AirSane writes the page into a connection that the client closed
      // before it deleted the job, and dies of the SIGPIPE.
      if (c.hold_until_ms > 0 && http.options->airsane_stop && !c.held_job.empty() &&
          !sim_escl_job_canceled(c.held_job)) {
        fprintf(stderr, "quillet-scanner-sim: a held page closed before its job was deleted: ending\n");
        http.exit_status = kExitKilled;
        close_connection(it);
        return;
      }
      // A client that goes away while its reply is held (a Stop) gets
      // nothing.
      if (c.lingering || n < 0 || c.hold_until_ms > 0) {
        close_connection(it);
        return;
      }
      c.peer_closed = true;
      break;
    }
    c.got_bytes = true;
    if (c.lingering) {
      log_bytes(std::string(block, static_cast<size_t>(n)));
      continue;
    }
    c.in.append(block, static_cast<size_t>(n));
    if (c.in.size() > kMaxHeader + kMaxBody) break;
  }
  if (c.lingering) return;
  bool closed = false;
  pump_output(it, closed);
}

// `index` selects both the socket and its entry in options.listens, so the two lists must stay in
// step.
void accept_on(size_t index) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept(http.listen_fds[index], reinterpret_cast<sockaddr*>(&peer), &length);
    // The listener is non-blocking, so this is also the normal end once no client is waiting.
    if (fd < 0) return;
    set_nonblocking(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection c;
    c.fd = fd;
    // Points into the caller's options, which must therefore outlive the run with `listens`
    // unchanged.
    c.listen = &http.options->listens[index];
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    char text[INET6_ADDRSTRLEN] = "";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
      if (local.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        c.local_port = ntohs(a->sin_port);
      } else if (local.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        c.local_port = ntohs(a->sin6_port);
      }
    }
    c.local_host = text;
    c.deadline_ms = now_ms() + static_cast<long long>(http.options->idle_timeout) * 1000;
    if (c.listen->tls) {
      c.ssl = sim_tls_new(fd);
      if (c.ssl == nullptr) {
        fprintf(stderr, "quillet-scanner-sim: TLS: no connection state\n");
        // The connection is not in the list yet, so close_connection cannot release the
        // descriptor.
        close(fd);
        continue;
      }
    }
    http.connections.push_back(std::move(c));
  }
}

// Binds one listener; returns its socket or -1 with the reason on stderr.
int bind_listener(const SimListen& listen, int& bound_port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
  // Tries IPv4, then IPv6. Host names are not looked up.
  if (inet_pton(AF_INET, listen.host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(listen.port));
    length = sizeof *a4;
  } else if (inet_pton(AF_INET6, listen.host.c_str(), &a6->sin6_addr) == 1) {
    family = AF_INET6;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(listen.port));
    length = sizeof *a6;
  } else {
    fprintf(stderr, "quillet-scanner-sim: not a numeric address: %s\n", listen.host.c_str());
    return -1;
  }
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("quillet-scanner-sim: socket");
    return -1;
  }
  int one = 1;
  // Lets a restarted simulator bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    fprintf(stderr, "quillet-scanner-sim: cannot listen on %s:%d: %s\n", listen.host.c_str(),
            listen.port, strerror(errno));
    close(fd);
    return -1;
  }
  set_nonblocking(fd);
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  bound_port = listen.port;
  // With port 0 the system picks a free port; asking the socket is how the caller learns which
  // one.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
    bound_port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  return fd;
}

int write_ready_file(const std::string& path, const std::string& text) {
  // Written under another name and then renamed, so a program waiting for the file finds it
  // complete or not at all.
  std::string temporary = path + ".tmp";
  FILE* f = fopen(temporary.c_str(), "w");
  if (f == nullptr) return 0;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that the file is closed even after a short write; its result counts
  // because buffered bytes may fail only then.
  ok = fclose(f) == 0 && ok;
  return ok && rename(temporary.c_str(), path.c_str()) == 0 ? 1 : 0;
}

}  // namespace

// Names match without regard to case and the first match wins. The pointer leads into `request`
// and holds only as long as its headers are not changed.
const std::string* sim_request_header(const SimRequest& request, const char* name) {
  std::string wanted = lower(name);
  for (const auto& header : request.headers) {
    if (lower(header.first) == wanted) return &header.second;
  }
  return nullptr;
}

void sim_http_end_held_pages(const std::string& job) {
  for (Connection& c : http.connections) {
    if (c.hold_until_ms > 0 && c.held_job == job) c.end_now = true;
  }
}

void sim_http_stop_listening() {
  for (int& fd : http.listen_fds) {
    if (fd >= 0) close(fd);
    // Slots are set to -1 rather than removed, so the indices still match options.listens. poll
    // skips negative descriptors, open connections carry on, and a second call does nothing.
    fd = -1;
  }
}

int sim_http_run(const SimOptions& options, SimHandler handler) {
  http.options = &options;
  http.handler = handler;
  signal(SIGPIPE, SIG_IGN);
  if (pipe(http.signal_pipe) != 0) {
    perror("quillet-scanner-sim: pipe");
    return 1;
  }
  set_nonblocking(http.signal_pipe[0]);
  set_nonblocking(http.signal_pipe[1]);
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGUSR1, &action, nullptr);
  bool any_tls = false;
  for (const SimListen& listen : options.listens) any_tls = any_tls || listen.tls;
  if (any_tls && !sim_tls_setup(options)) return 1;

  if (!options.log_path.empty()) {
    http.log_fd = open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (http.log_fd < 0) {
      fprintf(stderr, "quillet-scanner-sim: cannot open log %s: %s\n", options.log_path.c_str(),
              strerror(errno));
      return 1;
    }
  }

  std::string ready;
  int first_port = 0;
  for (const SimListen& listen : options.listens) {
    int port = 0;
    int fd = bind_listener(listen, port);
    if (fd < 0) return 1;
    if (http.listen_fds.empty()) first_port = port;
    http.listen_fds.push_back(fd);
    bool v6 = listen.host.find(':') != std::string::npos;
    std::string where = (v6 ? "[" + listen.host + "]" : listen.host) + ":" + std::to_string(port);
    printf("quillet-scanner-sim: listening on %s\n", where.c_str());
    ready += where + "\n";
  }
  if (options.mdns) {
    bool tls = options.mdns_tls < 0 ? options.listens[0].tls : options.mdns_tls == 1;
    http.mdns_fd = sim_mdns_start(options, options.mdns_port > 0 ? options.mdns_port : first_port,
                                  tls);
    if (http.mdns_fd < 0) return 1;
  }
  fflush(stdout);
  if (!options.ready_file.empty() && !write_ready_file(options.ready_file, ready)) {
    fprintf(stderr, "quillet-scanner-sim: cannot write %s\n", options.ready_file.c_str());
    return 1;
  }

  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({http.signal_pipe[0], POLLIN, 0});
    for (int fd : http.listen_fds) fds.push_back({fd, static_cast<short>(fd >= 0 ? POLLIN : 0), 0});
    fds.push_back({http.mdns_fd, static_cast<short>(http.mdns_fd >= 0 ? POLLIN : 0), 0});
    const size_t first_connection = fds.size();
    long long now = now_ms();
    long long wake = now + kMaxWaitMs;
    for (const Connection& c : http.connections) {
      short events = 0;
      // A held reply still watches for the client's close.
      if ((!c.peer_closed && c.in.size() <= kMaxHeader + kMaxBody) || c.hold_until_ms > 0) {
        events |= POLLIN;
      }
      bool pending = c.out_at < c.out.size() || c.page;
      if ((pending && c.hold_until_ms == 0) || c.want_write) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
      if (c.deadline_ms < wake) wake = c.deadline_ms;
      if (c.hold_until_ms > 0 && c.hold_until_ms < wake) wake = c.hold_until_ms;
    }
    long long mdns_due = http.mdns_fd >= 0 ? sim_mdns_deadline_ms() : -1;
    if (mdns_due >= 0 && mdns_due < wake) wake = mdns_due;
    int timeout = wake > now ? static_cast<int>(wake - now) : 0;
    int ready_count = poll(fds.data(), fds.size(), timeout);
    if (ready_count < 0 && errno != EINTR) {
      perror("quillet-scanner-sim: poll");
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      char bytes[16];
      ssize_t n = read(http.signal_pipe[0], bytes, sizeof bytes);
      bool end = false;
      for (ssize_t i = 0; i < n; i++) {
        if (bytes[i] == kSignalKey) sim_tls_switch_key();
        else end = true;
      }
      if (end) break;  // SIGINT or SIGTERM
    }

    for (size_t i = 0; i < http.listen_fds.size(); i++) {
      if (http.listen_fds[i] >= 0 && (fds[1 + i].revents & POLLIN)) accept_on(i);
    }
    if (http.mdns_fd >= 0 && (fds[first_connection - 1].revents & POLLIN)) sim_mdns_readable();

    // Connections polled this round are the first ones of the list; those
    // accepted just now come after them.
    size_t index = first_connection;
    for (auto it = http.connections.begin(); it != http.connections.end() && index < fds.size();
         index++) {
      auto next = std::next(it);
      short revents = fds[index].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        on_readable(it);  // may close and erase the connection
      } else if (revents & POLLOUT) {
        bool closed = false;
        pump_output(it, closed);
      }
      it = next;
    }

    if (http.exit_status >= 0) break;
    now = now_ms();
    for (auto it = http.connections.begin(); it != http.connections.end();) {
      auto next = std::next(it);
      if (it->end_now) {
        close_connection(it);
        it = next;
        continue;
      }
      bool idle = it->out_at >= it->out.size() && !it->page;
      if (it->hold_until_ms > 0 && it->hold_until_ms <= now) {
        bool closed = false;
        pump_output(it, closed);
      } else if (idle && it->deadline_ms <= now) {
        close_connection(it);
      }
      it = next;
    }
    if (http.mdns_fd >= 0) {
      long long due = sim_mdns_deadline_ms();
      if (due >= 0 && due <= now) sim_mdns_timer(now);
    }
  }

  for (auto it = http.connections.begin(); it != http.connections.end();) {
    auto next = std::next(it);
    close_connection(it);
    it = next;
  }
  sim_http_stop_listening();
  if (http.mdns_fd >= 0) close(http.mdns_fd);
  if (http.log_fd >= 0) close(http.log_fd);
  return http.exit_status >= 0 ? http.exit_status : 0;
}
