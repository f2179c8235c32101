// The scanner table and the settings file, through the real toolkit: files
// on disk against the loaded table, rows and choosers, and the bytes that are
// written back; the extension block, and the save's temporary file, links,
// modes and FIFOs, with real files in the private drawer.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/settings.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace {

using Bytes = std::string;

// The value goes through uint32_t before the shifts, so a negative number yields its two's
// complement bytes, most significant first: -1 becomes four 0xff bytes, and 300 becomes 00 00 01
// 2c.
Bytes be32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return Bytes{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
               static_cast<char>(u)};
}

// Builds the fixed start of a settings file: four magic bytes, two 16-bit version numbers and
// three 32-bit numbers, 20 bytes in all. `magic` must point at four or more characters, since
// exactly four are copied without looking for a terminator. `n` is written as given, so a case can
// declare more records than it appends, or a negative count.
Bytes header(const char* magic, int major, int minor, int32_t format, int32_t resolution, int32_t n) {
  Bytes b(magic, 4);
  b += static_cast<char>(major >> 8);
  b += static_cast<char>(major);
  b += static_cast<char>(minor >> 8);
  b += static_cast<char>(minor);
  return b + be32(format) + be32(resolution) + be32(n);
}

// A record is always 88 bytes: 48 for the name, 28 for the address and three 32-bit numbers.
// resize() pads a short text with zeros and cuts a long one, so a name of 48 or more characters
// fills its field without a terminator.
Bytes record(const std::string& name, const std::string& address, int port, int major, int minor) {
  Bytes b = name;
  b.resize(48, '\0');
  Bytes a = address;
  a.resize(28, '\0');
  return b + a + be32(port) + be32(major) + be32(minor);
}

Bytes be16(int v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v)}; }

// One entry of the extension block, and a block around entries.
Bytes entry(int tag, const Bytes& value) { return be16(tag) + be16(static_cast<int>(value.size())) + value; }
// The length field counts the 12-byte head as well as the entries: one entry with a 4-byte value
// takes 8 bytes, so the field holds 20. Version and length can be overridden by a test to build a
// damaged block from a sound one.
Bytes block(const Bytes& entries, int major = 1, int minor = 1) {
  return Bytes("QExt", 4) + be16(major) + be16(minor) + be32(12 + static_cast<int32_t>(entries.size())) +
         entries;
}
Bytes byte(int v) { return Bytes(1, static_cast<char>(v)); }

std::string settings_path() { return test_drawer_dir() + "/Quillet.settings"; }

