// SIGTERM while the "Scanner Search" window is open: the window closes, the
// break stays pending, so the main window's loop ends as well and writes
// the settings file with the scanners of this run. A binary of its own: the
// break stays pending for the rest of the process.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/reqwin.h"
#include "app/settings.h"
#include "app/window.h"
#include "platform/signals.h"
#include "tests/support/mdns_peer.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace {

constexpr int64_t kBackstopMs = 20000;  // a loop still running then has failed
constexpr const char* kAddedName = "Added Before The Logout";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AddWindowTerm, SigtermDuringASearchEndsItClosesTheSearchWindowThenEndsTheMainLoopWithTheSettingsWritten) {
  test_open_main_window();
  platform_signals_init();
  const std::string settings_path = test_drawer_dir() + "/Quillet.settings";
  unlink(settings_path.c_str());

  int step = 0;
  bool backstop = false;
  int64_t begin = mdns_now_ms();
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    if (step == 0 && test_top_window("Scanner Search") != nullptr) {
      ui_button_press(ipobjects[ipobj_search_button]);
      step = 2;
    } else if (step == 2 && strcmp(ui_get_text(objects[obj_status]), "Serching For Scanners") == 0) {
      // During the search, a scanner added in this run, as Add Scanner appends it.
      ScannerRecord* slot = &printers[settings.scanner_count++];
      memset(slot, 0, sizeof *slot);
      snprintf(slot->name, sizeof slot->name, "%s", kAddedName);
      snprintf(slot->address, sizeof slot->address, "%s", "10.1.2.3");
      slot->port = 80;
      add_printer_to_listbrowser(kAddedName);
      raise(SIGTERM);
      step = 1;
    } else if (mdns_now_ms() - begin > kBackstopMs) {
      backstop = true;
      for (QWidget* widget : QApplication::topLevelWidgets()) widget->close();
    }
  });
  user.start(5);
  ui_button_press(objects[obj_add_button]);
  handle_input(objects[obj_window]);
  user.stop();

  EXPECT_FALSE(backstop) << "the loops did not end on SIGTERM";
  EXPECT_EQ(step, 1) << "no search ran";
  EXPECT_EQ(test_top_window("Scanner Search"), nullptr);
  EXPECT_EQ(listbrowser_searchscanner, nullptr);
  EXPECT_EQ(platform_end_requested(), 1);
  EXPECT_NE(read_file(settings_path).find(kAddedName), std::string::npos)
      << "the settings file does not hold the scanner added in this run";
}

}  // namespace
