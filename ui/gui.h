// Toolkit set-up and teardown, the message requester, the rows of the main
// scanner list, the main window's controls and the directory requester.
//
//   1. Set-up and clean-up   init_classes ... cleanup_classes
//   2. Services              showInfoRequester, add_printer_to_listbrowser
//   3. Main window           objects, create_gui_pages
//   4. Directory requester   filerequester
#pragma once

#include "escl/device.h"
#include "ui/toolkit.h"

// Set-up steps give 0 or 20; each clean-up takes that code and returns it
// unchanged, skipping whatever was never made.
constexpr int kSetupOk = 0;
constexpr int kSetupFailed = 20;

// ---------------------------------------------------------------------------
// 1. Set-up and clean-up, in the order main calls them.

// Brings up the toolkit (a display is needed). 0 or 20.
int init_classes();
// Loads the four button pictures from PROGDIR:gadgets/. 0 or 20; all four
// are tried before any is tested.
int init_objects();
// Makes the main scanner list and its columns ("Printer name", 200, and
// "Address"). 0 or 20.
int init_listbrowsermain();
// Frees every row of the main list, its column and the list.
int cleanup_listbrowsermain(int code);
// Frees the four pictures.
int cleanup_objects(int code);
// Releases the toolkit.
int cleanup_classes(int code);

// The pictures and the main list, owned from set-up to clean-up.
extern UiImage* aiss_drawer;
extern UiImage* aiss_add;
extern UiImage* aiss_remove;
extern UiImage* aiss_chooser;
extern UiList* listbrowser_printer;
extern UiColumn* ci_printer;
extern UiColumn* ci_address;

// ---------------------------------------------------------------------------
// 2. Services

// Shows `text` in the modal message requester titled "Error" and returns
// when the user has answered. 1 when shown, 0 when it could not be made.
int showInfoRequester(const char* text);

// Appends one row showing a copy of `name` to listbrowser_printer, and
// `address` in its "Address" column. Nothing is added when the row cannot
// be made.
void add_printer_to_listbrowser(const char* name, const char* address = "");
// The row of a record of the scanner table: its name, and its address as
// it would be typed (format_service_text: the bare address, or the form
// with its port, root path or https://).
void add_scanner_to_listbrowser(const ScannerRecord* record);

// ---------------------------------------------------------------------------
// 3. Main window: the table of object handles. A control's identifier is its
// slot number.

constexpr int kObjectSlots = 48;
enum ObjectSlot {
  obj_window = 0,
  obj_main_column = 1,
  obj_root_group = 2,
  obj_resolution_row = 3,
  obj_directory_row = 4,
  obj_status_row = 5,
  obj_filename_label = 7,
  obj_resolution_label = 8,
  obj_directory_label = 9,
  obj_status_label = 10,
  obj_scan_button = 12,
  obj_scanner_list = 13,
  obj_format_chooser = 14,
  obj_format_text = 15,
  obj_resolution_chooser = 16,
  obj_resolution_text = 17,
  obj_filename = 19,
  obj_directory_button = 20,
  obj_directory = 21,
  obj_status = 22,
  obj_remove_button = 23,
  obj_add_button = 24,
  obj_colour_chooser = 26,
  obj_colour_text = 27,
  obj_source_chooser = 28,
  obj_source_text = 29,
  obj_pages_chooser = 30,
  obj_pages_text = 31,
  obj_pages_heading = 32,  // "N pages" above the page view
  obj_page_view = 33,      // "Scanned pages"; reports a page the desktop could not open, a
                           // change of its selection and a drop of its pages
  // The edits of a document in the page view, in a row under it (app/edits.h).
  obj_rotate_left_button = 34,
  obj_rotate_right_button = 35,
  obj_delete_page_button = 36,
  obj_move_up_button = 37,
  obj_move_down_button = 38,
  obj_rotate_even_button = 39,
  obj_interleave_button = 40,
  obj_undo_button = 41,
  obj_add_to_document = 42,  // "Add to document" check box under the page view
  obj_preview_button = 43,     // "Preview", beside Scan
  obj_area_label = 44,         // "Area: 120 × 80 mm" under the preview
  obj_whole_page_button = 45,  // "Whole page": the dragged area cleared
  obj_preview_pane = 46,       // the preview's picture; reports a dragged rectangle
  obj_page_tabs = 47,          // the tabs "Scanned pages" and "Preview"
};
constexpr int kTabPages = 0;    // obj_page_tabs' "Scanned pages"
constexpr int kTabPreview = 1;  // and its "Preview"
extern Object objects[kObjectSlots];

// The labels of the four choosers and their counts: escl/device.h.

// The four groups that create_gui_pages leaves for main.
extern Object layout_top;
extern Object layout_left;
extern Object layout_right;
extern Object layout_bottom;

// Creates every control of the main window and the four groups, with the
// choosers' initial choices and the file fields' texts from `settings`
// (load_settings runs first; empty texts give "Scan" and "RAM:").
void create_gui_pages();

// ---------------------------------------------------------------------------
// 4. Directory requester

// Lets the user pick a directory, starting in the directory that the "Save
// Directory" field names (in "RAM:" when it names none); a confirmed choice
// becomes the text of the field. Returns 0.
int filerequester();
