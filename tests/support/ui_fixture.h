// Test support: the real toolkit on the offscreen platform, the real main
// window controls, and an answerer that presses "Ok" on every message
// requester and records its text.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QAbstractButton;
class QWidget;

// Makes a private drawer (a copy of the build's pictures) under
// $XDG_RUNTIME_DIR, points PROGDIR: at it, and runs the start-up steps:
// init_classes, init_objects, init_listbrowsermain, load_settings and
// create_gui_pages. Call once per test binary (idempotent).
void test_ui_start();

// Disposes the main window's controls and builds them again with
// create_gui_pages, after the main list's rows were freed and the table
// cleared, then runs load_settings first: a fresh start-up in-process.
void test_restart_main_window();

// Disposes the main window's controls and builds them again with
// create_gui_pages from `settings` as it stands (no load_settings): the
// controls that a start-up with these settings makes. Not for a binary that
// opened the main window.
void test_recreate_main_controls();

// Builds and opens the main window around the controls (once; later calls
// only make sure the toolkit is up).
void test_open_main_window();

// Empties the main scanner list and the table, as a run without a settings
// file starts.
void test_clear_main_list();

// The private drawer's directory.
std::string test_drawer_dir();

// Texts of the requesters shown since the last clear, in order.
std::vector<std::string>& test_messages();
void test_messages_clear();

// Runs `fn` on the next modal dialog that is not a message box (for
// example the directory requester) instead of leaving it open.
void test_on_next_dialog(std::function<void(void* dialog)> fn);

// Runs the toolkit's event loop for `ms` milliseconds.
void test_pump_ms(int ms);

// The visible top-level window titled `title`, or nullptr.
QWidget* test_top_window(const char* title);
// The button showing `text` in that window, or nullptr.
QAbstractButton* test_button_named(const char* title, const char* text);
