// A JPEG page's header, read with libjpeg.
#include "doc/jpeghead.h"

#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace {

constexpr size_t kHeadChunk = 4096;  // bytes handed to libjpeg at a time

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to jpeg_head_read, whose frame holds nothing that
// needs a destructor.
struct HeadError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void head_error_exit(j_common_ptr cinfo) { longjmp(reinterpret_cast<HeadError*>(cinfo->err)->jump, 1); }

// Warnings about a damaged header (extraneous bytes, a short marker) say
// nothing the caller can use: the page is embedded as it came.
void head_quiet(j_common_ptr, int) {}

void src_init(j_decompress_ptr) {}

boolean src_fill(j_decompress_ptr cinfo) {
  JpegFdSource* src = reinterpret_cast<JpegFdSource*>(cinfo->src);
  ssize_t n;
  do {
    n = read(src->fd, src->buffer, src->block);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && src->failed == 0) src->failed = errno;
  if (n <= 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->mgr.next_input_byte = src->buffer;
  src->mgr.bytes_in_buffer = static_cast<size_t>(n);
  return TRUE;
}

void src_skip(j_decompress_ptr cinfo, long count) {
  JpegFdSource* src = reinterpret_cast<JpegFdSource*>(cinfo->src);
  if (count <= 0) return;
  if (count > static_cast<long>(src->mgr.bytes_in_buffer)) {
    // Past what is buffered: the rest of the skip is a seek, unless the
    // descriptor cannot seek (then it is read through below).
    long beyond = count - static_cast<long>(src->mgr.bytes_in_buffer);
    if (lseek(src->fd, beyond, SEEK_CUR) >= 0) {
      src->mgr.next_input_byte += src->mgr.bytes_in_buffer;
      src->mgr.bytes_in_buffer = 0;
      return;
    }
  }
  while (count > static_cast<long>(src->mgr.bytes_in_buffer)) {
    count -= static_cast<long>(src->mgr.bytes_in_buffer);
    src_fill(cinfo);
  }
  src->mgr.next_input_byte += count;
  src->mgr.bytes_in_buffer -= static_cast<size_t>(count);
}

void src_term(j_decompress_ptr) {}

}  // namespace

void jpeg_fd_source(j_decompress_ptr cinfo, JpegFdSource* source, int fd, size_t block) {
  source->fd = fd;
  source->block = block < kJpegSourceMax ? block : kJpegSourceMax;
  source->failed = 0;
  source->mgr.init_source = src_init;
  source->mgr.fill_input_buffer = src_fill;
  source->mgr.skip_input_data = src_skip;
  source->mgr.resync_to_restart = jpeg_resync_to_restart;
  source->mgr.term_source = src_term;
  source->mgr.bytes_in_buffer = 0;
  source->mgr.next_input_byte = nullptr;
  cinfo->src = &source->mgr;
}

bool jpeg_head_read(int fd, JpegHead* head) {
  jpeg_decompress_struct cinfo;
  HeadError error;
  JpegFdSource source;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = head_error_exit;
  error.mgr.emit_message = head_quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_fd_source(&cinfo, &source, fd, kHeadChunk);
  bool ok = jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK;
  if (ok) {
    head->width = cinfo.image_width;
    head->height = cinfo.image_height;
    head->components = cinfo.num_components;
    head->bits = cinfo.data_precision;
    head->density_unit = cinfo.density_unit;
    head->x_density = cinfo.X_density;
    head->y_density = cinfo.Y_density;
    head->adobe = cinfo.saw_Adobe_marker != 0;
    head->adobe_transform = cinfo.Adobe_transform;
  }
  jpeg_destroy_decompress(&cinfo);
  return ok;
}
