// The "Scanner Search" window: its controls, its event loop and its four
// commands (search, typed address, row clicked, add).
//
// A search does not keep the window waiting: its events are taken in every
// cycle of the listen, so that "Add Scanner" works and the close gadget
// ends the search at once. Neither does an identification: the close
// gadget, Escape and a Ctrl-C break abandon it at once (identify_hook).
// The found list lists a service (scheme, address, port, root) once and
// holds at most kMaxFoundRows rows, and "Add Scanner" refuses a scanner
// that the main list has already.

#include "app/reqwin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "discovery/mdns.h"
#include "escl/scan.h"
#include "platform/idle.h"
#include "platform/signals.h"
#include "app/settings.h"
#include "ui/gui.h"

Object ipobjects[kIpObjectSlots];
char buffer_testscan[kTestscanSize];
UiList* listbrowser_searchscanner = nullptr;
UiColumn* ci_searchscanner = nullptr;
UiColumn* ci_searchname = nullptr;

const char* const kFoundListFullText = "The list of found scanners is full.";
const char* const kNoScannersFoundText = "No scanners found";

namespace {

constexpr int kWindowWidth = 600;   // inner size of the window
constexpr int kWindowHeight = 300;
constexpr int kGroupSpacing = 4;    // frame around each column's content
constexpr int kColumnWidth = 200;   // the found list's column

UiRow* node_printer = nullptr;  // list cursors; no state between operations
UiRow* next_printer = nullptr;

// Beside each row of the found list, in the same order: its service and
// the name the network announced for it.
struct FoundRow {
  ScannerService service;
  char name[kNameSize];  // made safe already; "" when none was announced
  // A typed address is identified when it is confirmed; "Add Scanner" then
  // takes that record instead of asking the scanner again (a plain server
  // on 443 would cost the TLS probe's silence a second time).
  bool identified;
  ScannerRecord record;
};
FoundRow found_rows[kMaxFoundRows];
int found_count = 0;          // rows in found_rows and in listbrowser_searchscanner
bool close_requested = false; // the close gadget was taken during a search
void (*window_hook)() = nullptr;  // the hook that an identification's own hook stands in front of
bool identify_abandoned = false;  // the identification's hook asked to abandon it

void set_status(const char* text) { ui_set_text(objects[obj_status], text); }

// A fresh identification record, all bytes zero, or nullptr.
ScannerRecord* new_record() { return static_cast<ScannerRecord*>(calloc(1, sizeof(ScannerRecord))); }

// Copies `text` into a fixed field, cut to fit; the field always ends with
// a NUL.
void copy_text(char* field, size_t size, const char* text) {
  int n = snprintf(field, size, "%s", text);
  if (n < 0) field[0] = '\0';
}

int found_index_of(const ScannerService* service) {
  for (int i = 0; i < found_count; i++) {
    if (same_service(&found_rows[i].service, service) == 1) return i;
  }
  return -1;
}

// Appends the row and its service; the caller detaches and attaches.
int append_found(const char* text, const ScannerService* service, const char* name) {
  if (found_index_of(service) >= 0) return kFoundKnown;
  if (found_count >= kMaxFoundRows) return kFoundFull;
  UiRow* row = ui_row_new(text);
  if (row == nullptr) return kFoundFull;
  // The name column shows what the network or the scanner called it, not
  // the address that stands in for a missing name.
  if (strcmp(name, service->address) != 0) ui_row_set_column(row, 1, name);
  ui_list_append(listbrowser_searchscanner, row);
  ui_set_text(ipobjects[ipobj_none_found_label], "");
  FoundRow& slot = found_rows[found_count++];
  slot.service = *service;
  copy_text(slot.name, sizeof slot.name, name);
  slot.identified = false;
  return kFoundAdded;
}

// Takes found-list row `index` off the list and its service with it.
void remove_found(int index) {
  UiRow* row = ui_list_at(listbrowser_searchscanner, index);
  if (row == nullptr) return;
  Object found = ipobjects[ipobj_found_list];
  ui_listview_detach(found);
  ui_list_remove(listbrowser_searchscanner, row);
  ui_row_free(row);
  ui_listview_attach(found, listbrowser_searchscanner);
  ui_listview_clear_selection(found);
  if (index < found_count) {
    memmove(&found_rows[index], &found_rows[index + 1],
            sizeof found_rows[0] * static_cast<size_t>(found_count - index - 1));
    found_count--;
  }
}

// Stands in front of the window's hook while an identification runs: the
// close button, Escape (which queues the close event), a Ctrl-C break and
// the request to end the program abandon it at once, instead of waiting
// for a scanner that may trickle its answer or say nothing for minutes. The
// close event and the break stay for the window's loop, which closes the
// window.
void identify_hook() {
  if (window_hook != nullptr) window_hook();
  if (ui_close_queued(ipobjects[ipobj_window]) == 1 || platform_break_pending() == 1 ||
      platform_end_requested() == 1) {
    identify_abandoned = true;
    platform_request_abort();
  }
}

// Identifies `service` as reqwin_address_confirmed and reqwin_add_scanner
// do (`form` kAddressBare: on ports 80 and 443), with identify_hook in
// front of the window's hook. The identification's result; `*abandoned`
// true when the hook abandoned it (nothing is to be shown then, and the
// abandon request is cleared).
int identify_in_window(int form, const ScannerService* service, ScannerRecord* record, bool* abandoned) {
  window_hook = platform_idle_hook();
  identify_abandoned = false;
  platform_set_idle_hook(identify_hook);
  int result = form == kAddressBare ? check_if_escl_scanner(service->address, record)
                                    : identify_service(service, record);
  platform_set_idle_hook(window_hook);
  *abandoned = identify_abandoned;
  if (identify_abandoned) platform_clear_abort();
  identify_abandoned = false;
  return result;
}

// Builds the controls and the window, storing every handle in ipobjects.
void build_window() {
  ipobjects[ipobj_search_button] = ui_button_new(ipobj_search_button, "Search for scanner");
  ipobjects[ipobj_or_label] = ui_label_new("Or\nEnter IP address of scanner", 1);
  // The field takes the characters of an address with a port or a URL; the
  // text is read by parse_scanner_address when it is confirmed.
  ipobjects[ipobj_address_field] = ui_string_new(ipobj_address_field, buffer_testscan,
                                                 kTestscanSize - 1, kUiStringAddress, "IP address");
  ipobjects[ipobj_stop_button] = ui_button_new(ipobj_stop_button, "Stop Scanning");
  ui_lock(ipobjects[ipobj_stop_button], 1);
  ipobjects[ipobj_progress_gauge] = ui_gauge_new(ipobj_progress_gauge, 0, 100, "Search progress");
  ui_gauge_set(ipobjects[ipobj_progress_gauge], 0, "");
  UiColumn* const found_columns[] = {ci_searchscanner, ci_searchname};
  ipobjects[ipobj_found_list] = ui_listview_new_columns(ipobj_found_list, listbrowser_searchscanner,
                                                        found_columns, 2, "Found scanners");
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
  // Said under the list when a search ends without a row; empty otherwise.
  ipobjects[ipobj_none_found_label] = ui_label_new("", 1);
  ui_group_add(column, ipobjects[ipobj_none_found_label], 1, nullptr, 1);
  ui_group_add(column, ipobjects[ipobj_add_button], 1, nullptr, 1);
  ipobjects[ipobj_column] = column;

  Object root = ui_group_new(1, kGroupSpacing);
  ui_group_add(root, column, 0, nullptr, 0);
  ipobjects[ipobj_window] = ui_window_new("Scanner Search", kWindowWidth, kWindowHeight, 0, nullptr, root);
  // Escape is the close button here, also while a search or an
  // identification runs: either ends at once and the window closes.
  ui_window_escape_closes(ipobjects[ipobj_window], 1);
}

void clear_ipobjects() {
  for (Object& slot : ipobjects) slot = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The window

int reqwin_open() {
  close_requested = false;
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
  // A dialog of the main window, whose controls it locks: a click on the
  // main window used to raise it alone over this one, which then seemed
  // gone.
  ui_window_set_transient(ipobjects[ipobj_window], objects[obj_window]);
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
      // The close gadget taken during a search closes the window now.
      if (close_requested) done = true;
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
  close_requested = false;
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
  ci_searchname = ui_column_new("Make and model", 0);
  if (listbrowser_searchscanner == nullptr || ci_searchscanner == nullptr || ci_searchname == nullptr) {
    return kSetupFailed;
  }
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
  found_count = 0;
  if (ci_searchscanner != nullptr) ui_column_free(ci_searchscanner);
  ci_searchscanner = nullptr;
  if (ci_searchname != nullptr) ui_column_free(ci_searchname);
  ci_searchname = nullptr;
  if (listbrowser_searchscanner != nullptr) ui_list_free(listbrowser_searchscanner);
  listbrowser_searchscanner = nullptr;
  return code;
}

void add_scannersearch_to_listbrowser(const char* text) {
  ScannerService service;
  if (parse_scanner_address(text, &service) == kAddressInvalid) return;
  append_found(text, &service, "");
}

int found_list_add(const ScannerService* service, const char* name) {
  char text[kServiceTextSize];
  if (format_service_text(service, text, sizeof text) == 0) return kFoundFull;
  if (found_index_of(service) >= 0) return kFoundKnown;
  Object list = ipobjects[ipobj_found_list];
  ui_listview_detach(list);
  int result = append_found(text, service, name);
  ui_listview_attach(list, listbrowser_searchscanner);
  return result;
}

const ScannerService* found_list_service(int index) {
  if (index < 0 || index >= found_count) return nullptr;
  return &found_rows[index].service;
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// The window as the caller of a listen: the gauge, the found list, and the
// window's own events in every tick.
class WindowSearch : public SearchReport {
 public:
  void found(const MdnsService* service) override {
    found_list_add(&service->service, service->name);
  }
  // The gauge fills as the minute of the listen passes and says what is
  // left of it; the level the listen offers is not used.
  void progress(int, int64_t elapsed_us) override {
    constexpr int64_t kListenUs = int64_t{kListenSeconds} * 1000000;
    int64_t left_us = elapsed_us < kListenUs ? kListenUs - elapsed_us : 0;
    int seconds_left = static_cast<int>((left_us + 999999) / 1000000);
    char text[32];
    snprintf(text, sizeof text, "Searching, %d s left", seconds_left);
    ui_gauge_set(ipobjects[ipobj_progress_gauge], static_cast<int>(elapsed_us * 100 / kListenUs), text);
  }
  bool turn() override {
    // The toolkit delivers the input that came meanwhile and paints.
    ui_pump();
    // The toolkit reports a click only as an event; a click since the
    // previous cycle counts as the button being pressed.
    if (ui_button_clicked(ipobjects[ipobj_stop_button]) == 1) return true;
    // The window's own events: Add Scanner runs, the close gadget ends the
    // search.
    return reqwin_take_search_events() == 1;
  }
};

}  // namespace

int32_t reqwin_listen() {
  // A click made before this listen began does not stop it.
  ui_button_clicked(ipobjects[ipobj_stop_button]);
  WindowSearch report;
  int32_t found = multicast_listener(&report);
  if (found == kListenSetupFailed) {
    // The settings file is written first, so that the scanners added in
    // this run survive the exit.
    save_settings();
    exit(1);
  }
  return found;
}

void reqwin_search() {
  ui_lock(ipobjects[ipobj_search_button], 1);
  ui_lock(ipobjects[ipobj_stop_button], 0);
  ui_lock(ipobjects[ipobj_address_field], 1);
  set_status("Serching For Scanners");
  ui_set_text(ipobjects[ipobj_none_found_label], "");
  platform_clear_abort();

  reqwin_listen();  // sends the query itself once it listens

  platform_clear_abort();
  if (found_count == 0) ui_set_text(ipobjects[ipobj_none_found_label], kNoScannersFoundText);
  ui_gauge_set(ipobjects[ipobj_progress_gauge], 0, "");
  ui_lock(ipobjects[ipobj_search_button], 0);
  ui_lock(ipobjects[ipobj_address_field], 0);
  ui_lock(ipobjects[ipobj_stop_button], 1);
  set_status("Idle");
}

int reqwin_take_search_events() {
  Object window = ipobjects[ipobj_window];
  UiEvent event;
  while (!close_requested && ui_next_event(window, &event) == 1) {
    if (event.kind == kUiEventClose) {
      // The events queued behind it are taken by the window's loop.
      close_requested = true;
    } else if (event.kind == kUiEventRelease && event.id == ipobj_found_list) {
      reqwin_row_clicked();
    } else if (event.kind == kUiEventRelease && event.id == ipobj_add_button) {
      reqwin_add_scanner();
    }
  }
  return close_requested ? 1 : 0;
}

void reqwin_address_confirmed() {
  ScannerRecord* record = new_record();
  if (record == nullptr) return;
  copy_text(buffer_testscan, sizeof buffer_testscan, ui_get_text(ipobjects[ipobj_address_field]));
  set_status("Searching For Scanner");

  ScannerService service;
  int form = parse_scanner_address(buffer_testscan, &service);
  if (form == kAddressInvalid) {
    showInfoRequester(kAddressUnusableText);
  } else {
    scanner_record_prepare(record);
    platform_clear_abort();
    // A bare address is tried on ports 80 and 443 at once by the
    // identification itself; any other form names its one service.
    bool abandoned = false;
    int result = identify_in_window(form, &service, record, &abandoned);
    if (abandoned) {
      // Closed, Escape or a break: the window closes, nothing to say.
    } else if (result == kIdentifyNoConnection) {
      char text[kUnreachedTextSize];
      scanner_describe_unreached(form, service.address, text, sizeof text);
      showInfoRequester(text);
    } else if (result == kIdentifyEscl10) {
      showInfoRequester(kEscl10Text);
    } else if (result <= 0) {
      showInfoRequester(kNotCompatibleText);
    } else {
      ScannerService found = scanner_record_service(record);
      char name[kNameSize];
      safe_display_name(record->name, strnlen(record->name, sizeof record->name), found.address, name,
                        sizeof name);
      // A service listed already stays as it is, once, and keeps this
      // identification for "Add Scanner".
      if (found_list_add(&found, name) == kFoundFull) {
        showInfoRequester(kFoundListFullText);
      } else {
        int at = found_index_of(&found);
        if (at >= 0) {
          found_rows[at].record = *record;
          found_rows[at].identified = true;
        }
      }
    }
  }

  set_status("Idle");
  free(record);
}

void reqwin_row_clicked() { ui_lock(ipobjects[ipobj_add_button], 0); }

void reqwin_add_scanner() {
  ScannerRecord* record = new_record();
  if (record == nullptr) return;
  Object found = ipobjects[ipobj_found_list];
  int index = ui_listview_selected(found);
  if (index < 0 || index >= found_count || ui_list_at(listbrowser_searchscanner, index) == nullptr) {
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

  FoundRow picked = found_rows[index];
  if (scanner_table_has(&picked.service) == 1) {
    showInfoRequester(kScannerKnownText);
  } else {
    scanner_record_prepare(record);
    bool abandoned = false;
    bool identified = picked.identified;
    int result = kIdentifyNone;
    if (picked.identified) {
      *record = picked.record;
    } else {
      result = identify_in_window(kAddressGiven, &picked.service, record, &abandoned);
      identified = result > 0;
    }
    if (abandoned) {
      // Closed, Escape or a break: the window closes, nothing to say.
    } else if (result == kIdentifyEscl10) {
      showInfoRequester(kEscl10Text);
    } else if (!identified) {
      showInfoRequester(kNotCompatibleText);
    } else {
      // The identification decides the scheme and port (TLS or plain at
      // 443): the scanner it found may be one the main list has.
      ScannerService identified = scanner_record_service(record);
      if (scanner_table_has(&identified) == 1) {
        showInfoRequester(kScannerKnownText);
      } else {
        scanner_settle_name(record, picked.name);
        ScannerRecord* slot = &printers[settings.scanner_count];
        *slot = *record;
        ui_listview_detach(objects[obj_scanner_list]);
        add_scanner_to_listbrowser(slot);
        ui_listview_attach(objects[obj_scanner_list], listbrowser_printer);
        settings.scanner_count++;
      }
    }
  }

  // The picked row leaves the found list, added or not. A message box may
  // have let the rows change meanwhile (a search adds rows at the end), so
  // the row is found again by its service.
  int now_at = found_index_of(&picked.service);
  if (now_at >= 0) remove_found(now_at);
  free(record);
}
