// The commands of the main window: Scan, Remove, Add, the directory
// requester and the four choosers. Each runs to its end before the event
// loop reads the next event; only Stop, Escape, the close button and the
// signals that end the program act while one runs.

#include "app/commands.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/reqwin.h"
#include "app/settings.h"
#include "escl/dialect.h"
#include "escl/scan.h"
#include "net/network.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "ui/gui.h"
#include "ui/notify.h"

namespace {

// The controls that Scan and Add lock while they run, in this order.
constexpr int kBusySet[] = {
    obj_scan_button,        obj_remove_button, obj_add_button, obj_format_chooser,
    obj_resolution_chooser, obj_filename,      obj_directory,  obj_directory_button,
    obj_colour_chooser,     obj_source_chooser,
};

constexpr int kMessageSize = 2 * kSavePathSize + 128;  // two paths and the words around them

void (*g_selection_follower)(int row) = nullptr;  // the choosers follow the selection

// The set changes in one repaint of the window, not one per control.
void lock_busy_set(int locked) {
  ui_hold_painting(1);
  for (int slot : kBusySet) ui_lock(objects[slot], locked);
  ui_hold_painting(0);
}

void set_status(const char* text) { ui_set_text(objects[obj_status], text); }

void follow_selection() {
  if (g_selection_follower != nullptr) g_selection_follower(ui_listview_selected(objects[obj_scanner_list]));
}

// The Scan button as the Stop control: from the press of Scan until the
// status line is back at "Idle" it reads "Stop" and stays usable while the
// rest of the busy set is locked.
void show_stop(int stopping) {
  Object button = objects[obj_scan_button];
  ui_set_text(button, stopping ? "Stop" : "Scan");
  ui_set_tooltip(button, stopping ? "Stop the scan" : "Scan with the selected scanner");
  ui_button_set_stop(button, stopping);
  ui_lock(button, 0);
}

// The directory and the file name are usable before anything is sent: one
// message says why not. True when the job may start; `host` is the
// directory's host path then.
bool output_usable(std::string& host) {
  std::string stem = ui_get_text(objects[obj_filename]);
  if (stem.empty()) {
    showInfoRequester("Enter a file name for the pages in \"Save Filename\"");
    return false;
  }
  std::string field = ui_get_text(objects[obj_directory]);
  int problem = platform_check_directory(field.c_str(), host);
  // "RAM:" resolves with a closing "/"; the directory is named without it.
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  if (problem == 0) return true;
  char message[kMessageSize];
  describe_directory_problem(field.c_str(), host.c_str(), problem, message, sizeof message);
  showInfoRequester(message);
  return false;
}

// Says why the exchange just made reached no scanner, unless the user
// stopped it or its connect already said so (a changed key). true when the
// scanner was reached.
bool scanner_reached() {
  int connect = escl_last_connect_result();
  if (connect == kServiceConnected) return true;
  if (!platform_abort_requested() && connect == kServiceUnreached) {
    showInfoRequester("Could not connect to Scanner");
  }
  return false;
}

// The steps of a job after the busy set was locked and "Connecting..."
// shown: the capabilities of a scanner that has none stored, the status,
// then the job itself. No connection is opened without a request on it
// (a scanner may die of empty ones): the first exchange's own connect,
// limited to 10 s, is the reachability test. The pages it stored; 0 when
// it ended before the job. `*caps_read` is set when capabilities were read
// and stored.
int run_job(ScannerRecord* record, bool* caps_read) {
  // After a Stop every step below returns at once; its failure is the
  // user's own wish, not a fault to report.
  if (record->caps.known == 0) {
    // A scanner added while it was offline, or from an older settings
    // file: what it offers is read now and kept, and the chosen format is
    // held against it before any job is sent.
    if (escl_refresh_capabilities(record) == 1) {
      *caps_read = true;
      settings_capture();
    } else if (!scanner_reached()) {
      return 0;
    }
    if (platform_abort_requested()) return 0;
    if (escl_check_offered(record) == 0) return 0;
  }
  if (get_escl_scanner_status(record) != 1) {
    if (scanner_reached() && !platform_abort_requested()) showInfoRequester("Scanner is busy");
    return 0;
  }
  set_status("Scanning");
  escl_scan(record);
  return escl_pages_stored();
}

void scan_command() {
  int selected = ui_listview_selected(objects[obj_scanner_list]);
  if (selected < 0 || selected >= settings.scanner_count) {
    showInfoRequester("No scanner is selected");
    return;
  }
  std::string directory;
  if (!output_usable(directory)) return;
  ScannerRecord* record = &printers[selected];
  // With stored capabilities a format the scanner does not offer is said
  // before anything is locked or sent.
  if (record->caps.known != 0 && escl_check_offered(record) == 0) return;

  platform_clear_abort();
  // The busy set, Stop and the status line are shown together.
  ui_hold_painting(1);
  lock_busy_set(1);
  show_stop(1);
  set_status("Connecting...");
  ui_hold_painting(0);
  bool caps_read = false;
  int stored = run_job(record, &caps_read);
  ui_hold_painting(1);
  set_status("Idle");
  show_stop(0);
  lock_busy_set(0);
  ui_hold_painting(0);
  platform_clear_abort();
  if (caps_read) follow_selection();
  if (stored > 0 && !platform_end_requested()) ui_notify_pages_stored(stored, directory.c_str());
}

void remove_command() {
  int selected = ui_listview_selected(objects[obj_scanner_list]);
  // Without a selection there is nothing to remove, and nothing to say.
  if (selected < 0 || selected >= settings.scanner_count) return;
  delete_scanner(selected);
  ui_listview_detach(objects[obj_scanner_list]);
  ui_list_free_rows(listbrowser_printer);
  for (int i = 0; i < settings.scanner_count; i++) add_printer_to_listbrowser(printers[i].name);
  ui_listview_attach(objects[obj_scanner_list], listbrowser_printer);
  follow_selection();
}

void add_command() {
  lock_busy_set(1);
  reqwin_ip();
  lock_busy_set(0);
  follow_selection();
}

void show_choice(int chooser, int text, const char* const* labels, int count) {
  int index = ui_chooser_get(objects[chooser]);
  if (index >= 0 && index < count) ui_set_text(objects[text], labels[index]);
}

// The chooser's current entry, or the saved choice `fallback` while it has
// none, or the first entry; as the scan job reads it.
int chosen_or(int chooser, int fallback, int count) {
  int chosen = ui_chooser_get(objects[chooser]);
  if (chosen >= 0 && chosen < count) return chosen;
  return (fallback >= 0 && fallback < count) ? fallback : 0;
}

// Enables the chooser's entries whose bit is set in `available`, and
// disables the others.
void enable_entries(int chooser, uint32_t available, int count) {
  for (int i = 0; i < count; i++) {
    ui_chooser_set_entry_enabled(objects[chooser], i, (available >> i) & 1u);
  }
}

}  // namespace

