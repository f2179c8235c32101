// A document's bytes on their way to its unnamed file: the QPDF pipeline
// that the document writer and the edits both write through.
#pragma once

#include <qpdf/Pipeline.hh>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <vector>

// Gathers what QPDF writes into large writes to `fd`, and starts the
// writeback of each part as soon as it is written, so that the disk works
// while QPDF goes on and the flush before the link finds little left. It
// never throws: QPDF's writer finishes its pipelines from destructors,
// where an exception would end the program. After a failed write, or once
// `cancel` is set, it drops what comes; the writer's own callbacks then end
// the write (error() tells them).
class OutputFile : public Pipeline {
 public:
  OutputFile(const char* name, int fd, const std::atomic<bool>* cancel);
  void write(unsigned char const* data, size_t length) override;
  void finish() override;
  int error() const { return error_; }  // errno of the first failed write, 0 while none

 private:
  void flush();
  int fd_;
  const std::atomic<bool>* cancel_;
  int error_ = 0;
  off_t written_ = 0;  // bytes in the file
  off_t synced_ = 0;   // bytes whose writeback has been started
  std::vector<unsigned char> buffer_;
};
