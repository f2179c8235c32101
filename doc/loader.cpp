// The window's face of the PDF module (see doc/module.h): the functions of
// doc/document.h and doc/edit.h, each a call through the module's table,
// the module opened by the first of them.
#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "doc/module.h"
#include "platform/paths.h"

namespace {

// The module's table, looked up once (from the UI thread or a worker) and
// kept to the end of the run; nullptr when the module cannot be opened.
std::once_flag g_tried;
const DocPdfTable* g_table = nullptr;

const DocPdfTable* table() {
  std::call_once(g_tried, [] {
    std::string file;
    if (!platform_resolve(kDocModulePath, file)) return;
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    auto entry = reinterpret_cast<DocPdfEntry>(dlsym(module, kDocModuleEntry));
    if (entry != nullptr) g_table = entry();
  });
  return g_table;
}

// The table, every call that needs it once a write or an edit exists:
// those were made through it.
const DocPdfTable* opened() { return g_table; }

}  // namespace

DocWrite* document_write_start(const JobDir* job, int32_t first_number) {
  const DocPdfTable* t = table();
  if (t == nullptr) {
    errno = ELIBACC;
    return nullptr;
  }
  return t->write_start(job, first_number);
}

int document_write_poll(DocWrite* write, DocResult* result) { return opened()->write_poll(write, result); }

int document_write_cancel(DocWrite* write, DocResult* result) { return opened()->write_cancel(write, result); }

void document_write_end(DocWrite* write) {
  if (write != nullptr) opened()->write_end(write);
}

int pdf_page_count(const char* path) {
  const DocPdfTable* t = table();
  return t == nullptr ? -1 : t->page_count(path);
}

int doc_edit_open(const char* path, DocEdit** edit) {
  const DocPdfTable* t = table();
  if (t == nullptr) {
    *edit = nullptr;
    return ELIBACC;
  }
  return t->edit_open(path, edit);
}

void doc_edit_close(DocEdit* edit) {
  if (edit != nullptr) opened()->edit_close(edit);
}

const std::vector<EditPage>& doc_edit_pages(const DocEdit* edit) { return opened()->edit_pages(edit); }

const std::string& doc_edit_path(const DocEdit* edit) { return opened()->edit_path(edit); }

bool doc_edit_can_undo(const DocEdit* edit) { return opened()->edit_can_undo(edit); }

int doc_edit_fronts(const DocEdit* edit) { return opened()->edit_fronts(edit); }

int doc_edit_rotate(DocEdit* edit, const std::vector<int>& selected, int quarter_turns) {
  return opened()->edit_rotate(edit, selected, quarter_turns);
}

int doc_edit_delete(DocEdit* edit, const std::vector<int>& selected) {
  return opened()->edit_delete(edit, selected);
}

int doc_edit_move_up(DocEdit* edit, const std::vector<int>& selected) {
  return opened()->edit_move_up(edit, selected);
}

int doc_edit_move_down(DocEdit* edit, const std::vector<int>& selected) {
  return opened()->edit_move_down(edit, selected);
}

int doc_edit_move_to(DocEdit* edit, const std::vector<int>& selected, int position) {
  return opened()->edit_move_to(edit, selected, position);
}

int doc_edit_rotate_even(DocEdit* edit) { return opened()->edit_rotate_even(edit); }

int doc_edit_interleave(DocEdit* edit, int fronts) { return opened()->edit_interleave(edit, fronts); }

int doc_edit_undo(DocEdit* edit) { return opened()->edit_undo(edit); }

int doc_edit_add(DocEdit* edit, const char* path) { return opened()->edit_add(edit, path); }

int doc_edit_poll(DocEdit* edit, EditResult* result) { return opened()->edit_poll(edit, result); }

int doc_edit_cancel(DocEdit* edit, EditResult* result) { return opened()->edit_cancel(edit, result); }
