// Connections, message exchange and page download over POSIX sockets.
#include "net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "escl/naming.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "ui/gui.h"

const char* const kPageStagingPath = "RAM:T/quilletpage_temp002423.raw";

namespace {

constexpr int kMsPerSec = 1000;
constexpr int kSizeLineReads = 10;  // size text and its CR: at most 9 characters + CR
constexpr int kSizeLineSize = kSizeLineReads + 1;  // + 1 for the NUL

constexpr char kFailedScannedDocument[] = "Failed writing scanned document\n";
constexpr char kFailedDocument[] = "Failed writing document";

// Module state of the transport, used by one caller at a time.
sockaddr_in servaddr;                            // target of the most recent connect
int idle_limit_ms = kIdleLimitSec * kMsPerSec;   // silence that ends a reply
int connect_limit_ms = kConnectTimeoutSec * kMsPerSec;  // reachability wait
long long last_idle_ms = 0;                      // when platform_idle() last ran
int last_write_failed = 0;                       // 1: last page ended on a failed write
int reply_went_silent = 0;                       // 1: this reply reached the idle limit
int reply_failed = 0;                            // 1: a receive of this reply failed

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * kMsPerSec + t.tv_nsec / 1000000;
}

void idle_now() {
  platform_idle();
  last_idle_ms = now_ms();
}

// While data flows no wait happens; the window still gets its turn at least
// once per slice.
void idle_if_due() {
  if (now_ms() - last_idle_ms >= kIdleSliceMs) idle_now();
}

// Waits up to `ms` for `events` on `fd`, but no longer than until the
// window is due to paint again, then lets it paint if it is due (a wait
// that data ends early does not need it yet). poll's result: > 0 ready,
// 0 nothing yet, < 0 error (errno).
int wait_slice(int fd, short events, long long ms) {
  long long until_idle = kIdleSliceMs - (now_ms() - last_idle_ms);
  if (ms > until_idle) ms = until_idle;
  if (ms < 0) ms = 0;
  pollfd p{fd, events, 0};
  int r = poll(&p, 1, static_cast<int>(ms));
  int saved = errno;
  idle_if_due();
  errno = saved;
  return r;
}

