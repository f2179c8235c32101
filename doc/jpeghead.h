// A JPEG page's header, read with libjpeg's jpeg_read_header: what a PDF
// image of the page needs to be described without decoding it.
//
//   jpeg_head_read
#pragma once

#include <cstdint>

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
