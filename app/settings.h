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

constexpr int kMaxScanners = 10;
constexpr int kNameSize = 48;     // 47 characters + 1 for the NUL
constexpr int kAddressSize = 28;  // 27 characters + 1 for the NUL

// One known scanner, 88 bytes, in memory and in the file in this layout.
struct ScannerRecord {
  char name[kNameSize];        // make and model, NUL-terminated
  char address[kAddressSize];  // dotted IPv4 address text, NUL-terminated
  int32_t port;                // 80 or 443
  int32_t version_major;       // eSCL version, major part
  int32_t version_minor;       // eSCL version, minor part
};
static_assert(sizeof(ScannerRecord) == 88, "the settings file stores 88-byte records");

struct Settings {
  int32_t scanner_count;     // live records in printers, 0 to 10
  int32_t format_index;      // 0 "PDF", 1 "JPEG/Exif"
  int32_t resolution_index;  // 0..3: 100, 200, 300, 600 dpi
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
