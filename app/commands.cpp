// The commands of the main window: Scan, Remove, Add, the directory
// requester and the four choosers. Each runs to its end before the event
// loop reads the next event; only Stop, Escape, the close button and the
// signals that end the program act while one runs.

#include "app/commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/edits.h"
#include "app/reqwin.h"
#include "app/settings.h"
#include "escl/areas.h"
#include "escl/dialect.h"
#include "escl/naming.h"
#include "escl/scan.h"
#include "net/network.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "ui/gui.h"
#include "ui/notify.h"
#include "ui/pageview.h"
#include "ui/preview.h"

namespace {

// The controls that Scan and Add lock while they run, in this order.
constexpr int kBusySet[] = {
    obj_scan_button,        obj_remove_button, obj_add_button, obj_format_chooser,
    obj_resolution_chooser, obj_filename,      obj_directory,  obj_directory_button,
    obj_colour_chooser,     obj_source_chooser, obj_pages_chooser,  obj_preview_button,
    obj_whole_page_button,  obj_preview_pane,
};

constexpr int kMessageSize = 2 * kSavePathSize + 128;  // two paths and the words around them

void (*g_selection_follower)(int row) = nullptr;  // the choosers follow the selection

// The scanner of the picture in the preview: its address and port, "" while none.
std::string g_preview_of;

// The selected scanner's record, or nullptr.
ScannerRecord* selected_record() {
  int selected = ui_listview_selected(objects[obj_scanner_list]);
  return selected >= 0 && selected < settings.scanner_count ? &printers[selected] : nullptr;
}

std::string record_key(const ScannerRecord* record) {
  return std::string(record->address) + ":" + std::to_string(record->port);
}

// 1 when the record's scanner is known to have no flatbed: Preview is locked.
int without_flatbed(const ScannerRecord* record) {
  return record != nullptr && record->caps.known != 0 && record->caps.source[kSourcePlaten].present == 0;
}

// The area label and the preview's rectangle for the selected scanner: its
// dragged area, or the whole page. A picture of another scanner goes.
void show_area(const ScannerRecord* record) {
  char text[64];
  if (record != nullptr && record->area.set) {
    snprintf(text, sizeof text, "Area: %d \u00d7 %d mm", area_millimetres(record->area.width),
             area_millimetres(record->area.height));
  } else {
    snprintf(text, sizeof text, "Area: whole page");
  }
  ui_set_text(objects[obj_area_label], text);
  ui_lock(objects[obj_whole_page_button], record == nullptr || !record->area.set);
  if (record == nullptr || record_key(record) != g_preview_of) {
    ui_preview_clear(objects[obj_preview_pane]);
    g_preview_of.clear();
  }
  const SourceArea& platen = record != nullptr ? record->areas.source[kSourcePlaten] : SourceArea{};
  if (record == nullptr || !record->area.set || platen.max_width == 0 || platen.max_height == 0) {
    ui_preview_set_rect(objects[obj_preview_pane], 0, 0, 0, 0, 0);
    return;
  }
  const ScanArea& a = record->area;
  double w = platen.max_width, h = platen.max_height;
  ui_preview_set_rect(objects[obj_preview_pane], 1, a.x / w, a.y / h, (a.x + a.width) / w,
                      (a.y + a.height) / h);
}

void set_status(const char* text) { ui_set_text(objects[obj_status], text); }

void follow_selection() {
  if (g_selection_follower != nullptr) g_selection_follower(ui_listview_selected(objects[obj_scanner_list]));
}

// The Scan (or Preview) button as the Stop control: from its press until
// the status line is back at "Idle" it reads "Stop" and stays usable while
// the rest of the busy set is locked.
void show_stop(int stopping, int slot = obj_scan_button) {
  Object button = objects[slot];
  bool scan = slot == obj_scan_button;
  ui_set_text(button, stopping ? "Stop" : (scan ? "Scan" : "Preview"));
  ui_set_tooltip(button, stopping ? (scan ? "Stop the scan" : "Stop the preview")
                                  : (scan ? "Scan with the selected scanner"
                                          : "Scan the whole flatbed quickly, to choose an area"));
  ui_button_set_stop(button, stopping);
  ui_lock(button, 0);
}

// The chooser's current entry, or the saved choice `fallback` while it has
// none, or the first entry; as the scan job reads it.
int chosen_or(int chooser, int fallback, int count) {
  int chosen = ui_chooser_get(objects[chooser]);
  if (chosen >= 0 && chosen < count) return chosen;
  return (fallback >= 0 && fallback < count) ? fallback : 0;
}

// The directory and the file name are usable before anything is sent: one
// message says why not. True when the job may start; `host` is the
// directory's host path then.
bool output_usable(const ScannerRecord* record, std::string& host) {
  std::string stem = ui_get_text(objects[obj_filename]);
  std::string field = ui_get_text(objects[obj_directory]);
  int source = source_entry_in_use(
      &record->caps, chosen_or(obj_source_chooser, settings.source_index, kInputSourceCount));
  char message[kMessageSize];
  if (naming_check_destination(field.c_str(), stem.c_str(), ui_chooser_get(objects[obj_format_chooser]),
                               page_limit_for_source(source), host, message, sizeof message) == 1) {
    return true;
  }
  showInfoRequester(message);
  return false;
}

// The window as the caller of a job: the status line, the message box,
// the settings' captured image, and the window's own turns.
class WindowReport : public ScanReport {
 public:
  WindowReport() : window_hook_(platform_idle_hook()) {}
  void status(const char* text) override { set_status(text); }
  void message(const char* text) override { showInfoRequester(text); }
  // Each page joins the page view as it is stored; its picture follows.
  void page_stored(const char* path, int) override { ui_pageview_add_file(objects[obj_page_view], path); }
  // A document scan's pages are in its document now: they open it.
  void document_stored(const char* path, int) override {
    document_ = path;
    ui_pageview_set_document(objects[obj_page_view], path);
  }
  const std::string& document() const { return document_; }
  void record_changed() override {
    caps_read_ = true;
    settings_capture();
  }
  void idle() override {
    if (window_hook_ != nullptr) window_hook_();
  }
  bool caps_read() const { return caps_read_; }

