// The "Scanner Search" window: its controls, its event loop and its four
// commands (search, typed address, row clicked, add).

#include "app/reqwin.h"

#include <cstdio>
#include <cstdlib>

#include "app/settings.h"
#include "discovery/mdns.h"
#include "escl/scan.h"
#include "net/network.h"
#include "platform/signals.h"
#include "ui/gui.h"

Object ipobjects[kIpObjectSlots];
char buffer_testscan[kTestscanSize];
UiList* listbrowser_searchscanner = nullptr;
UiColumn* ci_searchscanner = nullptr;

const char* const kScannerListFullText = "The scanner list is full. Remove a scanner first.";

namespace {

constexpr int kWindowWidth = 600;   // inner size of the window
constexpr int kWindowHeight = 300;
constexpr int kGroupSpacing = 4;    // frame around each column's content
constexpr int kColumnWidth = 200;   // the found list's column
constexpr int kHttpPort = 80;       // the typed-address connection test

UiRow* node_printer = nullptr;  // list cursors; no state between operations
UiRow* next_printer = nullptr;

void set_status(const char* text) { ui_set_text(objects[obj_status], text); }

// A fresh identification record, all bytes zero, or nullptr.
ScannerRecord* new_record() { return static_cast<ScannerRecord*>(calloc(1, sizeof(ScannerRecord))); }

// Copies `text` into a fixed field, cut to fit; the field always ends with
// a NUL.
void copy_text(char* field, size_t size, const char* text) {
  int n = snprintf(field, size, "%s", text);
  if (n < 0) field[0] = '\0';
}

// Builds the controls and the window, storing every handle in ipobjects.
void build_window() {
  ipobjects[ipobj_search_button] = ui_button_new(ipobj_search_button, "Search for scanner");
  ipobjects[ipobj_or_label] = ui_label_new("Or\nEnter IP address of scanner", 1);
  ipobjects[ipobj_address_field] = ui_string_new(ipobj_address_field, buffer_testscan, kTestscanSize - 1,
                                                 kUiStringIpAddress, "IP address");
  ipobjects[ipobj_stop_button] = ui_button_new(ipobj_stop_button, "Stop Scanning");
  ui_lock(ipobjects[ipobj_stop_button], 1);
  ipobjects[ipobj_progress_gauge] = ui_gauge_new(ipobj_progress_gauge, 0, 100, "Search progress");
  ui_gauge_set(ipobjects[ipobj_progress_gauge], 0, "");
  ipobjects[ipobj_found_list] = ui_listview_new(ipobj_found_list, listbrowser_searchscanner, ci_searchscanner,
                                                "Found scanners");
  ipobjects[ipobj_add_button] = ui_button_new(ipobj_add_button, "Add Scanner");
  ui_lock(ipobjects[ipobj_add_button], 1);

  // The address field and the found list share the height the others leave.
  Object column = ui_group_new(1, kGroupSpacing);
  ui_group_add(column, ipobjects[ipobj_search_button], 1, nullptr, 1);
  ui_group_add(column, ipobjects[ipobj_or_label], 1, nullptr, 1);
  ui_group_add(column, ipobjects[ipobj_address_field], 0, nullptr, 1);
  ui_group_add(column, ipobjects[ipobj_stop_button], 1, nullptr, 1);
  ui_group_add(column, ipobjects[ipobj_progress_gauge], 1, nullptr, 1);
  ui_group_add(column, ipobjects[ipobj_found_list], 0, nullptr, 1);
  ui_group_add(column, ipobjects[ipobj_add_button], 1, nullptr, 1);
  ipobjects[ipobj_column] = column;

  Object root = ui_group_new(1, kGroupSpacing);
  ui_group_add(root, column, 0, nullptr, 0);
  ipobjects[ipobj_window] = ui_window_new("Scanner Search", kWindowWidth, kWindowHeight, 0, nullptr, root);
}

void clear_ipobjects() {
  for (Object& slot : ipobjects) slot = nullptr;
}

// Appends `text` to the found list as the list control shows it.
void list_found(const char* text) {
  Object list = ipobjects[ipobj_found_list];
  ui_listview_detach(list);
  add_scannersearch_to_listbrowser(text);
  ui_listview_attach(list, listbrowser_searchscanner);
}

}  // namespace

// ---------------------------------------------------------------------------
// The window

int reqwin_open() {
  if (init_listbrowsersearch() != kSetupOk) {
    showInfoRequester("Failed to open window\n");
    cleanup_listbrowsersearch(kSetupFailed);
    return kSetupFailed;
  }
  build_window();
  if (ipobjects[ipobj_window] == nullptr) {
    clear_ipobjects();
    cleanup_listbrowsersearch(0);
    return 0;
  }
  if (ui_window_open(ipobjects[ipobj_window]) != 1) {
    ui_window_dispose(ipobjects[ipobj_window]);
    clear_ipobjects();
    cleanup_listbrowsersearch(0);
    return 0;
  }
  return 1;
}

void reqwin_event_loop() {
  Object window = ipobjects[ipobj_window];
  bool done = false;
  while (!done) {
    int woke = ui_wait(window);
    // A Ctrl-C break closes the window at once, queued events unread. A
    // SIGTERM stays pending, so the main window's loop ends after this one.
    if ((woke & kUiWaitBreak) != 0 && platform_take_break() == 1) break;

    UiEvent event;
    while (ui_next_event(window, &event) == 1) {
      if (event.kind == kUiEventClose) {
        done = true;  // the events queued behind it are still taken
        continue;
      }
      if (event.kind != kUiEventRelease) continue;
      switch (event.id) {
        case ipobj_search_button:
          reqwin_search();
          break;
        case ipobj_address_field:
          reqwin_address_confirmed();
          break;
        case ipobj_found_list:
          reqwin_row_clicked();
          break;
        case ipobj_add_button:
          reqwin_add_scanner();
          break;
        default:
          break;  // "Stop Scanning" is watched by the listener itself
      }
    }
  }
}

