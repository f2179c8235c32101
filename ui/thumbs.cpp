// Thumbnails of stored pages on a worker thread (see thumbs.h).

#include "ui/thumbs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <deque>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "doc/jpeghead.h"
#include "platform/paths.h"

namespace {

constexpr int kWhySize = 256;                    // the module's reason, with its NUL
constexpr long kJpegMaxBytes = 256L << 20;       // the largest page file given a thumbnail
constexpr unsigned kDctScales = 8;               // libjpeg scales by n/8, n = 1 .. 8

// The module, opened once by the first PDF and kept to the end of the run.
std::mutex g_module_lock;
PdfThumbnails g_pdf_entry = nullptr;
QString g_module_error;  // why it could not be opened, once tried
bool g_module_tried = false;

PdfThumbnails pdf_module(QString* why) {
  std::lock_guard<std::mutex> hold(g_module_lock);
  if (!g_module_tried) {
    g_module_tried = true;
    std::string file;
    if (!platform_resolve(kPdfModulePath, file)) {
      g_module_error = "the program's directory is unknown";
    } else if (void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      g_pdf_entry = reinterpret_cast<PdfThumbnails>(dlsym(module, kPdfModuleEntry));
      if (g_pdf_entry == nullptr) g_module_error = QString("%1 has no renderer").arg(file.c_str());
    } else {
      g_module_error = QString::fromUtf8(dlerror());
    }
  }
  if (g_pdf_entry == nullptr && why != nullptr) *why = "No PDF preview: " + g_module_error;
  return g_pdf_entry;
}

// libjpeg's errors and warnings during a thumbnail's decode. An error
// jumps back to thumb_jpeg; a warning (a damaged or cut-off page) lets the
// decode go on but fails the picture, as TurboJPEG's decompressor does.
// What is said is the error's text, else the first warning's.
struct DecodeError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  bool warned;
  char text[JMSG_LENGTH_MAX];
};

void decode_error_exit(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<DecodeError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->text);
  longjmp(error->jump, 1);
}

void decode_message(j_common_ptr cinfo, int level) {
  auto* error = reinterpret_cast<DecodeError*>(cinfo->err);
  if (level >= 0) return;  // trace messages
  if (!error->warned) (*cinfo->err->format_message)(cinfo, error->text);
  error->warned = true;
}

// The samplings a page's thumbnail is made of, as the MCU's size in
// blocks (the first component's sampling factors) for pages of `colours`
// components; others are refused before decoding, with the text below.
struct Sampling {
  int colours;
  int h, v;
};
constexpr Sampling kSamplings[] = {{3, 1, 1}, {3, 2, 1}, {3, 2, 2}, {1, 1, 1}, {3, 1, 2}, {3, 4, 1}};
constexpr char kOddSampling[] = "tjDecompressHeader3(): Could not determine subsampling type for JPEG image";
constexpr char kOddColourspace[] = "tjDecompressHeader3(): Could not determine colorspace of JPEG image";

bool cmyk(const jpeg_decompress_struct* cinfo) {
  return cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
}

// True when every component after the first is sampled at (h, v), the
// black one of a CMYK page at (black_h, black_v).
bool others_at(const jpeg_decompress_struct* cinfo, int h, int v, int black_h, int black_v) {
  for (int k = 1; k < cinfo->num_components; k++) {
    bool black = cmyk(cinfo) && k == 3;
    if (cinfo->comp_info[k].h_samp_factor != (black ? black_h : h) ||
        cinfo->comp_info[k].v_samp_factor != (black ? black_v : v))
      return false;
  }
  return true;
}

