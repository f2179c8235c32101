// A page's body moved by the kernel: from the socket through a pipe into
// the page's file with splice(2), so that its bytes never pass through the
// program's memory.
//
//   1. Moving a body   splice_body
//   2. For tests       splice_moved_bytes, splice_set_test_faults
//
// Only for a plain connection and a body framed by Content-Length or by the
// close; chunked bodies and TLS take the copy path (net/network.cpp), and so
// does the rest of a page whose file system or kernel refuses splice.
#pragma once

#include "net/conn.h"
#include "net/pagefile.h"

// The first bytes of a page go through memory on the copy path before any
// splice, so that the check of what a page is sees them there; a few KiB
// hold any signature.
constexpr long long kSpliceAfterBytes = 4096;
// The pipe's size asked for (F_SETPIPE_SZ; the kernel's default limit for
// any user): 1 MiB moves took a 64 MiB page a fifth faster than 256 KiB ones
// on tmpfs and ext4. A pipe that cannot be enlarged works at the size it has
// (64 KiB).
constexpr int kSplicePipeBytes = 1024 * 1024;
// A body that ends at the close: no count of bytes is left.
constexpr long long kSpliceToClose = -1;

// Results of splice_body.
constexpr int kSpliceFallBack = 0;     // splice does not work here: go on with the copy path
constexpr int kSpliceComplete = 1;     // the Content-Length is reached
constexpr int kSpliceClosed = 2;       // the peer closed in order
constexpr int kSpliceSilent = 3;       // the idle limit passed without a byte
constexpr int kSpliceFailed = 4;       // the receive failed (a reset)
constexpr int kSpliceAbandoned = 5;    // an abandon was requested during a window turn
constexpr int kSpliceWriteFailed = 6;  // the file took fewer bytes than came (a full disk)

// ---------------------------------------------------------------------------
// 1. Moving a body

// Moves the rest of a body from the plain `conn` into `page` at its end:
// at most `*remaining` bytes (kSpliceToClose: up to the close), lowering
// `*remaining` by what was taken from the socket; the file's blocks for a
// body of known length are reserved a little ahead of the moves
// (page_file_reserve). Each silence may last `idle_limit_ms`; waits run in
// the connection's slices, and the window gets its turn between two moves
// (conn_idle_if_due). Whatever the result, every byte taken from the
// socket is in the file, except after kSpliceWriteFailed: on
// kSpliceFallBack a pipe that already held bytes was first emptied into the
// file through `block` (`size` bytes).
int splice_body(Connection* conn, PageFile* page, long long* remaining, long long idle_limit_ms,
                char* block, int size);

// ---------------------------------------------------------------------------
// 2. For tests and benchmarks

// The bytes that the last splice_body put into its file by splice (not those
// of a fall-back's copy); 0 when it spliced nothing or never ran.
long long splice_moved_bytes();

// Failures of the kernel's side made on purpose (bit flags;
// 0 restores the real behaviour).
constexpr int kSpliceFaultRefused = 1;      // the socket's first splice fails as unsupported
constexpr int kSpliceFaultFileRefuses = 2;  // the file refuses the second move, with bytes in the pipe
constexpr int kSpliceFaultFixedPipe = 4;    // F_SETPIPE_SZ fails: the pipe stays at 64 KiB
void splice_set_test_faults(int faults);
