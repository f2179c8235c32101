// What Quillet knows of one scanner besides its name: where its eSCL
// service is (scheme, address, port, root path), the key it showed at
// "Add Scanner", and what it offers per input source.
//
//   1. The service      ScannerService, kScheme*
//   2. Capabilities     SourceCaps, ScannerCaps and their bits
//   3. The record       ScannerRecord, one known scanner
//   4. The choices      the entries a job is asked for, and their labels
//
// Plain data, no functions: the settings file stores it, discovery and the
// typed address fill it, the scan job reads it.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// 1. The service

constexpr int kServiceAddressSize = 28;  // dotted IPv4 text, 27 characters + 1 for the NUL
constexpr int kRootPathSize = 64;        // "/eSCL" or "/<uuid>": 63 characters + 1 for the NUL
constexpr int kFingerprintSize = 32;     // SHA-256 of the scanner's public key

// How a scanner is spoken to. kSchemeUnprobed marks a record of an older
// settings file on port 443: its first use decides between TLS and plain.
constexpr int32_t kSchemeHttp = 0;
constexpr int32_t kSchemeHttps = 1;
constexpr int32_t kSchemeUnprobed = 2;

constexpr char kDefaultRootPath[] = "/eSCL";

// One eSCL service: a service is its scheme, address, port and root path.
// `root` starts with '/' and has no trailing '/' ("/eSCL"); "" stands for
// the host's own root.
struct ScannerService {
  int32_t scheme;                     // kSchemeHttp or kSchemeHttps
  char address[kServiceAddressSize];  // dotted IPv4 text
  uint32_t port;                      // 1..65535
  char root[kRootPathSize];           // root path, see above
};

// ---------------------------------------------------------------------------
// 2. Capabilities, as read from ScannerCapabilities at "Add Scanner".

// Input sources, in the order of the "Source" chooser's first two entries
// plus the feeder's duplex caps.
constexpr int kSourcePlaten = 0;  // scan:Platen / scan:PlatenInputCaps
constexpr int kSourceFeeder = 1;  // scan:Adf / scan:AdfSimplexInputCaps
constexpr int kSourceDuplex = 2;  // scan:Adf / scan:AdfDuplexInputCaps
constexpr int kSourceCount = 3;

// Colour modes (bits of SourceCaps::colour_modes).
constexpr uint8_t kColourRgb24 = 1u << 0;           // "RGB24"
constexpr uint8_t kColourGrayscale8 = 1u << 1;      // "Grayscale8"
constexpr uint8_t kColourBlackAndWhite1 = 1u << 2;  // "BlackAndWhite1"

// Document formats (bits of SourceCaps::formats).
constexpr uint8_t kFormatBitPdf = 1u << 0;   // "application/pdf"
constexpr uint8_t kFormatBitJpeg = 1u << 1;  // "image/jpeg"

constexpr int kMaxResolutions = 16;  // discrete resolutions kept per source

struct SourceCaps {
  uint8_t present;            // 1 when the document lists this source
  uint8_t colour_modes;       // kColour* bits
  uint8_t formats;            // kFormatBit* bits
  uint8_t resolution_count;   // values in resolutions
  uint16_t resolutions[kMaxResolutions];  // discrete X resolutions in dpi, ascending, no repeats
  uint16_t range_min;         // a resolution range (dpi), all three 0 when none
  uint16_t range_max;
  uint16_t range_step;
};

struct ScannerCaps {
  uint8_t known;                     // 1 once a capabilities document was read
  SourceCaps source[kSourceCount];   // indexed by kSource*
};

// The sizes a source scans, in 300ths of an inch, from its caps element's
// scan:MinWidth, scan:MaxWidth, scan:MinHeight and scan:MaxHeight; 0 for a
// value the document does not give.
struct SourceArea {
  uint16_t min_width;
  uint16_t max_width;
  uint16_t min_height;
  uint16_t max_height;
};

struct ScanAreas {
  uint8_t known;                     // 1 once a document gave a source's maximum width and height
  SourceArea source[kSourceCount];   // indexed by kSource*
};

// A part of the flatbed, in 300ths of an inch from its top left corner:
// the area the user dragged on the preview.
struct ScanArea {
  uint8_t set;       // 1 when an area is chosen; 0: the whole page
  uint16_t x;        // left edge
  uint16_t y;        // top edge
  uint16_t width;
  uint16_t height;
};

// ---------------------------------------------------------------------------
// 3. One known scanner, as the scanner table and the settings file keep it.

constexpr int kNameSize = 48;     // 47 characters + 1 for the NUL
constexpr int kAddressSize = 28;  // 27 characters + 1 for the NUL

// The first five fields are the 88 bytes of a record in the settings file,
// in this order; the rest live in the file's extension block, but the
// last, which lives in memory only.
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
  int32_t post_host;           // kPostHost*: the Host of its POST to ScanJobs
  ScanAreas areas;             // the sizes each source scans, areas.known 0 until read
  ScanArea area;               // the flatbed area the user chose, area.set 0 for the whole page
  int32_t plain_this_run;      // not in the file: 1 once this run's probe of a plain record
                               // on port 443 found it plain still
};

// The Host of a record's POST to ScanJobs. HP's office MFPs (LaserJet MFP
// M630, Color LaserJet FlowMFP M577/M578/M682, MFP E77830, PageWide Color
// Flow MFP 586, all answering "Server: HP_Compact_Server") refuse the job
// unless it is "localhost"; that same Host makes an OKI MC853 answer 400
// and breaks a Canon MF411dw, so it goes to those devices only.
constexpr int32_t kPostHostOwn = 0;        // the scanner's own address, as every other request
constexpr int32_t kPostHostLocalhost = 1;  // "localhost"
constexpr int32_t kPostHostUnasked = 2;    // an older settings file's record: its first use asks

constexpr int kSavePathSize = 1024;  // the file fields' 1023 characters + 1 for the NUL

// ---------------------------------------------------------------------------
// 4. The choices of a job: the entries of the window's four choosers (and
// the command line's options), and their labels, each list ending with an
// empty entry.

extern const char* const output_dataformat[];  // "PDF", "JPEG/Exif"
extern const char* const dotsperinches[];      // "100", "200", "300", "600"
extern const char* const colour_modes[];       // "Colour", "Grey", "Black and White"
extern const char* const input_sources[];      // "Flatbed", "Feeder", "Feeder, both sides"
extern const char* const page_modes[];         // "One file per page", "One PDF document"
constexpr int kFormatCount = 2;
constexpr int kResolutionCount = 4;
constexpr int kColourCount = 3;
constexpr int kInputSourceCount = 3;
constexpr int kPageModeCount = 2;
