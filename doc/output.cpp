// A document's bytes on their way to its unnamed file.
#include "doc/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Collects the bytes it is handed in a buffer, writes them to the descriptor in 256 KiB pieces and
// starts writeback about every 8 MiB. The first error sticks and stops later writes. The last
// partial buffer reaches the file only through finish().
constexpr size_t kWriteChunk = 256 * 1024;  // bytes gathered into one write
constexpr off_t kWritebackStep = 8 << 20;   // bytes written between two starts of writeback

}  // namespace

OutputFile::OutputFile(const char* name, int fd, const std::atomic<bool>* cancel)
    : Pipeline(name, nullptr), fd_(fd), cancel_(cancel) {
  buffer_.reserve(kWriteChunk);
}

void OutputFile::write(unsigned char const* data, size_t length) {
  if (error_ != 0 || cancel_->load(std::memory_order_relaxed)) return;
  while (length > 0) {
    // Never 0: flush() empties the buffer even after a failure, so the loop always advances.
    size_t take = std::min(kWriteChunk - buffer_.size(), length);
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    length -= take;
    if (buffer_.size() == kWriteChunk) flush();
  }
}

void OutputFile::finish() { flush(); }

void OutputFile::flush() {
  size_t done = 0;
  while (error_ == 0 && done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno; without EIO the loop would spin.
    if (n <= 0) error_ = n == 0 ? EIO : errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  written_ += static_cast<off_t>(done);
  buffer_.clear();
  // With full chunks, true at each 32nd flush (32 * 256 KiB = 8 MiB). The call gives no
  // durability, so its result is ignored.
  if (written_ - synced_ >= kWritebackStep) {
    sync_file_range(fd_, synced_, written_ - synced_, SYNC_FILE_RANGE_WRITE);
    synced_ = written_;
  }
}
