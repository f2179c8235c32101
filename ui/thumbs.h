// Thumbnails of stored pages, made on a worker thread of their own.
//
//   1. Pictures        thumb_jpeg, thumb_pdf_pages
//   2. The worker      ThumbSink, thumbs_start ... thumbs_stop
//
// A JPEG page is decoded at reduced scale (libjpeg's DCT scaling), so a
// 300-dpi A4 page costs about an eighth of its pixels in each direction,
// and as it is read from its file in small blocks (doc/jpeghead.h), so a
// page file is never held whole. A PDF page is rendered by Poppler's Qt binding, which
// lives in a module of its own (PROGDIR:quillet-poppler.so) opened with
// dlopen when the first PDF thumbnail is needed, so that start-up does not
// load it. A Poppler document is opened, used and freed on the worker
// thread alone; only the finished QImage leaves it.
#pragma once

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>

// The longer side of a thumbnail, in pixels.
constexpr int kThumbSide = 128;

// The module that renders PDF pages, as a program path, and its one entry.
constexpr char kPdfModulePath[] = "PROGDIR:quillet-poppler.so";
constexpr char kPdfModuleEntry[] = "quillet_pdf_thumbnails";

// The module's entry: renders every page of the PDF at `path` to at most
// `side` pixels on its longer side and hands each to `sink` with its index
// and the page count, in order, on the calling thread; the document is
// loaded and freed within the call. Returns the page count, or -1 when the
// document cannot be read (`why`, `why_size` bytes, then says why).
using PdfPageSink = void (*)(void* context, int index, int count, const QImage* image);
using PdfThumbnails = int (*)(const char* path, int side, PdfPageSink sink, void* context,
                              char* why, int why_size);

// ---------------------------------------------------------------------------
// 1. Pictures (on any thread)

// The JPEG file at `path` decoded at the smallest DCT scale that still
// gives `side` pixels on its longer side, then scaled to `side`. A null
// image when it cannot be read or decoded; `why` then says why.
QImage thumb_jpeg(const char* path, int side, QString* why);

// Every page of the PDF file at `path`, to `sink` as the module hands them
// (see PdfThumbnails); opens the module at the first call. The page count,
// or -1 with `why` set (also when the module cannot be opened).
int thumb_pdf_pages(const char* path, int side, const std::function<void(int, int, const QImage&)>& sink,
                    QString* why);

// ---------------------------------------------------------------------------
// 2. The worker

// What the worker hands back for one page picture, from its own thread:
// the file's key, the page's index in the file, the file's page count
// (1 for a JPEG; -1 when it could not be read), the picture (null on
// failure) and what went wrong.
using ThumbSink = std::function<void(uint64_t key, int index, int count, const QImage& image,
                                     const QString& why)>;

// Starts the worker with `sink`; 1 when it runs (or ran already).
int thumbs_start(ThumbSink sink);
// Queues the file at `path` (a host path; `pdf` 1 for a PDF, else a JPEG)
// under `key`; the worker takes files in the order queued.
void thumbs_queue(uint64_t key, const char* path, int pdf);
// Drops every file queued and not yet begun (a new scan starts a new list).
void thumbs_drop_queued();
// Stops the worker and waits for it (a picture in progress is finished
// first, and not handed on). Safe when it never ran.
void thumbs_stop();