 private:
  void (*window_hook_)();   // the window's turn, as it was before the job
  bool caps_read_ = false;  // the record changed: the choosers follow it again
  std::string document_;    // the document a document scan wrote, "" while none
};

void scan_command() {
  int selected = ui_listview_selected(objects[obj_scanner_list]);
  if (selected < 0 || selected >= settings.scanner_count) {
    showInfoRequester("No scanner is selected");
    return;
  }
  ScannerRecord* record = &printers[selected];
  std::string directory;
  if (!output_usable(record, directory)) return;
  ScanRequest ask;
  window_scan_request(record, &ask);
  WindowReport report;
  // With stored capabilities a format the scanner does not offer is said
  // before anything is locked or sent.
  if (record->caps.known != 0 && escl_check_offered(&ask, &report) == 0) return;

  platform_clear_abort();
  // The busy set, Stop and the status line are painted together, at the
  // window's next turn.
  lock_busy_set(1);
  show_stop(1);
  edits_before_scan(ask.pages_mode);  // a new list, unless the pages join the document shown
  ui_tabs_show(objects[obj_page_tabs], kTabPages);
  int result = escl_run_job(&ask, &report);
  int stored = escl_pages_stored();
  show_stop(0);
  lock_busy_set(0);
  platform_clear_abort();
  std::string document = edits_after_scan(report.document());
  if (report.caps_read()) follow_selection();
  // The notification tells only the truth: after a failure the message box
  // has said what was kept, and a stopped scan says it was stopped.
  if (stored > 0 && !platform_end_requested()) {
    if (result == kScanAbandoned) {
      ui_notify_pages_stored(stored, directory.c_str(), document.c_str(), 1);
    } else if (result == kScanDone || result == kScanEnded) {
      ui_notify_pages_stored(stored, directory.c_str(), document.c_str(), 0);
    }
  }
}

// The window as the caller of a preview: its page is shown in the Preview
// tab, not added to the page view; it is read whole before the core
// removes its file.
class PreviewReport : public WindowReport {
 public:
  void page_stored(const char* path, int) override {
    char why[kMessageSize];
    if (ui_preview_show_file(objects[obj_preview_pane], path, why, sizeof why) == 1) {
      shown_ = true;
      ui_tabs_show(objects[obj_page_tabs], kTabPreview);
      return;
    }
    char message[kMessageSize + 64];
    snprintf(message, sizeof message, "The preview cannot be shown: %s", why);
    showInfoRequester(message);
  }
  bool shown() const { return shown_; }

