#include "sim/sim_render.h"

#include <QThreadPool>
#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kJpegQuality = 90;                 // what office scanners use for documents
constexpr size_t kComSegmentData = 65533;        // 65535 - the 2 length bytes
constexpr size_t kComSegmentMax = kComSegmentData + 4;  // marker + length + data
constexpr int kPadIterations = 8;                // the PDF's size settles in 2 or 3
constexpr int kMaxTally = 220;                   // squares that fit on a page
constexpr double kPointsPerInch = 72.0;
constexpr int kBlackAndWhiteThreshold = 128;     // grey levels below it turn black
constexpr int kQtCompressPrefix = 4;             // qCompress's length before the zlib stream

struct RenderState {
  std::unique_ptr<QGuiApplication> app;  // made at the first page, never before
  int argc = 1;
  char arg0[32] = "quillet-scanner-sim";
  char* argv[2] = {arg0, nullptr};
  bool jpeg_checked = false;
  bool jpeg_ok = false;
};
RenderState render;

// Qt needs an application object for fonts. The simulator never shows a
// window, so the offscreen platform serves unless the caller chose another.
int ensure_qt() {
  if (!render.app) {
    if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    render.app = std::make_unique<QGuiApplication>(render.argc, render.argv);
  }
  if (!render.jpeg_checked) {
    render.jpeg_checked = true;
    render.jpeg_ok = QImageWriter::supportedImageFormats().contains("jpeg");
    if (!render.jpeg_ok) {
      fprintf(stderr,
              "quillet-scanner-sim: Qt has no JPEG image plugin (libqjpeg.so, in Debian's "
              "libqt6gui6); pages cannot be made\n");
    }
  }
  return render.jpeg_ok ? 1 : 0;
}

// Draws the page in points (1/72 inch); the painter maps points to pixels at
// the page's own resolution in each direction.
void draw_page(QImage& image, const SimPage& page) {
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.scale(page.xdpi / kPointsPerInch, page.ydpi / kPointsPerInch);
  const double w = page.width / 300.0 * kPointsPerInch;
  const double h = page.height / 300.0 * kPointsPerInch;

  p.setPen(QPen(Qt::black, 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(18, 18, w - 36, h - 36));

  QFont font("DejaVu Sans");
  font.setPixelSize(14);
  p.setFont(font);
  p.drawText(QRectF(36, 30, w - 72, 24), Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromStdString(page.make_model));

  font.setPixelSize(96);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRectF(0, h * 0.22, w, 130), Qt::AlignCenter,
             QStringLiteral("Page %1").arg(page.number));

  font.setPixelSize(14);
  font.setBold(false);
  p.setFont(font);
  QString line = QStringLiteral("page %1 of %2 \u00b7 %3\u00d7%4 dpi \u00b7 %5 \u00b7 %6")
                     .arg(page.number)
                     .arg(page.count)
                     .arg(page.xdpi)
                     .arg(page.ydpi)
                     .arg(page.bw ? "BlackAndWhite1" : page.gray ? "Grayscale8" : "RGB24")
                     .arg(page.pdf ? "application/pdf" : "image/jpeg");
  p.drawText(QRectF(0, h * 0.22 + 140, w, 24), Qt::AlignCenter, line);

  // A row of N black squares tells the pages apart without any font.
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  const int tally = page.number < kMaxTally ? page.number : kMaxTally;
  const double size = 18, gap = 6;
  const int per_row = static_cast<int>((w - 72 + gap) / (size + gap)) > 0
                          ? static_cast<int>((w - 72 + gap) / (size + gap))
                          : 1;
  for (int i = 0; i < tally; i++) {
    double x = 36 + (i % per_row) * (size + gap);
    double y = h * 0.22 + 190 + (i / per_row) * (size + gap);
    p.drawRect(QRectF(x, y, size, size));
  }

  // A grey wedge and, in colour, the primaries: what a scanner test chart has.
  const double wedge_y = h - 110;
  for (int i = 0; i <= 10; i++) {
    int level = 255 * i / 10;
    p.setBrush(QColor(level, level, level));
    p.drawRect(QRectF(36 + i * 40, wedge_y, 40, 24));
  }
  if (!page.gray) {
    const QColor bars[] = {Qt::red, Qt::green, Qt::blue, Qt::cyan, Qt::magenta, Qt::yellow};
    int i = 0;
    for (const QColor& c : bars) {
      p.setBrush(c);
      p.drawRect(QRectF(36 + i * 40, wedge_y + 30, 40, 24));
      i++;
    }
  }
  p.end();
}

