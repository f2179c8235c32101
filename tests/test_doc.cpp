// Documents from a job directory's pages: real JPEG files encoded with
// libjpeg, real PDFs written with QPDF, the document read back with QPDF
// and checked by the qpdf command; the job directory's survival of a
// SIGKILLed owner, a full disk in a tmpfs of its own, and a cancelled write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "doc/document.h"
#include "doc/jobdir.h"
#include "net/pagefile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kResolution = 300;  // dpi sent for every job here

struct JpegCase {
  const char* label;
  int width, height;  // pixels
  int components;     // 1, 3 or 4
  bool adobe;         // with Adobe's marker (CMYK only)
  int unit;           // JFIF density unit: 0 none, 1 dpi, 2 dots/cm
  int x_density, y_density;
  const char* space;  // expected /ColorSpace
  double page_w, page_h;  // expected MediaBox in points
};

// One document serves every case: each is one page of it, in this order.
const JpegCase kJpegCases[] = {
    // An aspect ratio only: the resolution sent, 300 dpi.
    {"grey at 300 dpi sent", 600, 300, 1, false, 0, 1, 1, "/DeviceGray", 144, 72},
    {"colour at 300 dpi sent", 2550, 3300, 3, false, 0, 1, 1, "/DeviceRGB", 612, 792},
    // The JPEG's own density, X and Y apart.
    {"colour at 150x300 dpi of its own", 300, 600, 3, false, 1, 150, 300, "/DeviceRGB", 144, 144},
    {"grey at 100x50 dots/cm of its own", 254, 127, 1, false, 2, 100, 50, "/DeviceGray", 72, 72},
    {"Adobe CMYK", 300, 150, 4, true, 0, 1, 1, "/DeviceCMYK", 72, 36},
    {"plain CMYK", 150, 300, 4, false, 0, 1, 1, "/DeviceCMYK", 36, 72},
};

// Encodes a JPEG of the case's shape with libjpeg: a gradient, or with
// `noise` random samples, which make a large file for their size.
std::string encode_jpeg(const JpegCase& c, bool noise = false) {
  unsigned seed = 1;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = c.width;
  cinfo.image_height = c.height;
  cinfo.input_components = c.components;
  cinfo.in_color_space = c.components == 1 ? JCS_GRAYSCALE : c.components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = c.unit;
  cinfo.X_density = c.x_density;
  cinfo.Y_density = c.y_density;
  if (c.components == 4) cinfo.write_Adobe_marker = c.adobe;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(c.width * c.components);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (size_t i = 0; i < row.size(); i++) {
      row[i] = static_cast<unsigned char>(noise ? rand_r(&seed) : i + cinfo.next_scanline);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(out), size);
  free(out);
  return bytes;
}

// The raw (still encoded) bytes of a stream.
std::string raw(QPDFObjectHandle stream) {
  std::shared_ptr<Buffer> data = stream.getRawStreamData();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// Writes a PDF of `pages` pages with QPDF, each its own compressed content
// (`tag` and its number) and width, the second turned by 90 degrees. Its bytes.
std::string make_pdf(const fs::path& path, int pages, const std::string& tag) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  for (int i = 0; i < pages; i++) {
    std::string content = "0 0 m 100 100 l S % " + tag + " page " + std::to_string(i + 1) + "\n";
    QPDFObjectHandle page = QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 " + std::to_string(200 + i) + " 300] /Resources << >> >>");
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    if (i == 1) page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
    helper.addPage(pdf.makeIndirectObject(page), false);
  }
  QPDFWriter writer(pdf, path.c_str());
  writer.write();
  FILE* f = fopen(path.c_str(), "rb");
  std::string bytes;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

// Waits for a started write and gives its result.
int finish(DocWrite* write, DocResult* result) {
  int code;
  while ((code = document_write_poll(write, result)) == kDocRunning) usleep(1000);
  document_write_end(write);
  return code;
}

// Writes the document of an open job (numbered from 1), closes the job.
int write_job(JobDir* job, DocResult* result, int32_t first = 1) {
  DocWrite* write = document_write_start(job, first);
  if (write == nullptr) return errno;
  int code = finish(write, result);
  job_dir_close(job);
  return code;
}

bool qpdf_check(const std::string& path) {
  std::string command = "qpdf --check '" + path + "' >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

// The entries of `dir` whose name starts with ".quillet-".
std::vector<std::string> job_entries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.rfind(".quillet-", 0) == 0) found.push_back(name);
  }
  return found;
}

class Document : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string templ = base + "/quillet-doc.XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A job in the test's directory, stem "Scan".
  void create(JobDir* job) {
    ASSERT_EQ(job_dir_create(dir_.c_str(), kResolution, "Scan", kPageJpeg, job), kJobOk);
  }

  fs::path dir_;
};

