// The table of known scanners and the settings file "PROGDIR:Quillet.settings",
// without any window: the window and the command line both keep it.
//
// File layout, every integer big-endian (most significant byte first):
//
// The version-1.0 part, which a 1.0 reader reads (20 + 88 x N bytes) before
// it stops:
//   0   4   "Quil"
//   4   2   format version major (1)
//   6   2   format version minor (0)
//   8   4   format_index
//  12   4   resolution_index
//  16   4   N, the number of records that follow (0 to 10 as written)
//  20  88N  N ScannerRecords, record 0 first, each:
//             0  48  name, NUL-terminated
//            48  28  address, NUL-terminated
//            76   4  port (the service's real port, any)
//            80   4  version_major
//            84   4  version_minor
//
// The extension block, at E = 20 + 88 x N, when the file goes on there:
//  E+0  4   "QExt"
//  E+4  2   block version major (1); a block of another major is ignored
//  E+6  2   block version minor (0); a higher minor only adds tags
//  E+8  4   L, the block's whole length in bytes, this 12-byte head included
//  E+12 ..  entries up to E+L, each:
//             0  2  tag
//             2  2  length of the value in bytes
//             4  ..  the value
//
// Tags (an index is the record's number, 0 to N - 1, one unsigned byte):
//   0x0001  scheme       index, scheme (1 byte: 0 HTTP, 1 HTTPS, 2 unprobed);
//                        a record with a fingerprint is HTTPS whatever it says
//   0x0002  root path    index, 0 to 63 bytes of text: "" or "/..." without
//                        a trailing '/', printable ASCII without spaces
//   0x0003  fingerprint  index, 32 bytes: SHA-256 of the scanner's key
//   0x0004  capabilities index, source mask (1 byte: bit 0 platen, bit 1
//                        feeder, bit 2 feeder both sides), then for each
//                        source in the mask, in bit order:
//                          1  colour modes (kColour* bits)
//                          1  formats (kFormatBit* bits)
//                          1  R, resolutions listed (0 to 16)
//                         2R  the resolutions in dpi, strictly rising
//                          2  range minimum, 2 range maximum, 2 range step
//                             (all 0 for no range; else minimum <= maximum)
//   0x0006  sizes        index, source mask (1 byte, as 0x0004's), then for
//                        each source in the mask, in bit order, four
//                        2-byte sizes in 300ths of an inch: minimum width,
//                        maximum width, minimum height, maximum height (0:
//                        not given); at least one source with both maximums
//   0x0007  area         index, four 2-byte values in 300ths of an inch: the
//                        flatbed area dragged on the preview, left, top,
//                        width, height (width and height not 0)
//   0x0010  save directory  0 to 1023 bytes of text, no control characters
//   0x0011  save filename   0 to 1023 bytes of text, no control characters
//   0x0012  colour choice   4 bytes, 0 to 2
//   0x0013  source choice   4 bytes, 0 to 2
//   0x0014  pages choice    4 bytes, 0 to 1
//   0x0015  selected scanner  index: the main list's selected row
//   0x0016  add to document   4 bytes, 1 ("Add to document" ticked; written only then)
//
// An entry is written only when its value differs from what its absence
// means, and the block only when it holds an entry, so a state that a 1.0
// file can carry is saved as exactly that 1.0 file. Absent means: scheme
// HTTP (unprobed on port 443, so that the first use tries TLS), root
// "/eSCL", no fingerprint, capabilities unknown, sizes unknown, the whole
// page (no area), directory "RAM:", file
// name "Scan", colour 0 "Colour", source 0 "Flatbed", the first scanner
// selected, "Add to document" not ticked.
//
// Reading: the block is looked for only when 0 <= N <= 10 and the file goes
// on past the records. The whole block is ignored when its magic or major
// version differ, when L is below 12, beyond the file or above
// kSettingsBlockMax, or when its entries do not tile it exactly (an entry
// head or value running past L). Inside a sound block each entry stands
// alone: an unknown tag is skipped, and an entry with a wrong length, an
// index outside the records or a value out of range is ignored, leaving
// that one value at its default; but a damaged scheme entry of a record
// makes it unprobed (never plain HTTP by default). A later entry for the same value replaces
// an earlier one. Bytes after the block are ignored; at most
// kSettingsFileMax bytes are read.
#pragma once

#include <cstdint>

#include "escl/device.h"

constexpr int kMaxScanners = 10;

constexpr int kRecordFileSize = 88;  // bytes of one record in the settings file

// The extension block is at most this long (its entries need 4920 bytes
// at most today; the rest is room for later tags), and a file is read up
// to the 900 bytes of the 1.0 part plus one such block.
constexpr int kSettingsBlockMax = 8192;
constexpr int kSettingsFileMax = 20 + kRecordFileSize * kMaxScanners + kSettingsBlockMax;

// ScannerRecord and kSavePathSize: escl/device.h.

struct Settings {
  int32_t scanner_count;     // live records in printers, 0 to 10
  int32_t format_index;      // 0 "PDF", 1 "JPEG/Exif"
  int32_t resolution_index;  // 0..3: 100, 200, 300, 600 dpi
  int32_t colour_index;      // 0 "Colour", 1 "Grey", 2 "Black and White"
  int32_t source_index;      // 0 "Flatbed", 1 "Feeder", 2 "Feeder, both sides"
  int32_t pages_index;       // 0 "One file per page", 1 "One PDF document"
  int32_t selected_index;    // the selected record, 0 to scanner_count - 1 (0 without one)
  int32_t add_to_document;   // "Add to document": 1 ticked, 0 not
  char save_directory[kSavePathSize];  // "Save Directory" text, "RAM:" by default
  char save_filename[kSavePathSize];   // "Save Filename" text, "Scan" by default
};

extern ScannerRecord printers[kMaxScanners];
extern Settings settings;

// The settings file, as a program path: the default one, beside the program.
extern const char* const kSettingsPath;

// Makes `path` (a program path; nullptr: kSettingsPath) the file this run
// reads and writes, before settings_file_load.
void settings_use_file(const char* path);

// Fills settings (choices, save directory and file name) and printers from
// the settings file, and makes that state the captured image. Defaults when
// the file cannot be read; a path that is neither a regular file nor a link
// to one is not opened, and one line on the error stream says so.
void settings_file_load();

// Takes the two file fields' texts into settings (nullptr: a field that is
// not there keeps its value); a text the file cannot hold keeps the last
// one that fitted, and the next save says so.
void settings_capture_texts(const char* directory, const char* filename);

// Copies everything the file needs into the captured image: settings and
// the first `count` records of printers (0 to 10). Call it at each change;
// it writes no file.
void settings_capture_table(int count);

// Writes the settings file from the captured image alone, touching no
// toolkit object, so it may run from an exit hook. The new file replaces
// the old one (or a link's target) only when written whole; on failure, or
// when the path is neither a regular file nor a link to one, the old file
// stays and one line goes to the error stream.
void settings_write_captured();
// 1 when the last settings_write_captured wrote the file whole, else 0
// (its line on the error stream said why).
int settings_written();

// Removes record `index` (0 to scanner_count - 1) from the table, moving the
// later ones down. An index outside the live records changes nothing.
void delete_scanner(int index);