// Resolves `host` to its first IPv4 address and fills servaddr with it and
// the low 16 bits of `port`. false when the name does not resolve.
bool resolve_target(const char* host, uint32_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  memset(&servaddr, 0, sizeof servaddr);
  servaddr.sin_family = AF_INET;
  servaddr.sin_port = htons(static_cast<uint16_t>(port & 0xffffu));
  servaddr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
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

// Waits for a started connect of the non-blocking socket `s` to finish,
// until `deadline` (a now_ms() value; < 0: only the kernel's own limit).
// 1 when connected, 0 when refused, failed or out of time.
int wait_connected(int s, long long deadline) {
  for (;;) {
    long long left = kIdleSliceMs;
    if (deadline >= 0) {
      left = deadline - now_ms();
      if (left <= 0) return 0;
    }
    int r = wait_slice(s, POLLOUT, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return 0;  // a failed wait ends the test
    }
    if (r > 0) return connect_error(s) == 0 ? 1 : 0;
  }
}

// Receives at most `size` bytes, waiting in slices. The count; 0 when the
// scanner closed the connection or stayed silent for the idle limit; -1 when
// the receive failed.
int receive_block(int s, char* block, int size) {
  if (reply_went_silent) return 0;
  long long silent_since = now_ms();
  for (;;) {
    ssize_t n = recv(s, block, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n >= 0) {
      idle_if_due();
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      reply_failed = 1;
      return -1;
    }
    // A scanner that stops sending but keeps the connection open would hold
    // the program forever; after the idle limit its reply counts as ended.
    long long left = idle_limit_ms - (now_ms() - silent_since);
    if (left <= 0) {
      reply_went_silent = 1;  // the rest of this reply counts as closed too
      return 0;
    }
    if (wait_slice(s, POLLIN, left) < 0 && errno != EINTR) {
      reply_failed = 1;
      return -1;
    }
  }
}

// Header phase of both receive operations, which begins every reply:
// blocks go to the parser until it finds the blank line, the scanner closes
// the connection, or a receive fails or times out. The parser's line block
// is released afterwards.
void receive_header(int s, HttpResponseInfo* info, char* block) {
  reply_went_silent = 0;
  reply_failed = 0;
  for (;;) {
    memset(block, 0, kReceiveBlock);
    int n = receive_block(s, block, kReceiveBlock);
    if (n <= 0) break;
    if (read_http_header(info, block, n) == 1) break;
  }
  http_response_end_header(info);
}

// A page reply that did not arrive whole: its header never ended, it
// declared a length that the body did not reach, or it had no framing to
// tell and its connection failed (a reset) instead of closing. Storing such
// a page would pass a cut document off as a scanned one. A chunked body is
// checked by its own framing when it is decoded.
bool page_cut_short(const HttpResponseInfo* info, long long staged) {
  if (!info->header_done) return true;
  if (info->chunked) return false;
  if (info->has_length) return staged < info->content_length;
  return reply_failed != 0;
}

// Blocks go to a file in one write each: they are already up to 16000
// bytes, and a stdio buffer in between would only cut them up.
void write_through(FILE* file) { setvbuf(file, nullptr, _IONBF, 0); }

bool write_all(FILE* file, const char* bytes, size_t length) {
  return fwrite(bytes, 1, length, file) == length;
}

// How a copy from the staging file ended.
enum CopyOutcome {
  kOutcomeStored,       // every byte written
  kOutcomeBadSize,      // a size line unreadable, negative or too large
  kOutcomeBadEnd,       // the 2 bytes after a chunk's data were not CR LF
  kOutcomeWriteFailed,  // the output file took fewer bytes than given
};

// Copies `count` bytes (fewer when the file ends first) from `in` to `out`
// through `buffer`. false when a write fails.
bool copy_bytes(FILE* in, FILE* out, char* buffer, long long count) {
  while (count > 0) {
    size_t want = count < kReceiveBlock ? static_cast<size_t>(count) : kReceiveBlock;
    size_t got = fread(buffer, 1, want, in);
    if (got == 0) return true;
    if (!write_all(out, buffer, got)) return false;
    count -= static_cast<long long>(got);
  }
  return true;
}

// Decodes a chunked body:
//
//   chunk      = chunk-size [ extension ] CRLF chunk-data CRLF
//   last-chunk = "0" CRLF CRLF
//
// `pos` is 0 for the first chunk and one more than the read position before
// each later size line; a size must be less than what remains from there.
// A chunk larger than the copy buffer passes through it in pieces.
CopyOutcome decode_chunked(FILE* in, FILE* out, char* buffer) {
  struct stat st{};
  if (fstat(fileno(in), &st) != 0) return kOutcomeBadSize;
  long long size = st.st_size;
  long long pos = 0;
  while (pos < size) {
    int32_t n = read_chunksize_tempfile(in);
    if (n < 0 || n >= size - pos) return kOutcomeBadSize;
    if (!copy_bytes(in, out, buffer, n)) return kOutcomeWriteFailed;
    int cr = getc(in);
    int lf = getc(in);
    if (cr != '\r' || lf != '\n') return kOutcomeBadEnd;
    pos = ftell(in) + 1;
  }
  return kOutcomeStored;
}

// Copies the staging file byte for byte through the copy buffer, so memory
// stays the same whatever the page size.
CopyOutcome copy_plain(FILE* in, FILE* out, char* buffer) {
  for (;;) {
    size_t got = fread(buffer, 1, kReceiveBlock, in);
    if (got == 0) return kOutcomeStored;
    if (!write_all(out, buffer, got)) return kOutcomeWriteFailed;
  }
}

}  // namespace

int connect_printer(const char* host, uint32_t port) {
  if (!resolve_target(host, port)) return -1;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return s;
  // The connect runs non-blocking so that the window paints while it waits;
  // its only limit is the kernel's own, as for a blocking connect.
  int flags = fcntl(s, F_GETFL);
  int connected = 0;
  if (flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0) {
    if (connect(s, reinterpret_cast<sockaddr*>(&servaddr), sizeof servaddr) == 0) {
      connected = 1;
    } else if (errno == EINPROGRESS) {
      connected = wait_connected(s, -1);
    }
    if (connected && fcntl(s, F_SETFL, flags) != 0) connected = 0;
  }
  if (!connected) {
    close(s);
    return -1;
  }
  return s;
}

int connect_nonblocked(const char* host, uint32_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  int result = 0;
  if (fcntl(s, F_SETFL, O_NONBLOCK) == 0 && resolve_target(host, port)) {
    long long deadline = now_ms() + connect_limit_ms;
    if (connect(s, reinterpret_cast<sockaddr*>(&servaddr), sizeof servaddr) == 0) {
      result = 1;  // connected at once, as a local scanner may
    } else if (errno == EINPROGRESS) {
      // The socket's pending error decides, not writability alone: a refused
      // connection also makes the socket writable, and a scanner that
      // answers only on another port must not count as reachable.
      result = wait_connected(s, deadline);
    }
  }
  close(s);
  return result;
}

int send_message(int socket, const char* data, int32_t length) {
  if (length < 0) length = 0;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL: a scanner that has closed its end must give -1 here,
    // not end the program with SIGPIPE.
    sent = send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    shutdown(socket, SHUT_RD);
    close(socket);
    return -1;
  }
  return 1;
}

