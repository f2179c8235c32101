// The edits of the document in the page view (see edits.h).

#include "app/edits.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/commands.h"
#include "doc/edit.h"
#include "escl/scan.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "ui/gui.h"
#include "ui/pageview.h"

namespace {

constexpr int kMessageSize = 2 * kSavePathSize + 256;  // two paths and the words around them

// The controls that follow the state of the document (edits_follow).
constexpr int kEditButtons[] = {
    obj_rotate_left_button, obj_rotate_right_button, obj_delete_page_button, obj_move_up_button,
    obj_move_down_button,   obj_rotate_even_button,  obj_interleave_button,  obj_undo_button,
};

DocEdit* g_edit = nullptr;  // the document the view shows, while there is one to edit
bool g_busy = false;        // a scan or a rewrite runs: every edit control is locked
bool g_joining = false;     // the scan that runs adds its document to g_edit

Object view() { return objects[obj_page_view]; }

bool document_mode() { return ui_chooser_get(objects[obj_pages_chooser]) == kPagesDocument; }

std::string shown(const std::string& host) { return platform_display_path(host); }

void say(const char* format, const std::string& a, const std::string& b = "") {
  char message[kMessageSize];
  snprintf(message, sizeof message, format, shown(a).c_str(), shown(b).c_str());
  showInfoRequester(message);
}

// What a failed rewrite (or a refused start) of `path` means to the user.
void say_failure(int result, const EditResult& detail, const std::string& path) {
  if (result == kEditLastPage) {
    showInfoRequester("The last page cannot be deleted");
  } else if (result == kEditBadDocument) {
    char message[kMessageSize];
    snprintf(message, sizeof message, "Cannot edit %s: %s", shown(path).c_str(), detail.detail.c_str());
    showInfoRequester(message);
  } else if (result == kEditNoName) {
    say("Cannot edit %s: no free file name is left for the edited document", path);
  } else if (result > 0) {
    char message[kMessageSize];
    snprintf(message, sizeof message, "Cannot edit %s: %s", shown(path).c_str(), strerror(result));
    showInfoRequester(message);
  }
}

// The pages of every source of the document: a joined document's pages
// are numbered after all those before it, so its last page is the highest.
int source_count() {
  int count = 0;
  for (const EditPage& page : doc_edit_pages(g_edit)) count = page.source + 1 > count ? page.source + 1 : count;
  return count;
}

// The view shows the document's pages as the last rewrite left them, and
// opens its file.
void show_document() {
  std::vector<int> sources;
  std::vector<int> turns;
  for (const EditPage& page : doc_edit_pages(g_edit)) {
    sources.push_back(page.source);
    turns.push_back(page.turns);
  }
  ui_pageview_arrange(view(), sources, turns);
  ui_pageview_set_document(view(), doc_edit_path(g_edit).c_str());
}

// Waits for the rewrite that `started` began, the window turning every
// slice and every control locked; an end request abandons it. Then the
// view shows the result (with a join, the view's items that no document
// has taken yet are the joined pages), or one message says what went
// wrong. True when the document was rewritten.
bool finish_rewrite(int started, const std::string& before, bool joining = false) {
  if (started == kEditNothing) return false;
  if (started != kEditRunning) {
    say_failure(started, EditResult{}, before);
    return false;
  }
  g_busy = true;
  lock_busy_set(1);
  edits_follow();
  EditResult result;
  int done;
  while ((done = doc_edit_poll(g_edit, &result)) == kEditRunning) {
    platform_idle();
    if (platform_end_requested() == 1) {
      done = doc_edit_cancel(g_edit, &result);
      break;
    }
    struct timespec slice = {0, kIdleSliceMs * 1000000L};
    nanosleep(&slice, nullptr);
  }
  bool placed = done == kEditOk || done == kEditNewName;
  if (placed && joining) ui_pageview_adopt(view(), source_count());
  if (placed) show_document();
  g_busy = false;
  lock_busy_set(0);
  edits_follow();
  if (platform_end_requested() == 1) return placed;
  if (done == kEditNewName) {
    say("%s was changed on disk since Quillet stored it, so it was left as it is. The edited "
        "document is %s",
        before, result.path);
  } else if (!placed && done != kEditCancelled) {
    say_failure(done, result, before);
  }
  return placed;
}

// Runs one edit of the document: `start` begins its rewrite.
template <typename Start>
void run_edit(Start start) {
  if (g_edit == nullptr || g_busy) return;
  std::string before = doc_edit_path(g_edit);
  finish_rewrite(start(), before);
}

// Makes `document` (a host path) the document shown: its pages are the
// view's items that no document has taken yet. False, with one message,
// when it cannot be read for editing.
bool open_document(const std::string& document) {
  DocEdit* edit = nullptr;
  int opened = doc_edit_open(document.c_str(), &edit);
  if (opened != kEditOk) {
    EditResult detail{};
    if (opened == kEditBadDocument) detail.detail = "QPDF cannot read it";
    say_failure(opened, detail, document);
    return false;
  }
  g_edit = edit;
  ui_pageview_adopt(view(), source_count());
  ui_pageview_set_document(view(), document.c_str());
  return true;
}

void close_document() {
  doc_edit_close(g_edit);
  g_edit = nullptr;
}

// Adds the scan's `document` to the one shown. True when it joined;
// otherwise one message has said why, and the scan's document stands alone.
bool join(const std::string& document) {
  std::string current = doc_edit_path(g_edit);
  int started = doc_edit_add(g_edit, document.c_str());
  if (started == kEditOtherDirectory) {
    say("The new pages were not added to %s: it is in another directory. They are in %s", current,
        document);
    return false;
  }
  if (started == kEditNotStored) {
    say("The new pages were not added to %s: it is no longer the document Quillet stored. They "
        "are in %s",
        current, document);
    return false;
  }
  return finish_rewrite(started, current, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. Commands

void edits_command(int id) {
  if (id == obj_add_to_document) return;  // kept by the settings; read at the next scan
  std::vector<int> selected = ui_pageview_selected(view());
  switch (id) {
    case obj_rotate_left_button:
      run_edit([&] { return doc_edit_rotate(g_edit, selected, -1); });
      break;
    case obj_rotate_right_button:
      run_edit([&] { return doc_edit_rotate(g_edit, selected, 1); });
      break;
    case obj_delete_page_button:
      run_edit([&] { return doc_edit_delete(g_edit, selected); });
      break;
    case obj_move_up_button:
      run_edit([&] { return doc_edit_move_up(g_edit, selected); });
      break;
    case obj_move_down_button:
      run_edit([&] { return doc_edit_move_down(g_edit, selected); });
      break;
    case obj_rotate_even_button:
      run_edit([] { return doc_edit_rotate_even(g_edit); });
      break;
    case obj_interleave_button:
      run_edit([] { return doc_edit_interleave(g_edit, doc_edit_fronts(g_edit)); });
      break;
    case obj_undo_button:
      run_edit([] { return doc_edit_undo(g_edit); });
      break;
    default:
      break;
  }
}

void edits_view_changed() {
  std::vector<int> rows;
  int position = 0;
  if (ui_pageview_take_drop(view(), rows, &position) == 1 && document_mode()) {
    run_edit([&] { return doc_edit_move_to(g_edit, rows, position); });
  }
  edits_follow();
}

void edits_follow() {
  bool usable = !g_busy && g_edit != nullptr && document_mode();
  int pages = usable ? static_cast<int>(doc_edit_pages(g_edit).size()) : 0;
  int selected = usable ? static_cast<int>(ui_pageview_selected(view()).size()) : 0;
  bool on[] = {
      selected > 0,                            // Rotate left
      selected > 0,                            // Rotate right
      selected > 0 && selected < pages,        // Delete page: the last page stays
      selected > 0,                            // Move up
      selected > 0,                            // Move down
      pages > 1,                               // Rotate even pages
      pages > 2,                               // Interleave: two pages keep their order
      usable && doc_edit_can_undo(g_edit),     // Undo
  };
  for (size_t i = 0; i < sizeof kEditButtons / sizeof kEditButtons[0]; i++) {
    ui_lock(objects[kEditButtons[i]], on[i] ? 0 : 1);
  }
  ui_lock(objects[obj_add_to_document], (!g_busy && document_mode()) ? 0 : 1);
  ui_pageview_set_editing(view(), usable ? 1 : 0);
}

// ---------------------------------------------------------------------------
// 2. Scans

void edits_before_scan(int pages_mode) {
  g_joining = g_edit != nullptr && pages_mode == kPagesDocument &&
              ui_checkbox_get(objects[obj_add_to_document]) == 1;
  if (!g_joining) {
    close_document();
    ui_pageview_clear(view());  // a new scan starts a new list
  }
  g_busy = true;
  edits_follow();
}

std::string edits_after_scan(const std::string& document) {
  g_busy = false;
  std::string holding = document;
  if (!document.empty()) {
    if (g_joining && g_edit != nullptr && join(document)) {
      holding = doc_edit_path(g_edit);
    } else {
      // The scan's document stands alone: a new list of its pages.
      if (g_edit != nullptr) {
        close_document();
        ui_pageview_forget_document(view());
      }
      open_document(document);
    }
  }
  g_joining = false;
  edits_follow();
  return holding;
}

// ---------------------------------------------------------------------------
// 3. The end

void edits_close() { close_document(); }
