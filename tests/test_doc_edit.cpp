// Editing a document in place: real documents of JPEG pages written by the
// document writer, each edit read back with QPDF (the page order told by
// each image's bytes, the /Rotate values), Undo back to the scan, a
// document someone else replaced, the path without RENAME_EXCHANGE, a
// join of two scans and a 100-page edit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "doc/document.h"
#include "doc/edit.h"
#include "doc/jobdir.h"
#include "tests/support/jpeg_encode.h"

namespace fs = std::filesystem;

namespace {

constexpr int kResolution = 150;  // dpi sent for every job here
constexpr int kNoise = 128;       // levels of noise: no two pages alike
constexpr int kWidth = 48;        // pixels of each page
constexpr int kHeight = 32;

std::string read_file(const fs::path& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  fclose(f);
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(fclose(f), 0);
}

// What a document shows: for each page, which scanned page it is (1 for
// the first JPEG given, told by the image's bytes, 0 for none of them) and
// its /Rotate (inherited too) in 0..359.
struct Seen {
  std::vector<int> order;
  std::vector<int> rotate;
};

Seen read_back(const std::string& path, const std::vector<std::string>& jpegs) {
  std::map<std::string, int> number;
  for (size_t i = 0; i < jpegs.size(); i++) number[jpegs[i]] = static_cast<int>(i) + 1;
  Seen seen;
  QPDF pdf;
  pdf.setSuppressWarnings(true);  // a page without images has no /XObject to look into
  pdf.processFile(path.c_str());
  for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    QPDFObjectHandle image = page.getObjectHandle().getKey("/Resources").getKey("/XObject").getKey("/Im0");
    std::string bytes;
    if (image.isStream()) {
      std::shared_ptr<Buffer> data = image.getRawStreamData();
      bytes.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    seen.order.push_back(number.count(bytes) ? number[bytes] : 0);
    QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
    seen.rotate.push_back(rotate.isInteger() ? (rotate.getIntValueAsInt() % 360 + 360) % 360 : 0);
  }
  return seen;
}

std::vector<int> one_to(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; i++) v.push_back(i);
  return v;
}

// Waits for the running rewrite and gives its result.
int finish(DocEdit* edit, EditResult* result) {
  int code;
  while ((code = doc_edit_poll(edit, result)) == kEditRunning) usleep(1000);
  return code;
}

// Runs an edit that starts a rewrite to its end. Its result.
int run(DocEdit* edit, int started, EditResult* result) {
  if (started != kEditRunning) return started;
  return finish(edit, result);
}

// The entries of `dir` a rewrite may leave behind if it went wrong.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.rfind(".quillet-", 0) == 0) found.push_back(name);
  }
  return found;
}

ino_t inode(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DocEditTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string templ = base + "/quillet-edit.XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    doc_edit_test_no_exchange(false);
  }
  void TearDown() override {
    doc_edit_close(edit_);
    doc_edit_test_no_exchange(false);
    fs::remove_all(dir_);
  }

  // Writes a document of `count` new JPEG pages into `dir` (the test's
  // directory by default) with the document writer; its path. The pages'
  // bytes are added to jpegs_.
  std::string scan(int count, const fs::path& dir = {}) {
    fs::path where = dir.empty() ? dir_ : dir;
    JobDir job;
    EXPECT_EQ(job_dir_create(where.c_str(), kResolution, "Scan", kPageJpeg, &job), kJobOk);
    for (int i = 0; i < count; i++) {
      jpegs_.push_back(jpeg_encode_page(kWidth, kHeight, static_cast<unsigned>(jpegs_.size()) + 1, kNoise));
      EXPECT_EQ(job_dir_add_page(&job, jpegs_.back().data(), jpegs_.back().size(), kPageJpeg), kJobOk);
    }
    DocWrite* write = document_write_start(&job, 1);
    EXPECT_NE(write, nullptr);
    DocResult result;
    int code;
    while ((code = document_write_poll(write, &result)) == kDocRunning) usleep(1000);
    document_write_end(write);
    job_dir_close(&job);
    EXPECT_EQ(code, kDocOk) << result.detail;
    return result.path;
  }

  // Opens a new scan of `count` pages for editing.
  void open_scan(int count) {
    path_ = scan(count);
    ASSERT_EQ(doc_edit_open(path_.c_str(), &edit_), kEditOk);
  }

  Seen seen() { return read_back(doc_edit_path(edit_), jpegs_); }

  fs::path dir_;
  std::string path_;
  DocEdit* edit_ = nullptr;
  std::vector<std::string> jpegs_;
};

