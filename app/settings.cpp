// The scanner table and the settings file.

#include "app/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/paths.h"
#include "ui/gui.h"

ScannerRecord printers[kMaxScanners] = {};
Settings settings = {};

const char* const kSettingsPath = "PROGDIR:Quillet.settings";

namespace {

constexpr int kHeaderSize = 20;                                   // magic, version, choices, N
constexpr int kRecordSize = kRecordFileSize;
constexpr int kFileMax = kHeaderSize + kRecordSize * kMaxScanners;  // 900
constexpr uint16_t kVersionMajor = 1;
constexpr uint16_t kVersionMinor = 0;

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

// A record from its 88 file bytes; both texts end within their fields
// whatever the file holds.
void decode_record(const unsigned char* p, ScannerRecord* record) {
  memcpy(record->name, p, kNameSize);
  memcpy(record->address, p + kNameSize, kAddressSize);
  record->name[kNameSize - 1] = '\0';
  record->address[kAddressSize - 1] = '\0';
  record->port = static_cast<int32_t>(get32(p + 76));
  record->version_major = static_cast<int32_t>(get32(p + 80));
  record->version_minor = static_cast<int32_t>(get32(p + 84));
}

void encode_record(const ScannerRecord* record, unsigned char* p) {
  memcpy(p, record->name, kNameSize);
  memcpy(p + kNameSize, record->address, kAddressSize);
  put32(p + 76, static_cast<uint32_t>(record->port));
  put32(p + 80, static_cast<uint32_t>(record->version_major));
  put32(p + 84, static_cast<uint32_t>(record->version_minor));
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

}  // namespace

void load_settings() {
  settings.scanner_count = 0;
  settings.format_index = 0;
  settings.resolution_index = 0;

  FILE* file = platform_fopen(kSettingsPath, "rb");
  if (file == nullptr) return;

  // The file is small and fixed in size; one read takes all that matters.
  // Whatever it does not reach counts as zero.
  unsigned char data[kFileMax] = {};
  size_t got = fread(data, 1, sizeof data, file);
  fclose(file);
  (void)got;

  // The first four bytes are not checked: only the version words decide.
  if (get16(data + 4) != kVersionMajor || get16(data + 6) != kVersionMinor) return;

  settings.format_index = static_cast<int32_t>(get32(data + 8));
  settings.resolution_index = static_cast<int32_t>(get32(data + 12));
  int32_t count = static_cast<int32_t>(get32(data + 16));
  // Nothing outside the table or the label lists is ever used: a negative
  // count reads as none, more than ten as the first ten, and an unknown
  // choice as the first entry.
  if (count < 0) count = 0;
  if (count > kMaxScanners) count = kMaxScanners;
  if (settings.format_index < 0 || settings.format_index >= kFormatCount) settings.format_index = 0;
  if (settings.resolution_index < 0 || settings.resolution_index >= kResolutionCount) {
    settings.resolution_index = 0;
  }

  settings.scanner_count = count;
  for (int i = 0; i < count; i++) {
    decode_record(data + kHeaderSize + i * kRecordSize, &printers[i]);
    add_printer_to_listbrowser(printers[i].name);
  }
}

void save_settings() {
  int count = ui_list_count(listbrowser_printer);
  if (count > kMaxScanners) count = kMaxScanners;
  int resolution = ui_chooser_get(objects[obj_resolution_chooser]);
  int format = ui_chooser_get(objects[obj_format_chooser]);
  if (objects[obj_resolution_chooser] != nullptr) settings.resolution_index = resolution;
  if (objects[obj_format_chooser] != nullptr) settings.format_index = format;

  unsigned char data[kFileMax];
  memcpy(data, "Quil", 4);
  put16(data + 4, kVersionMajor);
  put16(data + 6, kVersionMinor);
  put32(data + 8, static_cast<uint32_t>(settings.format_index));
  put32(data + 12, static_cast<uint32_t>(settings.resolution_index));
  put32(data + 16, static_cast<uint32_t>(count));
  for (int i = 0; i < count; i++) encode_record(&printers[i], data + kHeaderSize + i * kRecordSize);
  size_t length = static_cast<size_t>(kHeaderSize + count * kRecordSize);

  // The new file is written whole under a temporary name beside the old one
  // and then renamed over it, so a full disk, an interrupted write or a
  // killed program never leaves a damaged or empty file behind: the file is
  // either the old one or the new one.
  std::string path;
  if (!platform_resolve(kSettingsPath, path)) {
    fprintf(stderr, "Quillet: could not save the settings: the program's directory is unknown\n");
    return;
  }
  std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "Quillet: could not save the settings to %s: %s\n", path.c_str(), strerror(errno));
    return;
  }
  bool ok = write_all(fd, data, length) && fsync(fd) == 0;
  int saved_errno = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    fprintf(stderr, "Quillet: could not save the settings to %s: %s\n", path.c_str(),
            strerror(saved_errno));
  }
}

void delete_scanner(int index) {
  if (index < 0 || index >= settings.scanner_count) return;
  for (int i = index; i < settings.scanner_count - 1; i++) printers[i] = printers[i + 1];
  settings.scanner_count--;
}
