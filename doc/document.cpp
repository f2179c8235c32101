// The document of a scan, written with QPDF on a worker thread.
#include "doc/document.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <qpdf/ClosedFileInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "doc/jpeghead.h"
#include "doc/output.h"
#include "net/pagefile.h"

namespace {

constexpr size_t kCopyChunk = 64 * 1024;  // bytes read or written at a time
constexpr int kOpenPdfsMax = 200;   // scanner PDFs kept open; beyond, each is reopened when read
constexpr int kDocNameSize = 512;   // "<stem>_NNNN.pdf", one name component + 1 for the NUL
constexpr double kPointsPerInch = 72.0;
constexpr double kCmPerInch = 2.54;
constexpr int kNumberSize = 32;     // a dimension in points, "%.4f" + 1 for the NUL

// Thrown through QPDF from the worker's own callbacks. They derive from no
// standard exception, so that QPDF's handlers (which rewrap runtime errors)
// let them through unchanged.
struct Cancelled {};
struct WriteFailed {
  int error;  // errno of the failed write
};
struct PageUnreadable {
  std::string page;    // page file name
  std::string detail;  // what went wrong
};

}  // namespace

struct DocWrite {
  std::thread worker;
  std::atomic<bool> cancel{false};    // set by the caller: abandon the write
  std::atomic<bool> finished{false};  // set by the worker once result is final
  std::string out_dir;                // the output directory, host path
  std::string job_name;               // the job directory's name in it
  std::string job_path;               // out_dir + "/" + job_name
  std::string stem;                   // the document's name stem
  int resolution = 0;                 // dpi sent, for a JPEG without its own density
  int32_t first_number = 0;           // the first number tried in the name
  DocResult result;                   // the worker's, read by the caller once finished
};

namespace {


// Ends the write from one of the worker's callbacks (a JPEG page's data, the
// writer's progress), which QPDF calls where an exception may pass: when
// the caller cancelled, or the document's file took no more.
void abandon_if_asked(const std::atomic<bool>* cancel, const OutputFile* const* output) {
  if (cancel->load(std::memory_order_relaxed)) throw Cancelled{};
  if (*output != nullptr && (*output)->error() != 0) throw WriteFailed{(*output)->error()};
}

// The writer's progress, about each hundredth of the objects written.
class Progress : public QPDFWriter::ProgressReporter {
 public:
  Progress(const std::atomic<bool>* cancel, const OutputFile* const* output)
      : cancel_(cancel), output_(output) {}
  void reportProgress(int) override { abandon_if_asked(cancel_, output_); }

 private:
  const std::atomic<bool>* cancel_;
  const OutputFile* const* output_;
};

// A JPEG page's bytes, read from its file in the job directory only when
// QPDF's writer reaches its image, and handed on unchanged.
class JpegFile : public QPDFObjectHandle::StreamDataProvider {
 public:
  JpegFile(int dir_fd, std::string name, const std::atomic<bool>* cancel,
           const OutputFile* const* output)
      : dir_fd_(dir_fd), name_(std::move(name)), cancel_(cancel), output_(output) {}
  void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
    int fd = openat(dir_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw PageUnreadable{name_, strerror(errno)};
    std::vector<unsigned char> chunk(kCopyChunk);
    for (;;) {
      try {
        abandon_if_asked(cancel_, output_);
      } catch (...) {
        close(fd);
        throw;
      }
      ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int saved = errno;
        close(fd);
        throw PageUnreadable{name_, strerror(saved)};
      }
      if (n == 0) break;
      pipeline->write(chunk.data(), static_cast<size_t>(n));
    }
    close(fd);
  }

 private:
  int dir_fd_;
  std::string name_;
  const std::atomic<bool>* cancel_;
  const OutputFile* const* output_;
};

