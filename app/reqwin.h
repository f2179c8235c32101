// The "Scanner Search" window: finds scanners by an mDNS search or by a
// typed address, and adds a chosen one to the scanner table and the main
// window's list.
//
//   1. State            ipobjects, buffer_testscan, the found list
//   2. The window       reqwin_ip and its steps
//   3. The found list   init_listbrowsersearch ... found_list_add
//   4. Commands         one per control that reports, and the events of a search
#pragma once

#include "escl/address.h"
#include "app/settings.h"
#include "escl/device.h"
#include "store/table.h"
#include "ui/toolkit.h"

// ---------------------------------------------------------------------------
// 1. State

// The window's object handles; a control's identifier is its slot.
constexpr int kIpObjectSlots = 10;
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
  ipobj_none_found_label = 9,  // "No scanners found" after a search without a row
};
extern Object ipobjects[kIpObjectSlots];

// The address field's text, kept across openings of the window (never
// cleared): an address or a URL (escl/address.h), 255 characters + 1 for
// the NUL.
constexpr int kTestscanSize = kTypedAddressMax + 1;
extern char buffer_testscan[kTestscanSize];

// The found list's rows (the text a user would type for each service,
// format_service_text, in the order added) and its columns "Scanner name"
// (that text) and "Make and model" (the name announced for it, if any);
// made by init_listbrowsersearch and freed by cleanup_listbrowsersearch, so
// they live for one opening of the window. Beside each row the program
// keeps its service and the name the network gave it. A flood of forged
// answers must not grow it without end: it holds kMaxFoundRows rows.
constexpr int kMaxFoundRows = 64;
extern UiList* listbrowser_searchscanner;
extern UiColumn* ci_searchscanner;
extern UiColumn* ci_searchname;  // "Make and model": the announced TXT "ty" name

// The texts of "Add Scanner" and the typed address: store/table.h.
// Shown when a typed scanner answered but the found list is full.
extern const char* const kFoundListFullText;
// Said under the found list when a search ends without a row.
extern const char* const kNoScannersFoundText;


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
// The event loop: runs commands until the close gadget or Escape (also one
// used during a search or an identification) or a Ctrl-C break.
void reqwin_event_loop();
// Closes and disposes of the window with its controls, then frees the
// found list; ipobjects is empty afterwards.
void reqwin_close();

// ---------------------------------------------------------------------------
// 3. The found list

// Makes listbrowser_searchscanner, ci_searchscanner ("Scanner name",
// width 200) and ci_searchname ("Make and model"). 0, or 20 when one is missing.
int init_listbrowsersearch();
// Frees every row, the column and the list; returns `code` unchanged.
int cleanup_listbrowsersearch(int code);
// Appends one row showing a copy of `text`, for the service that `text`
// names as a typed address would (parse_scanner_address), with no name.
// The caller detaches the rows from the list control first and attaches
// them afterwards. Nothing is added when `text` names no service, the
// service is listed already, the list holds kMaxFoundRows rows, or the row
// cannot be made.
void add_scannersearch_to_listbrowser(const char* text);

// Results of found_list_add.
constexpr int kFoundAdded = 1;
constexpr int kFoundKnown = 0;   // a row shows that service already
constexpr int kFoundFull = -1;   // kMaxFoundRows rows, or no room for the row
// Lists `service` with the row text format_service_text gives it and
// `name` (already made safe; "" when none) beside it, detaching and
// attaching the list control itself. Returns one of the results above.
int found_list_add(const ScannerService* service, const char* name);
// The service of found-list row `index`, or nullptr.
const ScannerService* found_list_service(int index);

// ---------------------------------------------------------------------------
// 4. Commands, each run to its end before the next event is read.

// One listen (multicast_listener) of the open window: the gauge, the found
// list (found_list_add) and the window's events in every tick. Returns what
// the listen returns; a failed socket set-up writes the settings file and
// ends the program with status 1.
int32_t reqwin_listen();

// "Search for scanner": one mDNS search, with the controls and the main
// window's status line showing it. An abandon request is cleared when it
// begins and when it ends.
void reqwin_search();
// Takes the window's queued events while a search runs, from inside the
// listen's cycles: a row click and "Add Scanner" run their commands; the
// close gadget ends the search, and the window's loop then closes the
// window. Returns 1 when the search must end, else 0.
int reqwin_take_search_events();
// Return in the address field: reads buffer_testscan as an address; a bare
// a.b.c.d is identified by check_if_escl_scanner (ports 80 and 443 at
// once), any other form by identify_service at its own scheme, port and
// path; an eSCL scanner is listed unless a row shows that service already.
// The close button, Escape and a Ctrl-C break (or the request to end the
// program) abandon the identification at once, with nothing shown, and
// stay for the window's loop, which closes the window.
void reqwin_address_confirmed();
// A row of the found list clicked: enables "Add Scanner".
void reqwin_row_clicked();
// "Add Scanner": identifies the selected row's service and appends the
// scanner to the table and the main list, unless the main list has it
// already; the row leaves the found list either way. Its name is made safe
// (safe_display_name) with the name the network announced, then the
// address, in its place when the scanner gave none. Its identification is
// abandoned as reqwin_address_confirmed's is.
void reqwin_add_scanner();

// The duplicate check of "Add Scanner", scanner_table_has: store/table.h.