// Why the page, its header read, is refused: the samplings and colour
// spaces of the table above are decoded (4:2:2 and 4:4:0 also when written
// as 2x2 luma over 1x2 or 2x1 chroma), anything else is not. nullptr when
// it is decoded.
const char* refused(const jpeg_decompress_struct* cinfo) {
  bool known = cinfo->num_components == 1 && cinfo->jpeg_color_space == JCS_GRAYSCALE;
  int h0 = cinfo->comp_info[0].h_samp_factor, v0 = cinfo->comp_info[0].v_samp_factor;
  for (const Sampling& s : kSamplings) {
    if (known) break;
    if (cinfo->num_components != s.colours && !(cmyk(cinfo) && s.colours == 3 && cinfo->num_components == 4))
      continue;
    known = (h0 == s.h && v0 == s.v && others_at(cinfo, 1, 1, s.h, s.v)) ||
            (h0 == 2 && v0 == 2 && s.v * s.h == 2 && others_at(cinfo, s.v, s.h, 2, 2));
  }
  if (!known) return kOddSampling;
  J_COLOR_SPACE space = cinfo->jpeg_color_space;
  if (space != JCS_GRAYSCALE && space != JCS_RGB && space != JCS_YCbCr && space != JCS_CMYK && space != JCS_YCCK)
    return kOddColourspace;
  return nullptr;
}

// The smallest of libjpeg's scales (1/8 .. 1) that keeps the longer of
// `width` and `height` at least `side`, so the last smoothing step only
// shrinks (1 when none does).
void smallest_scale(unsigned width, unsigned height, int side, unsigned* num, unsigned* denom) {
  unsigned longer = width > height ? width : height;
  *num = 1;
  *denom = 1;
  for (unsigned n = 1; n <= kDctScales; n++) {
    unsigned long scaled = (static_cast<unsigned long>(longer) * n + kDctScales - 1) / kDctScales;
    if (scaled >= static_cast<unsigned long>(side) && n * *denom < *num * kDctScales) {
      unsigned common = std::gcd(n, kDctScales);  // in lowest terms, as TurboJPEG's table has them
      *num = n / common;
      *denom = kDctScales / common;
    }
  }
}

struct Job {
  uint64_t key;
  std::string path;
  int pdf;
};

// The worker's state, shared with the UI thread under `lock`.
struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Job> queue;   // files not yet begun
  bool stopping = false;   // the worker ends at its next look at the queue
  ThumbSink sink;          // called on the worker thread
  std::thread thread;
};
Worker* g_worker = nullptr;  // while it runs

// True while the worker is to go on (a picture is not handed on after it).
bool going_on(Worker* w) {
  std::lock_guard<std::mutex> hold(w->lock);
  return !w->stopping;
}

// A picture in the format the screen's pixmaps use, so that the page
// view's icon made from it shares its pixels instead of holding a converted
// copy beside it (a 500-page list held every picture twice).
QImage for_screen(const QImage& image) {
  return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                       : QImage::Format_RGB32);
}

void work(Worker* w) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(w->lock);
      w->wake.wait(hold, [w] { return w->stopping || !w->queue.empty(); });
      if (w->stopping) return;
      job = w->queue.front();
      w->queue.pop_front();
    }
    QString why;
    if (job.pdf) {
      int pages = thumb_pdf_pages(job.path.c_str(), kThumbSide,
                                  [&](int index, int count, const QImage& image) {
                                    if (going_on(w)) w->sink(job.key, index, count, for_screen(image), QString());
                                  },
                                  &why);
      if (pages < 0 && going_on(w)) w->sink(job.key, 0, -1, QImage(), why);
    } else {
      QImage image = for_screen(thumb_jpeg(job.path.c_str(), kThumbSide, &why));
      if (going_on(w)) w->sink(job.key, 0, image.isNull() ? -1 : 1, image, why);
    }
  }
}

// Reads the header of the JPEG in `cinfo` and sets its scale for `side`
// and its output (RGB, the fast DCT). false when libjpeg gave up or the
// page has no colour space TurboJPEG would decode (the error's text then
// says why). libjpeg's jump back lands here, where nothing needs undoing.
bool decode_head(j_decompress_ptr cinfo, int side) {
  auto* error = reinterpret_cast<DecodeError*>(cinfo->err);
  if (setjmp(error->jump) != 0) return false;
  if (jpeg_read_header(cinfo, FALSE) != JPEG_HEADER_OK) {
    // No frame before the end (a file cut short, or tables only): what the
    // first warning said, else that there is no image.
    if (!error->warned) {
      cinfo->err->msg_code = JERR_NO_IMAGE;
      (*cinfo->err->format_message)(reinterpret_cast<j_common_ptr>(cinfo), error->text);
    }
    return false;
  }
  if (const char* why = refused(cinfo)) {
    snprintf(error->text, sizeof error->text, "%s", why);
    return false;
  }
  smallest_scale(cinfo->image_width, cinfo->image_height, side, &cinfo->scale_num, &cinfo->scale_denom);
  cinfo->out_color_space = JCS_EXT_RGB;
  cinfo->dct_method = JDCT_IFAST;
  jpeg_calc_output_dimensions(cinfo);
  return true;
}

