// Page documents of the scanner simulator: a picture of a scanned page,
// rendered by Qt, encoded as JPEG, and for PDF wrapped in a one-page PDF the
// way scanners write them (the JPEG as a DCT image, a hidden text layer; a
// black-and-white page as a 1-bit Flate image), or all pages of a job in one
// PDF, as some scanners send a feeder's batch.
//
//   1. The request      SimPage
//   2. Rendering        sim_render_page
//   3. JPEG pieces      sim_jpeg_insert_comment, sim_jpeg_geometry
//   4. The end          sim_render_shutdown
#pragma once

#include <string>
#include <vector>

// What one page looks like; every field is part of the document's identity,
// so equal requests give equal bytes.
struct SimPage {
  bool pdf = false;           // application/pdf; otherwise image/jpeg
  bool gray = false;          // Grayscale8 (or BlackAndWhite1); otherwise RGB24
  bool bw = false;            // BlackAndWhite1: only black and white pixels
  int xdpi = 300;             // dots per inch across
  int ydpi = 300;             // dots per inch down
  int width = 2550;           // region width in 1/300 inch
  int height = 3508;          // region height in 1/300 inch
  int number = 1;             // page number, from 1
  int count = 1;              // pages in the job
  long long target_size = 0;  // pad the document to this many bytes; 0: none
  bool batch = false;         // (PDF) pages 1 to `count` in one PDF, each as `number` would be
  std::string make_model;     // printed in the page's head
};

// Renders the page (for `batch`, every page of the job). Returns its document bytes, or an empty vector when Qt
// cannot render or encode it (the reason is written to stderr once).
std::vector<unsigned char> sim_render_page(const SimPage& page);

// Inserts comment (COM) segments holding `text` right after the JPEG's
// SOI and JFIF segments. Returns 0 when `jpeg` is not a JPEG.
int sim_jpeg_insert_comment(std::vector<unsigned char>& jpeg, const std::string& text);

// Reads width, height and component count from the JPEG's frame header.
// Returns 0 when no frame header is found.
int sim_jpeg_geometry(const std::vector<unsigned char>& jpeg, int& width, int& height,
                      int& components);

// Ends the Qt application made for rendering, if any. Call before main
// returns: Qt's own statics are gone by the time static destructors run.
void sim_render_shutdown();
