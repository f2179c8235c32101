// The scanner table and the settings file (layout in settings.h).
//
// The file is kept in two steps: settings_capture encodes the whole file
// into a plain image in memory (the bytes and the host path), and
// settings_write_captured writes that image out. The second step uses only
// the image and system calls, so the program can still save from an exit
// hook when the toolkit is gone, as when the X server's connection breaks
// and Qt ends the process itself with exit code 1.

#include "store/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "escl/address.h"
#include "platform/paths.h"

ScannerRecord printers[kMaxScanners] = {};
Settings settings = {};

const char* const kSettingsPath = "PROGDIR:Quillet.settings";

namespace {
std::string g_settings_path = kSettingsPath;  // the file this run reads and writes
}  // namespace

namespace {

constexpr int kHeaderSize = 20;  // magic, version, choices, N
constexpr int kRecordSize = kRecordFileSize;
constexpr uint16_t kVersionMajor = 1;
constexpr uint16_t kVersionMinor = 0;

constexpr char kBlockMagic[] = "QExt";  // 4 characters, the NUL is not stored
constexpr int kBlockHeadSize = 12;      // magic, major, minor, length
constexpr int kEntryHeadSize = 4;       // tag, length
constexpr uint16_t kBlockVersionMajor = 1;
constexpr uint16_t kBlockVersionMinor = 1;  // 1: the POST Host tag; every record of it was asked

constexpr uint16_t kTagScheme = 0x0001;
constexpr uint16_t kTagRoot = 0x0002;
constexpr uint16_t kTagFingerprint = 0x0003;
constexpr uint16_t kTagCaps = 0x0004;
constexpr uint16_t kTagPostHost = 0x0005;
constexpr uint16_t kTagAreas = 0x0006;
constexpr uint16_t kTagArea = 0x0007;
constexpr uint16_t kTagSaveDirectory = 0x0010;
constexpr uint16_t kTagSaveFilename = 0x0011;
constexpr uint16_t kTagColour = 0x0012;
constexpr uint16_t kTagSource = 0x0013;
constexpr uint16_t kTagPages = 0x0014;
constexpr uint16_t kTagSelected = 0x0015;
constexpr uint16_t kTagAddToDocument = 0x0016;

constexpr int kSourceHeadSize = 3;   // colour modes, formats, R
constexpr int kSourceRangeSize = 6;  // minimum, maximum, step
constexpr int kAreaSize = 8;         // a source's four sizes, or an area's offsets and sizes
constexpr uint8_t kSourceMaskAll = (1u << kSourceCount) - 1;
constexpr uint8_t kColourAll = kColourRgb24 | kColourGrayscale8 | kColourBlackAndWhite1;
constexpr uint8_t kFormatAll = kFormatBitPdf | kFormatBitJpeg;

constexpr char kDefaultDirectory[] = "RAM:";
constexpr char kDefaultFilename[] = "Scan";
constexpr int kPortHttps = 443;  // an older file's record here has its scheme probed at first use

constexpr int kHostPathSize = 4096;   // PATH_MAX, with its NUL
constexpr int kTempAttempts = 100;    // names tried before the save gives up
constexpr unsigned kTempNameExtra = 40;  // ".tmp-" pid, counter, random part and NUL

// The captured image: everything settings_write_captured needs, in plain
// static storage that outlives every other object of the program.
struct Image {
  unsigned char data[kSettingsFileMax];  // the file's bytes
  size_t length;                         // bytes of data in use
  char path[kHostPathSize];              // the settings file as a host path, "" when unknown
  int valid;                             // 1 once load_settings or settings_capture ran
  int directory_refused;                 // 1 when the field's text could not be kept
  int filename_refused;                  // the same for the file name
};
Image g_image;
int g_written = 0;  // 1 when the last settings_write_captured replaced the file
unsigned g_temp_counter;  // temporary names made by this process

// Big-endian fields of the file.
uint32_t get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// ---------------------------------------------------------------------------
// Records and values

// The scheme a record has when the block says nothing of it.
int32_t default_scheme(int32_t port) { return port == kPortHttps ? kSchemeUnprobed : kSchemeHttp; }

// A record from its 88 file bytes, with the block's values at their
// defaults; both texts end within their fields whatever the file holds.
void decode_record(const unsigned char* p, ScannerRecord* record) {
  memset(record, 0, sizeof *record);
  memcpy(record->name, p, kNameSize);
  memcpy(record->address, p + kNameSize, kAddressSize);
  record->name[kNameSize - 1] = '\0';
  record->address[kAddressSize - 1] = '\0';
  record->port = static_cast<int32_t>(get32(p + 76));
  record->version_major = static_cast<int32_t>(get32(p + 80));
  record->version_minor = static_cast<int32_t>(get32(p + 84));
  record->scheme = default_scheme(record->port);
  memcpy(record->root, kDefaultRootPath, sizeof kDefaultRootPath);
}

void encode_record(const ScannerRecord* record, unsigned char* p) {
  memcpy(p, record->name, kNameSize);
  memcpy(p + kNameSize, record->address, kAddressSize);
  put32(p + 76, static_cast<uint32_t>(record->port));
  put32(p + 80, static_cast<uint32_t>(record->version_major));
  put32(p + 84, static_cast<uint32_t>(record->version_minor));
}

// A root path as the block may hold it: "" or "/..." without a trailing
// '/', printable ASCII without spaces, at most kRootPathSize - 1 bytes.
bool root_ok(const unsigned char* p, size_t n) {
  if (n >= static_cast<size_t>(kRootPathSize)) return false;
  if (n == 0) return true;
  if (p[0] != '/' || p[n - 1] == '/') return false;
  for (size_t i = 0; i < n; i++) {
    if (p[i] <= ' ' || p[i] >= 0x7f) return false;
  }
  return true;
}

// A file field's text: at most kSavePathSize - 1 bytes, no control
// characters (which also keeps NUL out).
bool text_ok(const unsigned char* p, size_t n) {
  if (n >= static_cast<size_t>(kSavePathSize)) return false;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < ' ' || p[i] == 0x7f) return false;
  }
  return true;
}

