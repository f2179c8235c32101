// The PDF half of doc/ (the document writer and the edits, over QPDF) as a
// module of its own for the window: PROGDIR:quillet-qpdf.so, opened with
// dlopen at the first call of any of its functions, so that a run that
// writes and edits no document never loads QPDF and the libraries under it
// (GnuTLS, p11-kit, Nettle: about 3.5 MiB once loaded). The command line
// and the tests link the same sources directly.
//
//   DocPdfTable, kDocModulePath, kDocModuleEntry
//
// The program's face of the module (doc/loader.cpp) defines the functions
// of doc/document.h and doc/edit.h, each a call through the table; when the
// module cannot be opened, a call that would start a write or open a
// document fails with ELIBACC, and pdf_page_count gives -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doc/document.h"
#include "doc/edit.h"

// The module, as a program path, and its one entry: a function of no
// arguments that returns the module's table (static, never freed).
constexpr char kDocModulePath[] = "PROGDIR:quillet-qpdf.so";
constexpr char kDocModuleEntry[] = "quillet_doc_pdf_table";

// The functions of doc/document.h and doc/edit.h, as the module has them.
struct DocPdfTable {
  DocWrite* (*write_start)(const JobDir* job, int32_t first_number);
  int (*write_poll)(DocWrite* write, DocResult* result);
  int (*write_cancel)(DocWrite* write, DocResult* result);
  void (*write_end)(DocWrite* write);
  int (*page_count)(const char* path);
  int (*edit_open)(const char* path, DocEdit** edit);
  void (*edit_close)(DocEdit* edit);
  const std::vector<EditPage>& (*edit_pages)(const DocEdit* edit);
  const std::string& (*edit_path)(const DocEdit* edit);
  bool (*edit_can_undo)(const DocEdit* edit);
  int (*edit_fronts)(const DocEdit* edit);
  int (*edit_rotate)(DocEdit* edit, const std::vector<int>& selected, int quarter_turns);
  int (*edit_delete)(DocEdit* edit, const std::vector<int>& selected);
  int (*edit_move_up)(DocEdit* edit, const std::vector<int>& selected);
  int (*edit_move_down)(DocEdit* edit, const std::vector<int>& selected);
  int (*edit_move_to)(DocEdit* edit, const std::vector<int>& selected, int position);
  int (*edit_rotate_even)(DocEdit* edit);
  int (*edit_interleave)(DocEdit* edit, int fronts);
  int (*edit_undo)(DocEdit* edit);
  int (*edit_add)(DocEdit* edit, const char* path);
  int (*edit_poll)(DocEdit* edit, EditResult* result);
  int (*edit_cancel)(DocEdit* edit, EditResult* result);
};

using DocPdfEntry = const DocPdfTable* (*)();