std::vector<unsigned char> encode_jpeg(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(kJpegQuality);
  if (!writer.write(image)) {
    fprintf(stderr, "quillet-scanner-sim: JPEG encoding failed: %s\n",
            writer.errorString().toLocal8Bit().constData());
    return {};
  }
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// Offset right after SOI and a JFIF (APP0) segment, where comments may go.
size_t jpeg_insert_offset(const std::vector<unsigned char>& jpeg) {
  size_t at = 2;
  if (jpeg.size() >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
    size_t length = (static_cast<size_t>(jpeg[4]) << 8) | jpeg[5];
    if (2 + 2 + length <= jpeg.size()) at = 2 + 2 + length;
  }
  return at;
}

void append_com(std::vector<unsigned char>& out, const unsigned char* data, size_t n) {
  size_t length = n + 2;
  out.push_back(0xFF);
  out.push_back(0xFE);
  out.push_back(static_cast<unsigned char>(length >> 8));
  out.push_back(static_cast<unsigned char>(length & 0xFF));
  out.insert(out.end(), data, data + n);
}

// Adds exactly `extra` bytes (at least 4) of comment segments.
void jpeg_pad(std::vector<unsigned char>& jpeg, long long extra) {
  if (extra < 4) return;
  size_t total = static_cast<size_t>(extra);
  size_t segments = (total + kComSegmentMax - 1) / kComSegmentMax;
  std::vector<unsigned char> pad;
  pad.reserve(total);
  std::vector<unsigned char> filler(kComSegmentData);
  static const char kText[] = "quillet-scanner-sim padding ";
  for (size_t i = 0; i < filler.size(); i++) filler[i] = kText[i % (sizeof kText - 1)];
  size_t left = total;
  for (size_t s = 0; s < segments; s++) {
    size_t this_one = left / (segments - s);  // even shares, each between 4 and the maximum
    append_com(pad, filler.data(), this_one - 4);
    left -= this_one;
  }
  size_t at = jpeg_insert_offset(jpeg);
  jpeg.insert(jpeg.begin() + static_cast<long>(at), pad.begin(), pad.end());
}

void append_text(std::vector<unsigned char>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

std::string format(const char* fmt, double a, double b) {
  char text[128];
  int n = snprintf(text, sizeof text, fmt, a, b);
  if (n < 0 || n >= static_cast<int>(sizeof text)) return std::string();
  return text;
}

// The picture inside a PDF page.
struct PdfImage {
  const std::vector<unsigned char>* data = nullptr;  // the stream's bytes
  int width = 0, height = 0;                          // pixels
  const char* color_space = "/DeviceRGB";
  int bits = 8;                                       // bits per component
  const char* filter = "/DCTDecode";
};

// A JPEG as the page's picture; 0 when it is not one.
int jpeg_image(const std::vector<unsigned char>& jpeg, PdfImage& image) {
  int components = 0;
  if (!sim_jpeg_geometry(jpeg, image.width, image.height, components)) return 0;
  image.data = &jpeg;
  image.color_space = components == 1 ? "/DeviceGray" : "/DeviceRGB";
  return 1;
}

// The black and white pixels of `gray` (0 or 255 each) packed 1 bit a
// pixel, white 1, each row to a whole byte, zlib-compressed.
std::vector<unsigned char> pack_bits(const QImage& gray) {
  const int row_bytes = (gray.width() + 7) / 8;
  QByteArray bits(row_bytes * gray.height(), '\0');
  for (int y = 0; y < gray.height(); y++) {
    const uchar* line = gray.constScanLine(y);
    char* out = bits.data() + static_cast<long>(y) * row_bytes;
    for (int x = 0; x < gray.width(); x++) {
      if (line[x] >= kBlackAndWhiteThreshold) out[x / 8] = static_cast<char>(out[x / 8] | (0x80 >> (x % 8)));
    }
  }
  QByteArray packed = qCompress(bits);
  if (packed.size() <= kQtCompressPrefix) return {};
  return std::vector<unsigned char>(packed.begin() + kQtCompressPrefix, packed.end());
}

// One page of a PDF: its picture and what it shows.
struct PdfPage {
  PdfImage image;
  SimPage page;
};

// A PDF as scanners write it: each page's picture filling the page at the
// scan's resolution, and the page's words in invisible text (render mode 3)
// so that text extraction finds the page number. The objects: the catalog,
// the page tree, then page, picture and content of each page in turn, the
// font they share and the document information.
std::vector<unsigned char> build_pdf(const std::vector<PdfPage>& pages) {
  if (pages.empty()) return {};
  const int count = static_cast<int>(pages.size());
  const int font = 3 + 3 * count;
  size_t size = 2048;
  for (const PdfPage& p : pages) size += p.image.data->size() + 1024;
  std::vector<unsigned char> out;
  out.reserve(size);
  std::vector<size_t> offsets;
  append_text(out, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  auto object = [&](const std::string& text) {
    offsets.push_back(out.size());
    append_text(out, std::to_string(offsets.size()) + " 0 obj\n" + text + "\nendobj\n");
  };
  auto ref = [](int number) { return std::to_string(number) + " 0 R"; };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < count; i++) kids += (i > 0 ? " " : "") + ref(3 + 3 * i);
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
  for (int i = 0; i < count; i++) {
    const PdfImage& image = pages[i].image;
    const SimPage& page = pages[i].page;
    const std::vector<unsigned char>& stream = *image.data;
    const int pw = image.width, ph = image.height;
    const double w = pw * kPointsPerInch / page.xdpi;
    const double h = ph * kPointsPerInch / page.ydpi;
    const std::string words = "Quillet scanner simulator page " + std::to_string(page.number) +
                              " of " + std::to_string(page.count);
    const std::string content = format("q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q\n", w, h) +
                                "BT 3 Tr /F1 12 Tf 36 36 Td (" + words + ") Tj ET\n";
    object(format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.4f %.4f]", w, h) +
           " /Resources << /XObject << /Im0 " + ref(4 + 3 * i) + " >> /Font << /F1 " + ref(font) +
           " >> >> /Contents " + ref(5 + 3 * i) + " >>");
    offsets.push_back(out.size());
    append_text(out, std::to_string(offsets.size()) +
                         " 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(pw) +
                         " /Height " + std::to_string(ph) + " /ColorSpace " + image.color_space +
                         " /BitsPerComponent " + std::to_string(image.bits) + " /Filter " +
                         image.filter + " /Length " + std::to_string(stream.size()) +
                         " >>\nstream\n");
    out.insert(out.end(), stream.begin(), stream.end());
    append_text(out, "\nendstream\nendobj\n");
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "endstream");
  }
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const std::string title =
      count == 1 ? "Page " + std::to_string(pages[0].page.number)
                 : "Pages " + std::to_string(pages[0].page.number) + " to " +
                       std::to_string(pages[count - 1].page.number);
  object("<< /Title (" + title + ") /Producer (quillet-scanner-sim) >>");

  const size_t xref = out.size();
  append_text(out, "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n");
  for (size_t at : offsets) {
    char entry[32];
    int n = snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
    if (n != 20) return {};
    append_text(out, entry);
  }
  append_text(out, "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R /Info " +
                       ref(font + 1) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
  return out;
}

std::vector<unsigned char> build_pdf(const PdfImage& image, const SimPage& page) {
  return build_pdf(std::vector<PdfPage>{{image, page}});
}

}  // namespace

