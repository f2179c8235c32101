// Page bodies from the socket through a pipe into the page's file.
#include "net/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kPipeDefaultBytes = 64 * 1024;  // a new pipe's size on Linux
// The blocks of a body of known length are reserved this far ahead of its
// moves (page_file_reserve): a few calls per page, and never more than a
// few MiB for a page that a scanner announces larger than it sends.
constexpr long long kReserveAheadBytes = 8 * 1024 * 1024;

int test_faults = 0;       // kSpliceFault* bits made on purpose, for tests
long long moved_bytes = 0; // put into the file by splice during the last splice_body

// A splice that fails with one of these is not supported for that pair of
// files (a file system without splice writes, an older kernel): the copy
// path does the rest of the page.
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

struct Pipe {
  int read_fd;     // the pipe's read end, -1 when closed
  int write_fd;    // its write end, -1 when closed
  long long held;  // bytes in it now
  int size;        // its capacity in bytes
};

bool pipe_open(Pipe* p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  p->read_fd = fds[0];
  p->write_fd = fds[1];
  p->held = 0;
  // Large moves; a pipe that cannot grow (the pipe-max-size
  // limit, a user's pipe quota) keeps its 64 KiB and works at that.
  if ((test_faults & kSpliceFaultFixedPipe) == 0) fcntl(p->write_fd, F_SETPIPE_SZ, kSplicePipeBytes);
  int size = fcntl(p->write_fd, F_GETPIPE_SZ);
  p->size = size > 0 ? size : kPipeDefaultBytes;
  return true;
}

void pipe_close(Pipe* p) {
  close(p->read_fd);
  close(p->write_fd);
  p->read_fd = -1;
  p->write_fd = -1;
}

// Results of pipe_to_file.
constexpr int kMoved = 1;        // the pipe is empty, its bytes in the file
constexpr int kNotMoved = 0;     // the file system refuses splice: the bytes are still in the pipe
constexpr int kFileFull = -1;    // the file took fewer bytes

// Moves what the pipe holds to the file's end; `move` counts earlier moves.
int pipe_to_file(Pipe* p, PageFile* page, int move) {
  while (p->held > 0) {
    if ((test_faults & kSpliceFaultFileRefuses) != 0 && move > 0) return kNotMoved;
    ssize_t n = splice(p->read_fd, nullptr, page->fd, nullptr, static_cast<size_t>(p->held),
                       SPLICE_F_MOVE);
    if (n > 0) {
      p->held -= n;
      moved_bytes += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && unsupported(errno)) return kNotMoved;
    return kFileFull;
  }
  return kMoved;
}

// Empties the pipe into the file through `block`: false when the file took
// fewer bytes.
bool drain_by_copy(Pipe* p, PageFile* page, char* block, int size) {
  while (p->held > 0) {
    size_t piece = p->held < size ? static_cast<size_t>(p->held) : static_cast<size_t>(size);
    ssize_t n = read(p->read_fd, block, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !page_file_write(page, block, static_cast<size_t>(n))) return false;
    p->held -= n;
  }
  return true;
}

// The loop of splice_body over an open pipe.
int move_body(Connection* conn, Pipe* p, PageFile* page, long long* remaining,
              long long idle_limit_ms, char* block, int size) {
  long long deadline = conn_now_ms() + idle_limit_ms;
  // Where the next byte lands in the file (its end: the copy path wrote the
  // first ones), and up to where its blocks are reserved.
  long long at = lseek(page->fd, 0, SEEK_CUR);
  long long reserved = at;
  for (int move = 0;;) {
    if (*remaining == 0) return kSpliceComplete;
    // Each move ends at a multiple of the pipe's size in the file, so that
    // the file system takes whole large blocks of the page cache (ext4's
    // large folios) rather than pieces split at the odd offset where the
    // copy path stopped: a 64 MiB page into ext4 took 5 to 10% less so.
    long long want = p->size;
    if (at >= 0) want -= at % p->size;
    // Never more than the framing's bytes: what follows them stays in the
    // socket and is dropped with it, as the copy path drops it.
    if (*remaining != kSpliceToClose && *remaining < want) want = *remaining;
    if (*remaining != kSpliceToClose && at >= 0 && at + want > reserved) {
      long long end = at + *remaining;
      long long ahead = end - reserved < kReserveAheadBytes ? end - reserved : kReserveAheadBytes;
      page_file_reserve(page, reserved, ahead);
      reserved += ahead;
    }
    ssize_t n = -1;
    if ((test_faults & kSpliceFaultRefused) != 0) {
      errno = EINVAL;
    } else {
      n = splice(conn->fd, nullptr, p->write_fd, nullptr, static_cast<size_t>(want),
                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    }
    if (n > 0) {
      p->held = n;
      if (at >= 0) at += n;
      if (*remaining != kSpliceToClose) *remaining -= n;
      int moved = pipe_to_file(p, page, move++);
      if (moved == kFileFull) return kSpliceWriteFailed;
      if (moved == kNotMoved) return drain_by_copy(p, page, block, size) ? kSpliceFallBack : kSpliceWriteFailed;
      if (conn_idle_if_due()) return kSpliceAbandoned;
      deadline = conn_now_ms() + idle_limit_ms;
      continue;
    }
    if (n == 0) return kSpliceClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int waited = conn_wait(conn, POLLIN, deadline);
      if (waited == kWaitAbandoned) return kSpliceAbandoned;
      if (waited == kWaitTimedOut) return kSpliceSilent;
      if (waited == kWaitFailed) return kSpliceFailed;
      continue;
    }
    // Nothing was taken from the socket: the copy path reads on from here.
    if (unsupported(errno)) return kSpliceFallBack;
    return kSpliceFailed;
  }
}

}  // namespace

int splice_body(Connection* conn, PageFile* page, long long* remaining, long long idle_limit_ms,
                char* block, int size) {
  moved_bytes = 0;
  if (conn->fd < 0 || conn->tls != nullptr || page->fd < 0) return kSpliceFallBack;
  Pipe p;
  if (!pipe_open(&p)) return kSpliceFallBack;
  int result = move_body(conn, &p, page, remaining, idle_limit_ms, block, size);
  pipe_close(&p);
  return result;
}

long long splice_moved_bytes() { return moved_bytes; }

void splice_set_test_faults(int faults) { test_faults = faults; }