void set_text(char* field, const void* text, size_t n) {
  memset(field, 0, kSavePathSize);
  memcpy(field, text, n);
}

// Capabilities from their encoding (after the index byte). False, leaving
// `out` as it was, when the encoding is not exactly as settings.h says.
bool decode_caps(const unsigned char* p, size_t n, ScannerCaps* out) {
  ScannerCaps caps;
  memset(&caps, 0, sizeof caps);
  if (n < 1) return false;
  uint8_t mask = p[0];
  if ((mask & ~kSourceMaskAll) != 0) return false;
  size_t at = 1;
  for (int s = 0; s < kSourceCount; s++) {
    if ((mask & (1u << s)) == 0) continue;
    if (n - at < static_cast<size_t>(kSourceHeadSize)) return false;
    SourceCaps& c = caps.source[s];
    c.present = 1;
    c.colour_modes = p[at];
    c.formats = p[at + 1];
    c.resolution_count = p[at + 2];
    at += kSourceHeadSize;
    if ((c.colour_modes & ~kColourAll) != 0 || (c.formats & ~kFormatAll) != 0) return false;
    if (c.resolution_count > kMaxResolutions) return false;
    size_t need = 2u * c.resolution_count + kSourceRangeSize;
    if (n - at < need) return false;
    for (int r = 0; r < c.resolution_count; r++) {
      c.resolutions[r] = get16(p + at + 2 * r);
      if (r > 0 && c.resolutions[r] <= c.resolutions[r - 1]) return false;
    }
    at += 2u * c.resolution_count;
    c.range_min = get16(p + at);
    c.range_max = get16(p + at + 2);
    c.range_step = get16(p + at + 4);
    at += kSourceRangeSize;
    bool no_range = c.range_min == 0 && c.range_max == 0 && c.range_step == 0;
    if (!no_range && c.range_min > c.range_max) return false;
  }
  if (at != n) return false;
  caps.known = 1;
  memcpy(out, &caps, sizeof caps);
  return true;
}

