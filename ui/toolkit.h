// Window toolkit operations, over Qt 6 Widgets.
//
// The rest of the program reaches windows, controls, requesters and events
// only through these functions; every handle is opaque outside ui/. Each
// window keeps a queue of the program's event kinds, fed by Qt's signals and
// window events; a wait runs Qt's event loop until the queue or a break has
// something. A change made to a control of a visible window is painted at
// the window's next turn, together with every other change made since the
// last: at once when the program waits for input, within one slice
// (kIdleSliceMs, a display frame) while a command runs.
//
//   1. Application and resources   ui_app_*, ui_image_*
//   2. List rows                    ui_list_*, ui_row_*, ui_column_*
//   3. Controls and groups          ui_button_new ... ui_group_add
//   4. Control state                ui_set_text ... ui_button_clicked
//   5. Windows and events           ui_window_*, ui_wait, ui_next_event
//   6. Requesters                   ui_message, ui_directory
//   7. Ending and changes           ui_set_end_hook, ui_set_change_hook
#pragma once

#include <cstddef>

struct UiObject;  // a window, a group or a control
struct UiImage;   // a picture and its pressed variant
struct UiList;    // the rows of a list view, owned by the program
struct UiRow;     // one row: a copy of one text
struct UiColumn;  // a list view's column description

using Object = UiObject*;

// ---------------------------------------------------------------------------
// 1. Application and resources

// Brings up the toolkit. Returns 0, or 20 when no display can be used (then
// nothing was made and messages go to the error stream).
int ui_app_init();

// Releases the toolkit; safe when ui_app_init failed or never ran.
void ui_app_cleanup();

// 1 when the toolkit is up.
int ui_app_ready();

// Loads a picture and its pressed variant from two files (program paths,
// see platform/paths.h). nullptr when either file is missing or unreadable.
UiImage* ui_image_new(const char* normal_path, const char* pressed_path);
void ui_image_free(UiImage* image);

// ---------------------------------------------------------------------------
// 2. List rows: plain data, owned by the caller, shown by a list view.

UiList* ui_list_new();
// Frees the list itself; its rows must have been freed first.
void ui_list_free(UiList* list);
UiColumn* ui_column_new(const char* title, int width);
void ui_column_free(UiColumn* column);

// A row holding its own copy of `text`; nullptr when it cannot be made.
UiRow* ui_row_new(const char* text);
// Sets the row's text in `column` (0 is the text it was made with; a
// column the view does not have is not shown).
void ui_row_set_column(UiRow* row, int column, const char* text);
void ui_row_free(UiRow* row);
void ui_list_append(UiList* list, UiRow* row);
// Unlinks `row` from `list` (it is not freed).
void ui_list_remove(UiList* list, UiRow* row);
// Unlinks and frees every row of `list` (nullptr is ignored).
void ui_list_free_rows(UiList* list);
UiRow* ui_list_first(UiList* list);
UiRow* ui_row_next(UiRow* row);
// The row at `index`, or nullptr.
UiRow* ui_list_at(UiList* list, int index);
int ui_list_count(UiList* list);
const char* ui_row_text(UiRow* row);

// ---------------------------------------------------------------------------
// 3. Controls and groups. `id` is the identifier the control reports when
// the user completes an action on it; `name` is its accessible name (for a
// control with visible text, nullptr uses that text).

Object ui_button_new(int id, const char* text);
Object ui_picture_button_new(int id, UiImage* image, const char* tooltip, const char* name);

enum UiStringFlags {
  kUiStringReadOnly = 1,   // the program writes it; the user cannot type
  kUiStringAddress = 2,  // a scanner address or URL: the characters of a.b.c.d[:port] and http(s)://…
};
// `max_chars`: the longest text the field accepts.
Object ui_string_new(int id, const char* text, int max_chars, int flags, const char* name);

// A label of one or more lines ("\n" separates them); reports nothing.
Object ui_label_new(const char* text, int centred);

// A drop-down chooser shown as a picture button; `labels` ends with an
// empty entry or nullptr. Reports `id` when an entry is chosen.
Object ui_chooser_new(int id, const char* const* labels, int chosen, UiImage* image,
                      const char* tooltip, const char* name);

// A list view of `list` with one column; single selection. A change of the
// selection by the user reports `id` and runs the change hook.
Object ui_listview_new(int id, UiList* list, UiColumn* column, const char* name);
// The same with `count` columns (each row's texts by ui_row_set_column).
Object ui_listview_new_columns(int id, UiList* list, UiColumn* const* columns, int count,
                               const char* name);

