// Connections, message exchange and page download.
//
//   1. Connections      connect_service, network_last_connect, network_last_link,
//                       connect_printer
//   2. Exchange         send_message, receive_reply
//   3. Page download    receive_document
//   4. For the scan job and for tests
//
// Every exchange is one connection (net/conn.h), one request and one reply.
// A reply ends at its framing: Content-Length bytes, the last chunk and its
// trailer, or the close when it has neither; interim 1xx replies are
// skipped. Waits run in slices of at most kIdleSliceMs with platform_idle()
// between them, so the window keeps painting, and an abandon requested
// during a turn ends the exchange at once (network_abandoned()).
#pragma once

#include <cstdint>
#include <string>

#include "net/conn.h"
#include "net/http.h"
#include "net/pagefile.h"

constexpr int kReceiveBlock = 16000;        // header receive block
constexpr int kPageBlock = 256 * 1024;      // page receive block and write piece
constexpr int kConnectTimeoutSec = 10;      // limit of a service's connect, and of its TLS handshake
constexpr int kIdleLimitSec = 60;           // a reply silent this long has ended
constexpr int kPageWaitSec = 5 * 60;        // first byte of a page reply: a slow scan may hold it
constexpr int kReplyMaxBytes = 1024 * 1024; // status, capabilities and job replies in memory
constexpr int kReplyDeadlineSec = 30;       // a whole status, capabilities or job reply
constexpr int kHeaderMaxBytes = 1024 * 1024;  // a header longer than this never ends

// ---------------------------------------------------------------------------
// 1. Connections. `host` is a dotted IPv4 address or a host name; the low 16
// bits of `port` are used.

// How connect_service speaks to a service.
constexpr int kTransportPlain = 0;  // plain HTTP
constexpr int kTransportTls = 1;    // TLS only: whatever fails, never plain HTTP in its place
// Port 443 of a scanner not yet known: TLS first, and plain HTTP when the
// handshake fails, no answer comes within kTlsProbeSilenceSec, or the
// answer begins "HTTP/" (then on a new connection).
constexpr int kTransportProbe = 2;

// Results of connect_service (and network_last_connect).
constexpr int kServiceConnected = 1;
constexpr int kServiceUnreached = 0;     // no connection: the name, a refusal, no answer in
                                         // time, or no TLS where TLS was asked for
constexpr int kServiceKeyChanged = -1;   // TLS showed another key than the pinned one
constexpr int kServiceAbandoned = -2;    // an abandon was requested meanwhile

// What the last connect_service spoke.
struct ServiceLink {
  int tls;                                 // 1: TLS, 0: plain HTTP
  int has_key;                             // 1: key holds the TLS peer's key
  unsigned char key[kTlsKeySha256Size];    // SHA-256 of the peer's public key
};

// Connects `conn` for one exchange with the service at host:port as
// `transport` says; the connect and the handshake wait at most
// kConnectTimeoutSec each (the probe's handshake kTlsProbeSilenceSec).
// With `pinned_key` (kTlsKeySha256Size bytes, or nullptr) a TLS peer must
// show that key: another one closes the connection before any byte of a
// request is sent. kServiceConnected with conn open; any other result
// leaves conn closed (network_abandoned() 1 after kServiceAbandoned).
int connect_service(Connection* conn, const char* host, uint32_t port, int transport,
                    const unsigned char* pinned_key);

// The result of the last connect_service (kServiceConnected before any).
int network_last_connect();

// What the last connect_service that connected spoke, and the key it saw.
const ServiceLink* network_last_link();

// Connects `conn` for one plain exchange, limited by the kernel alone (the
// exchanges of a scanner record go through connect_service). 1 when
// connected; 0 when the name does not resolve, the connect fails or is
// abandoned (conn is then closed).
int connect_printer(Connection* conn, const char* host, uint32_t port);

// ---------------------------------------------------------------------------
// 2. Exchange

// Sends all `length` bytes, waiting in slices while the socket is full (at
// most the idle limit for each wait). 1 when sent; -1 when the send failed
// or was abandoned, in which case `conn` has been closed.
int send_message(Connection* conn, const char* data, int32_t length);

// Results of receive_reply.
constexpr int kReplyWhole = 1;      // the reply ended at its framing (or close)
constexpr int kReplyCut = 0;        // no whole reply: header never ended, body cut or broken
constexpr int kReplyTooLarge = -1;  // the body grew past kReplyMaxBytes
constexpr int kReplyAbandoned = -2; // an abandon was requested meanwhile

// Receives one reply on `conn`: the header into `info` (set to its initial
// values by the caller), the decoded body into `body` (emptied first; left
// empty unless the result is kReplyWhole). The body is held in memory: every
// byte received for it, its framing included, counts against
// kReplyMaxBytes, and the whole reply must come within kReplyDeadlineSec of
// the call (besides the idle limit). `conn` is closed when it returns; the
// body prefix and the parser's blocks are released.
int receive_reply(Connection* conn, HttpResponseInfo* info, std::string* body);

// ---------------------------------------------------------------------------
// 3. Page download

// What receive_document learnt of a page besides its status.
constexpr size_t kPageHeadSize = 8;  // the page's first bytes kept: the longest signature
struct PageArrival {
  int made;                           // 1 once the page's file was made
  int error;                          // errno of a failed make or write (kDocumentUnstorable)
  long long bytes;                    // body bytes written into the page's file
  unsigned char head[kPageHeadSize];  // the body's first bytes, for the type check
  size_t head_length;                 // bytes in head
};

// Results of receive_document.
constexpr int kDocumentArrived = 1;      // status 200 and the whole body in `page`, still unnamed
constexpr int kDocumentOtherStatus = 2;  // another status (info->status; 0: none came): nothing made
constexpr int kDocumentCut = 0;          // a 200 whose header or body did not arrive whole
constexpr int kDocumentUnstorable = -1;  // the page's file could not be made or written
constexpr int kDocumentAbandoned = -2;   // an abandon was requested meanwhile

// Receives one page reply on `conn` (the NextDocument request sent; `info`
// at its initial values); the first byte may take up to kPageWaitSec. A
// status-200 body is written once into a new unnamed file in the host
// directory `dir` as it arrives (decoded when chunked). kDocumentArrived
// leaves that file open in `page` for the caller to name (page_file_link)
// or drop; every other result leaves nothing behind (page closed). A body
// framed by the close must end with TLS's close_notify when it came over
// TLS. Shows nothing. `conn` is closed when it returns, but after
// kDocumentAbandoned with `keep_open_on_abandon`: the caller then closes it
// (a Stop deletes the job before the page connection goes).
int receive_document(Connection* conn, HttpResponseInfo* info, const char* dir, PageFile* page,
                     PageArrival* arrival, bool keep_open_on_abandon = false);

// ---------------------------------------------------------------------------
// 4. For the scan job and for tests

// 1 when the last exchange (connect, send or receive) was abandoned.
int network_abandoned();

// The idle limit and the connect limit in force, in milliseconds: the
// limits of every exchange, for exchanges run beside these (net/race.h).
int network_idle_limit_ms();
int network_connect_limit_ms();

// For tests only, in milliseconds: the idle limit, the connect limit (of
// connect_service; also the TLS handshake's), the first-byte wait of a
// page and the deadline of a non-page reply; 0 restores the defaults.
void network_set_idle_limit_ms(int ms);
void network_set_connect_limit_ms(int ms);
void network_set_page_wait_ms(int ms);
void network_set_reply_deadline_ms(int ms);