// The sizes of each source from their encoding (after the index byte):
// the source mask, then four sizes per source in it. False, leaving `out`
// as it was, when the encoding is not exactly so or gives no maximums.
bool decode_areas(const unsigned char* p, size_t n, ScanAreas* out) {
  ScanAreas areas{};
  if (n < 1 || (p[0] & ~kSourceMaskAll) != 0) return false;
  size_t at = 1;
  for (int s = 0; s < kSourceCount; s++) {
    if ((p[0] & (1u << s)) == 0) continue;
    if (n - at < static_cast<size_t>(kAreaSize)) return false;
    areas.source[s] = SourceArea{get16(p + at), get16(p + at + 2), get16(p + at + 4), get16(p + at + 6)};
    if (areas.source[s].max_width != 0 && areas.source[s].max_height != 0) areas.known = 1;
    at += kAreaSize;
  }
  if (at != n || areas.known == 0) return false;
  *out = areas;
  return true;
}

// ---------------------------------------------------------------------------
// The extension block, read

// One entry of a sound block applied to the state; anything out of range
// leaves its value alone.
void apply_entry(uint16_t tag, const unsigned char* v, size_t n, int count) {
  switch (tag) {
    case kTagSaveDirectory:
      if (text_ok(v, n)) set_text(settings.save_directory, v, n);
      return;
    case kTagSaveFilename:
      if (text_ok(v, n)) set_text(settings.save_filename, v, n);
      return;
    case kTagColour:
      if (n == 4 && get32(v) < static_cast<uint32_t>(kColourCount)) {
        settings.colour_index = static_cast<int32_t>(get32(v));
      }
      return;
    case kTagSource:
      if (n == 4 && get32(v) < static_cast<uint32_t>(kInputSourceCount)) {
        settings.source_index = static_cast<int32_t>(get32(v));
      }
      return;
    case kTagPages:
      if (n == 4 && get32(v) < static_cast<uint32_t>(kPageModeCount)) {
        settings.pages_index = static_cast<int32_t>(get32(v));
      }
      return;
    case kTagSelected:
      // The record's number alone; one beyond the records leaves the first.
      if (n == 1 && v[0] < count) settings.selected_index = v[0];
      return;
    case kTagAddToDocument:
      if (n == 4 && get32(v) <= 1) settings.add_to_document = static_cast<int32_t>(get32(v));
      return;
    case kTagScheme:
    case kTagRoot:
    case kTagFingerprint:
    case kTagCaps:
    case kTagPostHost:
    case kTagAreas:
    case kTagArea:
      break;
    default:
      return;  // a tag of a later version: skipped
  }
  // The per-record tags: the index comes first.
  if (n < 1 || v[0] >= count) return;
  ScannerRecord* record = &printers[v[0]];
  const unsigned char* value = v + 1;
  size_t length = n - 1;
  switch (tag) {
    case kTagScheme:
      // A damaged entry (a wrong length, a value out of range) says that
      // the record had a scheme, not which: it is probed at its next use as
      // an older file's record on port 443 is, never taken for plain HTTP
      // (it used to fall back to the port's default).
      record->scheme = length == 1 && value[0] <= kSchemeUnprobed ? value[0] : kSchemeUnprobed;
      return;
    case kTagRoot:
      if (root_ok(value, length)) {
        memset(record->root, 0, sizeof record->root);
        memcpy(record->root, value, length);
      }
      return;
    case kTagFingerprint:
      if (length == static_cast<size_t>(kFingerprintSize)) {
        memcpy(record->fingerprint, value, kFingerprintSize);
        record->has_fingerprint = 1;
      }
      return;
    case kTagPostHost:
      if (length == 1 && value[0] == kPostHostLocalhost) record->post_host = kPostHostLocalhost;
      return;
    case kTagAreas:
      decode_areas(value, length, &record->areas);
      return;
    case kTagArea:
      // An area without width or height is none.
      if (length == static_cast<size_t>(kAreaSize) && get16(value + 4) != 0 && get16(value + 6) != 0) {
        record->area = ScanArea{1, get16(value), get16(value + 2), get16(value + 4), get16(value + 6)};
      }
      return;
    default:
      decode_caps(value, length, &record->caps);
      return;
  }
}

