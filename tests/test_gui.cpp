// The main window's controls as a start-up makes them, on the offscreen
// toolkit: the remembered file fields and choices, the colour and source
// choosers beside the others, and every chosen text whole at the window's
// smallest size. Keeps screenshots under build/artifacts/.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QToolButton>
#include <QWidget>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/settings.h"
#include "app/window.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace {

// The tests fill the shared settings, build the main controls from them and read the result back
// by two routes: the ui calls on the objects array, and the toolkit's own widgets, found by their
// accessible names. The settings and the objects outlive a single test, so a test sets what it
// depends on before it makes the controls again. Sizes and pictures are taken after the event loop
// has run for a moment. The gauge test needs no main window and opens one of its own. A lookup
// gives the first match that is not a label, or nullptr.
QWidget* find_control(const char* name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    for (QWidget* widget : top->findChildren<QWidget*>()) {
      // A label can carry the same accessible name as the control it describes, so labels are
      // passed over.
      if (widget->accessibleName() == name && qobject_cast<QLabel*>(widget) == nullptr) return widget;
    }
  }
  return nullptr;
}

// The array is taken by reference so that sizeof gives the whole field. snprintf returns the
// length the text needed, so a text that does not fit fails here and is not taken for a saved one.
// The assertion leaves this helper alone; the calling test goes on.
void set_saved(char (&field)[kSavePathSize], const char* text) {
  ASSERT_LT(snprintf(field, sizeof field, "%s", text), static_cast<int>(sizeof field));
}

class Gui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_ui_start(); }
};

TEST_F(Gui, RememberedFieldsAndChoicesAreShownAtStart) {
  set_saved(settings.save_directory, "~/Scans");
  set_saved(settings.save_filename, "Receipt");
  settings.colour_index = 1;
  settings.source_index = 2;
  // The controls take their texts and choices from the settings when they are made, so this must
  // follow the assignments.
  test_recreate_main_controls();
  EXPECT_STREQ(ui_get_text(objects[obj_directory]), "~/Scans");
  EXPECT_STREQ(ui_get_text(objects[obj_filename]), "Receipt");
  EXPECT_EQ(ui_chooser_get(objects[obj_colour_chooser]), 1);
  EXPECT_STREQ(ui_get_text(objects[obj_colour_text]), "Grey");
  EXPECT_EQ(ui_chooser_get(objects[obj_source_chooser]), 2);
  EXPECT_STREQ(ui_get_text(objects[obj_source_text]), "Feeder, both sides");

  // Nothing saved, or a choice outside the lists: the first start's texts.
  settings.save_directory[0] = '\0';
  settings.save_filename[0] = '\0';
  // One index is too high and the other is below zero, which covers both ends of the range check.
  settings.colour_index = 7;
  settings.source_index = -1;
  test_recreate_main_controls();
  EXPECT_STREQ(ui_get_text(objects[obj_directory]), "RAM:");
  EXPECT_STREQ(ui_get_text(objects[obj_filename]), "Scan");
  EXPECT_STREQ(ui_get_text(objects[obj_colour_text]), "Colour");
  EXPECT_STREQ(ui_get_text(objects[obj_source_text]), "Flatbed");
}

struct ChooserCase {
  const char* name;
  const char* text_name;
  const char* tooltip;
  // The entries in menu order, ended by an empty string and not by a null pointer.
  const char* const* labels;
};

