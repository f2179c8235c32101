// The "Scanner Search" window: finds scanners by an mDNS search or by a
// typed IPv4 address, and adds a chosen one to the scanner table and the
// main window's list.
//
//   1. State            ipobjects, buffer_testscan, the found list
//   2. The window       reqwin_ip and its steps
//   3. The found list   init_listbrowsersearch ... add_scannersearch_to_listbrowser
//   4. Commands         one per control that reports
#pragma once

#include "ui/toolkit.h"

// ---------------------------------------------------------------------------
// 1. State

// The window's object handles; a control's identifier is its slot.
constexpr int kIpObjectSlots = 9;
enum IpObjectSlot {
  ipobj_window = 0,
  ipobj_column = 1,
  ipobj_or_label = 2,
  ipobj_search_button = 3,
  ipobj_address_field = 4,
  ipobj_stop_button = 5,
  ipobj_progress_gauge = 6,
  ipobj_found_list = 7,
  ipobj_add_button = 8,
};
extern Object ipobjects[kIpObjectSlots];

// The address field's text, kept across openings of the window (never
// cleared): 23 characters + 1 for the NUL.
constexpr int kTestscanSize = 24;
extern char buffer_testscan[kTestscanSize];

// The found list's rows (IPv4 address texts, in the order added) and its
// column "Scanner name"; made by init_listbrowsersearch and freed by
// cleanup_listbrowsersearch, so they live for one opening of the window.
extern UiList* listbrowser_searchscanner;
extern UiColumn* ci_searchscanner;

// Shown when "Add Scanner" finds the scanner table full.
extern const char* const kScannerListFullText;

// ---------------------------------------------------------------------------
// 2. The window

// Builds and opens the window, runs its event loop until the close gadget
// or a Ctrl-C break, then closes and frees it with its found list. Returns
// 0, or 20 after "Failed to open window\n" when the found list's storage
// could not be made.
int reqwin_ip();

// The steps of reqwin_ip, for tests that drive the window themselves.
// reqwin_open makes the found list and builds and opens the window: 1 when
// it is open; 0 when it could not be made or opened (then nothing is left
// behind), or 20 after "Failed to open window\n".
int reqwin_open();
// The event loop: runs commands until the close gadget or a Ctrl-C break.
void reqwin_event_loop();
// Closes and disposes of the window with its controls, then frees the
// found list; ipobjects is empty afterwards.
void reqwin_close();

// ---------------------------------------------------------------------------
// 3. The found list

// Makes listbrowser_searchscanner and ci_searchscanner ("Scanner name",
// width 200). 0, or 20 when either is missing.
int init_listbrowsersearch();
// Frees every row, the column and the list; returns `code` unchanged.
int cleanup_listbrowsersearch(int code);
// Appends one row showing a copy of `text`. The caller detaches the rows
// from the list control first and attaches them afterwards. A row that
// cannot be made is not added.
void add_scannersearch_to_listbrowser(const char* text);

// ---------------------------------------------------------------------------
// 4. Commands, each run to its end before the next event is read.

// "Search for scanner": one mDNS search, with the controls and the main
// window's status line showing it.
void reqwin_search();
// Return in the address field: tests buffer_testscan on port 80, identifies
// it and lists it when it is an eSCL scanner.
void reqwin_address_confirmed();
// A row of the found list clicked: enables "Add Scanner".
void reqwin_row_clicked();
// "Add Scanner": identifies the selected address and appends the scanner to
// the table and the main list; the row leaves the found list either way.
void reqwin_add_scanner();
