// The "Scanner Search" window as the main window's Add command opens it:
// the first opening, and a Ctrl-C break (SIGINT) that closes it as the close
// gadget does while the main window stays. A binary of its own, so that no
// other test has typed an address before.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <string>

#include "app/reqwin.h"
#include "app/window.h"
#include "platform/signals.h"
#include "tests/support/mdns_peer.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace {

constexpr int64_t kBackstopMs = 20000;  // a loop still running then has failed

class AddWindowFromMain : public ::testing::Test {
 protected:
  void SetUp() override {
    test_open_main_window();
    platform_signals_init();
  }
};

TEST_F(AddWindowFromMain, TheFirstOpeningShowsAnEmptyField) {
  ASSERT_EQ(reqwin_open(), 1);
  EXPECT_STREQ(ui_get_text(ipobjects[ipobj_address_field]), "");
  EXPECT_TRUE(mdns_found_rows().empty());
  reqwin_close();
}

TEST_F(AddWindowFromMain, SigintClosesTheSearchWindowAndTheMainWindowStays) {
  int step = 0;
  bool search_closed_while_main_ran = false;
  int64_t begin = mdns_now_ms();
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    if (step == 0 && test_top_window("Scanner Search") != nullptr) {
      raise(SIGINT);
      step = 1;
    } else if (step == 1 && test_top_window("Scanner Search") == nullptr) {
      // The main window's loop goes on: it still takes its close gadget.
      search_closed_while_main_ran = true;
      test_top_window("Quillet")->close();
      step = 2;
    } else if (mdns_now_ms() - begin > kBackstopMs) {
      for (QWidget* widget : QApplication::topLevelWidgets()) widget->close();
    }
  });
  user.start(5);
  ui_button_press(objects[obj_add_button]);
  handle_input(objects[obj_window]);
  user.stop();

  EXPECT_TRUE(search_closed_while_main_ran);
  EXPECT_EQ(step, 2);
  EXPECT_EQ(platform_break_pending(), 0) << "the search window took the break";
  EXPECT_EQ(listbrowser_searchscanner, nullptr) << "the found list is freed with the window";
  EXPECT_EQ(ipobjects[ipobj_window], nullptr);
  EXPECT_NE(test_top_window("Quillet"), nullptr) << "the program, not the toolkit, closes the main window";
}

TEST_F(AddWindowFromMain, SigintDuringASearchEndsItAndClosesTheSearchWindow) {
  int step = 0;
  bool backstop = false;
  int64_t begin = mdns_now_ms();
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    if (step == 0 && test_top_window("Scanner Search") != nullptr) {
      ui_button_press(ipobjects[ipobj_search_button]);
      step = 1;
    } else if (step == 1 && std::string(ui_get_text(objects[obj_status])) == "Serching For Scanners") {
      raise(SIGINT);
      step = 2;
    } else if (step == 2 && test_top_window("Scanner Search") == nullptr) {
      test_top_window("Quillet")->close();
      step = 3;
    } else if (mdns_now_ms() - begin > kBackstopMs && !backstop) {
      backstop = true;
      for (QWidget* widget : QApplication::topLevelWidgets()) widget->close();
    }
  });
  user.start(5);
  ui_button_press(objects[obj_add_button]);
  handle_input(objects[obj_window]);
  user.stop();

  EXPECT_FALSE(backstop) << "the search ran on after SIGINT";
  EXPECT_EQ(step, 3);
  EXPECT_EQ(platform_break_pending(), 0) << "the search window took the break";
  EXPECT_EQ(ipobjects[ipobj_window], nullptr);
}

}  // namespace