// Reads the block at `p` with `avail` file bytes from there, for `count`
// records. A block that is not sound as a whole changes nothing.
void read_block(const unsigned char* p, size_t avail, int count) {
  if (avail < static_cast<size_t>(kBlockHeadSize)) return;
  if (memcmp(p, kBlockMagic, 4) != 0 || get16(p + 4) != kBlockVersionMajor) return;
  uint32_t length = get32(p + 8);
  if (length < static_cast<uint32_t>(kBlockHeadSize) || length > avail ||
      length > static_cast<uint32_t>(kSettingsBlockMax)) {
    return;
  }
  // First the framing alone: the entries must tile the block exactly.
  size_t at = kBlockHeadSize;
  while (at < length) {
    if (length - at < static_cast<size_t>(kEntryHeadSize)) return;
    size_t n = get16(p + at + 2);
    if (length - at - kEntryHeadSize < n) return;
    at += kEntryHeadSize + n;
  }
  // A block of minor version 1 or later was written by a Quillet that asks
  // every record's Server at "Add Scanner": its records without a Host tag
  // keep their own Host.
  if (get16(p + 6) >= 1) {
    for (int i = 0; i < count; i++) printers[i].post_host = kPostHostOwn;
  }
  for (at = kBlockHeadSize; at < length;) {
    size_t n = get16(p + at + 2);
    apply_entry(get16(p + at), p + at + kEntryHeadSize, n, count);
    at += kEntryHeadSize + n;
  }
}

// ---------------------------------------------------------------------------
// The extension block, written

// Appends to a buffer of fixed size; `ok` turns false at the first store
// that does not fit, and nothing is stored from then on.
struct Writer {
  unsigned char* data;
  size_t size;
  size_t length;
  bool ok;
};

void put_bytes(Writer& w, const void* bytes, size_t n) {
  if (!w.ok || w.size - w.length < n) {
    w.ok = false;
    return;
  }
  memcpy(w.data + w.length, bytes, n);
  w.length += n;
}
void put_u8(Writer& w, unsigned v) {
  unsigned char b = static_cast<unsigned char>(v);
  put_bytes(w, &b, 1);
}
void put_u16(Writer& w, unsigned v) {
  unsigned char b[2];
  put16(b, static_cast<uint16_t>(v));
  put_bytes(w, b, 2);
}
void put_u32(Writer& w, uint32_t v) {
  unsigned char b[4];
  put32(b, v);
  put_bytes(w, b, 4);
}

// An entry's head; its length is filled in by end_entry.
size_t begin_entry(Writer& w, uint16_t tag) {
  size_t head = w.length;
  put_u16(w, tag);
  put_u16(w, 0);
  return head;
}
void end_entry(Writer& w, size_t head) {
  if (w.ok) put16(w.data + head + 2, static_cast<uint16_t>(w.length - head - kEntryHeadSize));
}

void put_caps(Writer& w, const ScannerCaps& caps) {
  unsigned mask = 0;
  for (int s = 0; s < kSourceCount; s++) {
    if (caps.source[s].present) mask |= 1u << s;
  }
  put_u8(w, mask);
  for (int s = 0; s < kSourceCount; s++) {
    const SourceCaps& c = caps.source[s];
    if (!c.present) continue;
    int count = c.resolution_count <= kMaxResolutions ? c.resolution_count : kMaxResolutions;
    put_u8(w, c.colour_modes & kColourAll);
    put_u8(w, c.formats & kFormatAll);
    put_u8(w, static_cast<unsigned>(count));
    for (int r = 0; r < count; r++) put_u16(w, c.resolutions[r]);
    put_u16(w, c.range_min);
    put_u16(w, c.range_max);
    put_u16(w, c.range_step);
  }
}