// Decodes the rows of `cinfo` into `image` (of its output size, RGB888).
// false when libjpeg gave up (the error's text then says why).
bool decode_rows(j_decompress_ptr cinfo, QImage* image) {
  auto* error = reinterpret_cast<DecodeError*>(cinfo->err);
  if (setjmp(error->jump) != 0) return false;
  jpeg_start_decompress(cinfo);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = image->scanLine(static_cast<int>(cinfo->output_scanline));
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

QImage thumb_jpeg(const char* path, int side, QString* why) {
  QString ignored;
  if (why == nullptr) why = &ignored;
  QString unreadable = QString("Cannot read %1").arg(QString::fromUtf8(path));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > kJpegMaxBytes) {
    if (fd >= 0) close(fd);
    *why = unreadable;
    return QImage();
  }
  // The page is decoded as it is read, from a small buffer: a page file may
  // be hundreds of megabytes, and is never held whole.
  jpeg_decompress_struct cinfo;
  DecodeError error;
  auto* source = new JpegFdSource;
  QImage decoded;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = decode_error_exit;
  error.mgr.emit_message = decode_message;
  error.warned = false;
  error.text[0] = '\0';
  jpeg_create_decompress(&cinfo);
  jpeg_fd_source(&cinfo, source, fd, kJpegSourceMax);
  bool ok = false;
  if (decode_head(&cinfo, side)) {
    decoded = QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                     QImage::Format_RGB888);
    if (decoded.isNull()) snprintf(error.text, sizeof error.text, "%s", "Memory allocation failure");
    ok = !decoded.isNull() && decode_rows(&cinfo, &decoded) && !error.warned;
  }
  jpeg_destroy_decompress(&cinfo);
  int failed = source->failed;
  delete source;
  close(fd);
  if (failed != 0) {
    *why = unreadable;
    return QImage();
  }
  if (!ok) {
    *why = QString("No JPEG preview: %1").arg(QString::fromUtf8(error.text));
    return QImage();
  }
  return decoded.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

int thumb_pdf_pages(const char* path, int side, const std::function<void(int, int, const QImage&)>& sink,
                    QString* why) {
  PdfThumbnails entry = pdf_module(why);
  if (entry == nullptr) return -1;
  char reason[kWhySize] = "";
  struct Context {
    const std::function<void(int, int, const QImage&)>* sink;
  } context{&sink};
  int count = entry(path, side,
                    [](void* c, int index, int pages, const QImage* image) {
                      (*static_cast<Context*>(c)->sink)(index, pages, *image);
                    },
                    &context, reason, sizeof reason);
  if (count < 0 && why != nullptr) *why = QString("No PDF preview: %1").arg(QString::fromUtf8(reason));
  return count;
}

int thumbs_start(ThumbSink sink) {
  if (g_worker != nullptr) return 1;
  auto* w = new Worker;
  w->sink = std::move(sink);
  try {
    w->thread = std::thread(work, w);
  } catch (const std::system_error&) {
    delete w;
    return 0;
  }
  g_worker = w;
  return 1;
}

void thumbs_queue(uint64_t key, const char* path, int pdf) {
  if (g_worker == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_worker->lock);
    g_worker->queue.push_back(Job{key, path, pdf});
  }
  g_worker->wake.notify_one();
}

void thumbs_drop_queued() {
  if (g_worker == nullptr) return;
  std::lock_guard<std::mutex> hold(g_worker->lock);
  g_worker->queue.clear();
}

void thumbs_stop() {
  Worker* w = g_worker;
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(w->lock);
    w->stopping = true;
    w->queue.clear();
  }
  w->wake.notify_one();
  w->thread.join();
  g_worker = nullptr;
  delete w;
}