void receive_message(int socket, HttpResponseInfo* info, const char* staging_name) {
  char block[kReceiveBlock];
  receive_header(socket, info, block);
  FILE* staging = platform_fopen(staging_name, "wb");
  if (staging == nullptr) {
    http_response_release(info);
    return;
  }
  write_through(staging);
  if (info->body_prefix_length > 0) {
    write_all(staging, info->body_prefix, static_cast<size_t>(info->body_prefix_length));
  }
  http_response_release(info);
  for (;;) {
    int n = receive_block(socket, block, kReceiveBlock);
    if (n <= 0) break;
    write_all(staging, block, static_cast<size_t>(n));
  }
  fclose(staging);
}

void receive_document(int socket, HttpResponseInfo* info) {
  last_write_failed = 0;
  char block[kReceiveBlock];
  receive_header(socket, info, block);
  if (info->status != 200) {
    http_response_release(info);
    return;
  }
  FILE* staging = platform_fopen(kPageStagingPath, "wb");
  if (staging == nullptr) {
    http_response_release(info);
    return;
  }
  write_through(staging);
  bool written = true;
  long long staged = 0;  // body bytes in the staging file
  if (info->body_prefix_length > 0) {
    written = write_all(staging, info->body_prefix, static_cast<size_t>(info->body_prefix_length));
    staged += info->body_prefix_length;
  }
  http_response_release(info);
  while (written) {
    int n = receive_block(socket, block, kReceiveBlock);
    if (n <= 0) break;
    written = write_all(staging, block, static_cast<size_t>(n));
    staged += n;
  }
  if (fclose(staging) != 0) written = false;
  if (written && page_cut_short(info, staged)) {
    // Nothing is stored from it; the job goes on with the next page.
    showInfoRequester(kFailedDocument);
    platform_remove(kPageStagingPath);
    return;
  }
  if (!written) {
    // A full disk: the staged page is incomplete, so nothing is stored from
    // it, and the scan job stops after this page instead of failing on
    // every further one.
    showInfoRequester(kFailedDocument);
    platform_remove(kPageStagingPath);
    last_write_failed = 1;
    return;
  }
  const char* output = write_filename();
  if (read_tempfile(kPageStagingPath, output, info) == kCopyWriteFailed) last_write_failed = 1;
  platform_remove(kPageStagingPath);
}

int read_tempfile(const char* staging_name, const char* output_name, HttpResponseInfo* info) {
  char buffer[kReceiveBlock];
  memset(buffer, 0, sizeof buffer);
  FILE* in = platform_fopen(staging_name, "rb");
  if (in == nullptr) {
    showInfoRequester(kFailedScannedDocument);
    return kCopyRefused;
  }
  FILE* out = output_name != nullptr ? platform_fopen(output_name, "wb") : nullptr;
  if (out == nullptr) {
    showInfoRequester(kFailedScannedDocument);
    fclose(in);
    return kCopyRefused;
  }
  write_through(out);
  CopyOutcome outcome = info->chunked ? decode_chunked(in, out, buffer) : copy_plain(in, out, buffer);
  // A failed write may only show when the last buffered bytes go out.
  if (fclose(out) != 0) outcome = kOutcomeWriteFailed;
  fclose(in);
  switch (outcome) {
    case kOutcomeStored:
      return kCopyStored;
    case kOutcomeBadEnd:  // the chunks written so far stay
      showInfoRequester(kFailedDocument);
      return kCopyRefused;
    case kOutcomeBadSize:
      showInfoRequester(kFailedDocument);
      platform_remove(output_name);
      return kCopyRefused;
    case kOutcomeWriteFailed:
      // A page is never left incomplete without a word: the partial file
      // goes, and the caller learns that the disk took no more.
      showInfoRequester(kFailedDocument);
      platform_remove(output_name);
      return kCopyWriteFailed;
  }
  return kCopyRefused;
}

int32_t read_chunksize_tempfile(FILE* file) {
  char line[kSizeLineSize] = {};
  for (int i = 0; i < kSizeLineReads; i++) {
    int c = getc(file);
    if (c == EOF) return -1;
    line[i] = static_cast<char>(c);
    if (c != '\r') continue;
    // A CR: the next byte decides. When it is not LF, the CR stays in the
    // text and that byte is dropped (the next read takes its place).
    int next = getc(file);
    if (next == EOF) return -1;
    if (next == '\n') {
      line[i] = '\0';
      long value = strtol(line, nullptr, 16);
      // Sizes are 32-bit: a larger text saturates, as a 32-bit conversion
      // does, and is then refused as larger than the body.
      if (value > INT32_MAX) return INT32_MAX;
      if (value < INT32_MIN) return INT32_MIN;
      return static_cast<int32_t>(value);
    }
  }
  return -1;
}

int network_last_write_failed() { return last_write_failed; }

void network_set_idle_limit_ms(int ms) {
  idle_limit_ms = ms > 0 ? ms : kIdleLimitSec * kMsPerSec;
}

void network_set_connect_limit_ms(int ms) {
  connect_limit_ms = ms > 0 ? ms : kConnectTimeoutSec * kMsPerSec;
}
