// Toolkit set-up and teardown, the message requester, the main scanner
// list's rows, the main window's controls and the directory requester.

#include "ui/gui.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "escl/address.h"
#include "escl/scan.h"
#include "platform/paths.h"
#include "store/settings.h"
#include "ui/pageview.h"
#include "ui/preview.h"

UiImage* aiss_drawer = nullptr;
UiImage* aiss_add = nullptr;
UiImage* aiss_remove = nullptr;
UiImage* aiss_chooser = nullptr;
UiList* listbrowser_printer = nullptr;
UiColumn* ci_printer = nullptr;
UiColumn* ci_address = nullptr;

Object objects[kObjectSlots] = {};
Object layout_top = nullptr;
Object layout_left = nullptr;
Object layout_right = nullptr;
Object layout_bottom = nullptr;


namespace {

constexpr int kColumnWidth = 200;     // the list's column, pixels
constexpr int kFieldMaxChars = 1023;  // longest text the file fields accept
constexpr int kGroupSpacing = 6;      // frame around a group's content

// A label text by index, or "" for an index outside the list.
const char* label_at(const char* const* labels, int count, int index) {
  return (index >= 0 && index < count) ? labels[index] : "";
}

// A saved choice, or the first entry when it lies outside the list.
int choice_or_first(int index, int count) { return (index >= 0 && index < count) ? index : 0; }

// A saved text, or `fallback` when none was saved; a text that fills its
// whole field without a NUL counts as none.
const char* text_or(const char (&saved)[kSavePathSize], const char* fallback) {
  size_t length = strnlen(saved, sizeof saved);
  return (length > 0 && length < sizeof saved) ? saved : fallback;
}

// A chooser row: the label, the picture chooser and the read-only text of
// the chosen entry, wide enough for every entry.
Object chooser_row(int chooser_slot, int text_slot, const char* label, const char* const* labels,
                   int count, int chosen, const char* tooltip, const char* name,
                   const char* text_name) {
  objects[chooser_slot] = ui_chooser_new(chooser_slot, labels, chosen, aiss_chooser, tooltip, name);
  objects[text_slot] = ui_string_new(text_slot, label_at(labels, count, chosen), 0, kUiStringReadOnly,
                                     text_name);
  ui_fit_text(objects[text_slot], labels);
  Object row = ui_group_new(0, 0);
  if (label != nullptr) ui_group_add(row, ui_label_new(label, 0), 1, nullptr, 0);
  ui_group_add(row, objects[chooser_slot], 1, nullptr, 0);
  ui_group_add(row, objects[text_slot], 0, nullptr, 0);
  return row;
}

// The edits under the page view: a row for the selected pages, and a row
// for the whole document with "Add to document" at its end. They start disabled (no
// document yet), the check box as the settings say, usable in "One PDF
// document" only; app/edits.cpp keeps them in step from then on.
Object edit_rows() {
  struct EditButton {
    int slot;
    const char* text;
    const char* tooltip;
  };
  static const EditButton kPageButtons[] = {
      {obj_rotate_left_button, "Rotate left", "Turn the selected pages a quarter turn to the left"},
      {obj_rotate_right_button, "Rotate right", "Turn the selected pages a quarter turn to the right"},
      {obj_delete_page_button, "Delete page", "Delete the selected pages from the document (Delete)"},
      {obj_move_up_button, "Move up", "Move the selected pages one place up (Alt+Up)"},
      {obj_move_down_button, "Move down", "Move the selected pages one place down (Alt+Down)"},
  };
  static const EditButton kDocumentButtons[] = {
      {obj_rotate_even_button, "Rotate even pages",
       "Turn the 2nd, 4th, ... page half a turn: the backs from a feeder that scans them upside down"},
      {obj_interleave_button, "Interleave",
       "Put fronts and backs in order: the first pages are the fronts, the rest the backs in "
       "reverse order"},
      {obj_undo_button, "Undo", "Take back the last edit of the document (Ctrl+Z)"},
  };
  Object page_row = ui_group_new(0, 0);
  for (const EditButton& b : kPageButtons) {
    objects[b.slot] = ui_button_new(b.slot, b.text);
    ui_set_tooltip(objects[b.slot], b.tooltip);
    ui_lock(objects[b.slot], 1);
    ui_group_add(page_row, objects[b.slot], 1, nullptr, 0);
  }
  ui_group_add(page_row, ui_group_new(0, 0), 0, nullptr, 0);  // the buttons keep together
  Object document_row = ui_group_new(0, 0);
  for (const EditButton& b : kDocumentButtons) {
    objects[b.slot] = ui_button_new(b.slot, b.text);
    ui_set_tooltip(objects[b.slot], b.tooltip);
    ui_lock(objects[b.slot], 1);
    ui_group_add(document_row, objects[b.slot], 1, nullptr, 0);
  }
  ui_button_set_shortcut(objects[obj_undo_button], "Ctrl+Z");
  ui_group_add(document_row, ui_group_new(0, 0), 0, nullptr, 0);  // "Add to document" at the right
  ui_pageview_key_presses(objects[obj_page_view], kPageKeyDelete, objects[obj_delete_page_button]);
  ui_pageview_key_presses(objects[obj_page_view], kPageKeyUp, objects[obj_move_up_button]);
  ui_pageview_key_presses(objects[obj_page_view], kPageKeyDown, objects[obj_move_down_button]);
  ui_pageview_report_selection(objects[obj_page_view]);

  objects[obj_add_to_document] =
      ui_checkbox_new(obj_add_to_document, "Add to document", settings.add_to_document != 0);
  ui_set_tooltip(objects[obj_add_to_document],
                 "Add the pages of the next scan to the document shown, when it is in the same "
                 "directory; in \"One PDF document\" only");
  ui_lock(objects[obj_add_to_document], settings.pages_index == kPagesDocument ? 0 : 1);
  ui_group_add(document_row, objects[obj_add_to_document], 1, nullptr, 0);

  Object rows = ui_group_new(1, 0);
  ui_group_add(rows, page_row, 1, nullptr, 0);
  ui_group_add(rows, document_row, 1, nullptr, 0);
  return rows;
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. Set-up and clean-up

int init_classes() { return ui_app_init() == 0 ? kSetupOk : kSetupFailed; }

int init_objects() {
  // All four are made before any is tested, so that the clean-up finds
  // whatever was made.
  aiss_drawer = ui_image_new("PROGDIR:gadgets/drawer", "PROGDIR:gadgets/drawer_s");
  aiss_add = ui_image_new("PROGDIR:gadgets/add", "PROGDIR:gadgets/add_s");
  aiss_remove = ui_image_new("PROGDIR:gadgets/remove", "PROGDIR:gadgets/remove_s");
  aiss_chooser = ui_image_new("PROGDIR:gadgets/gadget_dropdown", "PROGDIR:gadgets/gadget_dropdown_s");
  bool all = aiss_drawer != nullptr && aiss_add != nullptr && aiss_remove != nullptr &&
             aiss_chooser != nullptr;
  return all ? kSetupOk : kSetupFailed;
}

int init_listbrowsermain() {
  listbrowser_printer = ui_list_new();
  ci_printer = ui_column_new("Printer name", kColumnWidth);
  ci_address = ui_column_new("Address", 0);
  return (listbrowser_printer != nullptr && ci_printer != nullptr && ci_address != nullptr)
             ? kSetupOk
             : kSetupFailed;
}

int cleanup_listbrowsermain(int code) {
  // A list that is still shown by an open window is taken from it first.
  if (objects[obj_scanner_list] != nullptr && objects[obj_window] != nullptr) {
    ui_listview_detach(objects[obj_scanner_list]);
  }
  ui_list_free_rows(listbrowser_printer);
  ui_column_free(ci_printer);
  ci_printer = nullptr;
  ui_column_free(ci_address);
  ci_address = nullptr;
  ui_list_free(listbrowser_printer);
  listbrowser_printer = nullptr;
  return code;
}

int cleanup_objects(int code) {
  ui_image_free(aiss_drawer);
  ui_image_free(aiss_remove);
  ui_image_free(aiss_add);
  ui_image_free(aiss_chooser);
  aiss_drawer = aiss_remove = aiss_add = aiss_chooser = nullptr;
  return code;
}

int cleanup_classes(int code) {
  ui_app_cleanup();
  return code;
}

// ---------------------------------------------------------------------------
// 2. Services

int showInfoRequester(const char* text) { return ui_message("Error", text); }

void add_printer_to_listbrowser(const char* name, const char* address) {
  if (listbrowser_printer == nullptr) return;
  UiRow* row = ui_row_new(name);
  if (row == nullptr) return;
  ui_row_set_column(row, 1, address);
  ui_list_append(listbrowser_printer, row);
}

void add_scanner_to_listbrowser(const ScannerRecord* record) {
  ScannerService service = {};
  service.scheme = record->scheme;
  snprintf(service.address, sizeof service.address, "%s", record->address);
  service.port = static_cast<uint32_t>(record->port);
  snprintf(service.root, sizeof service.root, "%s", record->root);
  char text[kServiceTextSize];
  if (format_service_text(&service, text, sizeof text) == 0) {
    snprintf(text, sizeof text, "%s", record->address);
  }
  add_printer_to_listbrowser(record->name, text);
}

// ---------------------------------------------------------------------------
// 3. Main window

void create_gui_pages() {
  int format = settings.format_index;
  int resolution = settings.resolution_index;

  objects[obj_scan_button] = ui_button_new(obj_scan_button, "Scan");
  ui_set_tooltip(objects[obj_scan_button], "Scan with the selected scanner");
  objects[obj_preview_button] = ui_button_new(obj_preview_button, "Preview");
  ui_set_tooltip(objects[obj_preview_button], "Scan the whole flatbed quickly, to choose an area");
  Object scan_row = ui_group_new(0, 0);
  ui_group_add(scan_row, objects[obj_scan_button], 0, nullptr, 0);
  ui_group_add(scan_row, objects[obj_preview_button], 1, nullptr, 0);
  layout_top = ui_group_new(1, kGroupSpacing);
  ui_group_add(layout_top, scan_row, 1, nullptr, 0);

  UiColumn* const scanner_columns[] = {ci_printer, ci_address};
  objects[obj_scanner_list] =
      ui_listview_new_columns(obj_scanner_list, listbrowser_printer, scanner_columns, 2, "Scanners");
  // At start the scanner remembered from the last run is selected, else
  // the first: a Scan right away uses it.
  if (settings.scanner_count > 0) {
    int remembered = settings.selected_index;
    ui_listview_select(objects[obj_scanner_list],
                       (remembered >= 0 && remembered < settings.scanner_count) ? remembered : 0);
  }
  objects[obj_remove_button] =
      ui_picture_button_new(obj_remove_button, aiss_remove, "Remove the selected scanner", "Remove scanner");
  objects[obj_add_button] =
      ui_picture_button_new(obj_add_button, aiss_add, "Add a scanner", "Add scanner");
  Object button_row = ui_group_new(0, 0);
  ui_group_add(button_row, objects[obj_remove_button], 1, nullptr, 0);
  ui_group_add(button_row, objects[obj_add_button], 1, nullptr, 0);
  ui_group_add(button_row, ui_group_new(0, 0), 0, nullptr, 0);  // keeps the two together
  layout_left = ui_group_new(1, kGroupSpacing);
  ui_group_add(layout_left, objects[obj_scanner_list], 0, nullptr, 0);
  ui_group_add(layout_left, button_row, 1, nullptr, 0);

  Object format_row = chooser_row(obj_format_chooser, obj_format_text, nullptr, output_dataformat,
                                  kFormatCount, format, "Choose the data format", "Data format",
                                  "Chosen data format");

  objects[obj_resolution_chooser] = ui_chooser_new(obj_resolution_chooser, dotsperinches, resolution,
                                                   aiss_chooser, "Choose the resolution", "Resolution");
  objects[obj_resolution_text] =
      ui_string_new(obj_resolution_text, label_at(dotsperinches, kResolutionCount, resolution), 0,
                    kUiStringReadOnly, "Chosen resolution");
  ui_fit_text(objects[obj_resolution_text], dotsperinches);
  objects[obj_resolution_label] = ui_label_new("Resolution", 0);
  objects[obj_resolution_row] = ui_group_new(0, 0);
  ui_group_add(objects[obj_resolution_row], objects[obj_resolution_label], 1, nullptr, 0);
  ui_group_add(objects[obj_resolution_row], objects[obj_resolution_chooser], 1, nullptr, 0);
  ui_group_add(objects[obj_resolution_row], objects[obj_resolution_text], 0, nullptr, 0);

  // Colour and source, under Resolution and in its style.
  Object colour_row = chooser_row(obj_colour_chooser, obj_colour_text, "Colour", colour_modes,
                                  kColourCount, choice_or_first(settings.colour_index, kColourCount),
                                  "Choose colour, grey or black and white", "Colour", "Chosen colour");
  Object source_row = chooser_row(obj_source_chooser, obj_source_text, "Source", input_sources,
                                  kInputSourceCount,
                                  choice_or_first(settings.source_index, kInputSourceCount),
                                  "Choose the flatbed or the feeder", "Source", "Chosen source");
  Object pages_row = chooser_row(obj_pages_chooser, obj_pages_text, "Pages", page_modes,
                                 kPageModeCount, choice_or_first(settings.pages_index, kPageModeCount),
                                 "Store each page as a file of its own, or all pages of a scan as one "
                                 "PDF document",
                                 "Pages", "Chosen pages");

  Object choice_group = ui_group_new(1, 0);
  ui_group_add(choice_group, format_row, 1, "Data Format", 0);
  ui_group_add(choice_group, objects[obj_resolution_row], 1, nullptr, 0);
  ui_group_add(choice_group, colour_row, 1, nullptr, 0);
  ui_group_add(choice_group, source_row, 1, nullptr, 0);
  ui_group_add(choice_group, pages_row, 1, nullptr, 0);
  // The pages of the current scan fill the column below the choices.
  objects[obj_pages_heading] = ui_label_new("0 pages", 0);
  objects[obj_page_view] = ui_pageview_new(obj_page_view, objects[obj_pages_heading], "Scanned pages",
                                           "The pages of this scan: double-click one, or press "
                                           "Return, to open it");
  // The preview beside them, and the area dragged on it.
  objects[obj_preview_pane] =
      ui_preview_new(obj_preview_pane, "Preview picture",
                     "Drag a rectangle on the preview to scan only that area of the flatbed");
  objects[obj_area_label] = ui_label_new("Area: whole page", 0);
  ui_set_tooltip(objects[obj_area_label], "The part of the flatbed that Scan sends");
  objects[obj_whole_page_button] = ui_button_new(obj_whole_page_button, "Whole page");
  ui_set_tooltip(objects[obj_whole_page_button], "Scan the whole flatbed again, not the dragged area");
  // Nothing is dragged before a scanner's area is shown: the whole page
  // is what a Scan sends.
  ui_lock(objects[obj_whole_page_button], 1);
  Object area_row = ui_group_new(0, 0);
  ui_group_add(area_row, objects[obj_area_label], 0, nullptr, 0);
  ui_group_add(area_row, objects[obj_whole_page_button], 1, nullptr, 0);
  objects[obj_page_tabs] = ui_tabs_new("Pages and preview");
  ui_tabs_add(objects[obj_page_tabs], objects[obj_page_view], "Scanned pages");
  ui_tabs_add(objects[obj_page_tabs], objects[obj_preview_pane], "Preview");
  layout_right = ui_group_new(1, kGroupSpacing);
  ui_group_add(layout_right, choice_group, 1, nullptr, 0);
  ui_group_add(layout_right, objects[obj_pages_heading], 1, nullptr, 0);
  ui_group_add(layout_right, objects[obj_page_tabs], 0, nullptr, 0);
  ui_group_add(layout_right, edit_rows(), 1, nullptr, 0);
  // What a Scan of the flatbed sends stays in sight under both tabs.
  ui_group_add(layout_right, area_row, 1, nullptr, 0);

  // The file fields start with the texts of the previous run.
  objects[obj_filename] = ui_string_new(obj_filename, text_or(settings.save_filename, "Scan"),
                                        kFieldMaxChars, 0, "Save Filename");
  objects[obj_filename_label] = ui_label_new("Save Filename", 0);
  Object filename_row = ui_group_new(0, 0);
  ui_group_add(filename_row, objects[obj_filename_label], 1, nullptr, 0);
  ui_group_add(filename_row, objects[obj_filename], 0, nullptr, 0);

  objects[obj_directory] = ui_string_new(obj_directory, text_or(settings.save_directory, "RAM:"),
                                         kFieldMaxChars, 0, "Save Directory");
  ui_show_path_tooltip(objects[obj_directory]);
  objects[obj_directory_button] =
      ui_picture_button_new(obj_directory_button, aiss_drawer, "Choose the directory for scanned pages",
                            "Choose directory");
  objects[obj_directory_label] = ui_label_new("Save Directory", 0);
  objects[obj_directory_row] = ui_group_new(0, 0);
  ui_group_add(objects[obj_directory_row], objects[obj_directory_label], 1, nullptr, 0);
  ui_group_add(objects[obj_directory_row], objects[obj_directory], 0, nullptr, 0);
  ui_group_add(objects[obj_directory_row], objects[obj_directory_button], 1, nullptr, 0);

  Object file_group = ui_group_new(1, 0);
  ui_group_add(file_group, filename_row, 1, nullptr, 0);
  ui_group_add(file_group, objects[obj_directory_row], 1, nullptr, 0);

  objects[obj_status] = ui_string_new(obj_status, "Idle", 0, kUiStringReadOnly, "Status");
  objects[obj_status_label] = ui_label_new("Status", 0);
  objects[obj_status_row] = ui_group_new(0, 0);
  ui_group_add(objects[obj_status_row], objects[obj_status_label], 1, nullptr, 0);
  ui_group_add(objects[obj_status_row], objects[obj_status], 0, nullptr, 0);

  layout_bottom = ui_group_new(1, kGroupSpacing);
  ui_group_add(layout_bottom, file_group, 1, nullptr, 0);
  ui_group_add(layout_bottom, objects[obj_status_row], 1, nullptr, 0);
}

// ---------------------------------------------------------------------------
// 4. Directory requester

int filerequester() {
  // It opens at the directory the field names; where that cannot be
  // resolved or is no directory, at the RAM disk's.
  std::string start;
  struct stat st;
  if (!platform_resolve(ui_get_text(objects[obj_directory]), start) || start.empty() ||
      stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!platform_resolve("RAM:", start)) start.clear();
  }
  char chosen[kFieldMaxChars + 1];
  if (ui_directory(start.c_str(), chosen, sizeof chosen)) {
    ui_set_text(objects[obj_directory], chosen);
  }
  return 0;
}
