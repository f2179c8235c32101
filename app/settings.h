// The window's side of the settings (store/settings.h): the main list's
// rows from the table at start, and the choosers and file fields taken into
// the captured image at each change.
#pragma once

#include "store/settings.h"

// settings_file_load, then one row of the main scanner list for each record.
void load_settings();

// Copies everything the file needs into the captured image: the five
// choosers, the "Add to document" check box, the two file fields (each from `settings` while its control
// does not exist, and written back into `settings`), the main list's count
// and printers. Call it at each change; it writes no file.
void settings_capture();

// settings_capture, then settings_write_captured.
void save_settings();