// One edit of a five-page scan.
struct EditCase {
  const char* label;
  int (*apply)(DocEdit*);
  std::vector<int> order;   // the scanned pages in the document after it
  std::vector<int> rotate;  // their /Rotate
};

const EditCase kEditCases[] = {
    {"rotate right", [](DocEdit* e) { return doc_edit_rotate(e, {1}, 1); }, {1, 2, 3, 4, 5}, {0, 90, 0, 0, 0}},
    {"rotate left", [](DocEdit* e) { return doc_edit_rotate(e, {2, 0}, -1); }, {1, 2, 3, 4, 5},
     {270, 0, 270, 0, 0}},
    {"delete two", [](DocEdit* e) { return doc_edit_delete(e, {1, 3}); }, {1, 3, 5}, {0, 0, 0}},
    {"move up", [](DocEdit* e) { return doc_edit_move_up(e, {2, 4}); }, {1, 3, 2, 5, 4}, {0, 0, 0, 0, 0}},
    {"move up, the top one stays", [](DocEdit* e) { return doc_edit_move_up(e, {0, 2}); }, {1, 3, 2, 4, 5},
     {0, 0, 0, 0, 0}},
    {"move down", [](DocEdit* e) { return doc_edit_move_down(e, {0, 3}); }, {2, 1, 3, 5, 4}, {0, 0, 0, 0, 0}},
    {"drop two near the top", [](DocEdit* e) { return doc_edit_move_to(e, {3, 4}, 1); }, {1, 4, 5, 2, 3},
     {0, 0, 0, 0, 0}},
    {"drop the first at the end", [](DocEdit* e) { return doc_edit_move_to(e, {0}, 5); }, {2, 3, 4, 5, 1},
     {0, 0, 0, 0, 0}},
    {"rotate even pages", [](DocEdit* e) { return doc_edit_rotate_even(e); }, {1, 2, 3, 4, 5},
     {0, 180, 0, 180, 0}},
    {"interleave", [](DocEdit* e) { return doc_edit_interleave(e, doc_edit_fronts(e)); }, {1, 5, 2, 4, 3},
     {0, 0, 0, 0, 0}},
    {"interleave one front", [](DocEdit* e) { return doc_edit_interleave(e, 1); }, {1, 5, 4, 3, 2},
     {0, 0, 0, 0, 0}},
};

