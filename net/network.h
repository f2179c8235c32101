// Connections, message exchange and page download.
//
//   1. Connections      connect_printer, connect_nonblocked
//   2. Exchange         send_message, receive_message
//   3. Page download    receive_document, read_tempfile, read_chunksize_tempfile
//   4. For the scan job and for tests
//
// Every exchange is one TCP connection, one request and one reply read until
// the scanner closes the connection. Waits run in slices of at most
// kIdleSliceMs with platform_idle() between them, so the window keeps
// painting while the program's one thread waits for a scanner.
#pragma once

#include <cstdint>
#include <cstdio>

#include "net/http.h"

constexpr int kReceiveBlock = 16000;    // receive block and copy buffer
constexpr int kConnectTimeoutSec = 10;  // reachability test limit
constexpr int kIdleLimitSec = 60;       // a reply silent this long has ended

// The staging file of one page.
extern const char* const kPageStagingPath;  // "RAM:T/quilletpage_temp002423.raw"

// ---------------------------------------------------------------------------
// 1. Connections. `host` is a dotted IPv4 address or a host name; the low 16
// bits of `port` are used.

// The connected socket (>= 0); -1 when the name does not resolve or the
// connect fails; the socket call's negative result when no socket can be
// made. No socket is left open on failure.
int connect_printer(const char* host, uint32_t port);

// Reachability test: 1 when the connection is accepted within 10 seconds
// (or at once), 0 when the name does not resolve, the connection is refused
// or fails, or no answer comes in time. Leaves no socket open.
int connect_nonblocked(const char* host, uint32_t port);

// ---------------------------------------------------------------------------
// 2. Exchange

// Sends `length` bytes with one send call. 1 when sent; -1 when the send
// failed, in which case the socket has been shut down and closed.
int send_message(int socket, const char* data, int32_t length);

// Receives one reply on `socket`: the header into `info` (set to its initial
// values by the caller), the body byte for byte into the staging file
// `staging_name` (a program path), which the caller reads and deletes. The
// body prefix and the parser's blocks are released before it returns. The
// socket stays open.
void receive_message(int socket, HttpResponseInfo* info, const char* staging_name);

// ---------------------------------------------------------------------------
// 3. Page download

// Receives one page reply. A status-200 body is staged in kPageStagingPath,
// stored under the path that write_filename() gives (decoded when the reply
// is chunked, else copied byte for byte), and the staging file is deleted.
// Failures are shown with showInfoRequester. The caller learns the outcome
// from info->status and network_last_write_failed(). The socket stays open.
void receive_document(int socket, HttpResponseInfo* info);

// Results of read_tempfile.
constexpr int kCopyStored = 1;        // the page was stored whole
constexpr int kCopyRefused = 0;       // a message was shown; see below
constexpr int kCopyWriteFailed = -1;  // a write failed; output file deleted

// Copies the staged body to `output_name` (a program path, nullptr allowed):
// decoded when info->chunked, else copied byte for byte. Messages:
// "Failed writing scanned document\n" when a file cannot be opened or there
// is no output path (no output file then); "Failed writing document" for a
// malformed chunk (the output file is deleted for a bad size line and kept
// for a bad chunk end) and for a failed write (output file deleted).
int read_tempfile(const char* staging_name, const char* output_name, HttpResponseInfo* info);

// Reads one chunk-size line from `file` at its position: the size (0 or
// greater, hexadecimal, extensions ignored when the line fits in 9
// characters before its CR LF), or -1 when no size line could be read.
int32_t read_chunksize_tempfile(FILE* file);

// ---------------------------------------------------------------------------
// 4. For the scan job and for tests

// 1 when the last receive_document ended on a failed write (a full disk):
// the scan job then requests no further page.
int network_last_write_failed();

// For tests only: the idle limit and the reachability limit in
// milliseconds; 0 restores the defaults (kIdleLimitSec, kConnectTimeoutSec).
void network_set_idle_limit_ms(int ms);
void network_set_connect_limit_ms(int ms);
