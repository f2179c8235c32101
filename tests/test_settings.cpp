// The scanner table and the settings file, through the real toolkit: files
// on disk against the loaded table, rows and choosers, and the bytes that are
// written back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/settings.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace {

using Bytes = std::string;

Bytes be32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return Bytes{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
               static_cast<char>(u)};
}

Bytes header(const char* magic, int major, int minor, int32_t format, int32_t resolution, int32_t n) {
  Bytes b(magic, 4);
  b += static_cast<char>(major >> 8);
  b += static_cast<char>(major);
  b += static_cast<char>(minor >> 8);
  b += static_cast<char>(minor);
  return b + be32(format) + be32(resolution) + be32(n);
}

Bytes record(const std::string& name, const std::string& address, int port, int major, int minor) {
  Bytes b = name;
  b.resize(48, '\0');
  Bytes a = address;
  a.resize(28, '\0');
  return b + a + be32(port) + be32(major) + be32(minor);
}

std::string settings_path() { return test_drawer_dir() + "/Quillet.settings"; }

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> rows() {
  std::vector<std::string> out;
  for (UiRow* row = ui_list_first(listbrowser_printer); row != nullptr; row = ui_row_next(row)) {
    out.push_back(ui_row_text(row));
  }
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_ui_start();
    unlink(settings_path().c_str());
  }
  // Starts the main window afresh from `file` (nullptr: no file).
  void start_with(const Bytes* file) {
    unlink(settings_path().c_str());
    if (file != nullptr) write_file(settings_path(), *file);
    test_restart_main_window();
  }
};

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
  Bytes eleven_records, ten_records;
  for (int i = 0; i < 11; i++) {
    Bytes r = record("Scanner " + std::to_string(i), "10.0.0." + std::to_string(i), 80, 2, 6);
    eleven_records += r;
    if (i < 10) ten_records += r;
  }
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
    save_settings();
    EXPECT_EQ(read_file(settings_path()), c.saved);
  }
}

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

// Runs `body` in a child process with a mount namespace of its own (as root,
// or through an unprivileged user namespace). Returns the child's exit code,
// or -1 when no namespace can be made here.
int in_mount_namespace(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    int flags = CLONE_NEWNS;
    if (geteuid() != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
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
  EXPECT_EQ(read_file(settings_path()), old);
  EXPECT_NE(access((settings_path() + ".new").c_str(), F_OK), 0) << "no temporary file stays";
}

TEST_F(SettingsTest, FullDiskKeepsTheOldFile) {
  Bytes old = header("Quil", 1, 0, 0, 1, 1) + record("Old", "10.0.0.9", 80, 2, 0);
  start_with(&old);
  add_printer_to_listbrowser("extra");  // so the new file differs from the old
  int code = in_mount_namespace([] {
    // A drawer on a tmpfs that is full except for the old file.
    std::string dir = test_drawer_dir();
    Bytes keep = read_file(settings_path());
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0) _exit(77);
    write_file(settings_path(), keep);
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    close(fd);
    save_settings();
    _exit(read_file(settings_path()) == keep ? 0 : 3);
  });
  if (code == -1) GTEST_SKIP() << "needs a mount namespace (root or user namespaces)";
  EXPECT_EQ(code, 0);
}

}  // namespace
