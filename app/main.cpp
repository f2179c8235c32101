// The program's entry: toolkit set-up, the main window, its event loop, and
// the shutdown in a fixed order.

#include <cstdlib>

#include "app/commands.h"
#include "app/window.h"
#include "app/settings.h"
#include "net/tls.h"
#include "platform/signals.h"
#include "store/lock.h"
#include "ui/gui.h"

// Found by the version query: `strings quillet | grep VER`.
[[gnu::used]] extern const char kVersionTag[] = "$VER:Quillet V1.0A";

namespace {

// When the X server goes away, Qt's X11 layer ends the process itself with
// exit code 1, from wherever it is. The settings are then written from a
// plain copy kept up to date at every change, by a writer that touches no
// Qt object; it runs from the exit hook only while the main loop runs (a
// normal end has written the file already).
void (*g_lost_display_writer)() = nullptr;
bool g_loop_running = false;

void write_settings_at_exit() {
  if (g_loop_running && g_lost_display_writer != nullptr) g_lost_display_writer();
}

// Installs the Qt-free writer that the exit hook runs; nullptr removes it.
void set_lost_display_writer(void (*writer)()) { g_lost_display_writer = writer; }

}  // namespace

int main() {
  tls_global_init();  // SIGPIPE ignored from the start; a failure leaves HTTPS scanners unreached
  if (init_classes() != kSetupOk) {
    showInfoRequester("Exiting classes\n");
    return cleanup_classes(kSetupFailed);
  }
  if (init_objects() != kSetupOk) {
    showInfoRequester("Exiting objects\n");
    return cleanup_classes(cleanup_objects(kSetupFailed));
  }
  if (init_listbrowsermain() != kSetupOk) {
    showInfoRequester("Exiting listbrowsers\n");
    return cleanup_classes(cleanup_objects(cleanup_listbrowsermain(kSetupFailed)));
  }

  // Every change the user makes refreshes the settings' plain copy, which
  // the exit hook writes when the display is lost.
  ui_set_change_hook(settings_capture);
  set_lost_display_writer(settings_write_captured);
  atexit(write_settings_at_exit);
  ui_set_end_hook(end_of_run);

  // While the window runs, quillet-scan changes no scanner behind its back.
  settings_hold_for_window();
  load_settings();
  create_gui_pages();
  ui_changed();  // the plain copy starts from what was loaded

  objects[obj_window] = build_main_window();
  if (objects[obj_window] != nullptr) {
    if (ui_window_open(objects[obj_window])) {
      g_loop_running = true;
      recover_unfinished_scans();
      handle_input(objects[obj_window]);
      g_loop_running = false;
      ui_window_close(objects[obj_window]);
    }
    ui_window_dispose(objects[obj_window]);
    // Disposing the window disposed every control and group in it.
    for (Object& slot : objects) slot = nullptr;
    layout_top = layout_left = layout_right = layout_bottom = nullptr;
  }

  ui_set_end_hook(nullptr);
  return cleanup_classes(cleanup_objects(cleanup_listbrowsermain(0)));
}