TEST_F(Gui, ColourAndSourceChoosersAreLikeTheOthersAndNoTextIsCut) {
  // An earlier test may have left its own choices in the shared settings, even some outside the
  // lists.
  settings = Settings{};
  test_recreate_main_controls();
  test_open_main_window();
  const ChooserCase cases[] = {
      {"Data format", "Chosen data format", "Choose the data format", output_dataformat},
      {"Resolution", "Chosen resolution", "Choose the resolution", dotsperinches},
      {"Colour", "Chosen colour", "Choose colour, grey or black and white", colour_modes},
      {"Source", "Chosen source", "Choose the flatbed or the feeder", input_sources},
  };
  QWidget* window = objects[obj_window] != nullptr ? find_control("Scan")->window() : nullptr;
  ASSERT_NE(window, nullptr);
  window->resize(window->minimumSizeHint());
  // The new size reaches the layout through the event loop; widths read before this could still be
  // the old ones.
  test_pump_ms(100);
  for (const ChooserCase& c : cases) {
    auto* chooser = qobject_cast<QToolButton*>(find_control(c.name));
    ASSERT_NE(chooser, nullptr) << c.name;
    EXPECT_EQ(chooser->toolTip().toStdString(), c.tooltip);
    ASSERT_NE(chooser->menu(), nullptr);
    int entries = 0;
    while (c.labels[entries][0] != '\0') {
      EXPECT_EQ(chooser->menu()->actions().value(entries)->text().toStdString(), c.labels[entries]);
      entries++;
    }
    // The loop compares as many entries as there are labels; this catches a menu that has more.
    EXPECT_EQ(chooser->menu()->actions().size(), entries) << c.name;
    auto* text = qobject_cast<QLineEdit*>(find_control(c.text_name));
    ASSERT_NE(text, nullptr) << c.text_name;
    EXPECT_TRUE(text->isReadOnly());
    // Every entry fits whole in its display at the smallest window size.
    for (int i = 0; i < entries; i++) {
      int needed = text->fontMetrics().horizontalAdvance(QString::fromUtf8(c.labels[i]));
      // The width is measured in the display's own font, and 8 pixels of the room are held back:
      // contents 100 wide take a text of at most 92.
      EXPECT_LE(needed, text->contentsRect().width() - 8) << c.labels[i] << " is cut";
    }
  }
  std::filesystem::path artifacts = std::filesystem::path(QUILLET_BINARY_DIR) / "artifacts";
  // Saving a picture does not make missing directories. One that exists already is no error.
  std::filesystem::create_directories(artifacts);
  // These texts go straight into the displays, with no choice made in the choosers, so that the
  // picture shows long entries at the smallest size.
  ui_set_text(objects[obj_format_text], "JPEG/Exif");
  ui_set_text(objects[obj_colour_text], "Black and White");
  ui_set_text(objects[obj_source_text], "Feeder, both sides");
  test_pump_ms(50);
  EXPECT_TRUE(window->grab().save(QString::fromStdString((artifacts / "main-window-smallest.png").string())));
}

TEST_F(Gui, AnEmptyGaugeDoesNotLookLikeATextField) {
  Object column = ui_group_new(1, 6);
  Object empty = ui_gauge_new(1, 0, 100, "Search progress");
  Object moving = ui_gauge_new(2, 0, 100, "Search progress");
  Object field = ui_string_new(3, "", 20, 0, "Field");
  ui_group_add(column, empty, 1, nullptr, 0);
  ui_group_add(column, moving, 1, nullptr, 0);
  ui_group_add(column, field, 1, nullptr, 0);
  Object window = ui_window_new("Gauges", 360, 120, 0, nullptr, column);
  ASSERT_EQ(ui_window_open(window), 1);
  // One gauge stays empty and the other stands at 40 of 100, so the picture shows both states.
  ui_gauge_set(moving, 40, "Searching");
  test_pump_ms(50);
  QWidget* top = find_control("Field")->window();
  QWidget* gauge = find_control("Search progress");
  EXPECT_NE(gauge->palette().color(QPalette::Base), find_control("Field")->palette().color(QPalette::Base));
  // Equal heights pass: beside a field 24 high, a gauge may be up to 24.
  EXPECT_LT(gauge->height(), find_control("Field")->height() + 1);
  std::filesystem::path artifacts = std::filesystem::path(QUILLET_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(top->grab().save(QString::fromStdString((artifacts / "gauges.png").string())));
  ui_window_close(window);
  ui_window_dispose(window);
}

}  // namespace