// The names of the drawer's temporary settings files left behind.
std::vector<std::string> leftovers(const std::string& dir) {
  // A directory that cannot be opened gives an empty list, the same result as one that holds no
  // temporary file.
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (strstr(e->d_name, ".tmp-") != nullptr) out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

// What `body` writes to the error stream.
std::string stderr_of(const std::function<void()>& body) {
  std::string caught = std::string(getenv("XDG_RUNTIME_DIR")) + "/settings-stderr.txt";
  // The stream is flushed before the descriptor is swapped, so text pending from earlier goes to
  // the real error stream and not into the capture.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int file = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The redirection works on the descriptor and not on the stdio stream, so it catches everything
  // written to descriptor 2 by whatever route. Once dup2 has made the copy, `file` itself is no
  // longer needed.
  dup2(file, STDERR_FILENO);
  close(file);
  body();
  // Anything still buffered must go out while descriptor 2 points at the capture file; after the
  // next dup2 it would reach the real stream and be absent from the result.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(caught, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts line ends, so a last line without a newline is not counted. The tests that expect 1
// therefore also expect the message to end with a newline.
int lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The two new choices through their choosers once the window has them,
// else through `settings` as load_settings left them.
void choose_colour(int index) {
  if (objects[obj_colour_chooser] != nullptr) {
    ui_chooser_set(objects[obj_colour_chooser], index);
  } else {
    settings.colour_index = index;
  }
}
void choose_source(int index) {
  if (objects[obj_source_chooser] != nullptr) {
    ui_chooser_set(objects[obj_source_chooser], index);
  } else {
    settings.source_index = index;
  }
}

// The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
// file, so the data is on the path before the caller's next step reads it or restarts the window.
void write_file(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A file that cannot be opened reads as empty bytes, so a missing settings file shows up as a
// mismatch in the comparison and not as a separate error.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Collects the row texts from first to last, so comparing with a vector checks the order and the
// number of the rows along with their texts. A record with an empty name still counts, as an empty
// string.
std::vector<std::string> rows() {
  std::vector<std::string> out;
  for (UiRow* row = ui_list_first(listbrowser_printer); row != nullptr; row = ui_row_next(row)) {
    out.push_back(ui_row_text(row));
  }
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  // The toolkit has to run before a test touches any window object. Removing the settings file
  // keeps one test's saved state out of the next.
  void SetUp() override {
    test_ui_start();
    unlink(settings_path().c_str());
  }
  // Starts the main window afresh from `file` (nullptr: no file).
  void start_with(const Bytes* file) {
    // The old path is removed even when a new file follows. Writing over it would go through a
    // link left there and would keep the old file's mode, while a fresh file starts as a plain
    // one.
    unlink(settings_path().c_str());
    if (file != nullptr) write_file(settings_path(), *file);
    test_restart_main_window();
  }
};

// One input file with everything it should lead to: the loaded count, the visible rows and texts,
// and the bytes of a save made without any change in between. `saved` differs from `file` wherever
// loading had to correct something.
struct LoadCase {
  const char* what;
  Bytes file;
  int count;                       // scanner_count after loading
  std::vector<std::string> names;  // the rows
  const char* format_text;         // beside the data-format chooser
  const char* resolution_text;     // beside the resolution chooser
  Bytes saved;                     // the file written back at the end
};

TEST_F(SettingsTest, LoadsFilesAndWritesThemBack) {
  const Bytes hp = record("HP OfficeJet", "192.168.1.20", 80, 2, 63);
  const Bytes canon = record("Canon MF440", "10.0.0.7", 443, 2, 0);
  std::vector<Bytes> eleven;
  // Eleven records are one more than the table takes. `ten_records` gathers the first ten
  // alongside, as the expected content once the eleventh has been dropped and the count rewritten
  // from 11 to 10.
  Bytes eleven_records, ten_records;
  for (int i = 0; i < 11; i++) {
    Bytes r = record("Scanner " + std::to_string(i), "10.0.0." + std::to_string(i), 80, 2, 6);
    eleven_records += r;
    if (i < 10) ten_records += r;
  }
  // Choices are checked one by one, and a bad one falls back to index 0: format 2 with resolution
  // 4 loads as "PDF" and "100". A record that is declared but absent counts as 88 zero bytes, so
  // two declared with one present give a second, empty row, and the save writes those zeros out. A
  // version other than 1.0 voids the whole file, choices included.
  std::vector<LoadCase> cases = {
      {"20 bytes, no scanners", header("Quil", 1, 0, 1, 2, 0), 0, {}, "JPEG/Exif", "300",
       header("Quil", 1, 0, 1, 2, 0)},
      {"other first bytes, version 1.0", header("Xyzw", 1, 0, 0, 3, 1) + hp, 1, {"HP OfficeJet"},
       "PDF", "600", header("Quil", 1, 0, 0, 3, 1) + hp},
      {"version 1.1 is ignored and replaced", header("Quil", 1, 1, 1, 2, 1) + hp, 0, {}, "PDF", "100",
       header("Quil", 1, 0, 0, 0, 0)},
      {"two declared, one present", header("Quil", 1, 0, 0, 1, 2) + canon, 2, {"Canon MF440", ""},
       "PDF", "200", header("Quil", 1, 0, 0, 1, 2) + canon + Bytes(88, '\0')},
      {"eleven declared and present", header("Quil", 1, 0, 0, 0, 11) + eleven_records, 10,
       {"Scanner 0", "Scanner 1", "Scanner 2", "Scanner 3", "Scanner 4", "Scanner 5", "Scanner 6",
        "Scanner 7", "Scanner 8", "Scanner 9"},
       "PDF", "100", header("Quil", 1, 0, 0, 0, 10) + ten_records},
      {"negative count", header("Quil", 1, 0, 1, 1, -1) + hp, 0, {}, "JPEG/Exif", "200",
       header("Quil", 1, 0, 1, 1, 0)},
      {"choices out of range", header("Quil", 1, 0, 2, 4, 0), 0, {}, "PDF", "100",
       header("Quil", 1, 0, 0, 0, 0)},
      {"negative choices", header("Quil", 1, 0, -1, -3, 0), 0, {}, "PDF", "100",
       header("Quil", 1, 0, 0, 0, 0)},
      {"file shorter than its header", Bytes("Quil\0\1", 6), 0, {}, "PDF", "100",
       header("Quil", 1, 0, 0, 0, 0)},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    start_with(&c.file);
    EXPECT_EQ(settings.scanner_count, c.count);
    EXPECT_EQ(rows(), c.names);
    EXPECT_STREQ(ui_get_text(objects[obj_format_text]), c.format_text);
    EXPECT_STREQ(ui_get_text(objects[obj_resolution_text]), c.resolution_text);
    // Nothing was changed since loading, so this save shows how the loaded state is normalised:
    // the magic becomes "Quil" whatever the file had, and the count becomes that of the records
    // kept.
    save_settings();
    EXPECT_EQ(read_file(settings_path()), c.saved);
  }
}

// The default directory and file name are visible in the window but add nothing to the file. Only
// values that differ from their defaults need the extension block, so the untouched state is the
// bare 20-byte header.
TEST_F(SettingsTest, NoFileGivesDefaultsAndSavingWritesTwentyBytes) {
  start_with(nullptr);
  EXPECT_EQ(settings.scanner_count, 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_STREQ(ui_get_text(objects[obj_format_text]), "PDF");
  EXPECT_STREQ(ui_get_text(objects[obj_resolution_text]), "100");
  EXPECT_STREQ(ui_get_text(objects[obj_filename]), "Scan");
  EXPECT_STREQ(ui_get_text(objects[obj_directory]), "RAM:");
  EXPECT_STREQ(ui_get_text(objects[obj_status]), "Idle");
  save_settings();
  EXPECT_EQ(read_file(settings_path()), header("Quil", 1, 0, 0, 0, 0));
}

// Both texts fill their fields to the last byte, with no terminator. Loading gives up the last
// character to make room for one, leaving 47 of 48 and 27 of 28. The port and version checks show
// that the numbers after the texts are still read from their own places.
TEST_F(SettingsTest, TextsEndWithinTheirFieldsWhateverTheFileHolds) {
  Bytes full = Bytes(48, 'N') + Bytes(28, 'A') + be32(80) + be32(2) + be32(63);
  Bytes file = header("Quil", 1, 0, 0, 0, 1) + full;
  start_with(&file);
  ASSERT_EQ(settings.scanner_count, 1);
  EXPECT_EQ(strlen(printers[0].name), 47u);
  EXPECT_EQ(strlen(printers[0].address), 27u);
  EXPECT_EQ(printers[0].port, 80);
  EXPECT_EQ(printers[0].version_major, 2);
  EXPECT_EQ(printers[0].version_minor, 63);
  EXPECT_EQ(rows(), std::vector<std::string>{std::string(47, 'N')});
}

// Names an older version stored as the network gave them are shown safe:
// no line breaks, no reordering marks, never empty.
TEST_F(SettingsTest, StoredNamesAreShownSafe) {
  // The carriage return and line feed together become a single blank, the mark in front of
  // "Scanner" disappears, and the name made only of blanks is replaced by the record's address.
  // The last check shows that the cleaned name is in the table too, not just in the list.
  Bytes file = header("Quil", 1, 0, 0, 0, 3) + record("HP\r\nLaserJet", "10.0.0.1", 80, 2, 0) +
               record("\xE2\x80\xAEScanner", "10.0.0.2", 80, 2, 0) +
               record(" \t ", "10.0.0.3", 80, 2, 0);
  start_with(&file);
  ASSERT_EQ(settings.scanner_count, 3);
  EXPECT_EQ(rows(), (std::vector<std::string>{"HP LaserJet", "Scanner", "10.0.0.3"}));
  EXPECT_STREQ(printers[0].name, "HP LaserJet");
}

// The blanks inside a stored name stay as stored; the ends are trimmed and
// invisible characters replaced, as for a name from the network.
TEST_F(SettingsTest, StoredNamesKeepTheirInteriorBlanks) {
  // Runs of two and three blanks between the words survive, while those at both ends go. The
  // invisible character inside "Canon" turns into a blank, and the one at its end is trimmed away
  // with it, giving "Can on".
  Bytes file = header("Quil", 1, 0, 0, 0, 2) + record("  HP  LaserJet   Pro ", "10.0.0.1", 80, 2, 0) +
               record("Can\xE2\x80\x8Bon\xEF\xBB\xBF", "10.0.0.2", 80, 2, 0);
  start_with(&file);
  ASSERT_EQ(settings.scanner_count, 2);
  EXPECT_EQ(rows(), (std::vector<std::string>{"HP  LaserJet   Pro", "Can on"}));
}

// The file starts with both choices at 0 and the test then touches only the choosers, so the 1 and
// 3 in the saved header can only have come from them.
TEST_F(SettingsTest, SavedChoicesAreThoseTheChoosersShow) {
  Bytes file = header("Quil", 1, 0, 0, 0, 0);
  start_with(&file);
  ui_chooser_set(objects[obj_format_chooser], 1);
  ui_chooser_set(objects[obj_resolution_chooser], 3);
  save_settings();
  EXPECT_EQ(read_file(settings_path()), header("Quil", 1, 0, 1, 3, 0));
}

TEST_F(SettingsTest, DeleteScannerMovesLaterRecordsDown) {
  Bytes file = header("Quil", 1, 0, 0, 0, 3) + record("A", "10.0.0.1", 80, 2, 0) +
               record("B", "10.0.0.2", 80, 2, 0) + record("C", "10.0.0.3", 443, 2, 0);
  start_with(&file);
  // With A, B and C loaded, removing index 0 leaves B at 0 and C at 1. C's port 443 is checked as
  // well, because the record has to move as a whole and not just its name. Removing index 1 next
  // covers the last live record, where nothing is left to move down.
  delete_scanner(0);
  ASSERT_EQ(settings.scanner_count, 2);
  EXPECT_STREQ(printers[0].name, "B");
  EXPECT_STREQ(printers[1].name, "C");
  EXPECT_EQ(printers[1].port, 443);
  delete_scanner(1);
  ASSERT_EQ(settings.scanner_count, 1);
  EXPECT_STREQ(printers[0].name, "B");
  delete_scanner(5);  // outside the live records: nothing changes
  delete_scanner(-1);
  EXPECT_EQ(settings.scanner_count, 1);
}

// A 1.0 file, which has no block: every new value at its default, and
// records on port 443 unprobed so that their first use tries TLS.
TEST_F(SettingsTest, FileWithoutTheBlockLoadsWithDefaults) {
  Bytes file = header("Quil", 1, 0, 0, 0, 3) + record("A", "10.0.0.1", 80, 2, 0) +
               record("B", "10.0.0.2", 443, 2, 0) + record("C", "10.0.0.3", 8080, 2, 0);
  start_with(&file);
  ASSERT_EQ(settings.scanner_count, 3);
  // The expected scheme follows from the port alone: 443 stays open to be probed, while 80 and
  // 8080 are taken as plain HTTP.
  const int32_t schemes[] = {kSchemeHttp, kSchemeUnprobed, kSchemeHttp};
  const int32_t ports[] = {80, 443, 8080};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(printers[i].scheme, schemes[i]);
    EXPECT_EQ(printers[i].port, ports[i]);
    EXPECT_STREQ(printers[i].root, "/eSCL");
    EXPECT_EQ(printers[i].has_fingerprint, 0);
    EXPECT_EQ(printers[i].caps.known, 0);
    // An older file's record: its first use asks whether its POST wants
    // Host: localhost.
    EXPECT_EQ(printers[i].post_host, kPostHostUnasked);
  }
  EXPECT_STREQ(settings.save_directory, "RAM:");
  EXPECT_STREQ(settings.save_filename, "Scan");
  EXPECT_EQ(settings.colour_index, 0);
  EXPECT_EQ(settings.source_index, 0);
  // The values filled in by the load, an unprobed scheme on port 443 among them, count as defaults
  // for the save. No entry is written for them, and without an entry there is no block, so the
  // file comes back byte for byte.
  save_settings();
  EXPECT_EQ(read_file(settings_path()), file) << "a state a 1.0 file holds is saved as that file";
}

// Covers both ways a source can state its resolutions: the platen by a list of three, the duplex
// unit by a range from 100 to 600 in steps of 50. The feeder stays zeroed and therefore absent, so
// the encoding must cope with a gap between the sources. It has to stay in step with
// kExampleCapsBytes, which is written by hand.
ScannerCaps example_caps() {
  ScannerCaps caps = {};
  caps.known = 1;
  SourceCaps& platen = caps.source[kSourcePlaten];
  platen.present = 1;
  platen.colour_modes = kColourRgb24 | kColourGrayscale8;
  platen.formats = kFormatBitPdf | kFormatBitJpeg;
  platen.resolution_count = 3;
  platen.resolutions[0] = 75;
  platen.resolutions[1] = 300;
  platen.resolutions[2] = 1200;
  SourceCaps& duplex = caps.source[kSourceDuplex];
  duplex.present = 1;
  duplex.colour_modes = kColourBlackAndWhite1;
  duplex.formats = kFormatBitJpeg;
  duplex.range_min = 100;
  duplex.range_max = 600;
  duplex.range_step = 50;
  return caps;
}

// Its encoding after the index byte.
const Bytes kExampleCapsBytes = byte(0x05) +                                      // platen, duplex
                                byte(0x03) + byte(0x03) + byte(3) + be16(75) + be16(300) +
                                be16(1200) + be16(0) + be16(0) + be16(0) +           // platen
                                byte(0x04) + byte(0x02) + byte(0) + be16(100) + be16(600) +
                                be16(50);                                            // duplex

// Compares field by field and looks at the resolutions only up to the count, so leftover values in
// unused slots do not matter. The counts are known to be equal by the time the inner loop runs, so
// the bound from `x` serves `y` as well.
bool same_caps(const ScannerCaps& a, const ScannerCaps& b) {
  if (a.known != b.known) return false;
  for (int s = 0; s < kSourceCount; s++) {
    const SourceCaps& x = a.source[s];
    const SourceCaps& y = b.source[s];
    if (x.present != y.present || x.colour_modes != y.colour_modes || x.formats != y.formats ||
        x.resolution_count != y.resolution_count || x.range_min != y.range_min ||
        x.range_max != y.range_max || x.range_step != y.range_step) {
      return false;
    }
    for (int r = 0; r < x.resolution_count; r++) {
      if (x.resolutions[r] != y.resolutions[r]) return false;
    }
  }
  return true;
}

// The bytes rise by one from 0xa0, so a byte that is lost, doubled or moved on the way through the
// file changes the comparison; a run of equal bytes would hide that.
Bytes fingerprint_bytes() {
  Bytes b;
  for (int i = 0; i < kFingerprintSize; i++) b += static_cast<char>(0xa0 + i);
  return b;
}

// `change` alters the state after loading, `entries` is the exact block content that change should
// produce, and `loaded` looks at the state after a restart from the saved file. The functions take
// no arguments and work on the global tables and window objects.
struct TagCase {
  const char* what;
  std::function<void()> change;  // after loading the two-record file
  Bytes entries;                 // the block's entries that the save writes
  std::function<bool()> loaded;  // true when loading the saved file restored it
};

TEST_F(SettingsTest, EveryTagIsWrittenAndReadBack) {
  const Bytes a = record("A", "10.0.0.1", 80, 2, 0);
  const Bytes b = record("B", "10.0.0.2", 443, 2, 0);
  // Two records let each case use index 0 or 1 and check that the other record stays as it was.
  // Their ports differ on purpose: on port 80 an HTTPS scheme departs from the default, on port
  // 443 plain HTTP does.
  const Bytes base = header("Quil", 1, 0, 0, 0, 2) + a + b;
  const Bytes fp = fingerprint_bytes();
  std::vector<TagCase> cases = {
      {"HTTPS on port 80", [] { printers[0].scheme = kSchemeHttps; }, entry(0x0001, byte(0) + byte(1)),
       [] { return printers[0].scheme == kSchemeHttps && printers[1].scheme == kSchemeUnprobed; }},
      {"plain HTTP found on port 443", [] { printers[1].scheme = kSchemeHttp; },
       entry(0x0001, byte(1) + byte(0)),
       [] { return printers[1].scheme == kSchemeHttp; }},
      {"root path", [] { snprintf(printers[1].root, sizeof printers[1].root, "/uuid-4509a320"); },
       entry(0x0002, byte(1) + "/uuid-4509a320"),
       [] { return strcmp(printers[1].root, "/uuid-4509a320") == 0; }},
      {"the host's own root", [] { printers[0].root[0] = '\0'; }, entry(0x0002, byte(0)),
       [] { return printers[0].root[0] == '\0' && strcmp(printers[1].root, "/eSCL") == 0; }},
      {"key fingerprint",
       [fp] {
         // The flag and the bytes belong together: the flag says whether the bytes mean anything.
         // The check after loading looks at both, and also that the other record did not gain a
         // fingerprint.
         memcpy(printers[1].fingerprint, fp.data(), kFingerprintSize);
         printers[1].has_fingerprint = 1;
       },
       entry(0x0003, byte(1) + fp),
       [fp] {
         return printers[1].has_fingerprint == 1 &&
                memcmp(printers[1].fingerprint, fp.data(), kFingerprintSize) == 0 &&
                printers[0].has_fingerprint == 0;
       }},
      {"capabilities", [] { printers[0].caps = example_caps(); }, entry(0x0004, byte(0) + kExampleCapsBytes),
       [] { return same_caps(printers[0].caps, example_caps()) && printers[1].caps.known == 0; }},
      {"capabilities listing no source",
       [] {
         // A known answer that lists no source is a state of its own, different from capabilities
         // not known. It is written as a source mask of 0, where unknown capabilities write no
         // entry at all.
         printers[1].caps = ScannerCaps{};
         printers[1].caps.known = 1;
       },
       entry(0x0004, byte(1) + byte(0)),
       [] { return printers[1].caps.known == 1 && !printers[1].caps.source[0].present; }},
      {"sizes of the flatbed and the feeder",
       [] {
         // The source mask 0x03 stands for platen and feeder, and each present source adds four
         // 16-bit numbers. With the index and the mask the value is 1 + 1 + 2 * 8 = 18 bytes. The
         // duplex unit has no bit and must come back with zeros.
         printers[1].areas.known = 1;
         printers[1].areas.source[kSourcePlaten] = SourceArea{16, 2550, 16, 3508};
         printers[1].areas.source[kSourceFeeder] = SourceArea{0, 2550, 0, 4200};
       },
       entry(0x0006, byte(1) + byte(0x03) + be16(16) + be16(2550) + be16(16) + be16(3508) + be16(0) +
                         be16(2550) + be16(0) + be16(4200)),
       [] {
         const ScanAreas& a = printers[1].areas;
         return a.known == 1 && a.source[kSourcePlaten].max_height == 3508 &&
                a.source[kSourceFeeder].max_height == 4200 && a.source[kSourceDuplex].max_width == 0 &&
                printers[0].areas.known == 0;
       }},
      {"dragged area", [] { printers[0].area = ScanArea{1, 300, 600, 1417, 945}; },
       entry(0x0007, byte(0) + be16(300) + be16(600) + be16(1417) + be16(945)),
       [] {
         // The `set` flag has no byte of its own in the entry, which holds the index and four
         // 16-bit numbers. Its being there is what sets the flag on loading, and record 1, which
         // has no such entry, stays unset.
         const ScanArea& a = printers[0].area;
         return a.set == 1 && a.x == 300 && a.y == 600 && a.width == 1417 && a.height == 945 &&
                printers[1].area.set == 0;
       }},
      {"save directory", [] { ui_set_text(objects[obj_directory], "/home/u/Scans"); },
       entry(0x0010, "/home/u/Scans"), [] { return strcmp(settings.save_directory, "/home/u/Scans") == 0; }},
      {"empty save directory", [] { ui_set_text(objects[obj_directory], ""); }, entry(0x0010, ""),
       [] { return settings.save_directory[0] == '\0'; }},
      {"save filename", [] { ui_set_text(objects[obj_filename], "Rechnung 2026"); },
       entry(0x0011, "Rechnung 2026"), [] { return strcmp(settings.save_filename, "Rechnung 2026") == 0; }},
      {"colour", [] { choose_colour(2); }, entry(0x0012, be32(2)), [] { return settings.colour_index == 2; }},
      {"POST Host", [] { printers[1].post_host = kPostHostLocalhost; }, entry(0x0005, byte(1) + byte(1)),
       [] { return printers[0].post_host == kPostHostOwn && printers[1].post_host == kPostHostLocalhost; }},
      {"source", [] { choose_source(1); }, entry(0x0013, be32(1)), [] { return settings.source_index == 1; }},
      {"selected scanner",
       [] { ui_listview_select(objects[obj_scanner_list], 1); },
       entry(0x0015, byte(1)),
       [] { return settings.selected_index == 1 && ui_listview_selected(objects[obj_scanner_list]) == 1; }},
      {"add to document", [] { ui_checkbox_set(objects[obj_add_to_document], 1); },
       entry(0x0016, be32(1)),
       [] { return settings.add_to_document == 1 && ui_checkbox_get(objects[obj_add_to_document]) == 1; }},
      {"all in one",
       [fp] {
         // Several changes at once fix the order of the entries: first all those of record 0, then
         // all those of record 1, then the ones for the window as a whole by rising tag. That is
         // why tag 0x0004 of record 0 comes before tag 0x0002 of record 1.
         printers[0].scheme = kSchemeHttps;
         printers[0].caps = example_caps();
         snprintf(printers[1].root, sizeof printers[1].root, "/scan");
         memcpy(printers[1].fingerprint, fp.data(), kFingerprintSize);
         printers[1].has_fingerprint = 1;
         ui_set_text(objects[obj_directory], "~/Scans");
         ui_set_text(objects[obj_filename], "Page");
         choose_colour(1);
         choose_source(2);
       },
       entry(0x0001, byte(0) + byte(1)) + entry(0x0004, byte(0) + kExampleCapsBytes) +
           entry(0x0002, byte(1) + "/scan") + entry(0x0003, byte(1) + fp) + entry(0x0010, "~/Scans") +
           entry(0x0011, "Page") + entry(0x0012, be32(1)) + entry(0x0013, be32(2)),
       [fp] {
         return printers[0].scheme == kSchemeHttps && same_caps(printers[0].caps, example_caps()) &&
                strcmp(printers[1].root, "/scan") == 0 && printers[1].has_fingerprint == 1 &&
                strcmp(settings.save_directory, "~/Scans") == 0 &&
                strcmp(settings.save_filename, "Page") == 0 &&
                settings.colour_index == 1 && settings.source_index == 2;
       }},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Reloading the base file for every case drops the changes of the one before, so the expected
    // block holds only this case's entries.
    start_with(&base);
    c.change();
    save_settings();
    Bytes saved = read_file(settings_path());
    // Header and records must stay exactly as loaded; every change made by a case belongs in the
    // block behind them.
    EXPECT_EQ(saved, base + block(c.entries));
    // A plain restart is needed here, since start_with would remove the file that was just saved.
    // The checks that follow then see only what came back from disk.
    test_restart_main_window();
    EXPECT_EQ(settings.scanner_count, 2);
    EXPECT_EQ(rows(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(c.loaded());
  }
}

// Selecting the first row is the default and writes no entry, so a file without a block stays that
// way even though a row is always selected after the start.
TEST_F(SettingsTest, TheFirstRowSelectedKeepsAVersionOneFile) {
  const Bytes base = header("Quil", 1, 0, 1, 2, 2) + record("A", "10.0.0.1", 80, 2, 0) +
                     record("B", "10.0.0.2", 80, 2, 0);
  start_with(&base);
  EXPECT_EQ(ui_listview_selected(objects[obj_scanner_list]), 0) << "the first row at start";
  save_settings();
  EXPECT_EQ(read_file(settings_path()), base);
  // A remembered row beyond the records, or of a wrong length, selects
  // the first.
  for (const Bytes& damaged : {entry(0x0015, byte(2)), entry(0x0015, byte(1) + byte(0))}) {
    // With two records the valid rows are 0 and 1, so a remembered 2 is refused; the other value
    // is two bytes long where one is expected. Both fall back to row 0, and as that is the
    // default, the next save drops the block altogether.
    Bytes file = base + block(damaged);
    start_with(&file);
    EXPECT_EQ(ui_listview_selected(objects[obj_scanner_list]), 0);
    save_settings();
    EXPECT_EQ(read_file(settings_path()), base);
  }
}

// A reader of version 1.0 reads the header and N records, then stops.
struct OldReader {
  // The values are kept as read, without range checks, and each record as its raw 88 bytes, so the
  // test can compare them directly with what it put in.
  int32_t format, resolution, count;
  std::vector<Bytes> records;
};
// Needs a file of at least 20 bytes, and substr would throw if a declared record began beyond the
// end. The caller first asserts that the saved file is longer than one whose header and two
// records are complete.
OldReader read_as_version_1_0(const Bytes& file) {
  OldReader r{};
  // Each char passes through unsigned char first. Where char is signed, a byte such as 0xc8 would
  // otherwise widen to a negative number and spoil the bytes above it.
  auto be = [&](size_t at) {
    return static_cast<int32_t>((uint32_t{static_cast<unsigned char>(file[at])} << 24) |
                                (uint32_t{static_cast<unsigned char>(file[at + 1])} << 16) |
                                (uint32_t{static_cast<unsigned char>(file[at + 2])} << 8) |
                                static_cast<unsigned char>(file[at + 3]));
  };
  // The offsets follow the layout made by header(): 8 bytes of magic and version, then the three
  // numbers at 8, 12 and 16. Records start at 20 and are 88 bytes apart, so the second one starts
  // at 108.
  r.format = be(8);
  r.resolution = be(12);
  r.count = be(16);
  for (int i = 0; i < r.count; i++) r.records.push_back(file.substr(20 + 88 * i, 88));
  return r;
}

TEST_F(SettingsTest, VersionOneReaderReadsTheSameFromANewFile) {
  const Bytes a = record("HP Color LaserJet MFP", "192.168.1.20", 8080, 2, 63);
  const Bytes b = record("Canon MF440", "192.168.1.31", 443, 2, 0);
  Bytes file = header("Quil", 1, 0, 1, 2, 2) + a + b;
  start_with(&file);
  // All of these changes are ones the block carries, so none of them may show in the part an older
  // reader sees. The port of record 0 stays 8080 even though its scheme is now HTTPS.
  printers[0].scheme = kSchemeHttps;
  printers[0].caps = example_caps();
  snprintf(printers[1].root, sizeof printers[1].root, "/eSCL2");
  ui_set_text(objects[obj_directory], "/srv/scans");
  choose_colour(1);
  save_settings();
  Bytes saved = read_file(settings_path());
  ASSERT_GT(saved.size(), file.size()) << "the new file has its block";
  OldReader old = read_as_version_1_0(saved);
  // The version must remain 1.0 although a block follows. A file marked 1.1 is ignored by the
  // loader tested above, and the block has version numbers of its own for later growth.
  EXPECT_EQ(saved.substr(0, 8), Bytes("Quil\0\1\0\0", 8));
  EXPECT_EQ(old.format, 1);
  EXPECT_EQ(old.resolution, 2);
  ASSERT_EQ(old.count, 2);
  EXPECT_EQ(old.records[0], a);
  EXPECT_EQ(old.records[1], b);
}

// Four loaded values stand for the whole block: two choices of the window and two fields of the
// record. Where an entry is refused, its column holds the default, which here is 0, 0, plain HTTP
// and "/eSCL".
struct BlockCase {
  const char* what;
  Bytes after_records;  // what follows the one record
  int colour;           // expected after loading
  int source;
  int32_t scheme;       // record 0's
  const char* root;     // record 0's
};

// The record is on port 80; the sound entries are colour 2, source 1,
// HTTPS and root "/r".
TEST_F(SettingsTest, BlockIsRangeCheckedAsAWholeAndPerEntry) {
  const Bytes colour = entry(0x0012, be32(2));
  const Bytes source = entry(0x0013, be32(1));
  const Bytes https = entry(0x0001, byte(0) + byte(1));
  const Bytes root = entry(0x0002, byte(0) + "/r");
  // The four entries take 8, 8, 6 and 7 bytes, 29 together, so the sound block is 41 bytes long
  // and its length field says 41. The damaged variants below start from these bytes.
  const Bytes good = colour + source + https + root;
  Bytes truncated = block(good);
  // Only the last byte goes, while the length field still says 41. The block is then longer than
  // what is left of the file, and even the entries that are complete must not be used.
  truncated.resize(truncated.size() - 1);
  Bytes short_length = block(good);
  // The length field takes bytes 8 to 11, highest first, and its upper three bytes are 0 here.
  // Setting the lowest to 11 gives a length one short of the 12-byte head.
  short_length[11] = 11;  // L below the head
  Bytes huge = block(good);
  huge.replace(8, 4, be32(kSettingsBlockMax + 1));
  // The colour entry in front is sound, yet the case expects colour 0: one entry that claims 200
  // bytes with 4 left voids the whole block, including what precedes it.
  Bytes overlapping = block(colour + be16(0x0013) + be16(200) + be32(1));  // runs past L
  Bytes half_head = block(good + Bytes("\0\x12", 2));  // an entry head cut short
  // Two kinds of damage are told apart. Where the structure is wrong, in the head, the length or
  // the chain of entries, nothing of the block counts. Where only one value is wrong, that entry
  // alone is dropped and its neighbours stand: colour 3 loads as 0 while source 1 is kept. The
  // scheme is the exception, since a damaged one changes the record to unprobed, and a fingerprint
  // outweighs both a plain and a damaged scheme.
  std::vector<BlockCase> cases = {
      {"sound block", block(good), 2, 1, kSchemeHttps, "/r"},
      {"unknown tags skipped", block(entry(0x7777, "future") + colour + entry(0x0100, "") + source + https +
                                     entry(0xffff, Bytes(300, 'x')) + root),
       2, 1, kSchemeHttps, "/r"},
      {"a later minor version is read", block(good + entry(0x0014, be32(7)), 1, 9), 2, 1, kSchemeHttps, "/r"},
      {"bytes after the block ignored", block(good) + "trailing", 2, 1, kSchemeHttps, "/r"},
      {"truncated file", truncated, 0, 0, kSchemeHttp, "/eSCL"},
      {"length below the head", short_length, 0, 0, kSchemeHttp, "/eSCL"},
      {"length above the limit", huge, 0, 0, kSchemeHttp, "/eSCL"},
      {"entry overlapping the end", overlapping, 0, 0, kSchemeHttp, "/eSCL"},
      {"entry head cut short", half_head, 0, 0, kSchemeHttp, "/eSCL"},
      {"other magic", Bytes("QEXT", 4) + block(good).substr(4), 0, 0, kSchemeHttp, "/eSCL"},
      {"other major version", block(good, 2, 0), 0, 0, kSchemeHttp, "/eSCL"},
      {"only the head", Bytes("QExt\0\1", 6), 0, 0, kSchemeHttp, "/eSCL"},
      {"colour out of range", block(entry(0x0012, be32(3)) + source), 0, 1, kSchemeHttp, "/eSCL"},
      {"choice with a wrong length", block(entry(0x0012, byte(2)) + source), 0, 1, kSchemeHttp, "/eSCL"},
      {"index beyond the records", block(entry(0x0001, byte(1) + byte(1)) + colour), 2, 0, kSchemeHttp,
       "/eSCL"},
      // A damaged scheme entry leaves the record to be probed, never plain.
      {"scheme out of range", block(entry(0x0001, byte(0) + byte(3)) + root), 0, 0, kSchemeUnprobed, "/r"},
      {"scheme with a wrong length", block(entry(0x0001, byte(0) + byte(1) + byte(1))), 0, 0, kSchemeUnprobed,
       "/eSCL"},
      {"a fingerprint makes any scheme HTTPS",
       block(entry(0x0001, byte(0) + byte(0)) + entry(0x0003, byte(0) + fingerprint_bytes())), 0, 0,
       kSchemeHttps, "/eSCL"},
      {"a fingerprint beside a damaged scheme",
       block(entry(0x0001, byte(0) + byte(1) + byte(0)) + entry(0x0003, byte(0) + fingerprint_bytes())), 0, 0,
       kSchemeHttps, "/eSCL"},
      {"root with a space", block(entry(0x0002, byte(0) + "/a b") + https), 0, 0, kSchemeHttps, "/eSCL"},
      {"root with a trailing slash", block(entry(0x0002, byte(0) + "/a/")), 0, 0, kSchemeHttp, "/eSCL"},
      {"root too long", block(entry(0x0002, byte(0) + "/" + Bytes(63, 'r'))), 0, 0, kSchemeHttp, "/eSCL"},
      {"per-record entry without its index", block(entry(0x0001, "") + colour), 2, 0, kSchemeHttp, "/eSCL"},
      {"later entry replaces an earlier one", block(colour + entry(0x0012, be32(1))), 1, 0, kSchemeHttp,
       "/eSCL"},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 80 makes plain HTTP the scheme to expect without a block, so HTTPS or unprobed in the
    // result must come from the entries under test.
    Bytes file = header("Quil", 1, 0, 0, 0, 1) + record("A", "10.0.0.1", 80, 2, 0) + c.after_records;
    start_with(&file);
    ASSERT_EQ(settings.scanner_count, 1);
    EXPECT_STREQ(printers[0].name, "A");
    EXPECT_EQ(settings.colour_index, c.colour);
    EXPECT_EQ(settings.source_index, c.source);
    EXPECT_EQ(printers[0].scheme, c.scheme);
    EXPECT_STREQ(printers[0].root, c.root);
  }
}

// `value` leaves out the index byte, which the loop puts in front, so the rows show just the
// encoding: a source mask, then for each source its colour bits, format bits, resolution count,
// the resolutions and three numbers for the range.
struct CapsCase {
  const char* what;
  Bytes value;  // after the index byte
  bool kept;
};

TEST_F(SettingsTest, CapabilitiesAreBoundsChecked) {
  const Bytes range0 = be16(0) + be16(0) + be16(0);
  std::vector<CapsCase> cases = {
      {"example", kExampleCapsBytes, true},
      {"sixteen resolutions", [] {
         // Sixteen is the largest count accepted. The values rise from 100 to 1600, because a list
         // that does not rise is refused for that reason alone.
         Bytes b = byte(0x01) + byte(0x01) + byte(0x01) + byte(16);
         for (int i = 1; i <= 16; i++) b += be16(i * 100);
         return b + be16(0) + be16(0) + be16(0);
       }(), true},
      {"seventeen resolutions", [] {
         // One more than the limit, with all seventeen values present and rising, so that the
         // count is the only reason to refuse the entry.
         Bytes b = byte(0x01) + byte(0x01) + byte(0x01) + byte(17);
         for (int i = 1; i <= 17; i++) b += be16(i * 100);
         return b + be16(0) + be16(0) + be16(0);
       }(), false},
      {"resolutions not rising", byte(0x01) + byte(1) + byte(1) + byte(2) + be16(300) + be16(300) + range0,
       false},
      {"unknown source bit", byte(0x08), false},
      {"unknown colour bit", byte(0x01) + byte(0x08) + byte(1) + byte(0) + range0, false},
      {"unknown format bit", byte(0x01) + byte(1) + byte(0x04) + byte(0) + range0, false},
      {"range minimum above maximum",
       byte(0x01) + byte(1) + byte(1) + byte(0) + be16(600) + be16(100) + be16(1),
       false},
      {"a source missing", byte(0x03) + byte(1) + byte(1) + byte(0) + range0, false},
      {"resolutions cut short", byte(0x01) + byte(1) + byte(1) + byte(3) + be16(100) + range0, false},
      {"bytes beyond the encoding", kExampleCapsBytes + byte(0), false},
      {"nothing", Bytes(), false},
  };
  for (const CapsCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The colour entry behind the capabilities shows that the loader finds the next entry by the
    // stated length, even after refusing the content of this one.
    Bytes file = header("Quil", 1, 0, 0, 0, 1) + record("A", "10.0.0.1", 80, 2, 0) +
                 block(entry(0x0004, byte(0) + c.value) + entry(0x0012, be32(1)));
    start_with(&file);
    EXPECT_EQ(printers[0].caps.known, c.kept ? 1 : 0);
    EXPECT_EQ(settings.colour_index, 1) << "the other entries stand";
    // A refused entry leaves the capabilities unknown, which the save does not write, so the file
    // would not come back the same. Only the kept ones are compared.
    if (!c.kept) continue;
    save_settings();
    EXPECT_EQ(read_file(settings_path()), file) << "kept capabilities are written back as they were";
  }
}

// The sizes and the dragged area stand alone: a damaged one is ignored
// and the rest is read.
TEST_F(SettingsTest, SizesAndAreaAreBoundsChecked) {
  // One source's sizes take 8 bytes. Under mask 0x03 two sources are announced and 16 bytes are
  // due, so these 8 alone make the "cut short" case.
  const Bytes platen = be16(16) + be16(2550) + be16(16) + be16(3508);
  struct Case {
    const char* what;
    Bytes entry;
    int areas_known, area_set;
  };
  // Length and content are both checked. Sizes of the right length but with both maximums 0 are
  // refused, as is an area of width 0. An area needs 8 bytes after its index; with the last number
  // reduced to one byte there are 7, and the entry is dropped.
  const Case cases[] = {
      {"sizes", entry(0x0006, byte(0) + byte(0x01) + platen), 1, 0},
      {"sizes without maximums", entry(0x0006, byte(0) + byte(0x01) + be16(16) + be16(0) + be16(16) + be16(0)),
       0, 0},
      {"sizes cut short", entry(0x0006, byte(0) + byte(0x03) + platen), 0, 0},
      {"an unknown source bit", entry(0x0006, byte(0) + byte(0x09) + platen), 0, 0},
      {"sizes of a record not there", entry(0x0006, byte(1) + byte(0x01) + platen), 0, 0},
      {"area", entry(0x0007, byte(0) + be16(0) + be16(0) + be16(10) + be16(10)), 0, 1},
      {"area without width", entry(0x0007, byte(0) + be16(0) + be16(0) + be16(0) + be16(10)), 0, 0},
      {"area one byte short", entry(0x0007, byte(0) + be16(0) + be16(0) + be16(10) + byte(10)), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = header("Quil", 1, 0, 0, 0, 1) + record("A", "10.0.0.1", 80, 2, 0) +
                 block(c.entry + entry(0x0012, be32(1)));
    start_with(&file);
    EXPECT_EQ(printers[0].areas.known, c.areas_known);
    EXPECT_EQ(printers[0].area.set, c.area_set);
    EXPECT_EQ(settings.colour_index, 1) << "the other entries stand";
  }
}

TEST_F(SettingsTest, WriteCapturedWritesTheLastCaptureOnly) {
  Bytes file = header("Quil", 1, 0, 0, 0, 0);
  start_with(&file);
  // No capture has been made by the test yet, so this write relies on the load having left one,
  // and must give the loaded file back unchanged.
  settings_write_captured();  // the state load_settings left
  EXPECT_EQ(read_file(settings_path()), file);
  ui_chooser_set(objects[obj_format_chooser], 1);
  ui_set_text(objects[obj_filename], "Invoice");
  // From here on the snapshot holds format 1 and "Invoice". The two changes that follow reach the
  // window but not the snapshot, so the next write must not contain them.
  settings_capture();
  ui_chooser_set(objects[obj_format_chooser], 0);  // a change not captured
  ui_set_text(objects[obj_filename], "Later");
  settings_write_captured();
  EXPECT_EQ(read_file(settings_path()), header("Quil", 1, 0, 1, 0, 0) + block(entry(0x0011, "Invoice")));
  // Unlike the write before it, a full save takes the present state of the window, so "Later" and
  // format 0 appear in the file.
  save_settings();
  EXPECT_EQ(read_file(settings_path()), header("Quil", 1, 0, 0, 0, 0) + block(entry(0x0011, "Later")));
}

TEST_F(SettingsTest, TextTheFileCannotHoldKeepsTheEarlierOneAndSaysSo) {
  Bytes file = header("Quil", 1, 0, 0, 0, 0);
  start_with(&file);
  ui_set_text(objects[obj_directory], "/srv/scans");
  save_settings();
  std::string long_text;
  // Each character takes two bytes, so the text is far longer in bytes than in characters. The
  // limit that matters is that of the file's field, which these 1200 bytes exceed.
  for (int i = 0; i < 600; i++) long_text += "\xc3\xa9";  // 600 characters, 1200 bytes
  ui_set_text(objects[obj_directory], long_text.c_str());
  // The save must still succeed as a whole: it reports the one field in a single line and writes
  // the directory saved before, not a shortened path that would name some other place.
  std::string said = stderr_of(save_settings);
  EXPECT_EQ(lines(said), 1) << said;
  EXPECT_NE(said.find("Save Directory"), std::string::npos) << said;
  EXPECT_EQ(read_file(settings_path()), file + block(entry(0x0010, "/srv/scans")));
}

TEST_F(SettingsTest, LinkedSettingsFileIsReadAndItsTargetReplaced) {
  std::string dir = test_drawer_dir() + "/dotfiles";
  mkdir(dir.c_str(), 0700);
  std::string target = dir + "/quillet.settings";
  Bytes old = header("Quil", 1, 0, 0, 0, 1) + record("Linked", "10.0.0.4", 80, 2, 0);
  write_file(target, old);
  unlink(settings_path().c_str());
  // The link is relative, so it is resolved from the drawer that holds it and not from the working
  // directory of the process. The save has to follow it the same way to find the file to replace.
  ASSERT_EQ(symlink("dotfiles/quillet.settings", settings_path().c_str()), 0);
  test_restart_main_window();
  EXPECT_EQ(rows(), std::vector<std::string>{"Linked"});
  ui_chooser_set(objects[obj_resolution_chooser], 3);
  save_settings();
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it,
  // whether or not the link had survived.
  ASSERT_EQ(lstat(settings_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
  // readlink adds no terminator. The zeroed buffer and the size one below its length make sure the
  // text ends.
  char link[256] = {};
  ASSERT_GT(readlink(settings_path().c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "dotfiles/quillet.settings");
  EXPECT_EQ(read_file(target), header("Quil", 1, 0, 0, 3, 1) + record("Linked", "10.0.0.4", 80, 2, 0));
  // Both directories are searched, since a temporary file could have been made beside the target
  // or beside the link.
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_TRUE(leftovers(test_drawer_dir()).empty());
  // The target has to go before the directory, because rmdir removes only an empty one.
  unlink(settings_path().c_str());
  unlink(target.c_str());
  rmdir(dir.c_str());
}

// `make` puts the odd object at the path it is given, and `type` is what lstat must still find
// there after a start and a save. Both cases with a link expect the link itself, not what it
// points to.
struct OddPathCase {
  const char* what;
  std::function<void(const std::string&)> make;
  mode_t type;  // S_IFIFO, S_IFDIR or S_IFLNK: what stays there
};

// Any wait on a FIFO would hang the test; the alarm ends it instead.
TEST_F(SettingsTest, PathThatIsNoRegularFileIsNeitherOpenedNorReplaced) {
  const std::string fifo = test_drawer_dir() + "/a-fifo";
  std::vector<OddPathCase> cases = {
      {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, S_IFIFO},
      {"directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, S_IFDIR},
      {"link to a FIFO",
       [fifo](const std::string& p) {
         mkfifo(fifo.c_str(), 0600);
         symlink(fifo.c_str(), p.c_str());
       },
       S_IFLNK},
      {"dangling link", [](const std::string& p) { symlink("nowhere", p.c_str()); }, S_IFLNK},
  };
  const std::string path = settings_path();
  for (const OddPathCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a directory or something else, and unlink and rmdir each
    // remove only their own kind. The call that does not fit fails without harm.
    unlink(path.c_str());
    rmdir(path.c_str());
    unlink(fifo.c_str());
    c.make(path);
    // The watch records every opening of the object, which the test could not otherwise notice. It
    // follows a link, so in the "link to a FIFO" case it watches the FIFO itself. Without blocking
    // mode switched off, the read further down would wait forever in the good case, where no event
    // arrives.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    inotify_add_watch(watch, path.c_str(), IN_OPEN);  // fails for the dangling link, which cannot be opened

    alarm(60);
    std::string at_start = stderr_of(test_restart_main_window);
    ui_chooser_set(objects[obj_format_chooser], 1);
    std::string at_save = stderr_of(save_settings);
    alarm(0);

    EXPECT_EQ(settings.scanner_count, 0);
    // The choice stays in effect in memory although the save could not write it.
    EXPECT_EQ(settings.format_index, 1);
    EXPECT_EQ(lines(at_start), 1) << at_start;
    EXPECT_NE(at_start.find("not a regular file"), std::string::npos) << at_start;
    EXPECT_EQ(lines(at_save), 1) << at_save;
    EXPECT_NE(at_save.find("could not save the settings"), std::string::npos) << at_save;
    char event[sizeof(inotify_event) + 256];
    // With no event waiting, a non-blocking read fails with EAGAIN, so a failed read is the wanted
    // outcome. The check of errno tells that apart from any other failure, and must stay right
    // behind the read.
    EXPECT_LT(read(watch, event, sizeof event), 0) << "the path was opened";
    EXPECT_EQ(errno, EAGAIN);
    close(watch);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << "the path was replaced";
    EXPECT_TRUE(leftovers(test_drawer_dir()).empty());
  }
  unlink(path.c_str());
  rmdir(path.c_str());
  unlink(fifo.c_str());
}

TEST_F(SettingsTest, PlantedLinkBesideTheFileIsNotWrittenThrough) {
  Bytes file = header("Quil", 1, 0, 0, 0, 0);
  start_with(&file);
  std::string victim = test_drawer_dir() + "/victim";
  write_file(victim, "keep me");
  // The link sits at a fixed name next to the settings file. A save that opened this name for its
  // temporary file would follow the link and overwrite `victim`, so the contents of `victim`
  // afterwards show whether that happened.
  std::string planted = settings_path() + ".new";
  unlink(planted.c_str());
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  ui_chooser_set(objects[obj_format_chooser], 1);
  save_settings();
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(settings_path()), header("Quil", 1, 0, 1, 0, 0));
  struct stat st;
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  unlink(planted.c_str());
  unlink(victim.c_str());
}

// A save puts a new file in place of the old, so the mode has to be carried over on purpose. A
// mode given only when creating a file is cut by the umask: with 022, 0664 would come out as 0644.
TEST_F(SettingsTest, OldFilesModeIsKept) {
  const mode_t modes[] = {0600, 0640, 0604, 0664};
  for (mode_t mode : modes) {
    SCOPED_TRACE(mode);
    Bytes file = header("Quil", 1, 0, 0, 0, 0);
    start_with(&file);
    ASSERT_EQ(chmod(settings_path().c_str(), mode), 0);
    ui_chooser_set(objects[obj_resolution_chooser], 1);
    save_settings();
    struct stat st;
    ASSERT_EQ(stat(settings_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_file(settings_path()), header("Quil", 1, 0, 0, 1, 0));
  }
}

// Two processes save over and over at once, each its own state: every read
// meanwhile, and the file at the end, is one of the states whole, and no
// temporary file is left.
TEST_F(SettingsTest, TwoProcessesSavingAtOnceLeaveAWholeFile) {
  constexpr int kSaves = 100;
  Bytes old = header("Quil", 1, 0, 0, 0, 1) + record("Shared", "10.0.0.8", 80, 2, 0);
  start_with(&old);
  const Bytes states[2] = {header("Quil", 1, 0, 1, 0, 1) + record("Shared", "10.0.0.8", 80, 2, 0),
                           header("Quil", 1, 0, 0, 3, 1) + record("Shared", "10.0.0.8", 80, 2, 0) +
                               block(entry(0x0011, "Second"))};
  pid_t children[2];
  std::string said[2];
  // The parent sets up each state in the window and captures it before the fork, so the child
  // inherits a finished snapshot. The window is then changed for the second child without touching
  // the first one's copy. "Scan" is the default name, so the first state has no block.
  for (int i = 0; i < 2; i++) {
    ui_chooser_set(objects[obj_format_chooser], i == 0 ? 1 : 0);
    ui_chooser_set(objects[obj_resolution_chooser], i == 0 ? 0 : 3);
    ui_set_text(objects[obj_filename], i == 0 ? "Scan" : "Second");
    settings_capture();
    said[i] = std::string(getenv("XDG_RUNTIME_DIR")) + "/saver-" + std::to_string(i) + ".txt";
    // Text still buffered at the fork would exist in both processes and could be written twice.
    fflush(stderr);
    children[i] = fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      int fd = open(said[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(fd, STDERR_FILENO);
      // The child only writes its snapshot and never touches the window, whose connections it
      // shares with the parent. It leaves by _exit so that exit handlers and buffered output
      // inherited from the test program do not run or appear a second time.
      for (int n = 0; n < kSaves; n++) settings_write_captured();
      _exit(0);
    }
  }
  int running = 2;
  int reads = 0;
  while (running > 0) {
    Bytes now = read_file(settings_path());
    reads++;
    // The old file is a valid answer too, as long as neither child has finished its first save.
    // Anything else, such as an empty or partly written file, means that the replacement was
    // visible halfway.
    EXPECT_TRUE(now == old || now == states[0] || now == states[1]) << "read " << reads << ": " << now.size();
    for (pid_t& child : children) {
      int status = 0;
      // WNOHANG keeps the reads going while the children work. A child that has ended is set to 0,
      // so it is neither waited for nor counted again.
      if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        child = 0;
        running--;
      }
    }
  }
  // Both children have ended after 100 saves each, so the old content is no longer acceptable
  // here, only one of the two new states.
  Bytes end = read_file(settings_path());
  EXPECT_TRUE(end == states[0] || end == states[1]);
  EXPECT_TRUE(leftovers(test_drawer_dir()).empty());
  // Each child sent its error stream to its own file; an empty one means that no save had anything
  // to report.
  for (const std::string& name : said) EXPECT_EQ(read_file(name), "") << "a save failed";
  printf("    %d reads during %d saves of each process\n", reads, kSaves);
}

// Runs `body` in a child process with a mount namespace of its own (as root,
// or through an unprivileged user namespace). Returns the child's exit code,
// or -1 when no namespace can be made here.
int in_mount_namespace(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    // Mounting needs privileges. A process that is not root gets them by also entering a user
    // namespace of its own, where the system allows that.
    int flags = CLONE_NEWNS;
    if (geteuid() != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) _exit(77);
    // Marking the whole tree private keeps the mounts made by `body` from spreading back to the
    // parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    // `body` is a plain function pointer, so a lambda passed here cannot capture anything and has
    // to work out its paths itself. It may leave early with its own exit code, 77 being taken for
    // "not possible here"; returning counts as 0.
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as 1, so a crash fails the test and
  // does not skip it.
  if (!WIFEXITED(status)) return 1;
  return WEXITSTATUS(status) == 77 ? -1 : WEXITSTATUS(status);
}

TEST_F(SettingsTest, FailedRenameKeepsTheOldFile) {
  Bytes old = header("Quil", 1, 0, 1, 2, 1) + record("Old", "10.0.0.9", 80, 2, 0);
  start_with(&old);
  add_printer_to_listbrowser("extra");  // the run changed the list
  // The old file is a mount point of itself: the temporary file can be
  // written beside it, but renaming over it fails.
  int code = in_mount_namespace([] {
    std::string path = settings_path();
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
    save_settings();
  });
  if (code == -1) GTEST_SKIP() << "needs a mount namespace (root or user namespaces)";
  EXPECT_EQ(code, 0);
  // The bind mount exists only in the child's namespace, but the drawer beneath is the same, so
  // the parent can check both the old file and any temporary file left beside it.
  EXPECT_EQ(read_file(settings_path()), old);
  EXPECT_TRUE(leftovers(test_drawer_dir()).empty()) << "no temporary file stays";
}

TEST_F(SettingsTest, FullDiskKeepsTheOldFile) {
  Bytes old = header("Quil", 1, 0, 0, 1, 1) + record("Old", "10.0.0.9", 80, 2, 0);
  start_with(&old);
  add_printer_to_listbrowser("extra");  // so the new file differs from the old
  int code = in_mount_namespace([] {
    // A drawer on a tmpfs that is full except for the old file.
    std::string dir = test_drawer_dir();
    // The old content has to be read before the mount, which hides the drawer's files, and is then
    // written into the new file system as the file to preserve.
    Bytes keep = read_file(settings_path());
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0) _exit(77);
    write_file(settings_path(), keep);
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    char block[4096] = {};
    // Whole blocks fill the space first, and single bytes then use up any rest too small for a
    // block, until a write fails and no room is left for the save.
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
    save_settings();
    // The comparison has to happen in the child, because the tmpfs is mounted only in its
    // namespace and the parent still sees the untouched drawer. Code 3 marks a changed file and
    // stays clear of 77, which would skip the test.
    _exit(read_file(settings_path()) == keep ? 0 : 3);
  });
  if (code == -1) GTEST_SKIP() << "needs a mount namespace (root or user namespaces)";
  EXPECT_EQ(code, 0);
}

}  // namespace
