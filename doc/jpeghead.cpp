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

// The source manager reads the descriptor in small chunks, so that only the
// header's first few kilobytes are ever read.
struct FdSource {
  jpeg_source_mgr mgr;
  int fd;
  JOCTET buffer[kHeadChunk];
};

void src_init(j_decompress_ptr) {}

boolean src_fill(j_decompress_ptr cinfo) {
  FdSource* src = reinterpret_cast<FdSource*>(cinfo->src);
  ssize_t n;
  do {
    n = read(src->fd, src->buffer, sizeof src->buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The file ended inside the header: libjpeg's own convention is a fake
    // end-of-image marker, which makes jpeg_read_header fail cleanly.
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->mgr.next_input_byte = src->buffer;
  src->mgr.bytes_in_buffer = static_cast<size_t>(n);
  return TRUE;
}

void src_skip(j_decompress_ptr cinfo, long count) {
  FdSource* src = reinterpret_cast<FdSource*>(cinfo->src);
  if (count <= 0) return;
  while (count > static_cast<long>(src->mgr.bytes_in_buffer)) {
    count -= static_cast<long>(src->mgr.bytes_in_buffer);
    src_fill(cinfo);
  }
  src->mgr.next_input_byte += count;
  src->mgr.bytes_in_buffer -= static_cast<size_t>(count);
}

void src_term(j_decompress_ptr) {}

}  // namespace

bool jpeg_head_read(int fd, JpegHead* head) {
  jpeg_decompress_struct cinfo;
  HeadError error;
  FdSource source;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = head_error_exit;
  error.mgr.emit_message = head_quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  source.fd = fd;
  source.mgr.init_source = src_init;
  source.mgr.fill_input_buffer = src_fill;
  source.mgr.skip_input_data = src_skip;
  source.mgr.resync_to_restart = jpeg_resync_to_restart;
  source.mgr.term_source = src_term;
  source.mgr.bytes_in_buffer = 0;
  source.mgr.next_input_byte = nullptr;
  cinfo.src = &source.mgr;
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