bool has_suffix(const std::string& name, const char* suffix) {
  size_t n = strlen(suffix);
  return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

// A length in points as a PDF number: four decimals at most, trailing
// zeros dropped ("612", "595.2756").
std::string points(double value) {
  char text[kNumberSize];
  int n = snprintf(text, sizeof text, "%.4f", value);
  if (n < 0 || n >= static_cast<int>(sizeof text)) return "0";
  std::string out(text);
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// Dots per inch along one axis: the JPEG's own density when its unit is
// given, else (an aspect ratio only, as many encoders write) the
// resolution sent to the scanner.
double axis_dpi(int unit, uint16_t density, int resolution) {
  if (density > 0 && unit == kJpegDensityInch) return density;
  if (density > 0 && unit == kJpegDensityCm) return density * kCmPerInch;
  return resolution;
}

// Adds the JPEG page `name` of the job directory `dir_fd` to `out` as one
// image filling one page. Throws PageUnreadable when it is no JPEG that a
// PDF can show.
void add_jpeg_page(QPDF& out, QPDFPageDocumentHelper& pages, int dir_fd, const std::string& name,
                   int resolution, const std::atomic<bool>* cancel, const OutputFile* const* output) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw PageUnreadable{name, strerror(errno)};
  JpegHead head;
  bool read = jpeg_head_read(fd, &head);
  close(fd);
  if (!read) throw PageUnreadable{name, "not a readable JPEG"};
  const char* space;
  switch (head.components) {
    case 1: space = "/DeviceGray"; break;
    case 3: space = "/DeviceRGB"; break;
    case 4: space = "/DeviceCMYK"; break;
    default: throw PageUnreadable{name, "a JPEG of " + std::to_string(head.components) + " components"};
  }
  QPDFObjectHandle image = QPDFObjectHandle::newStream(&out);
  QPDFObjectHandle dict = image.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(head.width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(head.height));
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(space));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(head.bits));
  if (head.components == 4 && head.adobe) {
    // Adobe's encoders (Photoshop, and ImageMagick after them) store CMYK
    // inverted and mark it with their APP14 marker; a PDF viewer reads
    // DCT CMYK as plain ink, so the image says to invert it back.
    QPDFObjectHandle decode = QPDFObjectHandle::newArray();
    for (int i = 0; i < 4; i++) {
      decode.appendItem(QPDFObjectHandle::newInteger(1));
      decode.appendItem(QPDFObjectHandle::newInteger(0));
    }
    dict.replaceKey("/Decode", decode);
  }
  image.replaceStreamData(std::make_shared<JpegFile>(dir_fd, name, cancel, output),
                          QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());

  double x_dpi = axis_dpi(head.density_unit, head.x_density, resolution);
  double y_dpi = axis_dpi(head.density_unit, head.y_density, resolution);
  std::string width = points(head.width * kPointsPerInch / x_dpi);
  std::string height = points(head.height * kPointsPerInch / y_dpi);
  std::string content = "q\n" + width + " 0 0 " + height + " 0 0 cm\n/Im0 Do\nQ\n";

  QPDFObjectHandle box = QPDFObjectHandle::newArray();
  box.appendItem(QPDFObjectHandle::newInteger(0));
  box.appendItem(QPDFObjectHandle::newInteger(0));
  box.appendItem(QPDFObjectHandle::newReal(width));
  box.appendItem(QPDFObjectHandle::newReal(height));
  QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/Im0", image);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", xobjects);
  QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey("/MediaBox", box);
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", QPDFObjectHandle::newStream(&out, content));
  pages.addPage(out.makeIndirectObject(page), false);
}

// Links the written document `file` to the first free "<stem>_NNNN.pdf"
// from write->first_number on. kDocOk with the result's number and path.
int link_document(DocWrite* write, PageFile* file) {
  for (int32_t number = write->first_number;; number++) {
    char name[kDocNameSize];
    int n = snprintf(name, sizeof name, "%s_%.4i.pdf", write->stem.c_str(), static_cast<int>(number));
    if (n < 0 || n >= static_cast<int>(sizeof name)) return ENAMETOOLONG;
    int linked = page_file_link(file, name);
    if (linked == kLinkDone) {
      write->result.number = number;
      write->result.path = write->out_dir + "/" + name;
      return kDocOk;
    }
    if (linked == kLinkFailed) return errno;
    if (number == INT32_MAX) return kDocNoName;
  }
}

