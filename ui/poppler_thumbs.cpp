// The PDF page renderer, a module of its own (quillet-poppler.so) so that
// the program loads Poppler only when a PDF thumbnail is first needed. See
// ui/thumbs.h for its entry.

#include <poppler-qt6.h>

#include <QImage>
#include <QSizeF>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "ui/thumbs.h"

namespace {

constexpr double kPointsPerInch = 72.0;

void say(char* why, int why_size, const char* text) {
  if (why != nullptr && why_size > 0) snprintf(why, static_cast<size_t>(why_size), "%s", text);
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int quillet_pdf_thumbnails(const char* path, int side,
                                                                      PdfPageSink sink, void* context,
                                                                      char* why, int why_size) {
  // The document is made, used and freed here, on the calling thread.
  std::unique_ptr<Poppler::Document> document = Poppler::Document::load(QString::fromUtf8(path));
  if (!document || document->isLocked()) {
    say(why, why_size, document ? "the PDF is locked" : "Poppler cannot read the PDF");
    return -1;
  }
  document->setRenderHint(Poppler::Document::Antialiasing, true);
  document->setRenderHint(Poppler::Document::TextAntialiasing, true);
  int count = document->numPages();
  if (count <= 0) {
    say(why, why_size, "the PDF has no page");
    return -1;
  }
  for (int i = 0; i < count; i++) {
    std::unique_ptr<Poppler::Page> page = document->page(i);
    QImage image;
    if (page) {
      QSizeF size = page->pageSizeF();  // points, rotation applied
      double longer = std::max(size.width(), size.height());
      double dpi = longer > 0 ? kPointsPerInch * side / longer : kPointsPerInch;
      image = page->renderToImage(dpi, dpi);
    }
    sink(context, i, count, &image);
  }
  return count;
}
