# Documents: the job directory and the PDF writer, with real JPEG and PDF
# files in a private directory; the full disk needs root (a tmpfs in a
# private mount namespace) and skips without it.
quillet_gtest(test_doc SOURCES test_doc.cpp LIBS quillet_doc ${QUILLET_CORE_LIBS} LABELS doc)
# Editing a document in place: real documents rewritten and read back with
# QPDF, another program's file under the document's name, a join of two scans.
quillet_gtest(test_doc_edit SOURCES test_doc_edit.cpp LIBS quillet_doc ${QUILLET_CORE_LIBS} LABELS doc)
