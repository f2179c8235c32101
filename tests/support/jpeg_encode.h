// Scan-like JPEG pages encoded with libjpeg, for the tests and benchmarks
// of documents: a colour gradient with noise, its bytes different for each
// seed.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

// A `width` x `height` colour JPEG at `quality`: a gradient with `noise`
// levels of noise either way from `seed` (more noise, a larger file). Its bytes.
inline std::string jpeg_encode_page(int width, int height, unsigned seed, int noise, int quality = 75) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int x = 0; x < width; x++) {
      for (int c = 0; c < 3; c++) {
        int v = (x * (c + 1) + static_cast<int>(cinfo.next_scanline)) / 8 % 256;
        v += static_cast<int>(rand_r(&seed) % (2 * noise + 1)) - noise;
        row[x * 3 + c] = static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(out), size);
  free(out);
  return bytes;
}