TEST_F(DocEditTest, EachEditIsWrittenInPlaceAndUndone) {
  for (const EditCase& c : kEditCases) {
    SCOPED_TRACE(c.label);
    doc_edit_close(edit_);
    edit_ = nullptr;
    jpegs_.clear();
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    open_scan(5);
    ino_t before = inode(path_);
    EditResult result;
    ASSERT_EQ(run(edit_, c.apply(edit_), &result), kEditOk) << result.result << " " << result.detail;
    EXPECT_EQ(result.path, path_);
    EXPECT_EQ(doc_edit_path(edit_), path_);
    EXPECT_NE(inode(path_), before);
    Seen after = seen();
    EXPECT_EQ(after.order, c.order);
    EXPECT_EQ(after.rotate, c.rotate);
    EXPECT_EQ(doc_edit_pages(edit_).size(), c.order.size());
    EXPECT_TRUE(temporaries(dir_).empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    ASSERT_TRUE(doc_edit_can_undo(edit_));
    ASSERT_EQ(run(edit_, doc_edit_undo(edit_), &result), kEditOk);
    Seen undone = seen();
    EXPECT_EQ(undone.order, one_to(5));
    EXPECT_EQ(undone.rotate, std::vector<int>(5, 0));
    EXPECT_FALSE(doc_edit_can_undo(edit_));
    EXPECT_EQ(system(("qpdf --check '" + path_ + "' >/dev/null 2>&1").c_str()), 0);
  }
}

TEST_F(DocEditTest, UndoTakesEditsBackOneByOne) {
  open_scan(4);
  EditResult result;
  struct Step {
    int (*apply)(DocEdit*);
    std::vector<int> order;
    std::vector<int> rotate;
  };
  const Step steps[] = {
      {[](DocEdit* e) { return doc_edit_rotate(e, {0}, 1); }, {1, 2, 3, 4}, {90, 0, 0, 0}},
      {[](DocEdit* e) { return doc_edit_delete(e, {0, 2}); }, {2, 4}, {0, 0}},
      {[](DocEdit* e) { return doc_edit_rotate(e, {0, 1}, 3); }, {2, 4}, {270, 270}},
      {[](DocEdit* e) { return doc_edit_move_down(e, {0}); }, {4, 2}, {270, 270}},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(run(edit_, step.apply(edit_), &result), kEditOk);
    EXPECT_EQ(seen().order, step.order);
    EXPECT_EQ(seen().rotate, step.rotate);
  }
  for (int i = static_cast<int>(std::size(steps)) - 2; i >= -1; i--) {
    SCOPED_TRACE("undo to step " + std::to_string(i));
    ASSERT_EQ(run(edit_, doc_edit_undo(edit_), &result), kEditOk);
    EXPECT_EQ(seen().order, i >= 0 ? steps[i].order : one_to(4));
    EXPECT_EQ(seen().rotate, i >= 0 ? steps[i].rotate : std::vector<int>(4, 0));
  }
  EXPECT_EQ(doc_edit_undo(edit_), kEditNothing);
}

TEST_F(DocEditTest, RefusedEditsLeaveTheDocumentAlone) {
  open_scan(3);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  EditResult result;
  EXPECT_EQ(doc_edit_delete(edit_, {0, 1, 2}), kEditLastPage);
  EXPECT_EQ(doc_edit_move_up(edit_, {0}), kEditNothing);
  EXPECT_EQ(doc_edit_move_down(edit_, {1, 2}), kEditNothing);
  EXPECT_EQ(doc_edit_move_to(edit_, {1}, 2), kEditNothing);
  EXPECT_EQ(doc_edit_rotate(edit_, {}, 1), kEditNothing);
  EXPECT_EQ(doc_edit_rotate(edit_, {0}, 4), kEditNothing);
  EXPECT_EQ(doc_edit_rotate(edit_, {3}, 1), EINVAL);
  EXPECT_EQ(doc_edit_interleave(edit_, 4), EINVAL);
  EXPECT_EQ(doc_edit_undo(edit_), kEditNothing);
  EXPECT_EQ(doc_edit_poll(edit_, &result), kEditIdle);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // One rewrite at a time; the last page of a one-page document stays.
  ASSERT_EQ(doc_edit_delete(edit_, {0, 1}), kEditRunning);
  EXPECT_EQ(doc_edit_rotate_even(edit_), kEditBusy);
  EXPECT_EQ(doc_edit_undo(edit_), kEditBusy);
  ASSERT_EQ(finish(edit_, &result), kEditOk);
  EXPECT_EQ(seen().order, std::vector<int>{3});
  EXPECT_EQ(doc_edit_delete(edit_, {0}), kEditLastPage);
  EXPECT_EQ(doc_edit_rotate_even(edit_), kEditNothing);
}

TEST_F(DocEditTest, RotationAddsToAnInheritedRotate) {
  // A document whose page tree gives every page /Rotate 90.
  path_ = dir_ / "Turned_0001.pdf";
  {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper helper(pdf);
    for (int i = 0; i < 2; i++) {
      QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 200 300] /Resources << >> >>");
      page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, "0 0 m 9 9 l S\n"));
      helper.addPage(pdf.makeIndirectObject(page), false);
    }
    pdf.getRoot().getKey("/Pages").replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
    QPDFWriter writer(pdf, path_.c_str());
    writer.write();
  }
  ASSERT_EQ(doc_edit_open(path_.c_str(), &edit_), kEditOk);
  EditResult result;
  ASSERT_EQ(run(edit_, doc_edit_rotate(edit_, {0}, 1), &result), kEditOk);
  EXPECT_EQ(seen().rotate, (std::vector<int>{180, 90}));
  ASSERT_EQ(run(edit_, doc_edit_rotate(edit_, {0, 1}, -1), &result), kEditOk);
  EXPECT_EQ(seen().rotate, (std::vector<int>{90, 0}));
}

