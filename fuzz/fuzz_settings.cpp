// Fuzz target: the settings file reader over arbitrary files.
//
// Input: the whole settings file, its version-1.0 part and its extension
// block. After load_settings the table, the choices and every value of the
// block must lie within their bounds (texts ending within their fields,
// schemes and choices known, capabilities within their arrays), the main
// list must hold one row per live record showing its name, and writing the
// settings back and reading them again must give the same state (the file
// the program writes is one it reads back exactly).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "platform/paths.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

namespace {

std::string g_dir;   // the program's drawer for this run
std::string g_file;  // its settings file

void remove_dir() {
  unlink(g_file.c_str());
  rmdir(g_dir.c_str());
}

void expect(bool ok) {
  if (!ok) abort();
}

void clear_rows() { ui_list_free_rows(listbrowser_printer); }

// The table and the choices as load_settings left them, checked.
struct State {
  Settings settings;
  ScannerRecord records[kMaxScanners];
};

State take_state() {
  State s{};
  s.settings = settings;
  expect(settings.scanner_count >= 0 && settings.scanner_count <= kMaxScanners);
  expect(settings.format_index >= 0 && settings.format_index < kFormatCount);
  expect(settings.resolution_index >= 0 && settings.resolution_index < kResolutionCount);
  expect(settings.colour_index >= 0 && settings.colour_index < kColourCount);
  expect(settings.source_index >= 0 && settings.source_index < kInputSourceCount);
  expect(memchr(settings.save_directory, '\0', sizeof settings.save_directory) != nullptr);
  expect(memchr(settings.save_filename, '\0', sizeof settings.save_filename) != nullptr);
  expect(ui_list_count(listbrowser_printer) == settings.scanner_count);
  UiRow* row = ui_list_first(listbrowser_printer);
  for (int i = 0; i < settings.scanner_count; i++) {
    const ScannerRecord& r = printers[i];
    expect(memchr(r.name, '\0', sizeof r.name) != nullptr);
    expect(memchr(r.address, '\0', sizeof r.address) != nullptr);
    expect(memchr(r.root, '\0', sizeof r.root) != nullptr);
    expect(r.scheme >= kSchemeHttp && r.scheme <= kSchemeUnprobed);
    expect(r.has_fingerprint == 0 || r.has_fingerprint == 1);
    expect(r.caps.known == 0 || r.caps.known == 1);
    for (const SourceCaps& c : r.caps.source) {
      expect(r.caps.known == 1 || c.present == 0);
      expect(c.resolution_count <= kMaxResolutions);
    }
    expect(row != nullptr && strcmp(ui_row_text(row), r.name) == 0);
    row = ui_row_next(row);
    s.records[i] = r;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("XDG_RUNTIME_DIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fuzz-settings.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  g_dir = pattern;
  g_file = g_dir + "/Quillet.settings";
  platform_set_progdir(g_dir);
  if (init_listbrowsermain() != kSetupOk) abort();
  atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(g_file.c_str(), "wb");
  if (f == nullptr) abort();
  expect(size == 0 || fwrite(data, 1, size, f) == size);
  expect(fclose(f) == 0);

  clear_rows();
  load_settings();
  State first = take_state();

  save_settings();
  clear_rows();
  memset(printers, 0, sizeof printers);
  settings = Settings{};
  load_settings();
  State second = take_state();

  expect(memcmp(&first.settings, &second.settings, sizeof first.settings) == 0);
  for (int i = 0; i < first.settings.scanner_count; i++) {
    const ScannerRecord& a = first.records[i];
    const ScannerRecord& b = second.records[i];
    expect(strcmp(a.name, b.name) == 0 && strcmp(a.address, b.address) == 0);
    expect(a.port == b.port && a.version_major == b.version_major && a.version_minor == b.version_minor);
    expect(a.scheme == b.scheme && strcmp(a.root, b.root) == 0 && a.has_fingerprint == b.has_fingerprint);
    expect(memcmp(a.fingerprint, b.fingerprint, sizeof a.fingerprint) == 0);
    expect(a.caps.known == b.caps.known);
    for (int s = 0; s < kSourceCount; s++) {
      const SourceCaps& x = a.caps.source[s];
      const SourceCaps& y = b.caps.source[s];
      expect(x.present == y.present && x.colour_modes == y.colour_modes && x.formats == y.formats);
      expect(x.resolution_count == y.resolution_count && x.range_min == y.range_min &&
             x.range_max == y.range_max && x.range_step == y.range_step);
      expect(memcmp(x.resolutions, y.resolutions, sizeof x.resolutions) == 0);
    }
  }
  clear_rows();
  return 0;
}
