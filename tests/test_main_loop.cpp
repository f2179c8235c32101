// The main window's event loop in-process, on the offscreen toolkit: what
// ends it, which queued events it still handles, and the settings file that
// it writes when it ends.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/settings.h"
#include "app/window.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace {

std::string settings_path() { return test_drawer_dir() + "/Quillet.settings"; }

QWidget* main_window_widget() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowTitle() == "Quillet" && widget->isVisible()) return widget;
  }
  return nullptr;
}

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_open_main_window();
    test_pump_ms(50);
    test_messages_clear();
    unlink(settings_path().c_str());
  }
};

TEST_F(MainLoopTest, EventsQueuedBehindTheCloseAreStillHandled) {
  ASSERT_NE(main_window_widget(), nullptr);
  main_window_widget()->close();              // queues the close event
  ui_button_press(objects[obj_scan_button]);  // and a released Scan behind it
  handle_input(objects[obj_window]);
  EXPECT_EQ(test_messages(), std::vector<std::string>{"No scanner is selected"});
  struct stat st;
  EXPECT_EQ(stat(settings_path().c_str(), &st), 0) << "the settings file is written";
  EXPECT_EQ(st.st_size, 20);
  EXPECT_NE(main_window_widget(), nullptr) << "the program, not the toolkit, closes the window";
}

TEST_F(MainLoopTest, BreakEndsTheLoopWithoutHandlingQueuedEvents) {
  ui_chooser_set(objects[obj_format_chooser], 1);
  ui_button_press(objects[obj_scan_button]);
  raise(SIGINT);
  handle_input(objects[obj_window]);
  EXPECT_TRUE(test_messages().empty()) << "the queued Scan is not handled";
  struct stat st;
  ASSERT_EQ(stat(settings_path().c_str(), &st), 0);
  load_settings();
  EXPECT_EQ(settings.format_index, 1) << "the current choice is written";
  UiEvent event;
  while (ui_next_event(objects[obj_window], &event)) {
  }
}

}  // namespace
