// Output file naming from the real main window's fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "escl/naming.h"
#include "platform/paths.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace fs = std::filesystem;

namespace {

void set_fields(const char* directory, const char* stem, int format) {
  ui_set_text(objects[obj_directory], directory);
  ui_set_text(objects[obj_filename], stem);
  ui_chooser_set(objects[obj_format_chooser], format);
}

// Writes an empty file under a program path, as a stored page would be.
void touch(const char* program_path) {
  FILE* file = platform_fopen(program_path, "wb");
  ASSERT_NE(file, nullptr) << program_path;
  fclose(file);
}

std::string next_name() {
  const char* name = write_filename();
  return name != nullptr ? name : "(none)";
}

class Naming : public testing::Test {
 protected:
  void SetUp() override {
    test_ui_start();
    std::string ram = platform_ram_dir();
    ASSERT_FALSE(ram.empty());
    for (const auto& entry : fs::directory_iterator(ram)) {
      if (entry.path().filename() != "T") fs::remove_all(entry.path());
    }
    set_fields("RAM:", "Scan", 0);
    filenum = 0;
    chooser_value = -1;
  }
};

TEST_F(Naming, DefaultFieldsNumberThePagesFromZero) {
  for (const char* expected : {"RAM:Scan_0000.pdf", "RAM:Scan_0001.pdf", "RAM:Scan_0002.pdf"}) {
    EXPECT_EQ(next_name(), expected);
    // The same name again until a page has been written under it.
    EXPECT_EQ(next_name(), expected);
    touch(expected);
  }
}

TEST_F(Naming, ExistingFilesAreSkipped) {
  touch("RAM:Scan_0000.pdf");
  touch("RAM:Scan_0001.pdf");
  touch("RAM:Scan_0003.pdf");
  EXPECT_EQ(next_name(), "RAM:Scan_0002.pdf");
  touch("RAM:Scan_0002.pdf");
  EXPECT_EQ(next_name(), "RAM:Scan_0004.pdf");
}

TEST_F(Naming, DirectoryTextDecidesTheSeparator) {
  struct Case {
    const char* directory;
    const char* stem;
    int format;
    const char* expected;
  };
  const Case cases[] = {
      {"RAM:", "Scan", 0, "RAM:Scan_0000.pdf"},
      {"ram:", "Page", 1, "ram:Page_0000.jpg"},
      {"Work:Scans", "Scan", 0, "Work:Scans/Scan_0000.pdf"},
      {"Work:Scans/", "Scan", 0, "Work:Scans//Scan_0000.pdf"},
      {"", "Scan", 0, "/Scan_0000.pdf"},  // no last character: the "/" form
      {"RAM:", "", 1, "RAM:_0000.jpg"},
  };
  for (const Case& c : cases) {
    set_fields(c.directory, c.stem, c.format);
    filenum = 0;
    EXPECT_EQ(next_name(), c.expected) << "directory \"" << c.directory << "\"";
  }
}

TEST_F(Naming, CounterGrowsToFiveDigits) {
  filenum = 12;
  EXPECT_EQ(next_name(), "RAM:Scan_0012.pdf");
  filenum = 9998;
  touch("RAM:Scan_9998.pdf");
  touch("RAM:Scan_9999.pdf");
  EXPECT_EQ(next_name(), "RAM:Scan_10000.pdf");
  EXPECT_EQ(filenum, 10000);
}

TEST_F(Naming, CounterGoesOnAcrossFormatAndDirectory) {
  for (int i = 0; i <= 3; i++) touch(next_name().c_str());
  EXPECT_EQ(filenum, 3);  // stands at the name last returned
  ui_chooser_set(objects[obj_format_chooser], 1);
  EXPECT_EQ(next_name(), "RAM:Scan_0003.jpg");
  ui_chooser_set(objects[obj_format_chooser], 0);
  fs::create_directories(platform_ram_dir() + "/Scans");
  ui_set_text(objects[obj_directory], "RAM:Scans");
  EXPECT_EQ(next_name(), "RAM:Scans/Scan_0003.pdf");
  ui_set_text(objects[obj_filename], "Letter");
  EXPECT_EQ(next_name(), "RAM:Scans/Letter_0003.pdf");
}

TEST_F(Naming, UnreadableChooserKeepsTheLastFormat) {
  Object chooser = objects[obj_format_chooser];
  objects[obj_format_chooser] = nullptr;
  EXPECT_EQ(write_filename(), nullptr);  // no format has been read yet
  objects[obj_format_chooser] = chooser;
  ui_chooser_set(chooser, 1);
  EXPECT_EQ(next_name(), "RAM:Scan_0000.jpg");
  objects[obj_format_chooser] = nullptr;
  EXPECT_EQ(next_name(), "RAM:Scan_0000.jpg");
  objects[obj_format_chooser] = chooser;
}

TEST_F(Naming, PathThatDoesNotFitGivesNone) {
  // "RAM:" + stem + "_0000.pdf": 4 + n + 9 characters; 511 fit.
  std::string fits(511 - 13, 's');
  set_fields("RAM:", fits.c_str(), 0);
  EXPECT_EQ(next_name().size(), 511u);
  std::string too_long(512 - 13, 's');
  set_fields("RAM:", too_long.c_str(), 0);
  EXPECT_EQ(write_filename(), nullptr);
  EXPECT_EQ(fullfilename[0], '\0');
}

}  // namespace
