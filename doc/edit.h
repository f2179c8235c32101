// A document being edited: its pages in order, each with the quarter turns
// added to it, and the edits that led there. An edit changes this list and
// rewrites the document from it with QPDF, on a worker thread while the
// caller keeps turning.
//
//   1. Opening          doc_edit_open, doc_edit_close
//   2. The pages        doc_edit_pages, doc_edit_path, doc_edit_can_undo, doc_edit_fronts
//   3. Editing pages    doc_edit_rotate, doc_edit_delete, doc_edit_move_up,
//                       doc_edit_move_down, doc_edit_move_to
//   4. The whole        doc_edit_rotate_even, doc_edit_interleave, doc_edit_undo
//   5. Joining a scan   doc_edit_add
//   6. The rewrite      doc_edit_poll, doc_edit_cancel
//   7. Testing          doc_edit_test_no_exchange
//
// The document as first written stays open as the source of every rewrite
// (and so does each document joined to it), so that Undo brings back a
// deleted page whatever happened to the files since. A rotation is the
// page's /Rotate, added to what it had (an inherited value too); no stream
// is ever decoded or re-encoded.
//
// A rewrite is written into an unnamed file in the document's directory,
// flushed, linked to a hidden temporary name and exchanged with the
// document (renameat2 RENAME_EXCHANGE). The file exchanged out is then
// compared with what this program stored (device, inode, size,
// modification time): when someone else replaced or changed the document,
// their file is exchanged back and the rewrite takes the next free name
// "<stem>_NNNN.pdf" instead (kEditNewName). Where the file system cannot
// exchange (NFS), the document is compared first and then replaced by a
// rename. Nothing of anyone else's is ever replaced; what is stored
// becomes the rewrite's file, and the old file and the temporary name are
// removed.
#pragma once

#include <string>
#include <vector>

// Results beyond errno values (a positive result is an errno: strerror
// gives its text).
constexpr int kEditOk = 0;
constexpr int kEditRunning = -20;         // a rewrite was started, or is still being written
constexpr int kEditNewName = -21;         // done, but the document on disk was not ours: the
                                          // rewrite took a new name (EditResult.path)
constexpr int kEditNothing = -22;         // the edit changes nothing (nothing selected, at the top
                                          // already, nothing to undo): no rewrite
constexpr int kEditLastPage = -23;        // refused: the last page cannot be deleted
constexpr int kEditBusy = -24;            // refused: a rewrite is still running
constexpr int kEditIdle = -25;            // no rewrite to poll or cancel
constexpr int kEditCancelled = -26;       // abandoned by doc_edit_cancel: nothing changed
constexpr int kEditBadDocument = -27;     // QPDF cannot read a source: EditResult.detail says why
constexpr int kEditNoName = -28;          // no free name: the counter ran out
constexpr int kEditOtherDirectory = -29;  // Add: the scan's document is in another directory
constexpr int kEditNotStored = -30;       // Add: the document on disk is no longer the one this
                                          // program stored (replaced, changed or gone)

// One page of the document: which page of the sources it shows (0 is the
// first page of the document as first written; the pages of a joined
// document follow those before it), and the quarter turns clockwise added
// to its own rotation (0 to 3).
struct EditPage {
  int source;
  int turns;
  bool operator==(const EditPage& other) const {
    return source == other.source && turns == other.turns;
  }
};

struct EditResult {
  int result;          // kEditOk, kEdit* above or an errno
  std::string path;    // the document's host path after the rewrite (kEditOk, kEditNewName)
  std::string detail;  // what QPDF said (kEditBadDocument), else ""
};

struct DocEdit;  // the document, its sources and its edits

// ---------------------------------------------------------------------------
// 1. Opening

// Opens the PDF at `path` (a host path, as first written by this program)
// and keeps it open as the source of every rewrite, its identity recorded as
// what this program stored. kEditOk with *edit; else kEditBadDocument or an
// errno, with *edit nullptr. Reads the document with QPDF on the caller's thread.
int doc_edit_open(const char* path, DocEdit** edit);

// Cancels a running rewrite (doc_edit_cancel), closes the sources and frees
// the edit. The document stays as the last rewrite left it. Safe on nullptr.
void doc_edit_close(DocEdit* edit);

// ---------------------------------------------------------------------------
// 2. The pages

