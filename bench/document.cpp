// Document benchmark: from the last page stored to the document linked,
// for a document of JPEG pages of about 1 MiB against the whole img2pdf
// process on the same files, and for a merge of one-page PDFs against
// `qpdf --empty --pages ... -- out.pdf`. The two sides alternate, the first
// run of each untimed; medians with min-max of --runs. Then how long a
// cancel takes to abandon a running write, and the peak
// resident memory (VmHWM) of a fresh process storing and writing a
// document of --rss-pages pages of each kind.
//
//   bench_document [--pages N] [--runs N] [--rss-pages N] [--out DIR]
//   bench_document --rss-child DIR KIND PAGES FILE...
//
// The second form is the fresh process: it makes a job directory in DIR,
// stores the FILEs' bytes as PAGES pages of KIND ("jpg" or "pdf"), taken in
// turn, writes the document and prints its VmHWM in KiB.
//
// Everything happens in a private directory inside --out (default: /dev/shm,
// a tmpfs, so the disk's speed does not count for either side), removed at
// the end; its file system is named in the figures.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "doc/document.h"
#include "doc/jobdir.h"
#include "tests/support/jpeg_encode.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kResolution = 300;          // dpi sent, as a scan's
constexpr size_t kPageTarget = 1 << 20;   // bytes of each JPEG page, about
constexpr int kPageWidth = 1240;          // A4 at 150 dpi
constexpr int kPageHeight = 1754;


// The page whose size comes closest to kPageTarget.
std::string make_page() {
  std::string best;
  for (int noise : {4, 8, 12, 16, 24, 32, 48}) {
    std::string page = jpeg_encode_page(kPageWidth, kPageHeight, 7, noise, 90);
    auto distance = [](size_t n) { return n > kPageTarget ? n - kPageTarget : kPageTarget - n; };
    if (best.empty() || distance(page.size()) < distance(best.size())) best = page;
  }
  return best;
}

bool write_file(const fs::path& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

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

// Runs a command (no shell) to its end. Its exit status, -1 when it could
// not be started; its output goes to /dev/null.
int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A job directory in `dir` holding `files`' bytes (already read) as pages.
bool store_job(const fs::path& dir, const std::vector<std::string>& pages, int kind, JobDir* job) {
  if (job_dir_create(dir.c_str(), kResolution, "Doc", kind, job) != kJobOk) return false;
  for (const std::string& page : pages) {
    if (job_dir_add_page(job, page.data(), page.size(), kind) != kJobOk) return false;
  }
  return true;
}

// Writes the job's document, polling as the window does but tighter, so
// that the figure is the write's. Milliseconds, or -1 on a failure.
double write_timed(JobDir* job, std::string* path) {
  Clock::time_point start = Clock::now();
  DocWrite* write = document_write_start(job, 1);
  if (write == nullptr) return -1;
  DocResult result;
  int code;
  while ((code = document_write_poll(write, &result)) == kDocRunning) usleep(200);
  double ms = ms_since(start);
  document_write_end(write);
  job_dir_close(job);
  if (code != kDocOk) {
    fprintf(stderr, "bench_document: the document failed (%d) %s %s\n", code, result.page.c_str(),
            result.detail.c_str());
    return -1;
  }
  *path = result.path;
  return ms;
}

struct Figures {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double median() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  double min() const { return *std::min_element(ms.begin(), ms.end()); }
  double max() const { return *std::max_element(ms.begin(), ms.end()); }
};

void print_row(const char* label, const Figures& f) {
  printf("  %-34s %9.1f ms  (%.1f-%.1f)\n", label, f.median(), f.min(), f.max());
}

// One comparison: our write of `pages` against the command `other`, which
// writes `other_out`; alternated, the first of each untimed. false on a failure.
bool compare(double* our_median, const char* title, const fs::path& work, const std::vector<std::string>& pages, int kind,
             const std::vector<std::string>& other, const fs::path& other_out, int runs,
             const char* other_label, double goal) {
  Figures ours, theirs;
  for (int r = 0; r <= runs; r++) {
    JobDir job;
    if (!store_job(work, pages, kind, &job)) {
      fprintf(stderr, "bench_document: cannot store the pages in %s\n", work.c_str());
      return false;
    }
    std::string path;
    double ms = write_timed(&job, &path);
    if (ms < 0) return false;
    unlink(path.c_str());
    Clock::time_point start = Clock::now();
    int status = run(other);
    double other_ms = ms_since(start);
    if (status != 0) {
      fprintf(stderr, "bench_document: %s exited with %d\n", other[0].c_str(), status);
      return false;
    }
    unlink(other_out.c_str());
    if (r == 0) continue;  // the first of each side warms the caches
    ours.add(ms);
    theirs.add(other_ms);
  }
  printf("%s, median (min-max) of %d runs:\n", title, runs);
  print_row("Quillet, pages stored -> linked", ours);
  print_row(other_label, theirs);
  printf("  ratio %.2f (goal <= %.1f)\n\n", ours.median() / theirs.median(), goal);
  *our_median = ours.median();
  return true;
}

// How long a cancel takes to abandon a running write of `pages`, cancelled
// a third of the way through its usual time `usual_ms`. false on a failure.
bool cancel_figures(const fs::path& work, const std::vector<std::string>& pages, double usual_ms,
                    int runs) {
  Figures took;
  for (int r = 0; r < runs; r++) {
    JobDir job;
    if (!store_job(work, pages, kPageJpeg, &job)) return false;
    DocWrite* write = document_write_start(&job, 1);
    if (write == nullptr) return false;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(usual_ms / 3));
    Clock::time_point start = Clock::now();
    DocResult result;
    int code = document_write_cancel(write, &result);
    took.add(ms_since(start));
    document_write_end(write);
    if (code == kDocOk) unlink(result.path.c_str());
    job_dir_remove(job.dir.c_str(), job.name.c_str());
    job_dir_close(&job);
  }
  printf("Cancel during the write of the JPEG document, median (min-max) of %d runs:\n", runs);
  print_row("from the cancel to the worker's end", took);
  printf("  (goal: within a second)\n\n");
  return true;
}