// How someone else gets at the document between two edits.
struct Interference {
  const char* label;
  void (*act)(const fs::path& document);
  bool kept;  // their file stays under the document's name
};

const Interference kInterferences[] = {
    {"replaced by a rename",
     [](const fs::path& document) {
       fs::path theirs = document.parent_path() / "theirs.tmp";
       write_file(theirs, "someone else's document\n");
       fs::rename(theirs, document);
     },
     true},
    {"changed in place",
     [](const fs::path& document) {
       FILE* f = fopen(document.c_str(), "ab");
       fputs("% appended by another program\n", f);
       fclose(f);
     },
     true},
    {"removed", [](const fs::path& document) { fs::remove(document); }, false},
};

TEST_F(DocEditTest, AnotherProgramsDocumentIsNeverReplaced) {
  for (bool exchange : {true, false}) {
    for (const Interference& how : kInterferences) {
      SCOPED_TRACE(std::string(how.label) + (exchange ? ", exchanged" : ", without RENAME_EXCHANGE"));
      doc_edit_close(edit_);
      edit_ = nullptr;
      jpegs_.clear();
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      doc_edit_test_no_exchange(!exchange);
      open_scan(3);
      // The next number is someone else's too.
      write_file(dir_ / "Scan_0002.pdf", "taken\n");

      // An edit with nobody in the way goes in place.
      EditResult result;
      ASSERT_EQ(run(edit_, doc_edit_rotate(edit_, {2}, 1), &result), kEditOk);
      EXPECT_EQ(result.path, path_);

      how.act(path_);
      std::string theirs = read_file(path_);
      ASSERT_EQ(run(edit_, doc_edit_rotate(edit_, {0}, 1), &result), kEditNewName);
      std::string moved = (dir_ / "Scan_0003.pdf").string();
      EXPECT_EQ(result.path, moved);
      EXPECT_EQ(doc_edit_path(edit_), moved);
      EXPECT_EQ(fs::exists(path_), how.kept);
      if (how.kept) {
        EXPECT_EQ(read_file(path_), theirs);
      }
      EXPECT_EQ(read_file(dir_ / "Scan_0002.pdf"), "taken\n");
      EXPECT_EQ(seen().rotate, (std::vector<int>{90, 0, 90}));
      EXPECT_TRUE(temporaries(dir_).empty());

      // The new file is what this program stored now: the next edit goes there.
      ASSERT_EQ(run(edit_, doc_edit_undo(edit_), &result), kEditOk);
      EXPECT_EQ(result.path, moved);
      EXPECT_EQ(seen().rotate, (std::vector<int>{0, 0, 90}));
      if (how.kept) {
        EXPECT_EQ(read_file(path_), theirs);
      }
      EXPECT_TRUE(temporaries(dir_).empty());
    }
  }
}

