// Stability: many scans in a row in one run of the program (the real main
// window's Scan command, offscreen, in-process) against the scanner
// simulator. Nothing may pile up from scan to scan: the open file
// descriptors after the last scan are those after the first. The resident
// memory after the first and the last scan is printed as a figure.
//
// QUILLET_STABILITY_SCANS sets the number of scans (default 200); the
// memcheck run of this binary (tests/stability.cmake) asks for a few.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/settings.h"
#include "app/window.h"
#include "escl/naming.h"
#include "platform/paths.h"
#include "tests/support/ui_fixture.h"
#include "tests/test_escl_sim.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultScans = 200;
constexpr int kPagesPerJob = 2;

int scans_wanted() {
  const char* text = getenv("QUILLET_STABILITY_SCANS");
  if (text == nullptr) return kDefaultScans;
  long n = strtol(text, nullptr, 10);
  return n > 0 && n < 100000 ? static_cast<int>(n) : kDefaultScans;
}

// The descriptors this process holds, by number and what they lead to.
std::vector<std::string> open_descriptors() {
  std::vector<std::string> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || strtol(entry->d_name, nullptr, 10) == own) continue;
    std::error_code error;
    std::string target = fs::read_symlink(std::string("/proc/self/fd/") + entry->d_name, error).string();
    found.push_back(std::string(entry->d_name) + " -> " + target);
  }
  closedir(dir);
  return found;
}

long status_kib(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  size_t length = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, key, length) == 0) kib = strtol(line + length, nullptr, 10);
  }
  fclose(f);
  return kib;
}

void run_queued_commands() {
  UiEvent event;
  while (ui_next_event(objects[obj_window], &event)) {
    if (event.kind == kUiEventRelease) run_main_command(event.id);
  }
}

// Releases what the program's end releases, in its order, so that whatever
// a leak checker still finds allocated was lost by the program.
void shut_down_as_main_does() {
  ui_window_close(objects[obj_window]);
  ui_window_dispose(objects[obj_window]);
  for (Object& slot : objects) slot = nullptr;
  layout_top = layout_left = layout_right = layout_bottom = nullptr;
  cleanup_classes(cleanup_objects(cleanup_listbrowsermain(0)));
}

TEST(Stability, ManyScansInOneRunLeaveTheOpenDescriptorsAsAfterTheFirst) {
  std::string why = sim_unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  SimProcess sim;
  ASSERT_TRUE(sim_start(sim, {"--listen", "127.0.0.1:80", "--pages", std::to_string(kPagesPerJob)}));

  test_open_main_window();
  ScannerRecord& record = printers[0];
  snprintf(record.name, sizeof record.name, "%s", "Quillet Scanner Simulator");
  snprintf(record.address, sizeof record.address, "%s", "127.0.0.1");
  snprintf(record.root, sizeof record.root, "%s", kDefaultRootPath);
  record.port = 80;
  record.version_major = 2;
  record.version_minor = 63;
  ui_listview_detach(objects[obj_scanner_list]);
  add_printer_to_listbrowser(record.name);
  ui_listview_attach(objects[obj_scanner_list], listbrowser_printer);
  settings.scanner_count = 1;
  ui_listview_select(objects[obj_scanner_list], 0);
  run_queued_commands();

  const int scans = scans_wanted();
  const std::string ram = host_path("RAM:");
  std::vector<std::string> after_first;
  long rss_first = 0;
  for (int scan = 1; scan <= scans; scan++) {
    test_messages_clear();
    ui_button_press(objects[obj_scan_button]);
    run_queued_commands();
    ASSERT_TRUE(test_messages().empty()) << "scan " << scan << ": " << test_messages()[0];
    // Every scan stores its pages; they are removed again so that the RAM
    // disk does not fill over the run.
    int stored = 0;
    for (const auto& entry : fs::directory_iterator(ram)) {
      if (!entry.is_regular_file()) continue;
      stored++;
      fs::remove(entry.path());
    }
    ASSERT_EQ(stored, kPagesPerJob) << "scan " << scan;
    if (scan == 1) {
      after_first = open_descriptors();
      rss_first = status_kib("VmRSS:");
    }
  }
  long rss_last = status_kib("VmRSS:");
  std::vector<std::string> after_last = open_descriptors();

  EXPECT_EQ(after_last.size(), after_first.size()) << "descriptors after the first scan and after the last";
  EXPECT_EQ(after_last, after_first);
  printf("    %d scans: %zu open descriptors after the first and %zu after the last; resident memory "
         "%ld KiB after the first, %ld KiB after the last (%+ld KiB)\n",
         scans, after_first.size(), after_last.size(), rss_first, rss_last, rss_last - rss_first);
  RecordProperty("scans", scans);
  RecordProperty("rss_first_kib", static_cast<int>(rss_first));
  RecordProperty("rss_last_kib", static_cast<int>(rss_last));

  shut_down_as_main_does();
  sim_stop(sim);
}

}  // namespace
