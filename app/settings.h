// The table of known scanners and the settings file "PROGDIR:Quillet.settings".
//
// File layout, every integer big-endian:
//   0   4   "Quil"
//   4   2   format version major (1)
//   6   2   format version minor (0)
//   8   4   format_index
//  12   4   resolution_index
//  16   4   N, the number of records that follow
//  20  88N  N ScannerRecords, record 0 first
#pragma once

#include <cstdint>

#include "escl/device.h"

constexpr int kMaxScanners = 10;
constexpr int kNameSize = 48;     // 47 characters + 1 for the NUL
constexpr int kAddressSize = 28;  // 27 characters + 1 for the NUL

constexpr int kRecordFileSize = 88;  // bytes of one record in the settings file

// One known scanner. The first five fields are the 88 bytes of a record in
// the settings file, in this order; the rest live in the file's extension
// block.
struct ScannerRecord {
  char name[kNameSize];        // make and model, NUL-terminated
  char address[kAddressSize];  // dotted IPv4 address text, NUL-terminated
  int32_t port;                // the service's TCP port
  int32_t version_major;       // eSCL version, major part
  int32_t version_minor;       // eSCL version, minor part
  int32_t scheme;              // kSchemeHttp, kSchemeHttps or kSchemeUnprobed
  char root[kRootPathSize];    // eSCL root path, "/eSCL" by default
  uint8_t fingerprint[kFingerprintSize];  // SHA-256 of the TLS key seen at "Add Scanner"
  int32_t has_fingerprint;     // 1 when fingerprint holds one
  ScannerCaps caps;            // what the scanner offers, caps.known 0 until read
};

constexpr int kSavePathSize = 1024;  // the file fields' 1023 characters + 1 for the NUL

struct Settings {
  int32_t scanner_count;     // live records in printers, 0 to 10
  int32_t format_index;      // 0 "PDF", 1 "JPEG/Exif"
  int32_t resolution_index;  // 0..3: 100, 200, 300, 600 dpi
  int32_t colour_index;      // 0 "Colour", 1 "Grey", 2 "Black and White"
  int32_t source_index;      // 0 "Flatbed", 1 "Feeder", 2 "Feeder, both sides"
  char save_directory[kSavePathSize];  // "Save Directory" text, "RAM:" by default
  char save_filename[kSavePathSize];   // "Save Filename" text, "Scan" by default
};

extern ScannerRecord printers[kMaxScanners];
extern Settings settings;

// The settings file, as a program path.
extern const char* const kSettingsPath;

// Fills settings, printers and the rows of the main scanner list from the
// settings file; defaults (no scanners, "PDF", "100") when it cannot be read.
void load_settings();

// Writes the settings file from the two choosers and printers. The new file
// replaces the old one only when it was written whole; on failure the old
// file stays and one line goes to the error stream.
void save_settings();

// Removes record `index` (0 to scanner_count - 1) from the table, moving the
// later ones down. An index outside the live records changes nothing.
void delete_scanner(int index);