// A read-only gauge of the range min..max.
Object ui_gauge_new(int id, int min, int max, const char* name);

// A check box showing `text` (also its accessible name), ticked when
// `checked`. A click by the user reports `id` and runs the change hook.
Object ui_checkbox_new(int id, const char* text, int checked);

// A group: a column (vertical) or a row. `spacing`: frame around the content.
Object ui_group_new(int vertical, int spacing);
// Adds `child` (nullptr is skipped) to `group`. `natural`: the child keeps
// its natural size along the group's direction. `label`: text shown before
// the child, or nullptr. `centred`: centred across the group.
void ui_group_add(Object group, Object child, int natural, const char* label, int centred);

// Tabs: each page a control or a group, under a tab titled as given (the
// tab's accessible name). Adding, showing and reading report nothing.
Object ui_tabs_new(const char* name);
void ui_tabs_add(Object tabs, Object page, const char* title);
// Shows page `index` (one outside the pages is ignored); the page shown, or -1.
void ui_tabs_show(Object tabs, int index);
int ui_tabs_current(Object tabs);

// ---------------------------------------------------------------------------
// 4. Control state. Every setter's change is painted at the next turn.
// A nullptr control is ignored by setters and reads as -1 or "".

// On a button made with a text, the accessible name follows the text.
void ui_set_text(Object control, const char* text);
// The tooltip of a control; "" removes it.
void ui_set_tooltip(Object control, const char* text);
// The accessible description of a control (what a screen reader says after
// its name); "" removes it.
void ui_set_description(Object control, const char* text);
// The tooltip's text; valid until the next call for any control.
const char* ui_get_tooltip(Object control);
// Makes a read-only field wide enough for the longest of `labels` (ending
// with an empty entry or nullptr), so that none is cut at the window's
// smallest size.
void ui_fit_text(Object field, const char* const* labels);
// The current text of a field, a label or a button; valid until the next
// call for any control.
const char* ui_get_text(Object control);
// Lock: disabled and not pressed. Unlock: enabled and not pressed.
void ui_lock(Object control, int locked);
// The chooser's chosen entry, or -1.
int ui_chooser_get(Object chooser);
// Chooses entry `index` as if the user had; reports nothing. For tests and
// start-up.
void ui_chooser_set(Object chooser, int index);
// Enables or disables entry `index` of the chooser's menu (an index outside
// its entries is ignored); the chosen entry stays as it is, and is ticked in
// the menu only while it is enabled.
void ui_chooser_set_entry_enabled(Object chooser, int index, int enabled);
// 1 when entry `index` can be picked, 0 when it is disabled or not there.
int ui_chooser_entry_enabled(Object chooser, int index);
// Selects row `index` of a list view as a click would (reports its id).
void ui_listview_select(Object listview, int index);
// Presses a button as a click would (reports its id).
void ui_button_press(Object button);
// Makes the key combination `keys` ("Ctrl+Z", in Qt's portable text) a
// click on `button` anywhere in its window, while the button is enabled; a
// field that takes the combination itself (Ctrl+Z in a text field) keeps it.
void ui_button_set_shortcut(Object button, const char* keys);
// A check box's state: 1 ticked, 0 not, -1 for anything else. Setting it
// reports nothing.
int ui_checkbox_get(Object checkbox);
void ui_checkbox_set(Object checkbox, int checked);
// The list view's selected row, or -1.
int ui_listview_selected(Object listview);
// Clears the list view's selection.
void ui_listview_clear_selection(Object listview);
// Detach: the view shows no rows until attached again. Attach: shows `list`
// again (rebuilt from its rows), the column width fitted to the contents.
void ui_listview_detach(Object listview);
void ui_listview_attach(Object listview, UiList* list);
// Makes the field's tooltip show the host directory that its text stands
// for as a program path ("RAM:" shows the RAM-disk directory), kept in step
// with every change of the text.
void ui_show_path_tooltip(Object field);
// Sets a gauge's level and text (also its accessible description); the
// level is clamped to its range.
void ui_gauge_set(Object gauge, int level, const char* text);
// 1 when the button was clicked since the previous call (or is held down
// now); used to watch a button while a command keeps the loop waiting.
int ui_button_clicked(Object button);
// Makes `button` the stop control of its window while `active`: a click on
// it, or Escape pressed in its window (not a key held down and repeating),
// then asks for the work in progress to be abandoned at once
// (platform_request_abort) from within the toolkit's event delivery, and
// queues no event. The button stays usable while the rest is locked.
void ui_button_set_stop(Object button, int active);

