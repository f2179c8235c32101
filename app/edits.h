// The edits of the document that the page view shows: the buttons under
// it ("Rotate left" ... "Undo"), its keys and drops, and "Add to document",
// which joins the next document scan to it. Every edit is a rewrite of the
// PDF by doc/edit.h on its worker; the window keeps turning meanwhile, its
// controls locked, and the view then shows the document's new order and
// rotation.
//
//   1. Commands     edits_command, edits_view_changed, edits_follow
//   2. Scans        edits_before_scan, edits_after_scan
//   3. The end      edits_close
#pragma once

#include <string>

// ---------------------------------------------------------------------------
// 1. Commands

// Runs the edit of the button with slot `id` (obj_rotate_left_button ...
// obj_undo_button) on the document shown, to its end; the check box
// obj_add_to_document only follows (edits_follow). Failures are said in
// one message.
void edits_command(int id);

// The page view's release: a drop of its pages becomes their move to the
// row dropped before; a change of its selection enables the buttons that
// can act on it.
void edits_view_changed();

// Enables the edit buttons that can act now: only in "One PDF document",
// with a document shown and no command running; the buttons of the
// selected pages with a selection ("Delete page" while it leaves a page),
// "Rotate even pages" from two pages, "Interleave" from three, "Undo" with
// an edit to take back. "Add to document" only in "One PDF document".
// Drags and keys in the view act only while the buttons do.
void edits_follow();

// ---------------------------------------------------------------------------
// 2. Scans

// Before a scan in `pages_mode` (kPagesFiles or kPagesDocument): the edit
// controls are locked; unless the scan's document will be added to the
// one shown ("Add to document" ticked, a document scan, a document shown),
// that document is let go and the view starts a new list.
void edits_before_scan(int pages_mode);

// After the scan: the document it wrote (`document`, a host path, "" when
// none) joins the document shown, or, when it cannot (another directory,
// that document replaced or changed on disk; one message says why), or
// was not to, becomes the document shown. Returns the host path of the
// document that holds the scan's pages now ("" when none); the controls
// follow again.
std::string edits_after_scan(const std::string& document);

// ---------------------------------------------------------------------------
// 3. The end

// Lets the document go (a rewrite still running is abandoned): at the end
// of the window's loop.
void edits_close();