// The document's pages in order, as of the last finished rewrite. The
// reference stays valid until the next doc_edit_poll or doc_edit_cancel.
const std::vector<EditPage>& doc_edit_pages(const DocEdit* edit);

// The document's host path, as of the last finished rewrite (a new name
// after kEditNewName).
const std::string& doc_edit_path(const DocEdit* edit);

// Whether doc_edit_undo has an edit to take back.
bool doc_edit_can_undo(const DocEdit* edit);

// The fronts for Interleave: after a join, how many of the pages came from
// the documents before the last one joined; else half the pages, rounded up.
int doc_edit_fronts(const DocEdit* edit);

// ---------------------------------------------------------------------------
// 3. Editing pages
//
// `selected` holds indices into doc_edit_pages (any order; duplicates
// count once). Each function computes the new page list and starts its
// rewrite: kEditRunning, then doc_edit_poll gives the result and, when
// done, the list. Otherwise it returns at once: kEditNothing, kEditBusy,
// kEditLastPage, EINVAL for an index out of range, or an errno when no
// thread can be started; nothing changed.

// Turns the selected pages by `quarter_turns` (-1 "Rotate left", 1 "Rotate
// right"; any count). kEditRunning, or an immediate result as above.
int doc_edit_rotate(DocEdit* edit, const std::vector<int>& selected, int quarter_turns);

// Deletes the selected pages; kEditLastPage when they are all the pages.
// kEditRunning, or an immediate result as above.
int doc_edit_delete(DocEdit* edit, const std::vector<int>& selected);

// Moves each selected page one place up (down), past the next unselected
// page; a page at the top (bottom), or behind one there, stays.
// kEditRunning, kEditNothing when none moves, or an immediate result as above.
int doc_edit_move_up(DocEdit* edit, const std::vector<int>& selected);
int doc_edit_move_down(DocEdit* edit, const std::vector<int>& selected);

// Moves the selected pages, in their order, to just before the page now at
// `position` (0 to the page count, the end): a drop in the list.
// kEditRunning, kEditNothing when the order stays, or an immediate result.
int doc_edit_move_to(DocEdit* edit, const std::vector<int>& selected, int position);

// ---------------------------------------------------------------------------
// 4. The whole document

// "Rotate even pages": half a turn on the 2nd, 4th, ... page (a two-pass
// duplex feeder's backs). kEditRunning, kEditNothing for one page, or an
// immediate result as above.
int doc_edit_rotate_even(DocEdit* edit);

// "Interleave": the first `fronts` pages are fronts in order, the rest
// backs in reverse order; the result is 1, n, 2, n-1, ... (doc_edit_fronts
// gives the usual `fronts`). kEditRunning, kEditNothing when the order stays, EINVAL
// for `fronts` outside 0..n, or an immediate result as above.
int doc_edit_interleave(DocEdit* edit, int fronts);

// Takes back the last edit, down to the document as first written or as
// the last join left it. kEditRunning, kEditNothing when nothing is left
// to undo, or an immediate result as above.
int doc_edit_undo(DocEdit* edit);

// ---------------------------------------------------------------------------
// 5. Joining a scan

// "Add to document": appends the pages of the PDF at `path` (a scan's
// document, just written) to this document, when it is in the same
// directory and the document on disk is still the one this program stored.
// kEditRunning; or at once kEditOtherDirectory or kEditNotStored (the
// caller starts a new document and says why), kEditBusy or an errno.
// When done, the joined file is removed (only while it is still the file
// opened here), it stays open as a source, and Undo stops at the joined document.
int doc_edit_add(DocEdit* edit, const char* path);

// ---------------------------------------------------------------------------
// 6. The rewrite

// Never waits. kEditRunning while the worker writes; else its result, with
// *result filled and the page list, path and stored identity updated on
// kEditOk and kEditNewName. kEditIdle when no rewrite was started since.
int doc_edit_poll(DocEdit* edit, EditResult* result);

// Abandons the running rewrite and waits for its worker (under a second):
// kEditCancelled with the document and the list unchanged, or what the
// rewrite had come to (kEditOk once it was in place), *result filled as by
// doc_edit_poll. kEditIdle when none runs.
int doc_edit_cancel(DocEdit* edit, EditResult* result);

// ---------------------------------------------------------------------------
// 7. Testing

// Makes every later rewrite of this process act as on a file system
// without RENAME_EXCHANGE (compare, then rename), so that a test can take
// that path on any file system.
void doc_edit_test_no_exchange(bool on);