 private:
  bool shown_ = false;  // the page is in the pane
};

void preview_command() {
  ScannerRecord* record = selected_record();
  if (record == nullptr) {
    showInfoRequester("No scanner is selected");
    return;
  }
  PreviewReport report;
  platform_clear_abort();
  lock_busy_set(1);
  show_stop(1, obj_preview_button);
  escl_preview(record, &report);
  show_stop(0, obj_preview_button);
  lock_busy_set(0);
  platform_clear_abort();
  // The picture belongs to this scanner now: following it keeps it.
  if (report.shown()) g_preview_of = record_key(record);
  if (report.caps_read()) follow_selection();
  show_area(record);
}

// A rectangle dragged on the preview: the selected scanner's area from now on.
void area_command() {
  ScannerRecord* record = selected_record();
  double x0, y0, x1, y1;
  if (record == nullptr || ui_preview_rect(objects[obj_preview_pane], &x0, &y0, &x1, &y1) == 0) return;
  ScanArea area;
  if (area_from_fractions(&record->areas, x0, y0, x1, y1, &area) == 0) {
    show_area(record);
    showInfoRequester("The scanner does not give the size of its flatbed: it scans the whole page");
    return;
  }
  record->area = area;
  settings_capture();
  show_area(record);
}

void whole_page_command() {
  ScannerRecord* record = selected_record();
  if (record == nullptr) return;
  record->area = ScanArea{};
  settings_capture();
  show_area(record);
}

void remove_command() {
  int selected = ui_listview_selected(objects[obj_scanner_list]);
  // Without a selection there is nothing to remove, and nothing to say.
  if (selected < 0 || selected >= settings.scanner_count) return;
  delete_scanner(selected);
  ui_listview_detach(objects[obj_scanner_list]);
  ui_list_free_rows(listbrowser_printer);
  for (int i = 0; i < settings.scanner_count; i++) add_scanner_to_listbrowser(&printers[i]);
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

// What a job sends for one chooser, in the tooltip and the accessible
// description of its text: "Sent as 150 dpi".
void show_sent(int text, const char* sent) {
  char line[kMessageSize];
  snprintf(line, sizeof line, "Sent as %s", sent);
  ui_set_tooltip(objects[text], line);
  ui_set_description(objects[text], line);
}

// The open-page command: the desktop could not open a page of the view.
void page_not_opened() {
  char path[kSavePathSize];
  if (ui_pageview_take_open_failure(objects[obj_page_view], path, sizeof path) == 0) return;
  char message[kMessageSize];
  snprintf(message, sizeof message, "The desktop has no viewer that opens %s", path);
  showInfoRequester(message);
}

// Enables the chooser's entries whose bit is set in `available`, and
// disables the others.
void enable_entries(int chooser, uint32_t available, int count) {
  for (int i = 0; i < count; i++) {
    ui_chooser_set_entry_enabled(objects[chooser], i, (available >> i) & 1u);
  }
}

}  // namespace

void lock_busy_set(int locked) {
  for (int slot : kBusySet) ui_lock(objects[slot], locked);
  if (!locked) ui_lock(objects[obj_preview_button], without_flatbed(selected_record()));
}

void set_selection_follower(void (*follower)(int row)) { g_selection_follower = follower; }

void follow_scanner_offer(int row) {
  // Caps not read (or no scanner selected) say nothing against any entry.
  ScannerRecord unknown{};
  ScannerRecord* record = (row >= 0 && row < settings.scanner_count) ? &printers[row] : &unknown;
  ui_lock(objects[obj_preview_button], without_flatbed(record));
  show_area(record != &unknown ? record : nullptr);
  const ScannerCaps* caps = &record->caps;
  // The entries the job would use, as it computes them.
  ScanRequest ask;
  window_scan_request(record, &ask);
  JobChoice sent;
  escl_job_choice(&ask, &sent);
  enable_entries(obj_source_chooser, source_entries_available(caps), kInputSourceCount);
  enable_entries(obj_colour_chooser, colour_entries_available(caps, sent.source), kColourCount);
  enable_entries(obj_format_chooser, format_entries_available(caps, sent.source), kFormatCount);
  // Each text keeps the chosen entry's label; what is sent is in its
  // tooltip. A format that is not offered is not replaced by another: the
  // job refuses it with a message naming it, and its tooltip says so.
  show_choice(obj_source_chooser, obj_source_text, input_sources, kInputSourceCount);
  show_choice(obj_colour_chooser, obj_colour_text, colour_modes, kColourCount);
  show_choice(obj_format_chooser, obj_format_text, output_dataformat, kFormatCount);
  show_choice(obj_resolution_chooser, obj_resolution_text, dotsperinches, kResolutionCount);
  show_sent(obj_source_text, input_sources[sent.source]);
  show_sent(obj_colour_text, colour_modes[sent.colour]);
  char dpi[16];
  snprintf(dpi, sizeof dpi, "%d dpi", sent.dpi);
  show_sent(obj_resolution_text, dpi);
  if (sent.format >= 0 && format_offered(caps, sent.source, sent.format) == 1) {
    show_sent(obj_format_text, output_dataformat[sent.format]);
  } else if (sent.format >= 0) {
    char message[kMessageSize];
    format_not_offered_message(message, sizeof message, sent.format);
    ui_set_tooltip(objects[obj_format_text], message);
    ui_set_description(objects[obj_format_text], message);
  }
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
      follow_selection();  // the resolution sent is the nearest the scanner lists
      break;
    case obj_colour_chooser:
      show_choice(obj_colour_chooser, obj_colour_text, colour_modes, kColourCount);
      follow_selection();
      break;
    case obj_pages_chooser:
      show_choice(obj_pages_chooser, obj_pages_text, page_modes, kPageModeCount);
      edits_follow();  // documents are edited in "One PDF document" only
      break;
    case obj_source_chooser:
      // What the scanner offers in colour and format depends on the source.
      show_choice(obj_source_chooser, obj_source_text, input_sources, kInputSourceCount);
      follow_selection();
      break;
    case obj_page_view:
      page_not_opened();
      edits_view_changed();
      break;
    // The edits of the document in the page view.
    case obj_rotate_left_button:
    case obj_rotate_right_button:
    case obj_delete_page_button:
    case obj_move_up_button:
    case obj_move_down_button:
    case obj_rotate_even_button:
    case obj_interleave_button:
    case obj_undo_button:
    case obj_add_to_document:
      edits_command(id);
      break;
    case obj_preview_button:
      preview_command();
      break;
    case obj_preview_pane:
      area_command();
      break;
    case obj_whole_page_button:
      whole_page_command();
      break;
    default:
      break;  // the rest have no command
  }
}

