// Thumbnails of stored pages on a worker thread (see thumbs.h).

#include "ui/thumbs.h"

#include <dlfcn.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"

namespace {

constexpr int kWhySize = 256;                    // the module's reason, with its NUL
constexpr long kJpegMaxBytes = 256L << 20;       // a page file read whole for its thumbnail, at most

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

// The whole file, or an empty vector (`why` set).
std::vector<unsigned char> read_file(const char* path, QString* why) {
  std::vector<unsigned char> data;
  FILE* file = fopen(path, "rb");
  if (file == nullptr) {
    *why = QString("Cannot read %1").arg(QString::fromUtf8(path));
    return data;
  }
  if (fseek(file, 0, SEEK_END) == 0) {
    long size = ftell(file);
    if (size > 0 && size <= kJpegMaxBytes && fseek(file, 0, SEEK_SET) == 0) {
      data.resize(static_cast<size_t>(size));
      if (fread(data.data(), 1, data.size(), file) != data.size()) data.clear();
    }
  }
  fclose(file);
  if (data.empty()) *why = QString("Cannot read %1").arg(QString::fromUtf8(path));
  return data;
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
                                    if (going_on(w)) w->sink(job.key, index, count, image, QString());
                                  },
                                  &why);
      if (pages < 0 && going_on(w)) w->sink(job.key, 0, -1, QImage(), why);
    } else {
      QImage image = thumb_jpeg(job.path.c_str(), kThumbSide, &why);
      if (going_on(w)) w->sink(job.key, 0, image.isNull() ? -1 : 1, image, why);
    }
  }
}

}  // namespace

QImage thumb_jpeg(const char* path, int side, QString* why) {
  QString ignored;
  if (why == nullptr) why = &ignored;
  std::vector<unsigned char> data = read_file(path, why);
  if (data.empty()) return QImage();
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) {
    *why = "No JPEG preview: TurboJPEG cannot start";
    return QImage();
  }
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  QImage image;
  if (tjDecompressHeader3(handle, data.data(), data.size(), &width, &height, &subsampling,
                          &colourspace) != 0 || width <= 0 || height <= 0) {
    *why = QString("No JPEG preview: %1").arg(tjGetErrorStr2(handle));
  } else {
    // The smallest of libjpeg's scales (1/8 .. 1) that keeps the longer side
    // at least `side`, so the last smoothing step only shrinks.
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    int longer = width > height ? width : height;
    tjscalingfactor best = {1, 1};
    for (int i = 0; i < count; i++) {
      const tjscalingfactor& f = factors[i];
      if (f.num > f.denom) continue;
      int scaled = TJSCALED(longer, f);
      if (scaled >= side && f.num * best.denom < best.num * f.denom) best = f;
    }
    int w = TJSCALED(width, best), h = TJSCALED(height, best);
    QImage decoded(w, h, QImage::Format_RGB888);
    if (decoded.isNull() ||
        tjDecompress2(handle, data.data(), data.size(), decoded.bits(), w,
                      static_cast<int>(decoded.bytesPerLine()), h, TJPF_RGB, TJFLAG_FASTDCT) != 0) {
      *why = QString("No JPEG preview: %1").arg(tjGetErrorStr2(handle));
    } else {
      image = decoded.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
  }
  tjDestroy(handle);
  return image;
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
