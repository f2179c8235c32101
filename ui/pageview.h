// The page view: the pages of the current scan as thumbnails, under a
// heading that counts them ("1 page", "3 pages").
//
// Each stored page file adds an item "Page N" at once, with a blank page
// in its place; its picture is made on the thumbnail worker (ui/thumbs.h)
// and shown when it comes back, so the window keeps turning while pages
// arrive. A scanner's PDF of several pages gives one item per page, added
// when its page count is known. A double click or Return on an item opens
// its file (or the document, once there is one) with the desktop's viewer
// at once, also while a scan runs.
//
// A document's pages can be edited in the view (the program's edits of
// the PDF decide; the view only shows them): the items adopted as the
// document's pages keep their pictures by page, so that any new order and
// rotation of them is shown at once from memory (the pictures turned in
// quarter turns, which loses nothing), also of a page deleted and brought
// back. Several items can be selected; keys and a drag within the list
// become the program's commands.
#pragma once

#include <cstddef>
#include <vector>

#include "ui/toolkit.h"

// Makes the view (accessible name `name`, tooltip `tooltip`) reporting
// `id` when an item could not be opened, and keeps the label `heading` at
// "N pages" ("1 page") from now on. nullptr when it cannot be made.
Object ui_pageview_new(int id, Object heading, const char* name, const char* tooltip);

// Starts a new list: no item, "0 pages"; pictures still being made for the
// old items are not shown.
void ui_pageview_clear(Object view);

// Adds the page file at `path` (a host path; ".pdf" in any letter case is
// a PDF, anything else a JPEG): one item now, more for a PDF of several
// pages once the worker has read it.
void ui_pageview_add_file(Object view, const char* path);

// Points every item of the current list at the document `path` (a host
// path) for opening, in place of its page file.
void ui_pageview_set_document(Object view, const char* path);

// The items in the view now.
int ui_pageview_count(Object view);

// The file that item `index` opens, or "" (valid until the next call).
const char* ui_pageview_item_path(Object view, int index);

// The file that the desktop could not open since the last call: 1 and its
// host path in `out` (NUL-terminated, cut to `size`), else 0.
int ui_pageview_take_open_failure(Object view, char* out, size_t size);

// ---------------------------------------------------------------------------
// Editing a document's pages

// While `on`, the items can be dragged within the list (a drop reports the
// view's id; ui_pageview_take_drop says where) and the keys linked by
// ui_pageview_key_presses act; while off, neither does anything.
void ui_pageview_set_editing(Object view, int on);

// The keys that the view turns into a click on a button of the program
// (only while the button is enabled and editing is on).
constexpr int kPageKeyDelete = 0;  // Delete
constexpr int kPageKeyUp = 1;      // Alt+Up
constexpr int kPageKeyDown = 2;    // Alt+Down
void ui_pageview_key_presses(Object view, int key, Object button);

// The rows selected now, rising.
std::vector<int> ui_pageview_selected(Object view);

// From now on a change of the selection reports the view's id too.
void ui_pageview_report_selection(Object view);

// The items not yet adopted, in order, become the document's next pages
// (the first adopted is page 0 of its first source; see doc/edit.h), until
// `sources` pages are adopted in all: the last file's further pages are
// added as items when its picture has not told its page count yet.
// Returns the number adopted now.
int ui_pageview_adopt(Object view, int sources);

// Removes every adopted item and forgets the document's pages: the items
// not adopted (a new scan's) stay, first.
void ui_pageview_forget_document(Object view);

// Shows the document as the pages `sources[i]` (indices of the adopted
// pages, in adoption order), each turned clockwise by `turns[i]` quarter
// turns, in this order; the pages selected before stay selected, and when
// none of them is left, the page now at the first selected row is.
void ui_pageview_arrange(Object view, const std::vector<int>& sources, const std::vector<int>& turns);

// The drop since the last call: 1 with the rows dragged (rising) in `rows`
// and the row before which they were dropped (0 to the count) in
// `*position`; else 0.
int ui_pageview_take_drop(Object view, std::vector<int>& rows, int* position);
