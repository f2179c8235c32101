// Output file naming from the real main window's fields: the candidate
// names, and the claim of a free name by a real page file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "escl/device.h"
#include "escl/naming.h"
#include "net/pagefile.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

// What a job was given: its directory, stem and data format.
std::string g_directory;
std::string g_stem;
int g_format = 0;

void set_fields(const char* directory, const char* stem, int format) {
  g_directory = directory;
  g_stem = stem;
  g_format = format;
}

bool begin(std::string* dir) { return naming_begin(g_directory.c_str(), g_stem.c_str(), g_format, dir); }

// Writes an empty file under a program path, as a stored page would be.
void touch(const char* program_path) {
  FILE* file = platform_fopen(program_path, "wb");
  ASSERT_NE(file, nullptr) << program_path;
  fclose(file);
}

// Stores an empty page as the scan job does: a file in the directory the
// naming gives, then the claim of its name. The name, or "(none)".
std::string next_name() {
  std::string dir;
  if (!begin(&dir)) return "(none)";
  PageFile page;
  if (!page_file_open(&page, dir.c_str())) return "(no file)";
  if (naming_claim(&page, g_format) != kLinkDone) {
    page_file_discard(&page);
    return "(none)";
  }
  page_file_close(&page);
  return fullfilename;
}

// The candidate for the counter as it stands, and its directory.
std::string candidate(std::string* dir) {
  return begin(dir) ? fullfilename : "(none)";
}

class Naming : public testing::Test {
 protected:
  void SetUp() override {

    std::string ram = platform_ram_dir();
    ASSERT_FALSE(ram.empty());
    for (const auto& entry : fs::directory_iterator(ram)) {
      if (entry.path().filename() != "T") fs::remove_all(entry.path());
    }
    set_fields("RAM:", "Scan", 0);
    filenum = 0;
  }
};

TEST_F(Naming, DefaultFieldsNumberThePagesFromZero) {
  for (const char* expected : {"RAM:Scan_0000.pdf", "RAM:Scan_0001.pdf", "RAM:Scan_0002.pdf"}) {
    EXPECT_EQ(next_name(), expected);
  }
  EXPECT_EQ(filenum, 2);  // stands at the name last claimed
}

TEST_F(Naming, ExistingEntriesAreSkipped) {
  touch("RAM:Scan_0000.pdf");
  touch("RAM:Scan_0001.pdf");
  touch("RAM:Scan_0003.pdf");
  fs::create_directories(platform_ram_dir() + "/Scan_0005.pdf");
  EXPECT_EQ(next_name(), "RAM:Scan_0002.pdf");
  EXPECT_EQ(next_name(), "RAM:Scan_0004.pdf");
  EXPECT_EQ(next_name(), "RAM:Scan_0006.pdf");
  EXPECT_TRUE(fs::is_directory(platform_ram_dir() + "/Scan_0005.pdf"));
}

// Each way of naming the file that the file systems offer gives the same
// names and leaves no hidden file behind.
TEST_F(Naming, HiddenFileIsLinkedOrMovedToItsName) {
  std::string ram = platform_ram_dir();
  touch("RAM:Scan_0000.pdf");
  for (int method : {kPageHiddenLink, kPageHiddenMove}) {
    PageFile page;
    ASSERT_EQ(page_file_open(&page, ram.c_str()), 1);
    // The file as a file system without O_TMPFILE gets it.
    close(page.fd);
    page.method = kPageHiddenLink;
    snprintf(page.hidden, sizeof page.hidden, ".quillet-page-test-%d", method);
    page.fd = openat(page.dir_fd, page.hidden, O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(page.fd, 0);
    page.method = method;
    ASSERT_TRUE(page_file_write(&page, "page", 4));
    std::string dir;
    ASSERT_TRUE(begin(&dir));
    EXPECT_EQ(naming_claim(&page, g_format), kLinkDone);
    page_file_close(&page);
  }
  EXPECT_EQ(filenum, 2);
  for (const char* name : {"/Scan_0001.pdf", "/Scan_0002.pdf"}) {
    EXPECT_EQ(fs::file_size(ram + name), 4u) << name;
  }
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(ram)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "a hidden file stayed";
    entries++;
  }
  EXPECT_EQ(entries, 3);
}

// A dropped page leaves nothing, whichever way its file was made.
TEST_F(Naming, DiscardedPageLeavesNothing) {
  std::string ram = platform_ram_dir();
  PageFile page;
  ASSERT_EQ(page_file_open(&page, ram.c_str()), 1);
  ASSERT_TRUE(page_file_write(&page, "part", 4));
  page_file_discard(&page);
  EXPECT_EQ(page.fd, -1);
  EXPECT_TRUE(fs::is_empty(ram));
  EXPECT_EQ(page_file_open(&page, (ram + "/no-such-dir").c_str()), 0);
}