// Gathers the pages and writes the document; the worker's whole job. The
// result code; write->result's other fields as far as they got.
int write_document(DocWrite* write, int job_fd) {
  std::vector<std::string> names = job_dir_pages(job_fd);
  if (names.empty()) return kDocNoPages;
  int pdf_count = static_cast<int>(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return has_suffix(n, ".pdf"); }));
  bool reopen = pdf_count > kOpenPdfsMax;

  // The scanner's PDFs stay open (or reopenable) until the write returns:
  // their pages' streams are read from them only then. Declared before the
  // document, so that it goes first.
  std::vector<std::unique_ptr<QPDF>> sources;
  std::vector<std::string> versions;
  const OutputFile* output = nullptr;  // the document's file once it is being written
  QPDF out;
  out.setSuppressWarnings(true);
  out.emptyPDF();
  QPDFPageDocumentHelper pages(out);
  int& count = write->result.pages;
  for (const std::string& name : names) {
    if (write->cancel.load()) return kDocCancelled;
    if (has_suffix(name, ".jpg")) {
      add_jpeg_page(out, pages, job_fd, name, write->resolution, &write->cancel, &output);
      count++;
      continue;
    }
    std::string path = write->job_path + "/" + name;
    auto source = std::make_unique<QPDF>();
    source->setSuppressWarnings(true);
    std::shared_ptr<ClosedFileInputSource> closed;
    try {
      if (reopen) {
        closed = std::make_shared<ClosedFileInputSource>(path.c_str());
        closed->stayOpen(true);
        source->processInputSource(closed);
      } else {
        source->processFile(path.c_str());
      }
      for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*source).getAllPages()) {
        pages.addPage(page, false);
        count++;
      }
    } catch (const std::exception& e) {
      throw PageUnreadable{name, e.what()};
    }
    if (closed) closed->stayOpen(false);
    versions.push_back(source->getPDFVersion());
    sources.push_back(std::move(source));
  }

  PageFile file;
  if (!page_file_open(&file, write->out_dir.c_str())) return errno;
  int result;
  try {
    OutputFile pipe("document", file.fd, &write->cancel);
    output = &pipe;
    QPDFWriter writer(out);
    writer.setOutputPipeline(&pipe);
    // Preserve: every stream goes out as it is, so each JPEG is read once
    // and passed through, and a scanner's streams are never re-encoded.
    writer.setStreamDataMode(qpdf_s_preserve);
    for (const std::string& version : versions) writer.setMinimumPDFVersion(version);
    writer.registerProgressReporter(std::make_shared<Progress>(&write->cancel, &output));
    writer.write();
    output = nullptr;
    if (write->cancel.load()) {
      result = kDocCancelled;
    } else if (pipe.error() != 0) {
      result = pipe.error();
    } else {
      result = fsync(file.fd) == 0 ? kDocOk : errno;
    }
  } catch (const Cancelled&) {
    result = kDocCancelled;
  } catch (const WriteFailed& failed) {
    result = failed.error;
  } catch (const PageUnreadable&) {
    page_file_discard(&file);
    throw;
  } catch (const QPDFExc& e) {
    page_file_discard(&file);
    size_t slash = e.getFilename().rfind('/');
    throw PageUnreadable{slash == std::string::npos ? e.getFilename() : e.getFilename().substr(slash + 1),
                         e.what()};
  } catch (const std::exception& e) {
    page_file_discard(&file);
    throw PageUnreadable{"", e.what()};
  }
  if (result == kDocOk) result = link_document(write, &file);
  if (result != kDocOk) {
    page_file_discard(&file);
    return result;
  }
  int synced = fsync(file.dir_fd);
  page_file_close(&file);
  if (synced != 0) return errno;
  // Linked and on the disk: the pages are no longer needed. A failure to
  // remove them loses nothing; the document stands.
  job_dir_remove(write->out_dir.c_str(), write->job_name.c_str());
  return kDocOk;
}

void run_worker(DocWrite* write) {
  write->result.result = kDocOk;
  int job_fd = open(write->job_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (job_fd < 0) {
    write->result.result = errno;
  } else {
    try {
      write->result.result = write_document(write, job_fd);
    } catch (const PageUnreadable& bad) {
      write->result.result = kDocBadPage;
      write->result.page = bad.page;
      write->result.detail = bad.detail;
    } catch (const Cancelled&) {
      write->result.result = kDocCancelled;
    } catch (const WriteFailed& failed) {
      write->result.result = failed.error;
    } catch (const std::bad_alloc&) {
      write->result.result = ENOMEM;
    } catch (const std::exception& e) {
      write->result.result = kDocBadPage;
      write->result.detail = e.what();
    }
    close(job_fd);
  }
  write->finished.store(true, std::memory_order_release);
}

}  // namespace

DocWrite* document_write_start(const JobDir* job, int32_t first_number) {
  auto write = std::make_unique<DocWrite>();
  write->out_dir = job->dir;
  write->job_name = job->name;
  write->job_path = job->path;
  write->stem = job->stem;
  write->resolution = job->resolution;
  write->first_number = first_number;
  write->result = DocResult{kDocRunning, 0, 0, "", "", ""};
  try {
    write->worker = std::thread(run_worker, write.get());
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return nullptr;
  }
  return write.release();
}

int document_write_poll(DocWrite* write, DocResult* result) {
  if (!write->finished.load(std::memory_order_acquire)) return kDocRunning;
  *result = write->result;
  return result->result;
}

int document_write_cancel(DocWrite* write, DocResult* result) {
  write->cancel.store(true);
  if (write->worker.joinable()) write->worker.join();
  *result = write->result;
  return result->result;
}

void document_write_end(DocWrite* write) {
  if (write == nullptr) return;
  write->cancel.store(true);
  if (write->worker.joinable()) write->worker.join();
  delete write;
}

int pdf_page_count(const char* path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path);
    return static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
  } catch (const std::exception&) {
    return -1;
  }
}