TEST_F(Document, JpegPagesAreEmbeddedUnchangedAtTheirSize) {
  JobDir job;
  create(&job);
  struct stat st;
  ASSERT_EQ(stat(job.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> jpegs;
  for (const JpegCase& c : kJpegCases) {
    jpegs.push_back(encode_jpeg(c));
    ASSERT_EQ(job_dir_add_page(&job, jpegs.back().data(), jpegs.back().size(), kPageJpeg), kJobOk);
  }
  EXPECT_TRUE(fs::exists(job.path + "/0001.jpg"));
  // The counter skips every name that exists, a dangling link too.
  fclose(fopen((dir_ / "Scan_0004.pdf").c_str(), "w"));
  fs::create_symlink("nowhere", dir_ / "Scan_0005.pdf");

  DocResult result;
  ASSERT_EQ(write_job(&job, &result, 4), kDocOk) << result.detail;
  EXPECT_EQ(result.number, 6);
  EXPECT_EQ(result.path, (dir_ / "Scan_0006.pdf").string());
  EXPECT_EQ(result.pages, static_cast<int>(std::size(kJpegCases)));
  EXPECT_TRUE(job_entries(dir_).empty());
  EXPECT_TRUE(qpdf_check(result.path));
  EXPECT_EQ(pdf_page_count(result.path.c_str()), result.pages);

  QPDF pdf;
  pdf.processFile(result.path.c_str());
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  ASSERT_EQ(pages.size(), std::size(kJpegCases));
  for (size_t i = 0; i < pages.size(); i++) {
    const JpegCase& c = kJpegCases[i];
    SCOPED_TRACE(c.label);
    QPDFObjectHandle page = pages[i].getObjectHandle();
    QPDFObjectHandle image = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
    ASSERT_TRUE(image.isStream());
    EXPECT_EQ(raw(image), jpegs[i]);
    QPDFObjectHandle dict = image.getDict();
    EXPECT_EQ(dict.getKey("/Filter").getName(), "/DCTDecode");
    EXPECT_EQ(dict.getKey("/ColorSpace").getName(), c.space);
    EXPECT_EQ(dict.getKey("/Width").getIntValue(), c.width);
    EXPECT_EQ(dict.getKey("/Height").getIntValue(), c.height);
    EXPECT_EQ(dict.getKey("/BitsPerComponent").getIntValue(), 8);
    if (c.adobe) {
      EXPECT_EQ(dict.getKey("/Decode").unparse(), "[ 1 0 1 0 1 0 1 0 ]");
    } else {
      EXPECT_FALSE(dict.hasKey("/Decode"));
    }
    QPDFObjectHandle box = page.getKey("/MediaBox");
    ASSERT_EQ(box.getArrayNItems(), 4);
    EXPECT_DOUBLE_EQ(box.getArrayItem(2).getNumericValue(), c.page_w);
    EXPECT_DOUBLE_EQ(box.getArrayItem(3).getNumericValue(), c.page_h);
  }
}

TEST_F(Document, ScannerPdfsKeepTheirPagesInOrder) {
  // A one-page PDF, a three-page one (as some scanners answer a feeder
  // job), then another one-page one.
  std::vector<std::string> files = {make_pdf(dir_ / "a.pdf", 1, "first"),
                                    make_pdf(dir_ / "b.pdf", 3, "batch"),
                                    make_pdf(dir_ / "c.pdf", 1, "last")};
  EXPECT_EQ(pdf_page_count((dir_ / "b.pdf").c_str()), 3);
  JobDir job;
  ASSERT_EQ(job_dir_create(dir_.c_str(), kResolution, "Scan", kPagePdf, &job), kJobOk);
  for (const std::string& bytes : files) {
    ASSERT_EQ(job_dir_add_page(&job, bytes.data(), bytes.size(), kPagePdf), kJobOk);
  }
  DocResult result;
  ASSERT_EQ(write_job(&job, &result), kDocOk) << result.detail;
  EXPECT_EQ(result.path, (dir_ / "Scan_0001.pdf").string());
  EXPECT_EQ(result.pages, 5);
  EXPECT_TRUE(qpdf_check(result.path));

  // Each page's content is the scanner's stream as it was encoded.
  std::vector<QPDFObjectHandle> expected;
  std::vector<std::unique_ptr<QPDF>> sources;
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
    sources.push_back(std::make_unique<QPDF>());
    sources.back()->processFile((dir_ / name).c_str());
    for (auto& page : QPDFPageDocumentHelper(*sources.back()).getAllPages()) {
      expected.push_back(page.getObjectHandle());
    }
  }
  QPDF pdf;
  pdf.processFile(result.path.c_str());
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  ASSERT_EQ(pages.size(), expected.size());
  for (size_t i = 0; i < pages.size(); i++) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    QPDFObjectHandle got = pages[i].getObjectHandle();
    EXPECT_EQ(raw(got.getKey("/Contents")), raw(expected[i].getKey("/Contents")));
    EXPECT_EQ(got.getKey("/Contents").getDict().getKey("/Filter").unparse(),
              expected[i].getKey("/Contents").getDict().getKey("/Filter").unparse());
    EXPECT_EQ(got.getKey("/MediaBox").unparse(), expected[i].getKey("/MediaBox").unparse());
    EXPECT_EQ(got.getKey("/Rotate").unparse(), expected[i].getKey("/Rotate").unparse());
  }
}

