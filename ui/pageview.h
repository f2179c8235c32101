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
#pragma once

#include <cstddef>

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