int sim_jpeg_geometry(const std::vector<unsigned char>& jpeg, int& width, int& height,
                      int& components) {
  size_t at = 2;
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return 0;
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return 0;
    unsigned char marker = jpeg[at + 1];
    size_t length = (static_cast<size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                 marker != 0xCC;
    if (frame) {
      if (at + 10 > jpeg.size()) return 0;
      height = (jpeg[at + 5] << 8) | jpeg[at + 6];
      width = (jpeg[at + 7] << 8) | jpeg[at + 8];
      components = jpeg[at + 9];
      return 1;
    }
    at += 2 + length;
  }
  return 0;
}

int sim_jpeg_insert_comment(std::vector<unsigned char>& jpeg, const std::string& text) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return 0;
  std::vector<unsigned char> com;
  size_t n = text.size() < kComSegmentData ? text.size() : kComSegmentData;
  append_com(com, reinterpret_cast<const unsigned char*>(text.data()), n);
  size_t at = jpeg_insert_offset(jpeg);
  jpeg.insert(jpeg.begin() + static_cast<long>(at), com.begin(), com.end());
  return 1;
}

namespace {

// The picture of one page into *data: for a black-and-white PDF page its
// 1-bit Flate bits, for any other page its JPEG with the page's comment;
// for a PDF page *image describes it (pointing at *data). false when Qt
// cannot make it.
bool render_picture(const SimPage& page, std::vector<unsigned char>* data, PdfImage* image) {
  if (!ensure_qt()) return false;
  const int pw = static_cast<int>((static_cast<long long>(page.width) * page.xdpi) / 300);
  const int ph = static_cast<int>((static_cast<long long>(page.height) * page.ydpi) / 300);
  QImage picture(pw > 0 ? pw : 1, ph > 0 ? ph : 1, QImage::Format_RGB32);
  if (picture.isNull()) {
    fprintf(stderr, "quillet-scanner-sim: no memory for a %dx%d page\n", pw, ph);
    return false;
  }
  picture.setDotsPerMeterX(static_cast<int>(page.xdpi / 0.0254 + 0.5));
  picture.setDotsPerMeterY(static_cast<int>(page.ydpi / 0.0254 + 0.5));
  draw_page(picture, page);
  if (page.gray || page.bw) picture.convertTo(QImage::Format_Grayscale8);
  if (page.bw) {
    // A black-and-white scan: each pixel black or white, no grey between.
    for (int y = 0; y < picture.height(); y++) {
      uchar* line = picture.scanLine(y);
      for (int x = 0; x < picture.width(); x++) line[x] = line[x] < kBlackAndWhiteThreshold ? 0 : 255;
    }
  }
  if (page.bw && page.pdf) {
    *data = pack_bits(picture);
    if (data->empty()) return false;
    image->data = data;
    image->width = picture.width();
    image->height = picture.height();
    image->color_space = "/DeviceGray";
    image->bits = 1;
    image->filter = "/FlateDecode";
    return true;
  }
  *data = encode_jpeg(picture);
  if (data->empty()) return false;
  sim_jpeg_insert_comment(*data, "Quillet scanner simulator page " + std::to_string(page.number) +
                                     " of " + std::to_string(page.count));
  return !page.pdf || jpeg_image(*data, *image);
}

// Pages 1 to page.count of the job in one PDF, each made as its page alone
// would be (not padded). Brother MFC-L2710DW sends a feeder batch so.
std::vector<unsigned char> render_batch(const SimPage& page) {
  const int count = page.count > 0 ? page.count : 1;
  std::vector<std::vector<unsigned char>> streams(static_cast<size_t>(count));
  std::vector<PdfPage> pages(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    pages[i].page = page;
    pages[i].page.number = i + 1;
    pages[i].page.batch = false;
    if (!render_picture(pages[i].page, &streams[i], &pages[i].image)) return {};
  }
  return build_pdf(pages);
}

}  // namespace