TEST_F(Document, AnUnreadableScannerPdfKeepsTheJobDirectory) {
  JobDir job;
  create(&job);
  std::string jpeg = encode_jpeg(kJpegCases[0]);
  const char broken[] = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\n%%EOF\n";
  ASSERT_EQ(job_dir_add_page(&job, jpeg.data(), jpeg.size(), kPageJpeg), kJobOk);
  ASSERT_EQ(job_dir_add_page(&job, broken, sizeof broken - 1, kPagePdf), kJobOk);
  EXPECT_EQ(pdf_page_count((job.path + "/0002.pdf").c_str()), -1);
  std::string path = job.path;
  DocResult result;
  EXPECT_EQ(write_job(&job, &result), kDocBadPage);
  EXPECT_EQ(result.page, "0002.pdf");
  EXPECT_FALSE(result.detail.empty());
  EXPECT_TRUE(fs::exists(path + "/0001.jpg"));
  EXPECT_TRUE(fs::exists(path + "/0002.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "Scan_0001.pdf"));
  // Left for a later recovery, which meets the same page.
  std::vector<std::string> found;
  ASSERT_EQ(job_dirs_find(dir_.c_str(), &found), kJobOk);
  EXPECT_EQ(found.size(), 1u);
}

// A child process that makes a job directory in `dir` with `pages` pages
// (the second through a page file, as the scan job stores one), reports
// its name, and then waits to be killed.
struct Holder {
  pid_t pid;
  std::string name;
};

Holder hold_job(const fs::path& dir, int pages) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    JobDir job;
    if (job_dir_create(dir.c_str(), kResolution, "Scan", kPageJpeg, &job) != kJobOk) _exit(1);
    std::string jpeg = encode_jpeg(kJpegCases[1]);
    for (int i = 0; i < pages; i++) {
      if (i == 1) {
        PageFile page;
        if (!page_file_open(&page, job.path.c_str()) ||
            !page_file_write(&page, jpeg.data(), jpeg.size()) ||
            job_dir_add_page_file(&job, &page, kPageJpeg) != kJobOk) {
          _exit(1);
        }
      } else if (job_dir_add_page(&job, jpeg.data(), jpeg.size(), kPageJpeg) != kJobOk) {
        _exit(1);
      }
    }
    if (write(fds[1], job.name.c_str(), job.name.size()) < 0) _exit(1);
    close(fds[1]);
    for (;;) pause();
  }
  close(fds[1]);
  char name[256] = {};
  ssize_t n = read(fds[0], name, sizeof name - 1);
  close(fds[0]);
  EXPECT_GT(n, 0) << "the child made no job directory";
  return {pid, n > 0 ? std::string(name, n) : ""};
}