TEST_F(Naming, DirectoryTextDecidesTheSeparator) {
  struct Case {
    const char* directory;
    const char* stem;
    int format;
    const char* expected;
    const char* host_dir;  // "" for RAM:
  };
  const Case cases[] = {
      {"RAM:", "Scan", 0, "RAM:Scan_0000.pdf", ""},
      {"ram:", "Page", 1, "ram:Page_0000.jpg", ""},
      {"Work:Scans", "Scan", 0, "Work:Scans/Scan_0000.pdf", "Work:Scans"},
      {"Work:Scans/", "Scan", 0, "Work:Scans//Scan_0000.pdf", "Work:Scans/"},
      {"", "Scan", 0, "/Scan_0000.pdf", "/"},  // no last character: the "/" form
      {"RAM:", "", 1, "RAM:_0000.jpg", ""},
  };
  for (const Case& c : cases) {
    set_fields(c.directory, c.stem, c.format);
    filenum = 0;
    std::string dir;
    EXPECT_EQ(candidate(&dir), c.expected) << "directory \"" << c.directory << "\"";
    std::string host_dir = c.host_dir[0] != '\0' ? c.host_dir : platform_ram_dir();
    EXPECT_EQ(dir, host_dir) << "directory \"" << c.directory << "\"";
  }
}

TEST_F(Naming, CounterGrowsToFiveDigits) {
  filenum = 12;
  EXPECT_EQ(next_name(), "RAM:Scan_0012.pdf");
  filenum = 9997;
  touch("RAM:Scan_9997.pdf");
  touch("RAM:Scan_9998.pdf");
  touch("RAM:Scan_9999.pdf");
  EXPECT_EQ(next_name(), "RAM:Scan_10000.pdf");
  EXPECT_EQ(filenum, 10000);
}

TEST_F(Naming, CounterGoesOnAcrossFormatAndDirectory) {
  for (int i = 0; i <= 3; i++) next_name();
  EXPECT_EQ(filenum, 3);  // stands at the name last claimed
  g_format = 1;
  EXPECT_EQ(next_name(), "RAM:Scan_0003.jpg");
  g_format = 0;
  fs::create_directories(platform_ram_dir() + "/Scans");
  g_directory = "RAM:Scans";
  EXPECT_EQ(next_name(), "RAM:Scans/Scan_0003.pdf");
  g_stem = "Letter";
  EXPECT_EQ(next_name(), "RAM:Scans/Letter_0003.pdf");
}

// A job without a data format (the window's chooser had no entry) has no
// names at all; a claim for a format outside the entries links nothing.
TEST_F(Naming, NoFormatGivesNoName) {
  std::string dir;
  g_format = -1;
  EXPECT_FALSE(begin(&dir));
  g_format = kFormatCount;
  EXPECT_FALSE(begin(&dir));
  g_format = 1;
  EXPECT_EQ(next_name(), "RAM:Scan_0000.jpg");
  PageFile page;
  ASSERT_EQ(page_file_open(&page, platform_ram_dir().c_str()), 1);
  EXPECT_EQ(naming_claim(&page, -1), kLinkFailed);
  page_file_discard(&page);
}

TEST_F(Naming, PathThatDoesNotFitGivesNone) {
  // "RAM:" + stem + "_0000.pdf": 4 + n + 9 characters; 511 fit.
  std::string fits(511 - 13, 's');
  set_fields("RAM:", fits.c_str(), 0);
  std::string fits_dir;
  EXPECT_EQ(candidate(&fits_dir).size(), 511u);
  std::string too_long(512 - 13, 's');
  set_fields("RAM:", too_long.c_str(), 0);
  std::string dir;
  EXPECT_FALSE(begin(&dir));
  EXPECT_EQ(fullfilename[0], '\0');
}

// The names a job will make are checked before anything is sent: one
// message names the problem.
TEST_F(Naming, OutputNamesAreCheckedBeforeTheJob) {
  std::string ram = platform_ram_dir();
  long name_max = pathconf(ram.c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 20);
  // The stem that just fits a flatbed job of ten pages from counter 0
  // ("_0010.pdf" is nine bytes), and one byte more; a two-byte letter
  // counts as two.
  std::string fits(static_cast<size_t>(name_max) - 9, 's');
  std::string one_more = fits + "s";
  std::string utf8_over = std::string(static_cast<size_t>(name_max) - 10, 's') + "\xC3\xA9";
  struct Case {
    std::string stem;
    int page_limit;
    std::string message;  // "" when usable
  };
  const std::string too_long = "The file name is too long for " + ram;
  const Case cases[] = {
      {"Scan", 10, ""},
      {"../x", 10, "The file name cannot contain \"/\""},
      {"a/b", 10, "The file name cannot contain \"/\""},
      {".", 10, "The file name cannot be \".\""},
      {"..", 10, "The file name cannot be \"..\""},
      {"...", 10, ""},
      {"tab\there", 10, "The file name cannot contain control characters"},
      {"bell\x7f", 10, "The file name cannot contain control characters"},
      {fits, 10, ""},
      {one_more, 10, too_long},
      {utf8_over, 10, too_long},
      // A feeder job of 500 pages from counter 0 numbers up to 0500: the
      // same four digits; one from counter 9600 needs five.
      {fits, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem.substr(0, 40));
    char message[1024] = "";
    int usable = naming_check_output("RAM:", ram.c_str(), c.stem.c_str(), 0, c.page_limit, message,
                                     sizeof message);
    EXPECT_EQ(usable, c.message.empty() ? 1 : 0);
    EXPECT_EQ(std::string(message), c.message);
  }
  filenum = 9600;
  char message[1024] = "";
  EXPECT_EQ(naming_check_output("RAM:", ram.c_str(), fits.c_str(), 0, 500, message, sizeof message), 0);
  EXPECT_EQ(std::string(message), too_long);
}

}  // namespace