// A source is in the mask when it gives any size.
void put_areas(Writer& w, const ScanAreas& areas) {
  unsigned mask = 0;
  for (int s = 0; s < kSourceCount; s++) {
    const SourceArea& a = areas.source[s];
    if ((a.min_width | a.max_width | a.min_height | a.max_height) != 0) mask |= 1u << s;
  }
  put_u8(w, mask);
  for (int s = 0; s < kSourceCount; s++) {
    const SourceArea& a = areas.source[s];
    if ((mask & (1u << s)) == 0) continue;
    for (unsigned v : {a.min_width, a.max_width, a.min_height, a.max_height}) put_u16(w, v);
  }
}

void put_text_entry(Writer& w, uint16_t tag, const char* text) {
  size_t head = begin_entry(w, tag);
  put_bytes(w, text, strnlen(text, kSavePathSize - 1));
  end_entry(w, head);
}

// The block's entries for `count` records and the settings: only values
// that differ from what their absence means.
void put_entries(Writer& w, int count) {
  for (int i = 0; i < count; i++) {
    const ScannerRecord& r = printers[i];
    if (r.scheme != default_scheme(r.port) && r.scheme >= kSchemeHttp && r.scheme <= kSchemeUnprobed) {
      size_t head = begin_entry(w, kTagScheme);
      put_u8(w, static_cast<unsigned>(i));
      put_u8(w, static_cast<unsigned>(r.scheme));
      end_entry(w, head);
    }
    if (strncmp(r.root, kDefaultRootPath, sizeof r.root) != 0) {
      size_t head = begin_entry(w, kTagRoot);
      put_u8(w, static_cast<unsigned>(i));
      put_bytes(w, r.root, strnlen(r.root, sizeof r.root - 1));
      end_entry(w, head);
    }
    if (r.has_fingerprint) {
      size_t head = begin_entry(w, kTagFingerprint);
      put_u8(w, static_cast<unsigned>(i));
      put_bytes(w, r.fingerprint, kFingerprintSize);
      end_entry(w, head);
    }
    if (r.post_host == kPostHostLocalhost) {
      size_t head = begin_entry(w, kTagPostHost);
      put_u8(w, static_cast<unsigned>(i));
      put_u8(w, kPostHostLocalhost);
      end_entry(w, head);
    }
    if (r.caps.known) {
      size_t head = begin_entry(w, kTagCaps);
      put_u8(w, static_cast<unsigned>(i));
      put_caps(w, r.caps);
      end_entry(w, head);
    }
    if (r.areas.known) {
      size_t head = begin_entry(w, kTagAreas);
      put_u8(w, static_cast<unsigned>(i));
      put_areas(w, r.areas);
      end_entry(w, head);
    }
    if (r.area.set && r.area.width != 0 && r.area.height != 0) {
      size_t head = begin_entry(w, kTagArea);
      put_u8(w, static_cast<unsigned>(i));
      for (unsigned v : {r.area.x, r.area.y, r.area.width, r.area.height}) put_u16(w, v);
      end_entry(w, head);
    }
  }
  if (strncmp(settings.save_directory, kDefaultDirectory, kSavePathSize) != 0) {
    put_text_entry(w, kTagSaveDirectory, settings.save_directory);
  }
  if (strncmp(settings.save_filename, kDefaultFilename, kSavePathSize) != 0) {
    put_text_entry(w, kTagSaveFilename, settings.save_filename);
  }
  if (settings.colour_index != 0) {
    size_t head = begin_entry(w, kTagColour);
    put_u32(w, static_cast<uint32_t>(settings.colour_index));
    end_entry(w, head);
  }
  if (settings.source_index != 0) {
    size_t head = begin_entry(w, kTagSource);
    put_u32(w, static_cast<uint32_t>(settings.source_index));
    end_entry(w, head);
  }
  if (settings.pages_index != 0) {
    size_t head = begin_entry(w, kTagPages);
    put_u32(w, static_cast<uint32_t>(settings.pages_index));
    end_entry(w, head);
  }
  // The first row is what an absent entry means.
  if (settings.selected_index > 0 && settings.selected_index < count) {
    size_t head = begin_entry(w, kTagSelected);
    put_u8(w, static_cast<unsigned>(settings.selected_index));
    end_entry(w, head);
  }
  if (settings.add_to_document != 0) {
    size_t head = begin_entry(w, kTagAddToDocument);
    put_u32(w, 1);
    end_entry(w, head);
  }
}

