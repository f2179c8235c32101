// The main window's event loop.
#pragma once

#include "ui/toolkit.h"

// Joins the four groups of create_gui_pages into the window's layout tree
// (slots 1 and 2) and creates the window object "Quillet"; nullptr when it
// cannot be made.
Object build_main_window();

// Runs the main window's event loop until the close button, a Ctrl-C break,
// an end request or a failed reopening ends it; every released control runs
// its command; the choosers follow the selected scanner meanwhile
// (follow_scanner_offer). Writes the settings file when it ends normally.
void handle_input(Object window_object);

// The end of the run at any moment (SIGTERM, SIGHUP, the close button
// during a command): writes the settings file first, then asks the work in
// progress to be abandoned (a job on the scanner is deleted). The toolkit's
// end hook (ui_set_end_hook).
void end_of_run();
