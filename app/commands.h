// The commands of the main window's controls.
#pragma once

// Runs the command of the control with identifier `id` (its slot in
// objects); identifiers without a command do nothing.
void run_main_command(int id);

// Installs the function that makes the choosers follow the selected scanner
// (entries it does not offer disabled, see ui_chooser_set_entry_enabled).
// It runs with the selected row (-1 for none) whenever the main list's
// selection changes, and after Remove and Add changed the list; nullptr
// removes it.
void set_selection_follower(void (*follower)(int row));

// The message for a "Save Directory" text that cannot take pages, for the
// problem that platform_check_directory reported and the host path it
// checked, written into `out` (`size` bytes, NUL-terminated). 0 when it did
// not fit (then `out` holds a cut text).
int describe_directory_problem(const char* field, const char* host, int problem, char* out,
                               int size);