// The whole file for `count` records into the image. The largest state
// fits (4920 block bytes against kSettingsBlockMax); were it ever not to,
// the file is saved without its block rather than cut.
void encode_image(int count) {
  unsigned char* data = g_image.data;
  memcpy(data, "Quil", 4);
  put16(data + 4, kVersionMajor);
  put16(data + 6, kVersionMinor);
  put32(data + 8, static_cast<uint32_t>(settings.format_index));
  put32(data + 12, static_cast<uint32_t>(settings.resolution_index));
  put32(data + 16, static_cast<uint32_t>(count));
  for (int i = 0; i < count; i++) encode_record(&printers[i], data + kHeaderSize + i * kRecordSize);
  size_t legacy = static_cast<size_t>(kHeaderSize + count * kRecordSize);
  g_image.length = legacy;

  Writer w{data + legacy, static_cast<size_t>(kSettingsBlockMax), 0, true};
  put_bytes(w, kBlockMagic, 4);
  put_u16(w, kBlockVersionMajor);
  put_u16(w, kBlockVersionMinor);
  put_u32(w, 0);
  put_entries(w, count);
  if (!w.ok) {
    fprintf(stderr, "Quillet: the settings' extension block is too large and is not saved\n");
    return;
  }
  if (w.length == static_cast<size_t>(kBlockHeadSize)) return;  // nothing beyond the 1.0 part
  put32(data + legacy + 8, static_cast<uint32_t>(w.length));
  g_image.length = legacy + w.length;
}

// The settings file's host path into the image ("" when unknown).
void capture_path() {
  std::string path;
  g_image.path[0] = '\0';
  if (platform_resolve(g_settings_path.c_str(), path) && path.size() < sizeof g_image.path) {
    memcpy(g_image.path, path.c_str(), path.size() + 1);
  }
}

// ---------------------------------------------------------------------------
// The file on disk

// What the settings path is. Anything but a regular file or a link to one
// is never opened: opening a FIFO would wait for a writer.
enum PathKind {
  kPathMissing,        // nothing there
  kPathRegular,        // a regular file
  kPathLinkToRegular,  // a symbolic link to a regular file
  kPathOther,          // a FIFO, a directory, a device, a dangling link...
  kPathUnknown,        // lstat failed for another reason (errno tells)
};

PathKind path_kind(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? kPathMissing : kPathUnknown;
  if (S_ISREG(st.st_mode)) return kPathRegular;
  if (!S_ISLNK(st.st_mode)) return kPathOther;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return kPathOther;
  return kPathLinkToRegular;
}

