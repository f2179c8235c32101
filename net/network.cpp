// Connections, message exchange and page download over the connection
// handle.
#include "net/network.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/chunks.h"
#include "net/pagefile.h"
#include "net/splice.h"

namespace {

constexpr int kMsPerSec = 1000;

// Module state of the transport, used by one caller at a time.
int idle_limit_ms = kIdleLimitSec * kMsPerSec;          // silence that ends a reply
int connect_limit_ms = kConnectTimeoutSec * kMsPerSec;  // a connect, and a TLS handshake
int page_wait_ms = kPageWaitSec * kMsPerSec;            // first byte of a page reply
int reply_deadline_ms = kReplyDeadlineSec * kMsPerSec;  // a whole non-page reply
int abandoned = 0;          // 1: the last exchange was abandoned
int last_connect = kServiceConnected;  // result of the last connect_service
ServiceLink last_link = {0, 0, {}};    // what the last connected one spoke
char page_block[kPageBlock];  // the page's receive block, decoded in place

// How the receive of one reply went, beyond its bytes.
struct Receiver {
  Connection* conn;
  long long first_wait_ms;  // silence allowed before the reply's first byte
  long long deadline_ms;    // end of the whole reply, kNoDeadline for none
  int got_bytes;            // 1 once any byte arrived
  int closed;               // 1: the peer closed in order
  int unnotified;           // 1: the close came over TLS without close_notify
  int silent;               // 1: the idle limit (or first-byte wait, or the deadline) passed
  int failed;               // 1: a receive failed (a reset)
};

void receiver_init(Receiver* r, Connection* conn, long long first_wait_ms, long long deadline_ms) {
  memset(r, 0, sizeof *r);
  r->conn = conn;
  r->first_wait_ms = first_wait_ms;
  r->deadline_ms = deadline_ms;
}

// Receives at most `size` bytes, waiting in slices. The count; 0 when the
// reply has no more (closed, silent, failed or abandoned: see the flags).
int receive_some(Receiver* r, char* block, int size) {
  if (r->closed || r->silent || r->failed || abandoned) return 0;
  long long limit = r->got_bytes ? idle_limit_ms : r->first_wait_ms;
  long long deadline = conn_now_ms() + limit;
  // A peer that trickles a byte now and then never meets the idle limit;
  // the reply's own deadline ends it all the same.
  if (r->deadline_ms != kNoDeadline && r->deadline_ms < deadline) deadline = r->deadline_ms;
  for (;;) {
    int n = conn_recv(r->conn, block, size);
    if (n > 0) {
      r->got_bytes = 1;
      // While data flows no wait happens; the window still gets its turn
      // at least once per slice.
      if (conn_idle_if_due()) {
        abandoned = 1;
        return 0;
      }
      if (r->deadline_ms != kNoDeadline && conn_now_ms() >= r->deadline_ms) r->silent = 1;
      return n;
    }
    if (n == 0) {
      r->closed = 1;
      r->unnotified = conn_closed_without_notify(r->conn);
      return 0;
    }
    if (n == kIoError) {
      r->failed = 1;
      return 0;
    }
    // A scanner that stops sending but keeps the connection open would hold
    // the program forever; after the limit its reply counts as ended.
    int waited = conn_wait(r->conn, n == kIoWantWrite ? POLLOUT : POLLIN, deadline);
    if (waited == kWaitAbandoned) {
      abandoned = 1;
      return 0;
    }
    if (waited == kWaitTimedOut) {
      r->silent = 1;
      return 0;
    }
    if (waited == kWaitFailed) {
      r->failed = 1;
      return 0;
    }
  }
}

// Header phase, which begins every reply: blocks go to the parser until it
// finds the blank line of the final reply, the reply ends, or the header
// grows past kHeaderMaxBytes (such a header counts as one that never ended,
// instead of being read until the scanner stops). true when the header
// ended. The parser's line
// block is released afterwards; the body prefix stays in `info`.
bool receive_header(Receiver* r, HttpResponseInfo* info) {
  char block[kReceiveBlock];
  long long total = 0;
  bool done = false;
  while (total < kHeaderMaxBytes) {
    int n = receive_some(r, block, kReceiveBlock);
    if (n <= 0) break;
    total += n;
    if (read_http_header(info, block, n) == 1) {
      done = true;
      break;
    }
  }
  http_response_end_header(info);
  return done;
}

// Where the decoded body goes; false stops the body (the sink says why).
typedef bool (*BodySink)(void* sink, const char* data, int length);

// How a body ended.
constexpr int kBodyWhole = 1;      // its framing says it is complete
constexpr int kBodyCut = 0;        // it ended before its framing did, or the framing is broken
constexpr int kBodyStopped = -1;   // the sink refused more
constexpr int kBodyAbandoned = -2;
constexpr int kBodyTooLarge = -3;  // more bytes came than the bound allows

// One piece of body bytes (writable, decoded in place) through the framing.
// `*complete` becomes true when the framing says the body is over.
int feed_body(int framing, ChunkDecoder* chunks, long long* remaining, char* bytes, int count,
              BodySink sink, void* target, bool* complete) {
  int data = count;
  if (framing == kFramingLength) {
    // Bytes past the declared length are not the body's; they are dropped.
    if (data > *remaining) data = static_cast<int>(*remaining);
    *remaining -= data;
    *complete = *remaining == 0;
  } else if (framing == kFramingChunked) {
    int used = 0;
    data = chunk_decode(chunks, bytes, count, &used);
    if (chunks->state == kChunkBroken) return kBodyCut;
    // Bytes after the last chunk and its trailer are ignored.
    *complete = chunks->state == kChunkDone;
  }
  if (data > 0 && !sink(target, bytes, data)) return kBodyStopped;
  return kBodyWhole;
}

constexpr long long kNoBodyBound = -1;  // receive_body's `bound` for a page

struct FileSink;
int splice_rest(Receiver* r, FileSink* f, int framing, long long* remaining, char* block, int size,
                bool* complete);

// Reads the body of the reply whose header is in `info` into `sink`,
// through `block` of `size` bytes; the body prefix first (it is released).
// With a `bound`, every byte received for the body counts against it, its
// framing and trailer included, and a body that passes it is kBodyTooLarge.
// A body that ends at the close needs the close_notify when it came over
// TLS (`need_notify`): without it anyone on the path could have cut it.
// With `splice_into` (a page's file, the sink's own) a plain body framed by
// its length or the close goes on by splice once its first bytes went
// through the sink.
int receive_body(Receiver* r, HttpResponseInfo* info, char* block, int size, BodySink sink,
                 void* target, long long bound, bool need_notify, FileSink* splice_into) {
  int framing = http_framing(info);
  if (framing == kFramingBroken) {
    http_response_release(info);
    return kBodyCut;
  }
  if (framing == kFramingNone || (framing == kFramingLength && info->content_length == 0)) {
    http_response_release(info);
    return kBodyWhole;
  }
  long long remaining = info->content_length;
  ChunkDecoder chunks;
  chunk_init(&chunks);
  bool complete = false;
  int outcome = kBodyWhole;
  long long received = info->body_prefix_length;
  if (bound != kNoBodyBound && received > bound) {
    http_response_release(info);
    return kBodyTooLarge;
  }
  if (info->body_prefix_length > 0) {
    outcome = feed_body(framing, &chunks, &remaining, info->body_prefix, info->body_prefix_length,
                        sink, target, &complete);
  }
  long long fed = info->body_prefix_length;  // body bytes through the sink so far
  bool may_splice = splice_into != nullptr && r->conn->tls == nullptr &&
                    (framing == kFramingLength || framing == kFramingClose);
  http_response_release(info);
  while (outcome == kBodyWhole && !complete) {
    if (may_splice && fed >= kSpliceAfterBytes) {
      may_splice = false;  // once per page: a fall-back copies the rest
      outcome = splice_rest(r, splice_into, framing, &remaining, block, size, &complete);
      continue;
    }
    // While the splice is ahead, no more is copied than it waits for: the
    // rest of the page does not pass through the block.
    int want = may_splice && kSpliceAfterBytes - fed < size ? static_cast<int>(kSpliceAfterBytes - fed) : size;
    int n = receive_some(r, block, want);
    if (n <= 0) break;
    received += n;
    if (bound != kNoBodyBound && received > bound) return kBodyTooLarge;
    fed += n;
    outcome = feed_body(framing, &chunks, &remaining, block, n, sink, target, &complete);
  }
  if (abandoned) return kBodyAbandoned;
  if (outcome != kBodyWhole || complete) return outcome;
  // The reply ended before its framing did. Only a body without framing
  // ends at the close; a silence past the idle limit ends it as before, a
  // failed connection (a reset) leaves it cut.
  if (framing == kFramingClose && !r->failed && !(need_notify && r->unnotified)) return kBodyWhole;
  return kBodyCut;
}

// A reply held in memory; receive_body bounds it.
bool to_memory(void* target, const char* data, int length) {
  static_cast<std::string*>(target)->append(data, static_cast<size_t>(length));
  return true;
}

// A page's file, written in pieces with a window turn between them; its
// first bytes are kept for the type check, which runs before the file has
// any name.
struct FileSink {
  PageFile* page;
  PageArrival* arrival;
  int write_failed;  // 1: the disk took fewer bytes than given (arrival->error says why)
};

// Each received block (at most kPageBlock bytes) is written at once, in one
// write, and the window gets its turn between two blocks when it is due: a
// page is written in pieces as it arrives, never in one long write at its
// end.
bool to_file(void* target, const char* data, int length) {
  FileSink* f = static_cast<FileSink*>(target);
  PageArrival* a = f->arrival;
  size_t n = static_cast<size_t>(length);
  if (a->head_length < kPageHeadSize) {
    size_t take = kPageHeadSize - a->head_length < n ? kPageHeadSize - a->head_length : n;
    memcpy(a->head + a->head_length, data, take);
    a->head_length += take;
  }
  if (!page_file_write(f->page, data, n)) {
    a->error = errno != 0 ? errno : EIO;
    f->write_failed = 1;
    return false;
  }
  a->bytes += length;
  if (conn_idle_if_due()) {
    abandoned = 1;
    return false;
  }
  return true;
}

// The rest of a page's body by splice (net/splice.h), its end told to the
// receiver and the sink as the copy path tells them. kBodyStopped after a
// failed write, else kBodyWhole (the receiver's flags say the rest).
int splice_rest(Receiver* r, FileSink* f, int framing, long long* remaining, char* block, int size,
                bool* complete) {
  long long left = framing == kFramingLength ? *remaining : kSpliceToClose;
  errno = 0;
  int result = splice_body(r->conn, f->page, &left, idle_limit_ms, block, size);
  if (framing == kFramingLength) *remaining = left;
  if (result == kSpliceComplete) *complete = true;
  if (result == kSpliceClosed) r->closed = 1;
  if (result == kSpliceSilent) r->silent = 1;
  if (result == kSpliceFailed) r->failed = 1;
  if (result == kSpliceAbandoned) abandoned = 1;
  if (result != kSpliceWriteFailed) return kBodyWhole;
  f->arrival->error = errno != 0 ? errno : EIO;
  f->write_failed = 1;
  return kBodyStopped;
}

// Receives a status-200 page whose header is in `info` into a new unnamed
// file in `dir`. One of the kDocument* results.
int store_page(Receiver* r, HttpResponseInfo* info, const char* dir, PageFile* page,
               PageArrival* arrival, bool keep_open_on_abandon) {
  if (http_framing(info) == kFramingBroken) {
    // Conflicting or malformed Content-Length: no body can be trusted.
    http_response_release(info);
    conn_close(r->conn);
    return kDocumentCut;
  }
  errno = 0;
  if (!page_file_open(page, dir)) {
    arrival->error = errno != 0 ? errno : EIO;
    http_response_release(info);
    conn_close(r->conn);
    return kDocumentUnstorable;
  }
  arrival->made = 1;
  FileSink sink{page, arrival, 0};
  int outcome =
      receive_body(r, info, page_block, kPageBlock, to_file, &sink, kNoBodyBound, true, &sink);
  if (outcome != kBodyAbandoned || !keep_open_on_abandon) conn_close(r->conn);
  if (outcome == kBodyWhole) {
    // The bytes spliced never passed through the sink: the file tells.
    struct stat st;
    if (fstat(page->fd, &st) == 0) arrival->bytes = st.st_size;
    return kDocumentArrived;
  }
  // Nothing of a page that is not kept stays behind.
  page_file_discard(page);
  if (outcome == kBodyAbandoned) return kDocumentAbandoned;
  if (sink.write_failed) return kDocumentUnstorable;
  return kDocumentCut;
}

// A connect limited as every service's connect is.
int connect_within_limit(Connection* conn, const char* host, uint32_t port) {
  int r = conn_connect(conn, host, port, conn_now_ms() + connect_limit_ms);
  if (r == kWaitAbandoned) return kServiceAbandoned;
  return r == kWaitReady ? kServiceConnected : kServiceUnreached;
}

// The connection of connect_service before the key check.
int connect_transport(Connection* conn, const char* host, uint32_t port, int transport) {
  int r = connect_within_limit(conn, host, port);
  if (r != kServiceConnected || transport == kTransportPlain) return r;
  long long limit = transport == kTransportProbe ? kTlsProbeSilenceSec * kMsPerSec : connect_limit_ms;
  int started = conn_start_tls(conn, conn_now_ms() + limit);
  if (started == kWaitReady) return kServiceConnected;
  if (started == kWaitAbandoned) return kServiceAbandoned;
  // A service stored as TLS is never spoken to in plain HTTP: a device
  // whose TLS fails is not reached, whatever the reason.
  if (transport == kTransportTls) return kServiceUnreached;
  // The probe: no TLS, an answer in plain HTTP or none within the limit (a
  // plain server never answers a ClientHello) make the service plain, on a
  // new connection, since the old one has the ClientHello in it.
  return connect_within_limit(conn, host, port);
}

}  // namespace

