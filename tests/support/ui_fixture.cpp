/*
 * Brings up the program's real toolkit, settings and window controls against a private drawer, so
 * that tests can drive them in-process. Start-up comes first, since it also starts the timer that
 * polls for modal dialogs. That timer fires inside a dialog's own event loop too, so a command
 * blocked on a message box is answered while the test waits in the call. Texts and the one pending
 * dialog handler pass between tests and timer through the globals.
 */
#include "tests/support/ui_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/settings.h"
#include "app/window.h"
#include "platform/paths.h"
#include "ui/gui.h"

namespace {

std::vector<std::string> g_messages;                 // requester texts, in order
std::function<void(void*)> g_next_dialog;            // handler for the next dialog
std::string g_drawer;                                // private drawer directory
QTimer* g_answerer = nullptr;                        // polls for modal dialogs

// Answers whatever modal dialog is open: a message box is recorded and
// confirmed; any other dialog goes to the handler set by the test.
void answer_modal() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr) return;
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    g_messages.push_back(box->text().toStdString());
    // value(0) gives null for a box without buttons, where at(0) would assert; such a box is
    // accepted directly.
    QAbstractButton* ok = box->buttons().value(0);
    if (ok != nullptr) ok->click();
    else box->accept();
    return;
  }
  if (g_next_dialog) {
    // The handler is taken out before it runs, so a timer tick during it cannot run it twice, and
    // a handler it registers for a following dialog is kept.
    auto fn = std::move(g_next_dialog);
    g_next_dialog = nullptr;
    fn(modal);
  }
}

}  // namespace

std::string test_drawer_dir() { return g_drawer; }

void test_ui_start() {
  if (g_answerer != nullptr) return;
  namespace fs = std::filesystem;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  fs::path base = runtime != nullptr ? runtime : fs::temp_directory_path().string();
  fs::path drawer = base / "drawer";
  fs::create_directories(drawer);
  // Overwriting lets a second run in the same runtime directory reuse the drawer, where a plain
  // copy would throw on existing files.
  fs::copy(fs::path(QUILLET_BINARY_DIR) / "Quillet" / "gadgets", drawer / "gadgets",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  g_drawer = drawer.string();
  platform_set_progdir(g_drawer);

  if (init_classes() != kSetupOk || init_objects() != kSetupOk ||
      init_listbrowsermain() != kSetupOk) {
    fprintf(stderr, "test_ui_start: the toolkit could not be set up\n");
    abort();
  }
  load_settings();
  create_gui_pages();

  g_answerer = new QTimer();
  QObject::connect(g_answerer, &QTimer::timeout, answer_modal);
  g_answerer->start(10);
}

namespace {

// The controls are disposed as the program does it: with a window that
// holds them.
void dispose_main_controls() {
  Object column = ui_group_new(1, 0);
  ui_group_add(column, layout_top, 1, nullptr, 0);
  ui_group_add(column, layout_left, 0, nullptr, 0);
  ui_group_add(column, layout_right, 0, nullptr, 0);
  ui_group_add(column, layout_bottom, 1, nullptr, 0);
  ui_window_dispose(ui_window_new("Quillet", 100, 100, 0, nullptr, column));
  // The disposed controls leave stale pointers in the table; nulling them also clears the window
  // slot that test_open_main_window checks.
  for (Object& slot : objects) slot = nullptr;
}

}  // namespace

void test_recreate_main_controls() {
  dispose_main_controls();
  create_gui_pages();
}

void test_restart_main_window() {
  dispose_main_controls();
  // Freed only after the controls are gone, so no list view still shows these rows.
  ui_list_free_rows(listbrowser_printer);
  memset(printers, 0, sizeof printers);
  settings = Settings{};
  load_settings();
  create_gui_pages();
}

void test_open_main_window() {
  test_ui_start();
  if (objects[obj_window] != nullptr) return;
  objects[obj_window] = build_main_window();
  if (objects[obj_window] == nullptr || ui_window_open(objects[obj_window]) != 1) {
    fprintf(stderr, "test_open_main_window: the main window could not be opened\n");
    abort();
  }
}

void test_clear_main_list() {
  // The list view lets go of the rows before they are freed, and gets the emptied list back.
  ui_listview_detach(objects[obj_scanner_list]);
  ui_list_free_rows(listbrowser_printer);
  ui_listview_attach(objects[obj_scanner_list], listbrowser_printer);
  memset(printers, 0, sizeof printers);
  settings.scanner_count = 0;
}

std::vector<std::string>& test_messages() { return g_messages; }

void test_messages_clear() { g_messages.clear(); }

void test_on_next_dialog(std::function<void(void* dialog)> fn) { g_next_dialog = std::move(fn); }

void test_pump_ms(int ms) {
  QElapsedTimer clock;
  clock.start();
  // With 0 or less no event is processed; a slow handler can overrun the time, as the clock is
  // read only between passes.
  while (clock.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

QWidget* test_top_window(const char* title) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowTitle() == title && widget->isVisible()) return widget;
  }
  return nullptr;
}

QAbstractButton* test_button_named(const char* title, const char* text) {
  QWidget* window = test_top_window(title);
  if (window == nullptr) return nullptr;
  // The search goes through nested children, and a hidden or disabled button matches too.
  for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}