void reqwin_close() {
  // The field's text is kept whether or not it was confirmed, so that the
  // next opening shows what was typed last.
  if (ipobjects[ipobj_address_field] != nullptr) {
    copy_text(buffer_testscan, sizeof buffer_testscan, ui_get_text(ipobjects[ipobj_address_field]));
  }
  ui_window_close(ipobjects[ipobj_window]);
  ui_window_dispose(ipobjects[ipobj_window]);
  clear_ipobjects();
  cleanup_listbrowsersearch(0);
}

int reqwin_ip() {
  int opened = reqwin_open();
  if (opened == kSetupFailed) return kSetupFailed;
  if (opened != 1) return 0;
  reqwin_event_loop();
  reqwin_close();
  return 0;
}

// ---------------------------------------------------------------------------
// The found list

int init_listbrowsersearch() {
  listbrowser_searchscanner = ui_list_new();
  ci_searchscanner = ui_column_new("Scanner name", kColumnWidth);
  if (listbrowser_searchscanner == nullptr || ci_searchscanner == nullptr) return kSetupFailed;
  return kSetupOk;
}

int cleanup_listbrowsersearch(int code) {
  if (listbrowser_searchscanner != nullptr) {
    node_printer = ui_list_first(listbrowser_searchscanner);
    while (node_printer != nullptr) {
      next_printer = ui_row_next(node_printer);
      ui_list_remove(listbrowser_searchscanner, node_printer);
      ui_row_free(node_printer);
      node_printer = next_printer;
    }
    next_printer = nullptr;
  }
  if (ci_searchscanner != nullptr) ui_column_free(ci_searchscanner);
  ci_searchscanner = nullptr;
  if (listbrowser_searchscanner != nullptr) ui_list_free(listbrowser_searchscanner);
  listbrowser_searchscanner = nullptr;
  return code;
}

void add_scannersearch_to_listbrowser(const char* text) {
  UiRow* row = ui_row_new(text);
  if (row != nullptr) ui_list_append(listbrowser_searchscanner, row);
}

// ---------------------------------------------------------------------------
// Commands

void reqwin_search() {
  ui_lock(ipobjects[ipobj_search_button], 1);
  ui_lock(ipobjects[ipobj_stop_button], 0);
  ui_lock(ipobjects[ipobj_address_field], 1);
  set_status("Serching For Scanners");

  multicast_listener();  // sends the query itself once it listens

  ui_gauge_set(ipobjects[ipobj_progress_gauge], 0, "");
  ui_lock(ipobjects[ipobj_search_button], 0);
  ui_lock(ipobjects[ipobj_address_field], 0);
  ui_lock(ipobjects[ipobj_stop_button], 1);
  set_status("Idle");
}

void reqwin_address_confirmed() {
  ScannerRecord* record = new_record();
  if (record == nullptr) return;
  copy_text(buffer_testscan, sizeof buffer_testscan, ui_get_text(ipobjects[ipobj_address_field]));
  set_status("Searching For Scanner");

  if (connect_nonblocked(buffer_testscan, kHttpPort) != 1) {
    showInfoRequester("Could not connect to IP address");
  } else if (check_if_escl_scanner(buffer_testscan, record) > 0) {
    // Not looked up first: an address confirmed twice is listed twice.
    list_found(record->address);
  } else {
    showInfoRequester("Not a compatible scanner");
  }

  set_status("Idle");
  free(record);
}

void reqwin_row_clicked() { ui_lock(ipobjects[ipobj_add_button], 0); }

void reqwin_add_scanner() {
  ScannerRecord* record = new_record();
  if (record == nullptr) return;
  Object found = ipobjects[ipobj_found_list];
  UiRow* row = ui_list_at(listbrowser_searchscanner, ui_listview_selected(found));
  if (row == nullptr) {
    free(record);
    return;
  }
  // The table holds ten scanners; with ten known nothing is identified or
  // written, and the address stays listed for when a place is free.
  if (settings.scanner_count >= kMaxScanners) {
    showInfoRequester(kScannerListFullText);
    free(record);
    return;
  }

  char address[kAddressSize];
  copy_text(address, sizeof address, ui_row_text(row));
  if (check_if_escl_scanner(address, record) > 0) {
    ScannerRecord* slot = &printers[settings.scanner_count];
    copy_text(slot->name, sizeof slot->name, record->name);
    copy_text(slot->address, sizeof slot->address, record->address);
    slot->port = record->port;
    slot->version_major = record->version_major;
    slot->version_minor = record->version_minor;

    ui_listview_detach(objects[obj_scanner_list]);
    add_printer_to_listbrowser(slot->name);
    ui_listview_attach(objects[obj_scanner_list], listbrowser_printer);
    settings.scanner_count++;
  } else {
    showInfoRequester("Not a compatible scanner");
  }

  // The picked address leaves the found list, added or not.
  row = ui_list_at(listbrowser_searchscanner, ui_listview_selected(found));
  if (row != nullptr) {
    ui_listview_detach(found);
    ui_list_remove(listbrowser_searchscanner, row);
    ui_row_free(row);
    ui_listview_attach(found, listbrowser_searchscanner);
    ui_listview_clear_selection(found);
  }
  free(record);
}