int connect_service(Connection* conn, const char* host, uint32_t port, int transport,
                    const unsigned char* pinned_key) {
  abandoned = 0;
  conn_init(conn);
  int r = connect_transport(conn, host, port, transport);
  if (r == kServiceConnected) {
    memset(&last_link, 0, sizeof last_link);
    last_link.tls = conn->tls != nullptr ? 1 : 0;
    last_link.has_key = conn_peer_key_sha256(conn, last_link.key);
    // Trust on first use: the key seen when the scanner was added is the
    // only one accepted; no request goes to another.
    if (last_link.tls && pinned_key != nullptr &&
        (!last_link.has_key || memcmp(last_link.key, pinned_key, kTlsKeySha256Size) != 0)) {
      conn_close(conn);
      r = kServiceKeyChanged;
    }
  }
  if (r == kServiceAbandoned) abandoned = 1;
  last_connect = r;
  return r;
}

int network_last_connect() { return last_connect; }

const ServiceLink* network_last_link() { return &last_link; }

int connect_printer(Connection* conn, const char* host, uint32_t port) {
  abandoned = 0;
  // Its only limit is the kernel's own, as for a blocking connect.
  int r = conn_connect(conn, host, port, kNoDeadline);
  if (r == kWaitAbandoned) abandoned = 1;
  return r == kWaitReady ? 1 : 0;
}