std::vector<unsigned char> sim_render_page(const SimPage& page) {
  if (page.pdf && page.batch) return render_batch(page);
  std::vector<unsigned char> jpeg;
  PdfImage picture;
  if (!render_picture(page, &jpeg, &picture)) return {};
  if (!page.pdf) {
    long long extra = page.target_size - static_cast<long long>(jpeg.size());
    jpeg_pad(jpeg, extra);
    return jpeg;
  }
  std::vector<unsigned char> doc = build_pdf(picture, page);
  // Black-and-white pages are not padded: their picture is no JPEG.
  if (page.bw || page.target_size <= 0 || doc.empty()) return doc;
  // The PDF's overhead depends on the digits of its lengths and offsets, so
  // the image padding is corrected until the total is exact.
  long long extra = 0;
  for (int i = 0; i < kPadIterations; i++) {
    long long diff = page.target_size - static_cast<long long>(doc.size());
    if (diff == 0 || extra + diff < 4) break;
    extra += diff;
    std::vector<unsigned char> padded = jpeg;
    jpeg_pad(padded, extra);
    PdfImage padded_picture;
    if (!jpeg_image(padded, padded_picture)) break;
    doc = build_pdf(padded_picture, page);
    if (doc.empty()) break;
  }
  return doc;
}

void sim_render_shutdown() {
  // Qt draws and converts large images on its global thread pool. Join those
  // threads before the process ends, so that nothing is still running (or
  // half exited) while the exit-time checks walk the process.
  QThreadPool::globalInstance()->waitForDone();
  render.app.reset();
}
