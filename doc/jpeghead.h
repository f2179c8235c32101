// A JPEG page read with libjpeg from its file, never held whole.
//
//   1. The source    JpegFdSource, jpeg_fd_source
//   2. The header    jpeg_head_read: what a PDF image of the page needs to
//                    be described without decoding it
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

// ---------------------------------------------------------------------------
// 1. The source

// The most bytes a JpegFdSource reads at a time.
constexpr size_t kJpegSourceMax = 64 * 1024;

// libjpeg's data source over a file descriptor: the file is read in blocks
// of `block` bytes (at most kJpegSourceMax) from its current offset, and what
// the decoder skips (comment and application segments, which may make up
// nearly all of a page) is passed over with lseek where the descriptor
// allows it, so that it is neither held nor read. At the file's end (or a
// failed read, `failed` then set to its errno) libjpeg is warned of a
// premature end and handed a fake end-of-image marker, as libjpeg's own
// sources do.
struct JpegFdSource {
  jpeg_source_mgr mgr;
  int fd;
  size_t block;
  int failed;  // the errno of a failed read, else 0
  JOCTET buffer[kJpegSourceMax];
};

// Makes `source` the data source of `cinfo`, reading `fd` in blocks of
// `block` bytes; the descriptor stays the caller's, its offset moves.
void jpeg_fd_source(j_decompress_ptr cinfo, JpegFdSource* source, int fd, size_t block);

// ---------------------------------------------------------------------------
// 2. The header

// Density units of the JFIF header (libjpeg's density_unit).
constexpr int kJpegDensityNone = 0;  // an aspect ratio only
constexpr int kJpegDensityInch = 1;  // dots per inch
constexpr int kJpegDensityCm = 2;    // dots per centimetre

struct JpegHead {
  uint32_t width;       // pixels
  uint32_t height;      // pixels
  int components;       // 1 grey, 3 colour, 4 CMYK
  int bits;             // bits per component (8)
  int density_unit;     // kJpegDensity* above
  uint16_t x_density;   // dots per density_unit, horizontally
  uint16_t y_density;   // dots per density_unit, vertically
  bool adobe;           // the file has Adobe's APP14 marker
  int adobe_transform;  // that marker's colour transform (0 none, 1 YCC, 2 YCCK)
};

// Reads the header of the JPEG file `fd` (from its current offset; the
// descriptor stays open, its offset moves). true with *head filled; false
// when libjpeg finds no readable JPEG header there.
bool jpeg_head_read(int fd, JpegHead* head);