int send_message(Connection* conn, const char* data, int32_t length) {
  // The whole request goes out, however the socket takes it; one send call
  // that came back short used to leave the rest unsent.
  int32_t sent = 0;
  while (sent < length) {
    int n = conn_send(conn, data + sent, length - sent);
    if (n > 0) {
      sent += n;
      continue;
    }
    int waited = kWaitFailed;
    if (n == kIoWantWrite || n == kIoWantRead) {
      waited = conn_wait(conn, n == kIoWantRead ? POLLIN : POLLOUT, conn_now_ms() + idle_limit_ms);
    }
    if (waited == kWaitReady) continue;
    if (waited == kWaitAbandoned) abandoned = 1;
    conn_close(conn);
    return -1;
  }
  return 1;
}

int receive_reply(Connection* conn, HttpResponseInfo* info, std::string* body) {
  abandoned = 0;
  body->clear();
  Receiver r;
  // The request has just been sent: its whole reply has the deadline.
  receiver_init(&r, conn, idle_limit_ms, conn_now_ms() + reply_deadline_ms);
  char block[kReceiveBlock];
  int result = kReplyCut;
  if (receive_header(&r, info)) {
    // Embedded TLS stacks often close without close_notify; a document
    // that ends at the close is still read as it came (its XML tells).
    int outcome = receive_body(&r, info, block, kReceiveBlock, to_memory, body, kReplyMaxBytes,
                               false, nullptr);
    if (outcome == kBodyWhole) result = kReplyWhole;
    if (outcome == kBodyTooLarge) result = kReplyTooLarge;
  }
  if (abandoned) result = kReplyAbandoned;
  http_response_release(info);
  conn_close(conn);
  if (result != kReplyWhole) body->clear();
  return result;
}

