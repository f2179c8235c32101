// The commands of the main window: Scan, Remove, Add, the directory
// requester and the four choosers. Each runs to its end before the event
// loop reads the next event; only Stop, Escape, the close button and the
// signals that end the program act while one runs.

#include "app/commands.h"

#include <dirent.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "app/reqwin.h"
#include "app/settings.h"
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

void lock_busy_set(int locked) {
  for (int slot : kBusySet) ui_lock(objects[slot], locked);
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

// The names that pages of this stem get in `dir`: stem, "_", digits, and
// ".pdf" or ".jpg".
std::set<std::string> page_names(const std::string& dir, const std::string& stem) {
  std::set<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.size() < stem.size() + 6 || name.compare(0, stem.size() + 1, stem + "_") != 0) continue;
    std::string extension = name.substr(name.size() - 4);
    if (extension != ".pdf" && extension != ".jpg") continue;
    std::string digits = name.substr(stem.size() + 1, name.size() - stem.size() - 5);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    names.insert(name);
  }
  closedir(listing);
  return names;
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

void scan_command() {
  int selected = ui_listview_selected(objects[obj_scanner_list]);
  if (selected < 0 || selected >= settings.scanner_count) {
    showInfoRequester("No scanner is selected");
    return;
  }
  std::string directory;
  if (!output_usable(directory)) return;
  std::string stem = ui_get_text(objects[obj_filename]);
  ScannerRecord* record = &printers[selected];

  platform_clear_abort();
  lock_busy_set(1);
  show_stop(1);
  set_status("Connecting...");
  // After a Stop every step below returns at once; its failure is the
  // user's own wish, not a fault to report.
  int stored = 0;
  if (connect_nonblocked(record->address, static_cast<uint32_t>(record->port)) != 1) {
    if (!platform_abort_requested()) showInfoRequester("Could not connect to Scanner");
  } else if (get_escl_scanner_status(record) != 1) {
    if (!platform_abort_requested()) showInfoRequester("Scanner is busy");
  } else {
    set_status("Scanning");
    // The pages this job stored are the names it added to the directory.
    std::set<std::string> before = page_names(directory, stem);
    escl_scan(record);
    for (const std::string& name : page_names(directory, stem)) {
      if (before.count(name) == 0) stored++;
    }
  }
  set_status("Idle");
  show_stop(0);
  lock_busy_set(0);
  platform_clear_abort();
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
      break;
    case obj_resolution_chooser:
      show_choice(obj_resolution_chooser, obj_resolution_text, dotsperinches, kResolutionCount);
      break;
    case obj_colour_chooser:
      show_choice(obj_colour_chooser, obj_colour_text, colour_modes, kColourCount);
      break;
    case obj_source_chooser:
      show_choice(obj_source_chooser, obj_source_text, input_sources, kInputSourceCount);
      break;
    default:
      break;  // the rest have no command
  }
}