// Reads up to `size` bytes of the settings file at `path` into `data`.
// Returns the bytes read, or -1 when it is not read (*refused set when the
// reason is that it is not a regular file).
ssize_t read_settings_file(const char* path, unsigned char* data, size_t size, bool* refused) {
  *refused = false;
  PathKind kind = path_kind(path);
  if (kind == kPathOther) {
    *refused = true;
    return -1;
  }
  if (kind != kPathRegular && kind != kPathLinkToRegular) return -1;
  // No O_NOFOLLOW for the link, which is read on purpose; O_NONBLOCK and
  // the fstat guard against a FIFO put there after the check.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (kind == kPathRegular ? O_NOFOLLOW : 0);
  int fd = open(path, flags);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *refused = true;
    return -1;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

// Writes all of `data`, retrying short writes. False on any error.
bool write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Creates a temporary file with a name of its own beside `target`, never
// through a link: O_EXCL and O_NOFOLLOW, a fresh name on EEXIST, so that two
// instances saving at once, or a link planted at a guessable name, never
// meet our file. Returns the descriptor and its name in `temp`, or -1.
int create_temp(const char* target, mode_t mode, char* temp, size_t temp_size) {
  for (int attempt = 0; attempt < kTempAttempts; attempt++) {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      random = static_cast<uint32_t>(attempt) * 2654435761u;
    }
    g_temp_counter++;
    int n = snprintf(temp, temp_size, "%s.tmp-%ld-%u-%08x", target, static_cast<long>(getpid()),
                     g_temp_counter, random);
    if (n < 0 || static_cast<size_t>(n) >= temp_size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Flushes the directory entry of a renamed file, best effort.
void sync_directory(const char* file) {
  char dir[kHostPathSize];
  const char* slash = strrchr(file, '/');
  size_t n = slash == nullptr ? 0 : static_cast<size_t>(slash - file);
  if (n == 0) {
    memcpy(dir, slash == nullptr ? "." : "/", 2);
  } else {
    memcpy(dir, file, n);
    dir[n] = '\0';
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void save_failed(const char* path, const char* reason) {
  fprintf(stderr, "Quillet: could not save the settings to %s: %s\n", path, reason);
}

}  // namespace

void settings_use_file(const char* path) { g_settings_path = path != nullptr ? path : kSettingsPath; }

void settings_file_load() {
  settings.scanner_count = 0;
  settings.format_index = 0;
  settings.resolution_index = 0;
  settings.colour_index = 0;
  settings.source_index = 0;
  settings.pages_index = 0;
  settings.selected_index = 0;
  settings.add_to_document = 0;
  set_text(settings.save_directory, kDefaultDirectory, sizeof kDefaultDirectory - 1);
  set_text(settings.save_filename, kDefaultFilename, sizeof kDefaultFilename - 1);

  capture_path();
  g_image.directory_refused = 0;
  g_image.filename_refused = 0;
  g_image.valid = 1;

  // Whatever the file does not reach counts as zero.
  static unsigned char data[kSettingsFileMax];
  memset(data, 0, sizeof data);
  bool refused = false;
  ssize_t got = -1;
  if (g_image.path[0] != '\0') got = read_settings_file(g_image.path, data, sizeof data, &refused);
  if (refused) {
    fprintf(stderr,
            "Quillet: the settings file %s is not a regular file: the defaults are used and it is "
            "left as it is\n",
            g_image.path);
  }

  // The first four bytes are not checked: only the version words decide.
  if (got >= 0 && get16(data + 4) == kVersionMajor && get16(data + 6) == kVersionMinor) {
    settings.format_index = static_cast<int32_t>(get32(data + 8));
    settings.resolution_index = static_cast<int32_t>(get32(data + 12));
    int32_t declared = static_cast<int32_t>(get32(data + 16));
    // Nothing outside the table or the label lists is ever used: a negative
    // count reads as none, more than ten as the first ten, and an unknown
    // choice as the first entry.
    int32_t count = declared;
    if (count < 0) count = 0;
    if (count > kMaxScanners) count = kMaxScanners;
    if (settings.format_index < 0 || settings.format_index >= kFormatCount) settings.format_index = 0;
    if (settings.resolution_index < 0 || settings.resolution_index >= kResolutionCount) {
      settings.resolution_index = 0;
    }
    settings.scanner_count = count;
    for (int i = 0; i < count; i++) {
      decode_record(data + kHeaderSize + i * kRecordSize, &printers[i]);
      // Whether the scanner wants Host: localhost for its POST is asked at
      // its first use, unless the block says (minor version 1 or later).
      printers[i].post_host = kPostHostUnasked;
    }

    // Only a file this program could have written has a block: one right
    // after the records that its count declares.
    if (declared == count) {
      size_t block = static_cast<size_t>(kHeaderSize + count * kRecordSize);
      if (static_cast<size_t>(got) > block) read_block(data + block, static_cast<size_t>(got) - block, count);
    }
    for (int i = 0; i < count; i++) {
      // A record with a stored key is spoken to in TLS alone, whatever its
      // scheme entry says: a damaged or edited entry must not turn a
      // scanner with a pinned key into plain HTTP.
      if (printers[i].has_fingerprint) printers[i].scheme = kSchemeHttps;
      // A name stored by an older version came from the network unchecked:
      // it is made safe before it is shown, as a new one is when added. Its
      // interior blanks stay as stored (they used to be made one); only
      // the ends are trimmed.
      char safe[kNameSize] = {};
      safe_stored_name(printers[i].name, strnlen(printers[i].name, kNameSize), printers[i].address,
                        safe, sizeof safe);
      if (strcmp(safe, printers[i].name) != 0) memcpy(printers[i].name, safe, sizeof safe);
    }
  }
  encode_image(settings.scanner_count);
}

void settings_capture_texts(const char* directory, const char* filename) {
  // A text the file cannot hold (longer than its field, or with control
  // characters) is not cut: the last one that fitted is kept, and the save
  // says so.
  struct Field {
    const char* text;
    char* value;
    int* refused;
  };
  const Field fields[] = {
      {directory, settings.save_directory, &g_image.directory_refused},
      {filename, settings.save_filename, &g_image.filename_refused},
  };
  for (const Field& f : fields) {
    if (f.text == nullptr) continue;
    size_t n = strlen(f.text);
    *f.refused = !text_ok(reinterpret_cast<const unsigned char*>(f.text), n);
    if (!*f.refused) set_text(f.value, f.text, n);
  }
}

void settings_capture_table(int count) {
  if (count < 0) count = 0;
  if (count > kMaxScanners) count = kMaxScanners;
  capture_path();
  encode_image(count);
  g_image.valid = 1;
}

void settings_write_captured() {
  g_written = 0;
  if (!g_image.valid) return;
  const char* path = g_image.path;
  if (path[0] == '\0') {
    fprintf(stderr, "Quillet: could not save the settings: the program's directory is unknown\n");
    return;
  }
  const struct {
    int refused;
    const char* field;
  } texts[] = {{g_image.directory_refused, "Save Directory"}, {g_image.filename_refused, "Save Filename"}};
  for (const auto& t : texts) {
    if (!t.refused) continue;
    fprintf(stderr,
            "Quillet: the %s text is longer than %d bytes or holds control characters; the earlier "
            "one is saved\n",
            t.field, kSavePathSize - 1);
  }

  // The file that is replaced: the settings file itself, or the target of
  // a settings file that is a link (as dotfile managers make), so that the
  // link stays.
  char target[kHostPathSize];
  PathKind kind = path_kind(path);
  if (kind == kPathOther) {
    save_failed(path, "it is not a regular file");
    return;
  }
  if (kind == kPathUnknown) {
    save_failed(path, strerror(errno));
    return;
  }
  if (kind == kPathLinkToRegular) {
    if (realpath(path, target) == nullptr) {
      save_failed(path, strerror(errno));
      return;
    }
  } else {
    memcpy(target, path, strlen(path) + 1);
  }

  // The new file is written whole under a temporary name beside the target
  // and then renamed over it, so a full disk, an interrupted write or a
  // killed program never leaves a damaged or empty file behind: the file is
  // either the old one or the new one. The old file's mode is kept.
  struct stat old;
  bool had_old = stat(target, &old) == 0 && S_ISREG(old.st_mode);
  char temp[kHostPathSize + kTempNameExtra];
  int fd = create_temp(target, had_old ? 0600 : 0644, temp, sizeof temp);
  if (fd < 0) {
    save_failed(path, strerror(errno));
    return;
  }
  bool ok = (!had_old || fchmod(fd, old.st_mode & 07777) == 0) &&
            write_all(fd, g_image.data, g_image.length) && fsync(fd) == 0;
  int saved_errno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  // The target is checked again just before it is replaced: a directory or
  // a FIFO put there meanwhile is not replaced either.
  PathKind now = ok ? path_kind(target) : kPathMissing;
  if (ok && now != kPathRegular && now != kPathMissing) {
    unlink(temp);
    save_failed(path, "it is not a regular file");
    return;
  }
  if (ok && rename(temp, target) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    unlink(temp);
    save_failed(path, strerror(saved_errno));
    return;
  }
  sync_directory(target);
  g_written = 1;
}

int settings_written() { return g_written; }

void delete_scanner(int index) {
  if (index < 0 || index >= settings.scanner_count) return;
  for (int i = index; i < settings.scanner_count - 1; i++) printers[i] = printers[i + 1];
  settings.scanner_count--;
}
