// The entry of the PDF module (quillet-qpdf.so): its table of the writer's
// and the edits' functions. See doc/module.h.
#include "doc/module.h"

extern "C" [[gnu::visibility("default")]] const DocPdfTable* quillet_doc_pdf_table() {
  static const DocPdfTable table = {
      document_write_start, document_write_poll, document_write_cancel, document_write_end,
      pdf_page_count,       doc_edit_open,       doc_edit_close,        doc_edit_pages,
      doc_edit_path,        doc_edit_can_undo,   doc_edit_fronts,       doc_edit_rotate,
      doc_edit_delete,      doc_edit_move_up,    doc_edit_move_down,    doc_edit_move_to,
      doc_edit_rotate_even, doc_edit_interleave, doc_edit_undo,         doc_edit_add,
      doc_edit_poll,        doc_edit_cancel,
  };
  return &table;
}