TEST_F(DocEditTest, AddToDocumentJoinsTwoScans) {
  open_scan(3);
  std::string second = scan(3);
  ASSERT_EQ(fs::path(second).filename(), "Scan_0002.pdf");
  EditResult result;
  ASSERT_EQ(run(edit_, doc_edit_add(edit_, second.c_str()), &result), kEditOk) << result.detail;
  EXPECT_EQ(result.path, path_);
  EXPECT_EQ(seen().order, one_to(6));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(doc_edit_can_undo(edit_));

  // Fronts, then backs in reverse order, from a one-sided feeder.
  EXPECT_EQ(doc_edit_fronts(edit_), 3);
  ASSERT_EQ(run(edit_, doc_edit_rotate(edit_, {1}, 2), &result), kEditOk);
  ASSERT_EQ(run(edit_, doc_edit_interleave(edit_, doc_edit_fronts(edit_)), &result), kEditOk);
  EXPECT_EQ(seen().order, (std::vector<int>{1, 6, 2, 5, 3, 4}));
  EXPECT_EQ(seen().rotate, (std::vector<int>{0, 0, 180, 0, 0, 0}));
  // A deleted front leaves the fronts one fewer.
  ASSERT_EQ(run(edit_, doc_edit_delete(edit_, {0}), &result), kEditOk);
  EXPECT_EQ(doc_edit_fronts(edit_), 2);
  // Undo goes back as far as the joined document, not beyond.
  for (int i = 0; i < 3; i++) ASSERT_EQ(run(edit_, doc_edit_undo(edit_), &result), kEditOk);
  EXPECT_EQ(seen().order, one_to(6));
  EXPECT_EQ(doc_edit_undo(edit_), kEditNothing);

  // A scan in another directory, or a document no longer the one stored:
  // a new document starts, and both files stay as they are.
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  std::string away = scan(1, elsewhere);
  EXPECT_EQ(doc_edit_add(edit_, away.c_str()), kEditOtherDirectory);
  EXPECT_TRUE(fs::exists(away));
  std::string third = scan(1);
  EXPECT_EQ(doc_edit_add(edit_, path_.c_str()), EINVAL);
  FILE* f = fopen(path_.c_str(), "ab");
  fputs("% changed\n", f);
  fclose(f);
  EXPECT_EQ(doc_edit_add(edit_, third.c_str()), kEditNotStored);
  EXPECT_TRUE(fs::exists(third));
  EXPECT_EQ(doc_edit_poll(edit_, &result), kEditIdle);
}

TEST_F(DocEditTest, AHundredPageEdit) {
  open_scan(100);
  std::vector<int> expected(100, 0);
  for (size_t i = 1; i < expected.size(); i += 2) expected[i] = 180;
  EditResult result;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run(edit_, doc_edit_rotate_even(edit_), &result), kEditOk);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  printf("Rotate even pages of a 100-page document (%zu bytes), call to in place: %.1f ms\n",
         static_cast<size_t>(fs::file_size(path_)), ms);
  RecordProperty("edit_100_pages_ms", std::to_string(ms));
  Seen after = seen();
  EXPECT_EQ(after.order, one_to(100));
  EXPECT_EQ(after.rotate, expected);

  // A cancelled rewrite leaves the document and the list as they were.
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ASSERT_EQ(doc_edit_move_to(edit_, {0}, 100), kEditRunning);
  int code = doc_edit_cancel(edit_, &result);
  ASSERT_TRUE(code == kEditCancelled || code == kEditOk) << code;
  if (code == kEditCancelled) {
    EXPECT_EQ(inode(path_), before.st_ino);
    EXPECT_EQ(doc_edit_pages(edit_)[0].source, 0);
    EXPECT_EQ(seen().order, one_to(100));
  }
  EXPECT_TRUE(temporaries(dir_).empty());
  EXPECT_EQ(doc_edit_cancel(edit_, &result), kEditIdle);
}

}  // namespace
