// A document being edited: the page list, its edits, and its rewrite with
// QPDF on a worker thread.
#include "doc/edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "doc/output.h"
#include "net/pagefile.h"

namespace {

constexpr int kProcPathSize = 32;           // "/proc/self/fd/" + an int + 1 for the NUL
constexpr int kDocNameSize = 512;           // "<stem>_NNNN.pdf", one name component + 1 for the NUL
constexpr int kTempTries = 100;             // temporary names tried before giving up
constexpr int kQuarter = 90;                // degrees of a quarter turn
constexpr int kTurns = 4;                   // quarter turns in a whole one

std::atomic<bool> no_exchange{false};  // doc_edit_test_no_exchange
std::atomic<int> temp_counter{0};      // makes each temporary name of this process new

// What this program stored at a name, to tell it from anyone else's file.
struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

bool is_same(const Identity& a, const struct stat& st) {
  return a.dev == st.st_dev && a.ino == st.st_ino && a.size == st.st_size &&
         a.mtime.tv_sec == st.st_mtim.tv_sec && a.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Whether the entry `name` of `dir_fd` (never followed) is still `stored`.
bool still_stored(int dir_fd, const std::string& name, const Identity& stored) {
  struct stat st;
  return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_same(stored, st);
}

// The host path of `name` in the directory `dir`.
std::string in_dir(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

constexpr int kRewriteEdit = 0;  // an edit: the old list goes onto the undo list
constexpr int kRewriteUndo = 1;  // an undo: the undo list's last entry is taken
constexpr int kRewriteAdd = 2;   // a join: the last source's pages are appended

// Thrown from the worker's callbacks. They derive from no standard
// exception, so that QPDF's handlers (which rewrap runtime errors) let them
// through unchanged.
struct Cancelled {};
struct WriteFailed {
  int error;  // errno of the failed write
};

}  // namespace

// One rewrite, from its start to its poll. The worker reads the inputs and
// writes the outputs; the caller reads the outputs only once `finished`.
struct EditRewrite {
  std::thread worker;
  std::atomic<bool> cancel{false};    // set by the caller: abandon the rewrite
  std::atomic<bool> finished{false};  // set by the worker once the outputs are final
  int kind = kRewriteEdit;            // kRewrite* above
  int dir_fd = -1;                    // the document's directory (the edit's)
  std::string name;                   // the document's name in it
  Identity stored{};                  // what this program stored under that name
  std::vector<int> source_fds;        // the sources (the edit's), the joined one last for a join
  std::vector<EditPage> pages;        // the list to write; a join appends to it
  std::string added_name;             // a join: the joined document's name in dir
  Identity added{};                   // a join: the joined document as opened
  int result = kEditRunning;          // the outcome, kEditOk or kEditNewName when in place
  std::string detail;                 // what QPDF said (kEditBadDocument)
  std::string out_name;               // the document's name after the rewrite
  Identity out_identity{};            // the rewrite's file
  int added_pages = 0;                // a join: pages of the joined document
};

struct DocEdit {
  int dir_fd = -1;                               // the document's directory
  std::string dir;                               // its host path
  std::string name;                              // the document's name in it
  std::string path;                              // dir + "/" + name
  Identity stored{};                             // what this program stored under that name
  std::vector<int> source_fds;                   // the document as first written, then each joined one
  std::vector<int> source_pages;                 // pages of each source
  std::vector<EditPage> pages;                   // the document's pages now
  std::vector<std::vector<EditPage>> undo;       // the lists before each edit, the last edit's last
  int fronts_limit = 0;                          // after a join: sources below it came before; else 0
  EditRewrite* running = nullptr;                // the rewrite not yet polled to its end
};

namespace {


// The writer's progress, about each hundredth of the objects written: the
// point where a cancel or a failed write ends it.
class Progress : public QPDFWriter::ProgressReporter {
 public:
  Progress(const std::atomic<bool>* cancel, const OutputFile* output) : cancel_(cancel), output_(output) {}
  void reportProgress(int) override {
    if (cancel_->load(std::memory_order_relaxed)) throw Cancelled{};
    if (output_->error() != 0) throw WriteFailed{output_->error()};
  }

 private:
  const std::atomic<bool>* cancel_;
  const OutputFile* output_;
};

// Reads the open source `fd` with QPDF through a descriptor of its own, so
// that each read has its own offset and the source stays as it was opened,
// whatever name it has now. Throws what QPDF throws.
std::unique_ptr<QPDF> read_source(int fd, const std::string& description) {
  char proc_path[kProcPathSize];
  int n = snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (n < 0 || n >= static_cast<int>(sizeof proc_path)) throw std::runtime_error("no path for the source");
  int own = open(proc_path, O_RDONLY | O_CLOEXEC);
  if (own < 0) throw std::runtime_error(description + ": " + strerror(errno));
  FILE* file = fdopen(own, "rb");
  if (file == nullptr) {
    close(own);
    throw std::runtime_error(description + ": " + strerror(errno));
  }
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  pdf->processFile(description.c_str(), file, true);
  return pdf;
}

// "<stem>_NNNN.pdf" split into its stem and number; another name gives
// itself without ".pdf" and 0, so the first new name is "<name>_0001.pdf".
void split_name(const std::string& name, std::string* stem, int32_t* number) {
  std::string base = name;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".pdf") == 0) base.resize(base.size() - 4);
  *stem = base;
  *number = 0;
  size_t underscore = base.rfind('_');
  if (underscore == std::string::npos || underscore + 1 == base.size()) return;
  std::string digits = base.substr(underscore + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  errno = 0;
  long value = strtol(digits.c_str(), nullptr, 10);
  if (errno != 0 || value > INT32_MAX) return;
  *stem = base.substr(0, underscore);
  *number = static_cast<int32_t>(value);
}

// Gives the rewrite `file`, which has a hidden name, the first free name
// after the document's own number (never replacing anything). kEditNewName
// with rw->out_name; else kEditNoName or an errno.
int take_new_name(EditRewrite* rw, PageFile* file) {
  std::string stem;
  int32_t number;
  split_name(rw->name, &stem, &number);
  if (number == INT32_MAX) return kEditNoName;
  for (int32_t next = number + 1;; next++) {
    char name[kDocNameSize];
    int n = snprintf(name, sizeof name, "%s_%.4i.pdf", stem.c_str(), static_cast<int>(next));
    if (n < 0 || n >= static_cast<int>(sizeof name)) return ENAMETOOLONG;
    int linked = page_file_link(file, name);
    if (linked == kLinkDone) {
      rw->out_name = name;
      return kEditNewName;
    }
    if (linked == kLinkFailed) return errno;
    if (next == INT32_MAX) return kEditNoName;
  }
}

// Puts the written and flushed rewrite `file` in the document's place, or
// under a new name when the document there is not what this program
// stored. kEditOk or kEditNewName with rw->out_name; else an errno, the
// document as it was. The file keeps no hidden name after a success.
int put_in_place(EditRewrite* rw, PageFile* file) {
  if (file->method == kPageUnnamed) {
    int linked = kLinkTaken;
    char temp[kHiddenNameSize];
    for (int i = 0; i < kTempTries && linked == kLinkTaken; i++) {
      int n = snprintf(temp, sizeof temp, ".quillet-edit-%ld-%d", static_cast<long>(getpid()),
                       temp_counter.fetch_add(1));
      if (n < 0 || n >= static_cast<int>(sizeof temp)) return ENAMETOOLONG;
      linked = page_file_link(file, temp);
    }
    if (linked == kLinkFailed) return errno;
    if (linked == kLinkTaken) return EEXIST;
    // From here on the file is a hidden one: linking it to a new name
    // removes the temporary one, and discarding it removes it too.
    file->method = kPageHiddenLink;
    memcpy(file->hidden, temp, sizeof temp);
  }
  // The last point where a cancel leaves everything as it was.
  if (rw->cancel.load()) throw Cancelled{};

  const char* temp = file->hidden;
  const char* name = rw->name.c_str();
  int dir = file->dir_fd;
  if (!no_exchange.load()) {
    if (renameat2(dir, temp, dir, name, RENAME_EXCHANGE) == 0) {
      if (still_stored(dir, temp, rw->stored)) {
        unlinkat(dir, temp, 0);
        file->hidden[0] = '\0';
        rw->out_name = rw->name;
        return kEditOk;
      }
      // Someone else's file was there: it goes back to its name.
      if (renameat2(dir, temp, dir, name, RENAME_EXCHANGE) != 0) {
        // Theirs is under the temporary name now and must not be removed
        // with the rewrite: both stay where they are.
        int saved = errno;
        file->hidden[0] = '\0';
        return saved;
      }
      return take_new_name(rw, file);
    }
    if (errno == ENOENT) return take_new_name(rw, file);  // the document is gone
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  }
  // No exchange on this file system: compare, then rename over it.
  if (!still_stored(dir, name, rw->stored)) return take_new_name(rw, file);
  if (renameat(dir, temp, dir, name) != 0) return errno;
  file->hidden[0] = '\0';
  rw->out_name = rw->name;
  return kEditOk;
}

// Builds the document of rw->pages from the sources and writes it in
// place; the worker's whole job. The result code, rw's outputs filled.
int rewrite(EditRewrite* rw) {
  std::vector<std::unique_ptr<QPDF>> sources;
  std::vector<std::vector<QPDFPageObjectHelper>> source_pages;
  std::vector<EditPage> list = rw->pages;
  int total = 0;
  std::vector<int> first;  // each source's first page in the numbering of EditPage.source
  for (int fd : rw->source_fds) {
    sources.push_back(read_source(fd, rw->name));
    source_pages.push_back(QPDFPageDocumentHelper(*sources.back()).getAllPages());
    first.push_back(total);
    total += static_cast<int>(source_pages.back().size());
  }
  if (rw->kind == kRewriteAdd) {
    rw->added_pages = static_cast<int>(source_pages.back().size());
    for (int i = 0; i < rw->added_pages; i++) list.push_back({first.back() + i, 0});
  }

  QPDF out;
  out.setSuppressWarnings(true);
  out.emptyPDF();
  QPDFPageDocumentHelper pages(out);
  for (const EditPage& page : list) {
    if (rw->cancel.load()) throw Cancelled{};
    if (page.source < 0 || page.source >= total) throw std::runtime_error("a page beyond the sources");
    size_t s = std::upper_bound(first.begin(), first.end(), page.source) - first.begin() - 1;
    // Adding a page of another QPDF copies it, its inherited attributes
    // (/Rotate among them) pushed down onto it first.
    pages.addPage(source_pages[s][page.source - first[s]], false);
    if (page.turns != 0) QPDFPageObjectHelper(out.getAllPages().back()).rotatePage(page.turns * kQuarter, true);
  }

  PageFile file;
  char proc_dir[kProcPathSize];
  int n = snprintf(proc_dir, sizeof proc_dir, "/proc/self/fd/%d", rw->dir_fd);
  if (n < 0 || n >= static_cast<int>(sizeof proc_dir)) return ENAMETOOLONG;
  if (!page_file_open(&file, proc_dir)) return errno;
  int result;
  try {
    OutputFile pipe("edit", file.fd, &rw->cancel);
    QPDFWriter writer(out);
    writer.setOutputPipeline(&pipe);
    // Preserve: every stream goes out as it came, images never re-encoded.
    writer.setStreamDataMode(qpdf_s_preserve);
    for (const auto& source : sources) writer.setMinimumPDFVersion(source->getPDFVersion());
    writer.registerProgressReporter(std::make_shared<Progress>(&rw->cancel, &pipe));
    writer.write();
    if (rw->cancel.load()) throw Cancelled{};
    result = pipe.error() != 0 ? pipe.error() : fsync(file.fd) == 0 ? kEditOk : errno;
    if (result == kEditOk) result = put_in_place(rw, &file);
  } catch (...) {
    page_file_discard(&file);
    throw;
  }
  if (result != kEditOk && result != kEditNewName) {
    page_file_discard(&file);
    return result;
  }
  struct stat st;
  if (fstat(file.fd, &st) == 0) rw->out_identity = identity_of(st);
  if (rw->kind == kRewriteAdd && still_stored(file.dir_fd, rw->added_name, rw->added)) {
    unlinkat(file.dir_fd, rw->added_name.c_str(), 0);  // its pages are in the document now
  }
  fsync(file.dir_fd);
  page_file_close(&file);
  return result;
}

void run_worker(EditRewrite* rw) {
  try {
    rw->result = rewrite(rw);
  } catch (const Cancelled&) {
    rw->result = kEditCancelled;
  } catch (const WriteFailed& failed) {
    rw->result = failed.error;
  } catch (const std::bad_alloc&) {
    rw->result = ENOMEM;
  } catch (const std::exception& e) {
    rw->result = kEditBadDocument;
    rw->detail = e.what();
  }
  rw->finished.store(true, std::memory_order_release);
}

// Starts the rewrite of `pages` (of kind `kind`). kEditRunning, or an errno
// when no thread can be started.
int start(DocEdit* edit, int kind, std::vector<EditPage> pages, int added_fd = -1,
          const std::string& added_name = "", const Identity& added = {}) {
  auto rw = std::make_unique<EditRewrite>();
  rw->kind = kind;
  rw->dir_fd = edit->dir_fd;
  rw->name = edit->name;
  rw->stored = edit->stored;
  rw->source_fds = edit->source_fds;
  if (added_fd >= 0) rw->source_fds.push_back(added_fd);
  rw->pages = std::move(pages);
  rw->added_name = added_name;
  rw->added = added;
  try {
    rw->worker = std::thread(run_worker, rw.get());
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  edit->running = rw.release();
  return kEditRunning;
}

// Takes in the outcome of the ended rewrite and frees it; its result.
int conclude(DocEdit* edit, EditResult* result) {
  EditRewrite* rw = edit->running;
  if (rw->worker.joinable()) rw->worker.join();
  bool placed = rw->result == kEditOk || rw->result == kEditNewName;
  if (placed) {
    edit->name = rw->out_name;
    edit->path = in_dir(edit->dir, edit->name);
    edit->stored = rw->out_identity;
    if (rw->kind == kRewriteEdit) {
      edit->undo.push_back(edit->pages);
      edit->pages = rw->pages;
    } else if (rw->kind == kRewriteUndo) {
      edit->pages = edit->undo.back();
      edit->undo.pop_back();
    } else {
      int before = 0;
      for (int count : edit->source_pages) before += count;
      edit->fronts_limit = before;
      edit->source_fds.push_back(rw->source_fds.back());
      edit->source_pages.push_back(rw->added_pages);
      edit->pages = rw->pages;
      for (int i = 0; i < rw->added_pages; i++) edit->pages.push_back({before + i, 0});
      edit->undo.clear();
    }
  } else if (rw->kind == kRewriteAdd) {
    close(rw->source_fds.back());
  }
  *result = EditResult{rw->result, placed ? edit->path : "", rw->detail};
  delete rw;
  edit->running = nullptr;
  return result->result;
}

// The selection as a mark per page; false when an index is out of range.
bool marks(const DocEdit* edit, const std::vector<int>& selected, std::vector<bool>* marked) {
  marked->assign(edit->pages.size(), false);
  for (int i : selected) {
    if (i < 0 || i >= static_cast<int>(edit->pages.size())) return false;
    (*marked)[i] = true;
  }
  return true;
}

// Starts an edit to `pages` unless it changes nothing.
int start_edit(DocEdit* edit, std::vector<EditPage> pages) {
  if (pages == edit->pages) return kEditNothing;
  return start(edit, kRewriteEdit, std::move(pages));
}

// What every edit of a selection checks first: kEditOk to go on.
int check_selection(const DocEdit* edit, const std::vector<int>& selected, std::vector<bool>* marked) {
  if (edit->running != nullptr) return kEditBusy;
  if (!marks(edit, selected, marked)) return EINVAL;
  if (selected.empty()) return kEditNothing;
  return kEditOk;
}

}  // namespace

int doc_edit_open(const char* path, DocEdit** edit) {
  *edit = nullptr;
  auto made = std::make_unique<DocEdit>();
  std::string whole = path;
  size_t slash = whole.rfind('/');
  made->dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  made->name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  made->path = in_dir(made->dir, made->name);
  made->dir_fd = open(made->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (made->dir_fd < 0) return errno;
  int fd = openat(made->dir_fd, made->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int saved = errno;
    if (fd >= 0) close(fd);
    close(made->dir_fd);
    return saved;
  }
  made->stored = identity_of(st);
  made->source_fds.push_back(fd);
  int count = 0;
  try {
    count = static_cast<int>(QPDFPageDocumentHelper(*read_source(fd, made->name)).getAllPages().size());
  } catch (const std::exception&) {
    count = 0;
  }
  if (count == 0) {
    close(fd);
    close(made->dir_fd);
    return kEditBadDocument;
  }
  made->source_pages.push_back(count);
  for (int i = 0; i < count; i++) made->pages.push_back({i, 0});
  *edit = made.release();
  return kEditOk;
}

void doc_edit_close(DocEdit* edit) {
  if (edit == nullptr) return;
  EditResult ignored;
  doc_edit_cancel(edit, &ignored);
  for (int fd : edit->source_fds) close(fd);
  close(edit->dir_fd);
  delete edit;
}

const std::vector<EditPage>& doc_edit_pages(const DocEdit* edit) { return edit->pages; }

const std::string& doc_edit_path(const DocEdit* edit) { return edit->path; }

bool doc_edit_can_undo(const DocEdit* edit) { return !edit->undo.empty(); }

int doc_edit_fronts(const DocEdit* edit) {
  int n = static_cast<int>(edit->pages.size());
  if (edit->fronts_limit == 0) return (n + 1) / 2;
  return static_cast<int>(std::count_if(edit->pages.begin(), edit->pages.end(),
                                        [edit](const EditPage& p) { return p.source < edit->fronts_limit; }));
}

int doc_edit_rotate(DocEdit* edit, const std::vector<int>& selected, int quarter_turns) {
  std::vector<bool> marked;
  int checked = check_selection(edit, selected, &marked);
  if (checked != kEditOk) return checked;
  std::vector<EditPage> pages = edit->pages;
  for (size_t i = 0; i < pages.size(); i++) {
    if (marked[i]) pages[i].turns = ((pages[i].turns + quarter_turns) % kTurns + kTurns) % kTurns;
  }
  return start_edit(edit, std::move(pages));
}

int doc_edit_delete(DocEdit* edit, const std::vector<int>& selected) {
  std::vector<bool> marked;
  int checked = check_selection(edit, selected, &marked);
  if (checked != kEditOk) return checked;
  std::vector<EditPage> pages;
  for (size_t i = 0; i < marked.size(); i++) {
    if (!marked[i]) pages.push_back(edit->pages[i]);
  }
  if (pages.empty()) return kEditLastPage;
  return start_edit(edit, std::move(pages));
}

int doc_edit_move_up(DocEdit* edit, const std::vector<int>& selected) {
  std::vector<bool> marked;
  int checked = check_selection(edit, selected, &marked);
  if (checked != kEditOk) return checked;
  std::vector<EditPage> pages = edit->pages;
  for (size_t i = 1; i < pages.size(); i++) {
    if (marked[i] && !marked[i - 1]) {
      std::swap(pages[i - 1], pages[i]);
      marked[i - 1] = true;
      marked[i] = false;
    }
  }
  return start_edit(edit, std::move(pages));
}

int doc_edit_move_down(DocEdit* edit, const std::vector<int>& selected) {
  std::vector<bool> marked;
  int checked = check_selection(edit, selected, &marked);
  if (checked != kEditOk) return checked;
  std::vector<EditPage> pages = edit->pages;
  for (size_t i = pages.size() - 1; i > 0; i--) {
    if (marked[i - 1] && !marked[i]) {
      std::swap(pages[i - 1], pages[i]);
      marked[i - 1] = false;
      marked[i] = true;
    }
  }
  return start_edit(edit, std::move(pages));
}

int doc_edit_move_to(DocEdit* edit, const std::vector<int>& selected, int position) {
  std::vector<bool> marked;
  int checked = check_selection(edit, selected, &marked);
  if (checked != kEditOk) return checked;
  if (position < 0 || position > static_cast<int>(edit->pages.size())) return EINVAL;
  std::vector<EditPage> moved, rest;
  int at = position;  // the drop's place among the pages that stay
  for (size_t i = 0; i < marked.size(); i++) {
    (marked[i] ? moved : rest).push_back(edit->pages[i]);
    if (marked[i] && static_cast<int>(i) < position) at--;
  }
  rest.insert(rest.begin() + at, moved.begin(), moved.end());
  return start_edit(edit, std::move(rest));
}

int doc_edit_rotate_even(DocEdit* edit) {
  if (edit->running != nullptr) return kEditBusy;
  std::vector<EditPage> pages = edit->pages;
  for (size_t i = 1; i < pages.size(); i += 2) pages[i].turns = (pages[i].turns + kTurns / 2) % kTurns;
  return start_edit(edit, std::move(pages));
}

int doc_edit_interleave(DocEdit* edit, int fronts) {
  if (edit->running != nullptr) return kEditBusy;
  int n = static_cast<int>(edit->pages.size());
  if (fronts < 0 || fronts > n) return EINVAL;
  std::vector<EditPage> pages;
  for (int i = 0; i < std::max(fronts, n - fronts); i++) {
    if (i < fronts) pages.push_back(edit->pages[i]);
    if (i < n - fronts) pages.push_back(edit->pages[n - 1 - i]);
  }
  return start_edit(edit, std::move(pages));
}

int doc_edit_undo(DocEdit* edit) {
  if (edit->running != nullptr) return kEditBusy;
  if (edit->undo.empty()) return kEditNothing;
  return start(edit, kRewriteUndo, edit->undo.back());
}

int doc_edit_add(DocEdit* edit, const char* path) {
  if (edit->running != nullptr) return kEditBusy;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int saved = errno;
    if (fd >= 0) close(fd);
    return saved;
  }
  Identity added = identity_of(st);
  const char* slash = strrchr(path, '/');
  std::string name = slash == nullptr ? path : slash + 1;
  // In the same directory: its name there is this very file.
  struct stat there;
  int result = kEditRunning;
  if (fstatat(edit->dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != st.st_dev ||
      there.st_ino != st.st_ino) {
    result = kEditOtherDirectory;
  } else if (!still_stored(edit->dir_fd, edit->name, edit->stored)) {
    result = kEditNotStored;
  } else if (st.st_dev == edit->stored.dev && st.st_ino == edit->stored.ino) {
    result = EINVAL;  // the document itself
  }
  if (result == kEditRunning) result = start(edit, kRewriteAdd, edit->pages, fd, name, added);
  if (result != kEditRunning) close(fd);
  return result;
}

int doc_edit_poll(DocEdit* edit, EditResult* result) {
  if (edit->running == nullptr) return kEditIdle;
  if (!edit->running->finished.load(std::memory_order_acquire)) return kEditRunning;
  return conclude(edit, result);
}

int doc_edit_cancel(DocEdit* edit, EditResult* result) {
  if (edit->running == nullptr) return kEditIdle;
  edit->running->cancel.store(true);
  return conclude(edit, result);
}

void doc_edit_test_no_exchange(bool on) { no_exchange.store(on); }
