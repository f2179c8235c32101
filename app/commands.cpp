// The commands of the main window: Scan, Remove, Add, the directory
// requester and the two choosers. Each runs to its end before the event
// loop reads the next event.

#include "app/commands.h"

#include "app/reqwin.h"
#include "app/settings.h"
#include "escl/scan.h"
#include "net/network.h"
#include "ui/gui.h"

namespace {

// The controls that Scan and Add lock while they run, in this order.
constexpr int kBusySet[] = {
    obj_scan_button,    obj_remove_button,      obj_add_button, obj_format_chooser,
    obj_resolution_chooser, obj_filename, obj_directory, obj_directory_button,
};

void lock_busy_set(int locked) {
  for (int slot : kBusySet) ui_lock(objects[slot], locked);
}

void set_status(const char* text) { ui_set_text(objects[obj_status], text); }

void scan_command() {
  int selected = ui_listview_selected(objects[obj_scanner_list]);
  if (selected < 0 || selected >= settings.scanner_count) {
    showInfoRequester("No scanner is selected");
    return;
  }
  ScannerRecord* record = &printers[selected];
  lock_busy_set(1);
  set_status("Connecting...");
  if (connect_nonblocked(record->address, static_cast<uint32_t>(record->port)) != 1) {
    showInfoRequester("Could not connect to Scanner");
  } else if (get_escl_scanner_status(record) != 1) {
    showInfoRequester("Scanner is busy");
  } else {
    set_status("Scanning");
    escl_scan(record);
  }
  set_status("Idle");
  lock_busy_set(0);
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
}

void add_command() {
  lock_busy_set(1);
  reqwin_ip();
  lock_busy_set(0);
}

void show_choice(int chooser, int text, const char* const* labels, int count) {
  int index = ui_chooser_get(objects[chooser]);
  if (index >= 0 && index < count) ui_set_text(objects[text], labels[index]);
}

}  // namespace

void run_main_command(int id) {
  switch (id) {
    case obj_scan_button:
      scan_command();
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
    default:
      break;  // the list notes its selection itself; the rest have no command
  }
}