void window_scan_request(ScannerRecord* record, ScanRequest* ask) {
  ask->record = record;
  ask->format = ui_chooser_get(objects[obj_format_chooser]);
  // An entry outside the chooser's four (it has no other) is sent as no
  // entry is: 300 dpi.
  ask->resolution_dpi = resolution_dpi_for_entry(ui_chooser_get(objects[obj_resolution_chooser]));
  ask->colour = chosen_or(obj_colour_chooser, settings.colour_index, kColourCount);
  ask->source = chosen_or(obj_source_chooser, settings.source_index, kInputSourceCount);
  ask->pages_mode = chosen_or(obj_pages_chooser, settings.pages_index, kPageModeCount);
  snprintf(ask->directory, sizeof ask->directory, "%s", ui_get_text(objects[obj_directory]));
  snprintf(ask->stem, sizeof ask->stem, "%s", ui_get_text(objects[obj_filename]));
}

int32_t window_scan(ScannerRecord* record) {
  ScanRequest ask;
  window_scan_request(record, &ask);
  WindowReport report;
  return escl_scan(&ask, &report);
}

void recover_unfinished_scans() {
  // The remembered Save Directory and the RAM disk, each once.
  std::string dirs[2];
  int count = 0;
  std::string host;
  std::string field = ui_get_text(objects[obj_directory]);
  if (platform_resolve(field.c_str(), host)) dirs[count++] = host;
  std::string ram = platform_ram_dir();
  while (ram.size() > 1 && ram.back() == '/') ram.pop_back();
  while (count > 0 && dirs[0].size() > 1 && dirs[0].back() == '/') dirs[0].pop_back();
  if (!ram.empty() && (count == 0 || dirs[0] != ram)) dirs[count++] = ram;
  WindowReport report;
  for (int i = 0; i < count; i++) escl_recover_documents(dirs[i].c_str(), &report);
}