int describe_directory_problem(const char* field, const char* host, int problem, char* out,
                               int size) {
  const char* reason =
      problem == kDirNotPrivate ? "it is not a private directory of this user" : strerror(problem);
  int n;
  if (strncasecmp(field, "RAM:", 4) == 0) {
    // The RAM disk is named as such: the field does not show where it is.
    n = snprintf(out, static_cast<size_t>(size), "Cannot store pages in RAM: (%s): %s", host, reason);
  } else {
    n = snprintf(out, static_cast<size_t>(size), "Cannot store pages in %s: %s",
                 host[0] != '\0' ? host : field, reason);
  }
  return (n >= 0 && n < size) ? 1 : 0;
}

void set_selection_follower(void (*follower)(int row)) { g_selection_follower = follower; }

void follow_scanner_offer(int row) {
  // Caps not read (or no scanner selected) say nothing against any entry.
  const ScannerCaps unknown{};
  const ScannerCaps* caps =
      (row >= 0 && row < settings.scanner_count) ? &printers[row].caps : &unknown;
  int source = source_entry_in_use(
      caps, chosen_or(obj_source_chooser, settings.source_index, kInputSourceCount));
  if (source < 0 || source >= kInputSourceCount) source = 0;  // the job's own fallback
  int colour = colour_entry_in_use(
      caps, source, chosen_or(obj_colour_chooser, settings.colour_index, kColourCount));
  if (colour < 0 || colour >= kColourCount) colour = 0;
  enable_entries(obj_source_chooser, source_entries_available(caps), kInputSourceCount);
  enable_entries(obj_colour_chooser, colour_entries_available(caps, source), kColourCount);
  enable_entries(obj_format_chooser, format_entries_available(caps, source), kFormatCount);
  // The texts show the entries the job uses. A format that is not offered
  // is not replaced by another: the job refuses it with a message naming
  // it, so its text keeps the chosen one.
  ui_set_text(objects[obj_source_text], input_sources[source]);
  ui_set_text(objects[obj_colour_text], colour_modes[colour]);
  show_choice(obj_format_chooser, obj_format_text, output_dataformat, kFormatCount);
}

void run_main_command(int id) {
  switch (id) {
    case obj_scan_button:
      scan_command();
      break;
    case obj_scanner_list:
      follow_selection();
      break;
    case obj_remove_button:
      remove_command();
      break;
    case obj_add_button:
      add_command();
      break;
    case obj_directory_button:
      filerequester();
      break;
    case obj_format_chooser:
      show_choice(obj_format_chooser, obj_format_text, output_dataformat, kFormatCount);
      follow_selection();
      break;
    case obj_resolution_chooser:
      show_choice(obj_resolution_chooser, obj_resolution_text, dotsperinches, kResolutionCount);
      break;
    case obj_colour_chooser:
      show_choice(obj_colour_chooser, obj_colour_text, colour_modes, kColourCount);
      follow_selection();
      break;
    case obj_source_chooser:
      // What the scanner offers in colour and format depends on the source.
      show_choice(obj_source_chooser, obj_source_text, input_sources, kInputSourceCount);
      follow_selection();
      break;
    default:
      break;  // the rest have no command
  }
}