// The peak resident memory of a fresh process writing a document of
// `count` pages of `kind` from `files`. KiB, or -1.
long rss_child(const char* self, const fs::path& work, const char* kind, int count,
               const std::vector<fs::path>& files) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<std::string> argv = {self, "--rss-child", work.string(), kind, std::to_string(count)};
    for (const fs::path& f : files) argv.push_back(f.string());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(self, args.data());
    _exit(127);
  }
  close(fds[1]);
  char text[64] = {};
  ssize_t n = read(fds[0], text, sizeof text - 1);
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return strtol(text, nullptr, 10);
}

long vm_hwm_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  }
  fclose(f);
  return kib;
}

// The fresh process of rss_child: pages stored as the scan job stores
// them, then the document written.
int rss_main(int argc, char** argv) {
  if (argc < 6) return 2;
  fs::path work = argv[2];
  int kind = strcmp(argv[3], "pdf") == 0 ? kPagePdf : kPageJpeg;
  int count = atoi(argv[4]);
  JobDir job;
  if (job_dir_create(work.c_str(), kResolution, "Rss", kind, &job) != kJobOk) return 1;
  for (int i = 0; i < count; i++) {
    std::string page = read_file(argv[5 + i % (argc - 5)]);
    if (page.empty() || job_dir_add_page(&job, page.data(), page.size(), kind) != kJobOk) return 1;
  }
  std::string path;
  if (write_timed(&job, &path) < 0) return 1;
  unlink(path.c_str());
  printf("%ld\n", vm_hwm_kib());
  return 0;
}

