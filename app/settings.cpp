// The window's side of the settings.
#include "app/settings.h"

#include <string>

#include "ui/gui.h"

void load_settings() {
  // Must come first: the loop below takes its bound from the scanner_count that this load fills
  // in.
  settings_file_load();
  for (int i = 0; i < settings.scanner_count; i++) add_scanner_to_listbrowser(&printers[i]);
}

void settings_capture() {
  // Without the list, the stored count stands in, so a capture made before the window exists keeps
  // the number of loaded printers.
  int count = listbrowser_printer != nullptr ? ui_list_count(listbrowser_printer) : settings.scanner_count;
  struct Choice {
    ObjectSlot slot;
    // Points into `settings`, so the loop below updates the setting in place.
    int32_t* field;
    int entries;
  };
  const Choice choices[] = {
      {obj_format_chooser, &settings.format_index, kFormatCount},
      {obj_resolution_chooser, &settings.resolution_index, kResolutionCount},
      {obj_colour_chooser, &settings.colour_index, kColourCount},
      {obj_source_chooser, &settings.source_index, kInputSourceCount},
      {obj_pages_chooser, &settings.pages_index, kPageModeCount},
  };
  for (const Choice& c : choices) {
    if (objects[c.slot] == nullptr) continue;
    int chosen = ui_chooser_get(objects[c.slot]);
    // An index outside the entries leaves the earlier setting: with 3 entries, 0 to 2 are stored,
    // -1 and 3 are not.
    if (chosen >= 0 && chosen < c.entries) *c.field = chosen;
  }
  if (objects[obj_add_to_document] != nullptr) {
    settings.add_to_document = ui_checkbox_get(objects[obj_add_to_document]) == 1 ? 1 : 0;
  }
  // Each text is copied at once: a field's text is valid only until the
  // next read of any control.
  std::string directory;
  std::string filename;
  if (objects[obj_directory] != nullptr) directory = ui_get_text(objects[obj_directory]);
  if (objects[obj_filename] != nullptr) filename = ui_get_text(objects[obj_filename]);
  // nullptr marks a control that does not exist, while an existing but empty field arrives as "".
  settings_capture_texts(objects[obj_directory] != nullptr ? directory.c_str() : nullptr,
                         objects[obj_filename] != nullptr ? filename.c_str() : nullptr);
  // The selected row; none selected keeps the first (an absent entry).
  if (objects[obj_scanner_list] != nullptr) {
    int selected = ui_listview_selected(objects[obj_scanner_list]);
    // With a count of 3, rows 1 and 2 are kept; -1, 0 and 3 all give 0.
    settings.selected_index = (selected > 0 && selected < count) ? selected : 0;
  }
  settings_capture_table(count);
}

void save_settings() {
  // Refreshes the captured image first, since the write takes its contents from there.
  settings_capture();
  settings_write_captured();
}
