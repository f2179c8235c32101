// The main window's event loop.

#include "app/window.h"

#include <memory>
#include <new>

#include "app/commands.h"
#include "app/edits.h"
#include "app/settings.h"
#include "platform/idle.h"
#include "platform/signals.h"
#include "ui/gui.h"

namespace {
constexpr int kWorkBufferSize = 512;  // the loop's two working buffers
constexpr int kWindowWidth = 800;     // inner size of the main window
constexpr int kWindowHeight = 600;
}  // namespace

Object build_main_window() {
  // The window's layout: a row of the left and right groups between the top
  // group (at its natural height) and the bottom group.
  Object middle_row = ui_group_new(0, 0);
  ui_group_add(middle_row, layout_left, 0, nullptr, 0);
  ui_group_add(middle_row, layout_right, 0, nullptr, 0);
  objects[obj_main_column] = ui_group_new(1, 0);
  ui_group_add(objects[obj_main_column], layout_top, 1, nullptr, 0);
  ui_group_add(objects[obj_main_column], middle_row, 0, nullptr, 0);
  ui_group_add(objects[obj_main_column], layout_bottom, 1, nullptr, 0);
  objects[obj_root_group] = ui_group_new(1, 4);
  ui_group_add(objects[obj_root_group], objects[obj_main_column], 0, nullptr, 0);

  // The tray icon that stands for the iconified window reports to the
  // window's own event queue, so no separate application port is needed.
  return ui_window_new("Quillet", kWindowWidth, kWindowHeight, 1,
                                      "PROGDIR:Quillet.png", objects[obj_root_group]);
}

void handle_input(Object window_object) {
  // The loop holds two working buffers while it runs; without them it does
  // not run at all, and the settings file is left as it is.
  std::unique_ptr<char[]> work_a(new (std::nothrow) char[kWorkBufferSize]);
  std::unique_ptr<char[]> work_b(new (std::nothrow) char[kWorkBufferSize]);
  if (!work_a || !work_b) {
    showInfoRequester("Could not allocate memory, EXITING");
    return;
  }

  // The choosers follow the selected scanner from the start.
  set_selection_follower(follow_scanner_offer);
  follow_scanner_offer(ui_listview_selected(objects[obj_scanner_list]));

  bool done = false;
  while (!done) {
    int woke = ui_wait(window_object);
    // A break ends the loop at once; events still queued are not handled.
    if ((woke & kUiWaitBreak) != 0 && platform_take_break()) break;

    UiEvent event;
    // An end request ends the loop at once, like a break: it may come from
    // within a command, so events queued behind that command are dropped.
    while (!platform_end_requested() && ui_next_event(window_object, &event)) {
      switch (event.kind) {
        case kUiEventClose:
          done = true;  // the events queued behind it are still handled
          break;
        case kUiEventRelease:
          run_main_command(event.id);
          break;
        case kUiEventIconify:
          ui_window_iconify(window_object);
          break;
        case kUiEventReopen:
          if (!ui_window_reopen(window_object)) done = true;
          break;
        default:
          break;
      }
    }
    if (platform_end_requested()) break;
  }
  edits_close();
  save_settings();
}

void end_of_run() {
  save_settings();
  platform_request_abort();
}

