// Connections, message exchange and page download.
#pragma once

#include <cstdint>
#include <cstdio>

#include "net/http.h"

constexpr int kReceiveBlock = 16000;     // receive block and copy buffer
constexpr int kConnectTimeoutSec = 10;   // reachability test limit
constexpr int kIdleLimitSec = 60;        // a reply silent this long has ended

// The staging file of one page.
extern const char* const kPageStagingPath;  // "RAM:T/quilletpage_temp002423.raw"

// Connected socket (>= 0); -1 when the name does not resolve or the connect
// fails; the socket call's negative result when no socket can be made.
int connect_printer(const char* host, uint32_t port);
// 1 when a connection to host:port is accepted within 10 seconds, else 0.
// Leaves no connection open.
int connect_nonblocked(const char* host, uint32_t port);
// 1 when sent; -1 when the send failed (the socket is then closed).
int send_message(int socket, const char* data, int32_t length);
// Receives one reply: header into info, body into the staging file.
void receive_message(int socket, HttpResponseInfo* info, const char* staging_name);
// Receives one page reply and stores a status-200 body under write_filename().
void receive_document(int socket, HttpResponseInfo* info);
// Copies a staged body to output_name (nullptr allowed), decoded when chunked.
// Returns 1 when the page was stored whole, 0 after a message; -1 when a
// write failed (full disk), after "Failed writing document".
int read_tempfile(const char* staging_name, const char* output_name, HttpResponseInfo* info);
// Reads one chunk-size line; the size, or -1.
int32_t read_chunksize_tempfile(FILE* file);

// For tests only: the idle limit in milliseconds (default kIdleLimitSec s).
void network_set_idle_limit_ms(int ms);
// 1 when the last receive_document ended on a write failure.
int network_last_write_failed();