int receive_document(Connection* conn, HttpResponseInfo* info, const char* dir, PageFile* page,
                     PageArrival* arrival, bool keep_open_on_abandon) {
  memset(arrival, 0, sizeof *arrival);
  page->fd = -1;
  page->dir_fd = -1;
  page->hidden[0] = '\0';
  abandoned = 0;
  Receiver r;
  // A slow high-resolution scan may hold the request for minutes instead
  // of answering 503; every later silence keeps the idle limit.
  receiver_init(&r, conn, page_wait_ms, kNoDeadline);
  bool header_whole = receive_header(&r, info);
  if (abandoned || info->status != 200) {
    http_response_release(info);
    if (!abandoned || !keep_open_on_abandon) conn_close(conn);
    return abandoned ? kDocumentAbandoned : kDocumentOtherStatus;
  }
  if (!header_whole) {
    // A page whose header never ended did not arrive.
    http_response_release(info);
    conn_close(conn);
    return kDocumentCut;
  }
  return store_page(&r, info, dir, page, arrival, keep_open_on_abandon);
}

int network_abandoned() { return abandoned; }

int network_idle_limit_ms() { return idle_limit_ms; }

int network_connect_limit_ms() { return connect_limit_ms; }

void network_set_idle_limit_ms(int ms) { idle_limit_ms = ms > 0 ? ms : kIdleLimitSec * kMsPerSec; }

void network_set_connect_limit_ms(int ms) {
  connect_limit_ms = ms > 0 ? ms : kConnectTimeoutSec * kMsPerSec;
}

void network_set_page_wait_ms(int ms) { page_wait_ms = ms > 0 ? ms : kPageWaitSec * kMsPerSec; }

void network_set_reply_deadline_ms(int ms) {
  reply_deadline_ms = ms > 0 ? ms : kReplyDeadlineSec * kMsPerSec;
}
