// The program's entry: toolkit set-up, the main window, its event loop, and
// the shutdown in a fixed order.

#include "app/window.h"
#include "app/settings.h"
#include "net/tls.h"
#include "platform/signals.h"
#include "ui/gui.h"

// Found by the version query: `strings quillet | grep VER`.
[[gnu::used]] extern const char kVersionTag[] = "$VER:Quillet V1.0A";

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

  load_settings();
  create_gui_pages();

  objects[obj_window] = build_main_window();
  if (objects[obj_window] != nullptr) {
    if (ui_window_open(objects[obj_window])) {
      handle_input(objects[obj_window]);
      ui_window_close(objects[obj_window]);
    }
    ui_window_dispose(objects[obj_window]);
    // Disposing the window disposed every control and group in it.
    for (Object& slot : objects) slot = nullptr;
    layout_top = layout_left = layout_right = layout_bottom = nullptr;
  }

  return cleanup_classes(cleanup_objects(cleanup_listbrowsermain(0)));
}