// ---------------------------------------------------------------------------
// 5. Windows and events

enum UiEventKind {
  kUiEventNone = 0,
  kUiEventClose,    // the window's close button
  kUiEventRelease,  // a control completed an action; `id` tells which
  kUiEventIconify,  // the window was minimised
  kUiEventReopen,   // the tray icon (or the minimised window) was activated
  kUiEventOther,
};
struct UiEvent {
  int kind;  // UiEventKind
  int id;    // identifier for kUiEventRelease, else 0
};

// A window of `width` x `height` inner pixels, centred, holding `content`.
// `iconify`: it can be iconified, with `icon_path` as its icon (a missing
// icon is not an error); such a window is the program's main window: its
// close button, pressed while a command runs (the toolkit is served from
// the idle hook, or another window's loop waits), is an end request
// (platform_request_end). nullptr when it cannot be made.
Object ui_window_new(const char* title, int width, int height, int iconify,
                     const char* icon_path, Object content);
// Makes `window` (before it is opened) a dialog of `parent`, as the message
// boxes are: the window manager keeps it above `parent` and raises both
// together (WM_TRANSIENT_FOR), so a click on `parent` cannot bury it.
void ui_window_set_transient(Object window, Object parent);
// Shows the window. 1 when it is open.
int ui_window_open(Object window);
void ui_window_close(Object window);
// Iconifies: with a system tray the window hides and a tray icon titled
// like the window appears; without one the window stays minimised.
// Returns 1 when the window is iconified.
int ui_window_iconify(Object window);
// Reopens an iconified window. 1 when it is open again.
int ui_window_reopen(Object window);
// Disposes the window with every group and control in it.
void ui_window_dispose(Object window);
// While `on`, Escape pressed in `window` (not a key held down and
// repeating) queues its close event, as its close button does, unless a
// stop control of the window is active (that one takes Escape).
void ui_window_escape_closes(Object window, int on);

enum UiWaitResult { kUiWaitEvents = 1, kUiWaitBreak = 2 };
// Runs the toolkit until `window` has a queued event or a Ctrl-C break or
// an end request is pending; returns a mask of UiWaitResult. A break is not
// taken here.
int ui_wait(Object window);
// Takes the next queued event of `window`. Returns 0 when none is queued.
int ui_next_event(Object window, UiEvent* event);
// 1 when a close event is queued for `window`, else 0; takes nothing.
int ui_close_queued(Object window);

// Lets the toolkit deliver input and paint once, without waiting. Input
// only goes to the windows' queues, except a stop control's (see
// ui_button_set_stop) and the main window's close button. Installed as the
// platform idle hook.
void ui_pump();

// ---------------------------------------------------------------------------
// 6. Requesters

// A modal message box with no parent: title, the error icon, one button
// "Ok" (O is its shortcut), `text` exactly as passed. Returns 1 when shown;
// without a display, or once the program is ending, the text goes to the
// error stream and 0 is returned.
int ui_message(const char* title, const char* text);

// A modal directory chooser starting in `start_dir` (a host path). Returns
// 1 and writes the chosen directory into `out` (NUL-terminated) when the
// user confirmed and it fits into `out_size`; 0 otherwise, and at once once
// the program is ending.
int ui_directory(const char* start_dir, char* out, size_t out_size);

// ---------------------------------------------------------------------------
// 7. Ending and changes
//
// An end request (SIGTERM, SIGHUP; SIGINT while a command of the main window
// runs and no other window is open; the main window's close button during a
// command) is acted on as soon as the toolkit sees it, wherever the program
// waits: the end hook runs once, then every open modal box or requester is
// closed, and every wait returns so the loops end. SIGINT while another
// window is open keeps its meaning: that window's loop takes it.

// Installs the function run once on the first end request (the program
// saves its settings and abandons its work there); nullptr removes it.
void ui_set_end_hook(void (*hook)());

// Installs the function run after every change the user makes: a chooser's
// entry picked, a field's text changed, a list's rows changed; nullptr
// removes it. ui_changed() runs it as well (after start-up).
void ui_set_change_hook(void (*hook)());
void ui_changed();
