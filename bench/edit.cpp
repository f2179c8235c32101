// Edit benchmark: an edit of a document of --pages JPEG pages of about
// 1 MiB each, from the call that starts it to the rewritten document in
// place (goal <= 0.5 s), median with min-max of --runs, the first run
// untimed. The edits alternate between "Rotate even pages" and its Undo,
// each a whole rewrite. Beside it, the longest a start or poll call kept
// the caller's thread (what the window's turn waits for), and how long
// opening the document took there.
//
//   bench_edit [--pages N] [--runs N] [--out DIR]
//
// Everything happens in a private directory inside --out (default:
// /dev/shm, a tmpfs, so the disk's speed does not count), removed at the
// end; its file system is named in the figures.
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "doc/document.h"
#include "doc/edit.h"
#include "doc/jobdir.h"
#include "tests/support/jpeg_encode.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kResolution = 150;   // dpi sent, as a scan's
constexpr int kPageWidth = 1240;   // A4 at 150 dpi
constexpr int kPageHeight = 1754;
constexpr int kNoise = 24;         // levels of noise: about 1 MiB of JPEG at kQuality
constexpr int kQuality = 90;
constexpr useconds_t kPollPause = 1000;  // between two polls, so that the figure is the rewrite's

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Writes the scan's document of `pages` pages into `dir`; its path, "" on a failure.
std::string write_scan(const fs::path& dir, int pages) {
  JobDir job;
  if (job_dir_create(dir.c_str(), kResolution, "Bench", kPageJpeg, &job) != kJobOk) return "";
  // A few different pages, taken in turn: encoding is not what is measured.
  std::vector<std::string> kinds;
  for (unsigned seed = 1; seed <= 4; seed++) kinds.push_back(jpeg_encode_page(kPageWidth, kPageHeight, seed, kNoise, kQuality));
  for (int i = 0; i < pages; i++) {
    const std::string& page = kinds[i % kinds.size()];
    if (job_dir_add_page(&job, page.data(), page.size(), kPageJpeg) != kJobOk) return "";
  }
  DocWrite* write = document_write_start(&job, 1);
  if (write == nullptr) return "";
  DocResult result;
  int code;
  while ((code = document_write_poll(write, &result)) == kDocRunning) usleep(kPollPause);
  document_write_end(write);
  job_dir_close(&job);
  return code == kDocOk ? result.path : "";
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

struct Figures {
  std::vector<double> ms;
  double median() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  double min() const { return *std::min_element(ms.begin(), ms.end()); }
  double max() const { return *std::max_element(ms.begin(), ms.end()); }
};

// The edits: one run's edit, alternating so that each is a rewrite.
int start_edit(DocEdit* edit, int run) {
  return run % 2 == 0 ? doc_edit_rotate_even(edit) : doc_edit_undo(edit);
}

// Times the edits of `path`. false on a failure.
bool time_edits(const std::string& path, int runs, Figures* took, double* longest_call, double* open_ms) {
  DocEdit* edit;
  Clock::time_point start = Clock::now();
  int opened = doc_edit_open(path.c_str(), &edit);
  *open_ms = ms_between(start, Clock::now());
  if (opened != kEditOk) {
    fprintf(stderr, "bench_edit: cannot open %s (%d)\n", path.c_str(), opened);
    return false;
  }
  bool ok = true;
  *longest_call = 0;
  for (int r = 0; r <= runs && ok; r++) {
    Clock::time_point start = Clock::now();
    int code = start_edit(edit, r);
    Clock::time_point returned = Clock::now();
    double longest = ms_between(start, returned);
    EditResult result;
    while (code == kEditRunning) {
      usleep(kPollPause);
      Clock::time_point before = Clock::now();
      code = doc_edit_poll(edit, &result);
      returned = Clock::now();
      longest = std::max(longest, ms_between(before, returned));
    }
    if (code != kEditOk) {
      fprintf(stderr, "bench_edit: the edit failed (%d) %s\n", code, result.detail.c_str());
      ok = false;
    } else if (r > 0) {  // the first warms the caches
      took->ms.push_back(ms_between(start, returned));
      *longest_call = std::max(*longest_call, longest);
    }
  }
  doc_edit_close(edit);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 100;
  int runs = 7;
  std::string out = fs::exists("/dev/shm") ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--pages") == 0) pages = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--runs") == 0) runs = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    else {
      fprintf(stderr, "usage: %s [--pages N] [--runs N] [--out DIR]\n", argv[0]);
      return 2;
    }
  }
  if (pages < 2 || runs < 1 || (argc - 1) % 2 != 0) {
    fprintf(stderr, "usage: %s [--pages N (2 or more)] [--runs N] [--out DIR]\n", argv[0]);
    return 2;
  }
  std::string templ = out + "/quillet-bench-edit.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    fprintf(stderr, "bench_edit: cannot make a directory in %s: %s\n", out.c_str(), strerror(errno));
    return 1;
  }
  fs::path base = templ;
  int status = 1;
  std::string path = write_scan(base, pages);
  if (path.empty()) {
    fprintf(stderr, "bench_edit: cannot write the document in %s\n", base.c_str());
  } else {
    Figures took;
    double longest_call, open_ms;
    if (time_edits(path, runs, &took, &longest_call, &open_ms)) {
      printf("Edit of a %d-page document (%.1f MiB) in %s (%s), median (min-max) of %d runs:\n", pages,
             fs::file_size(path) / 1048576.0, base.c_str(), fs_name(base), runs);
      printf("  %-34s %9.1f ms  (%.1f-%.1f)  (goal <= 500)\n", "call -> document in place", took.median(),
             took.min(), took.max());
      printf("  %-34s %9.3f ms  (the window turns every 16 ms)\n", "longest start or poll call", longest_call);
      printf("  %-34s %9.3f ms  (on the caller's thread, once per document)\n", "doc_edit_open", open_ms);
      status = 0;
    }
  }
  fs::remove_all(base);
  return status;
}