const char* fs_name(const fs::path& dir) {
  struct statfs s;
  if (statfs(dir.c_str(), &s) != 0) return "unknown";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext4";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794c7630: return "overlayfs";
    default: return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--rss-child") == 0) return rss_main(argc, argv);
  int pages = 100;
  int runs = 7;
  int rss_pages = 500;
  std::string out = fs::exists("/dev/shm") ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--pages") == 0) pages = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--runs") == 0) runs = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--rss-pages") == 0) rss_pages = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    else {
      fprintf(stderr, "usage: %s [--pages N] [--runs N] [--rss-pages N] [--out DIR]\n", argv[0]);
      return 2;
    }
  }
  if (pages < 1 || runs < 1 || rss_pages < 1) return 2;
  std::string templ = out + "/quillet-bench-doc.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    fprintf(stderr, "bench_document: cannot make a directory in %s: %s\n", out.c_str(), strerror(errno));
    return 1;
  }
  fs::path base = templ;
  fs::path src = base / "src";
  fs::path work = base / "work";
  fs::create_directories(src);
  fs::create_directories(work);
  int status = 1;

  std::string page = make_page();
  std::vector<std::string> jpeg_pages(pages, page);
  std::vector<std::string> img2pdf = {"img2pdf", "-o", (base / "img2pdf.pdf").string()};
  std::vector<fs::path> jpeg_files;
  for (int i = 1; i <= pages; i++) {
    char name[32];
    snprintf(name, sizeof name, "page_%04d.jpg", i);
    jpeg_files.push_back(src / name);
    img2pdf.push_back(jpeg_files.back().string());
    if (!write_file(jpeg_files.back(), page)) {
      fprintf(stderr, "bench_document: cannot write %s\n", jpeg_files.back().c_str());
      fs::remove_all(base);
      return 1;
    }
  }

  // One-page PDFs as another program makes them: img2pdf's document of
  // the pages, split by qpdf.
  std::vector<std::string> pdf_pages;
  std::vector<fs::path> pdf_files;
  std::vector<std::string> merge = {"qpdf", "--empty", "--pages"};
  if (run(img2pdf) == 0 &&
      run({"qpdf", "--split-pages", (base / "img2pdf.pdf").string(), (src / "scan_%d.pdf").string()}) == 0) {
    for (const auto& e : fs::directory_iterator(src)) {
      if (e.path().extension() == ".pdf") pdf_files.push_back(e.path());
    }
    std::sort(pdf_files.begin(), pdf_files.end());
    for (const fs::path& f : pdf_files) {
      pdf_pages.push_back(read_file(f));
      merge.push_back(f.string());
    }
  }
  unlink((base / "img2pdf.pdf").c_str());
  merge.insert(merge.end(), {"--", (base / "qpdf.pdf").string()});

  double jpeg_ms = 0;
  double merge_ms = 0;
  printf("Documents in %s (%s): %d pages, JPEG pages of %zu bytes (%dx%d)\n\n", base.c_str(),
         fs_name(base), pages, page.size(), kPageWidth, kPageHeight);
  if (pdf_pages.size() != static_cast<size_t>(pages)) {
    fprintf(stderr, "bench_document: img2pdf and qpdf made no one-page PDFs (are they installed?)\n");
  } else if (compare(&jpeg_ms, "JPEG pages into one document", work, jpeg_pages, kPageJpeg, img2pdf,
                     base / "img2pdf.pdf", runs, "img2pdf, whole process", 0.5) &&
             compare(&merge_ms, "Merge of one-page PDFs", work, pdf_pages, kPagePdf, merge, base / "qpdf.pdf",
                     runs, "qpdf --empty --pages, whole process", 1.0) &&
             cancel_figures(work, jpeg_pages, jpeg_ms, runs)) {
    long jpeg_kib = rss_child(argv[0], work, "jpg", rss_pages, {jpeg_files[0]});
    long pdf_kib = rss_child(argv[0], work, "pdf", rss_pages, pdf_files);
    printf("Peak resident memory of a fresh process storing and writing %d pages (goal < 64 MiB):\n",
           rss_pages);
    printf("  JPEG pages  %8.1f MiB\n", jpeg_kib / 1024.0);
    printf("  PDF pages   %8.1f MiB\n", pdf_kib / 1024.0);
    status = jpeg_kib > 0 && pdf_kib > 0 ? 0 : 1;
  }
  fs::remove_all(base);
  return status;
}
