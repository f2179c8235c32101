// The document of a scan: the pages of a job directory made into one PDF
// with QPDF, written on a worker thread while the caller keeps turning.
//
//   1. Writing      document_write_start, document_write_poll
//   2. Stopping     document_write_cancel
//   3. Ending       document_write_end
//   4. Counting     pdf_page_count
//
// A JPEG page is embedded with its bytes unchanged as a /DCTDecode image on
// a page of its pixel size at its resolution (the JPEG's own density when it
// is given in dots per inch or per centimetre, else the resolution sent); a
// PDF page keeps its content, and every page of a scanner's PDF comes in
// order. Page data is streamed from the job directory's files when the
// document is written, never held all at once. The document is written
// into an unnamed file in the output directory, flushed, linked to the
// first free name "<stem>_NNNN.pdf" (four digits or more, from the number
// given on), and only then is the job directory removed. Whatever fails,
// the job directory and its pages stay for a later recovery.
#pragma once

#include <cstdint>
#include <string>

#include "doc/jobdir.h"

// Results beyond errno values (a positive result is an errno: strerror
// gives its text, "No space left on device").
constexpr int kDocOk = 0;
constexpr int kDocRunning = -10;    // still writing
constexpr int kDocBadPage = -11;    // a page that cannot be read: DocResult.page names it
constexpr int kDocCancelled = -12;  // abandoned by document_write_cancel
constexpr int kDocNoPages = -13;    // the job directory holds no page
constexpr int kDocNoName = -14;     // no free name: the counter ran out

struct DocResult {
  int result;          // kDocOk, kDoc* above or an errno
  int pages;           // pages in the document; on a failure, the pages gathered before it
  int32_t number;      // the number in the document's name (kDocOk)
  std::string path;    // the document's host path (kDocOk)
  std::string page;    // the page file that could not be read, "0003.pdf" (kDocBadPage)
  std::string detail;  // what QPDF or libjpeg said of it (kDocBadPage), else ""
};

struct DocWrite;  // a write in progress; its worker owns everything in it

// ---------------------------------------------------------------------------
// 1. Writing

// Starts writing the document of the pages in `job` (open; no page is added
// after this) on a worker thread, named from `first_number` on. The write,
// to be ended with document_write_end; nullptr when no thread can be started
// (errno tells). `job` stays the caller's and stays open.
DocWrite* document_write_start(const JobDir* job, int32_t first_number);

// Never waits. kDocRunning while the worker writes; else its result, with
// *result filled (the job directory removed only on kDocOk).
int document_write_poll(DocWrite* write, DocResult* result);

// ---------------------------------------------------------------------------
// 2. Stopping

// Abandons the write and waits for the worker, under a second: the unnamed
// file vanishes, the job directory stays. The final result with *result
// filled: kDocCancelled, or what the write had come to before (kDocOk when
// the document was already linked).
int document_write_cancel(DocWrite* write, DocResult* result);

// ---------------------------------------------------------------------------
// 3. Ending

// Frees the write; a write still running is cancelled first. Safe on nullptr.
void document_write_end(DocWrite* write);

// ---------------------------------------------------------------------------
// 4. Counting

// The number of pages of the PDF file at `path` as QPDF reads it (a
// scanner's multi-page PDF counts as its pages); -1 when QPDF cannot read it.
int pdf_page_count(const char* path);
