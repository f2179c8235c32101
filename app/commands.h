// The commands of the main window's controls (the edits of a document in
// the page view: app/edits.h).
#pragma once

#include <cstdint>

#include "escl/scan.h"

// Runs the command of the control with identifier `id` (its slot in
// objects); identifiers without a command do nothing.
void run_main_command(int id);

// Locks (1) or unlocks (0) the controls that Scan and Add lock while they
// run, in one repaint of the window.
void lock_busy_set(int locked);

// Installs the function that makes the choosers follow the selected scanner
// (entries it does not offer disabled, see ui_chooser_set_entry_enabled).
// It runs with the selected row (-1 for none) whenever the main list's
// selection changes, and after Remove and Add changed the list; nullptr
// removes it.
void set_selection_follower(void (*follower)(int row));

// The follower of the main window: makes the data-format, "Colour" and
// "Source" choosers follow the scanner of `row` (-1 or a row outside the
// table: none). Entries that its stored capabilities do not list, for the
// source in use, are disabled and unticked (all are enabled without a
// scanner or capabilities); each chooser's own choice stays. The text
// beside each chooser shows the chosen entry's label; its tooltip and
// accessible description say what a job sends ("Sent as 150 dpi", "Sent as
// Grey"; for a data format that is not offered, the job's message "The
// scanner does not offer PDF").
void follow_scanner_offer(int row);

// The scan request of the window's choosers and fields for `record`: the
// data-format entry (-1 while the chooser has none), the resolution, colour
// and source chosen (the saved choices while a chooser has none), the
// "Save Directory" and "Save Filename" texts.
void window_scan_request(ScannerRecord* record, ScanRequest* ask);

// At start, once the main window shows: makes the document of every
// unfinished document scan that a crash left in the remembered Save
// Directory or in RAM: (escl_recover_documents), one message each.
void recover_unfinished_scans();

// One escl_scan of the window's request for `record`, told to the window as
// Scan tells it (its messages in the message box); for tests that run the
// job without the status check.
int32_t window_scan(ScannerRecord* record);