void kill_and_wait(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(Document, WhatACrashLeftIsRecovered) {
  Holder crashed = hold_job(dir_, 2);
  Holder empty = hold_job(dir_, 0);
  Holder running = hold_job(dir_, 1);
  kill_and_wait(crashed.pid);
  kill_and_wait(empty.pid);
  // Left over from a crash while a job directory was being made.
  fs::create_directory(dir_ / ".quillet-new-0123456789ab");
  fclose(fopen((dir_ / ".quillet-new-0123456789ab" / "lock").c_str(), "w"));

  std::vector<std::string> found;
  ASSERT_EQ(job_dirs_find(dir_.c_str(), &found), kJobOk);
  std::vector<std::string> expected = {crashed.name, empty.name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  JobDir job;
  EXPECT_EQ(job_dir_recover(dir_.c_str(), running.name.c_str(), &job), kJobLocked);
  EXPECT_EQ(job_dir_recover(dir_.c_str(), empty.name.c_str(), &job), kJobEmpty);
  EXPECT_FALSE(fs::exists(dir_ / empty.name));
  ASSERT_EQ(job_dir_recover(dir_.c_str(), crashed.name.c_str(), &job), kJobOk);
  EXPECT_EQ(job.resolution, kResolution);
  EXPECT_EQ(job.stem, "Scan");
  EXPECT_EQ(job.format, kPageJpeg);
  EXPECT_EQ(job.files, 2);
  DocResult result;
  ASSERT_EQ(write_job(&job, &result), kDocOk) << result.detail;
  EXPECT_EQ(result.pages, 2);
  EXPECT_TRUE(qpdf_check(result.path));
  EXPECT_EQ(pdf_page_count(result.path.c_str()), 2);
  EXPECT_EQ(job_dirs_sweep(dir_.c_str()), 1);
  EXPECT_EQ(job_entries(dir_), std::vector<std::string>{running.name});

  kill_and_wait(running.pid);
  ASSERT_EQ(job_dirs_find(dir_.c_str(), &found), kJobOk);
  EXPECT_EQ(found, std::vector<std::string>{running.name});
}

TEST_F(Document, AFullDiskKeepsThePages) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs in a private mount namespace";
  // What the child found, sent back through a pipe.
  struct Outcome {
    int stage;   // 0 all done, else the step that failed
    int result;  // the document write's result
    int kept;    // page files left in the job directory
    int others;  // other entries in the directory beside the job directory
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Outcome out = {0, 0, 0, 0};
    fs::path disk = dir_ / "disk";
    mkdir(disk.c_str(), 0700);
    // Two pages fit, with room for the job directory's small files; their
    // document, as large again, does not.
    JpegCase noisy = {"noise", 400, 400, 3, false, 0, 1, 1, "/DeviceRGB", 0, 0};
    std::string page = encode_jpeg(noisy, true);
    std::string size = "size=" + std::to_string((2 * page.size() / 4096 + 4) * 4) + "k";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      out.stage = 77;
    } else {
      JobDir job;
      if (job_dir_create(disk.c_str(), kResolution, "Scan", kPageJpeg, &job) != kJobOk) {
        out.stage = 1;
      } else {
        for (int i = 0; i < 2 && out.stage == 0; i++) {
          if (job_dir_add_page(&job, page.data(), page.size(), kPageJpeg) != kJobOk) out.stage = 2;
        }
        std::string path = job.path;
        DocResult result;
        if (out.stage == 0) out.result = write_job(&job, &result);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(path, ec)) {
          if (e.path().extension() == ".jpg") out.kept++;
        }
        for (const auto& e : fs::directory_iterator(disk, ec)) {
          if (e.path() != path) out.others++;
        }
      }
      umount(disk.c_str());
    }
    if (write(fds[1], &out, sizeof out) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Outcome out;
  ssize_t n = read(fds[0], &out, sizeof out);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof out));
  if (out.stage == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(out.stage, 0);
  EXPECT_EQ(out.result, ENOSPC);
  EXPECT_EQ(out.kept, 2);
  EXPECT_EQ(out.others, 0);
}

// The descriptors of this process open on an unnamed file in `dir`.
int unnamed_files_in(const fs::path& dir) {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.parent_path() == dir && target.filename().string()[0] == '#') count++;
  }
  return count;
}

TEST_F(Document, ACancelledWriteLeavesNoFile) {
  JobDir job;
  create(&job);
  JpegCase big = {"big", 600, 600, 3, false, 0, 1, 1, "/DeviceRGB", 0, 0};
  std::string jpeg = encode_jpeg(big, true);
  constexpr int kPages = 60;
  for (int i = 0; i < kPages; i++) {
    ASSERT_EQ(job_dir_add_page(&job, jpeg.data(), jpeg.size(), kPageJpeg), kJobOk);
  }
  DocWrite* write = document_write_start(&job, 1);
  ASSERT_NE(write, nullptr);
  // Cancel once the document's unnamed file exists, that is while the
  // document is being written.
  DocResult result;
  while (unnamed_files_in(dir_) == 0 && document_write_poll(write, &result) == kDocRunning) {
    std::this_thread::yield();
  }
  EXPECT_EQ(document_write_cancel(write, &result), kDocCancelled);
  document_write_end(write);
  EXPECT_EQ(unnamed_files_in(dir_), 0);
  EXPECT_EQ(job_entries(dir_), std::vector<std::string>{job.name});
  EXPECT_FALSE(fs::exists(dir_ / "Scan_0001.pdf"));
  EXPECT_EQ(job_dir_pages(job.dir_fd).size(), static_cast<size_t>(kPages));
  job_dir_close(&job);
}

}  // namespace
