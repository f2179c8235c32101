// The window's own floor for a job: a window of the program's toolkit with
// one Scan button whose release makes one empty file in DIR, named
// Scan_0000, Scan_0001, ... It asks no scanner and paints nothing of its own: what a click on it costs, from the X server's
// press to the file, is what any command of a window of this toolkit pays
// before its first byte of work (the press and release of the button, each
// drawn by the toolkit, and the event's way through the event loop).
//
//   bench_click DIR      (on a display; ends at its close button or SIGTERM)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/signals.h"
#include "ui/toolkit.h"

namespace {

constexpr int kScanId = 1;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench_click DIR\n");
    return 2;
  }
  if (ui_app_init() != 0) {
    fprintf(stderr, "bench_click: no display\n");
    return 1;
  }
  Object column = ui_group_new(1, 4);
  // The button alone in a window of its height: the window's middle is
  // the button's.
  ui_group_add(column, ui_button_new(kScanId, "Scan"), 0, nullptr, 0);
  Object window = ui_window_new("Click", 320, 40, 0, nullptr, column);
  if (window == nullptr || !ui_window_open(window)) return 1;
  std::string dir = argv[1];
  int made = 0;
  for (bool done = false; !done;) {
    int woke = ui_wait(window);
    if ((woke & kUiWaitBreak) != 0 && platform_take_break()) break;
    UiEvent event;
    while (!platform_end_requested() && ui_next_event(window, &event)) {
      if (event.kind == kUiEventClose) done = true;
      if (event.kind != kUiEventRelease || event.id != kScanId) continue;
      char name[32];  // "/Scan_" and an int's digits
      int n = snprintf(name, sizeof name, "/Scan_%04d", made++);
      if (n < 0 || n >= static_cast<int>(sizeof name)) break;
      int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    if (platform_end_requested()) break;
  }
  ui_window_dispose(window);
  ui_app_cleanup();
  return 0;
}
