// The job directory of a document scan.
#include "doc/jobdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr const char* kNewPrefix = ".quillet-new-";  // being made
constexpr const char* kOldPrefix = ".quillet-old-";  // its document linked, being removed
constexpr const char* kManifest = "manifest";
constexpr const char* kLock = "lock";
constexpr const char* kManifestMagic = "quillet-job 1";  // first line, names the layout
constexpr int kRandomBytes = 6;       // 12 hex digits after the prefix
constexpr int kNameTries = 100;       // random names tried before giving up
constexpr size_t kManifestMax = 4096; // a manifest is a few short lines
constexpr int kPageNameSize = 32;     // "%04d.jpg" of an int + 1 for the NUL
constexpr int kPageDigitsMax = 9;     // numbers up to 999999999

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Twelve random hex digits; "" when the kernel gives no randomness.
std::string random_part() {
  unsigned char bytes[kRandomBytes];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  std::string out;
  for (unsigned char b : bytes) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

bool write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Removes the directory `name` in `parent_fd` and the files in it; never
// follows a link. kJobOk; else an errno.
int remove_tree(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int saved = errno;
    close(fd);
    return saved;
  }
  // The manifest goes first, so that a directory left half-emptied is never
  // taken for a job of fewer pages.
  unlinkat(fd, kManifest, 0);
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unlinkat(fd, e->d_name, 0);
  }
  closedir(d);
  return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? kJobOk : errno;
}

// Renames without replacing; a file system without renameat2's flag gets a
// plain rename (the random names make a clash of two renames unlikely).
int rename_noreplace(int dir_fd, const char* from, const char* to) {
  if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st;
  if (fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(dir_fd, from, dir_fd, to);
}

// Reads the manifest of the job directory `dir_fd` into *job. false when it
// is missing or not a manifest of this layout.
bool read_manifest(int dir_fd, JobDir* job) {
  int fd = openat(dir_fd, kManifest, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char text[kManifestMax + 1];  // + 1 for the NUL
  size_t got = 0;
  while (got < kManifestMax) {
    ssize_t n = read(fd, text + got, kManifestMax - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text[got] = '\0';
  std::string all(text, got);
  bool magic = false, have_resolution = false, have_stem = false, have_format = false;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) return false;  // a manifest cut short
    std::string line = all.substr(at, end - at);
    at = end + 1;
    if (line == kManifestMagic) {
      magic = true;
    } else if (line.rfind("resolution ", 0) == 0) {
      int value = 0;
      if (sscanf(line.c_str() + strlen("resolution "), "%d", &value) != 1 || value <= 0) {
        return false;
      }
      job->resolution = value;
      have_resolution = true;
    } else if (line.rfind("format ", 0) == 0) {
      int value = 0;
      if (sscanf(line.c_str() + strlen("format "), "%d", &value) != 1) return false;
      job->format = value;
      have_format = true;
    } else if (line.rfind("stem ", 0) == 0) {
      job->stem = line.substr(strlen("stem "));
      have_stem = !job->stem.empty();
    }
  }
  return magic && have_resolution && have_stem && have_format;
}

// The number of the page file `name`, "0001.jpg" -> 1; 0 when it is not one.
int page_number(const char* name) {
  int digits = 0;
  int number = 0;
  while (name[digits] >= '0' && name[digits] <= '9') {
    if (digits == kPageDigitsMax) return 0;
    number = number * 10 + (name[digits] - '0');
    digits++;
  }
  if (digits < 4) return 0;
  if (strcmp(name + digits, ".jpg") != 0 && strcmp(name + digits, ".pdf") != 0) return 0;
  return number;
}

void reset(JobDir* job) {
  job->dir.clear();
  job->name.clear();
  job->path.clear();
  job->stem.clear();
  job->resolution = 0;
  job->format = 0;
  job->files = 0;
  job->dir_fd = -1;
  job->lock_fd = -1;
}

// Tries the lock of the job directory `name` in `parent_fd` without
// waiting. The open lock file, locked; -1 with errno (EWOULDBLOCK when a
// running instance holds it).
int try_lock(int parent_fd, const char* name, int* dir_fd) {
  *dir_fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (*dir_fd < 0) return -1;
  int lock_fd = openat(*dir_fd, kLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // Locked after its owner removed it: the directory is gone or going.
    struct stat st;
    if (fstat(lock_fd, &st) == 0 && st.st_nlink > 0) return lock_fd;
    errno = ENOENT;
  }
  int saved = errno;
  if (lock_fd >= 0) close(lock_fd);
  close(*dir_fd);
  *dir_fd = -1;
  errno = saved;
  return -1;
}

// The directories in `dir` whose name starts with `prefix`, sorted.
int list_prefixed(const char* dir, const char* prefix, std::vector<std::string>* names) {
  DIR* d = opendir(dir);
  if (d == nullptr) return errno;
  while (dirent* e = readdir(d)) {
    if (!starts_with(e->d_name, prefix) || e->d_name[strlen(prefix)] == '\0') continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    names->push_back(e->d_name);
  }
  closedir(d);
  std::sort(names->begin(), names->end());
  return kJobOk;
}

// Fills the new directory `temp` in `parent_fd`: the lock file, locked,
// then the manifest, flushed. kJobOk with job->dir_fd and job->lock_fd open;
// else an errno.
int fill_new(int parent_fd, const std::string& temp, const std::string& manifest, JobDir* job) {
  job->dir_fd = openat(parent_fd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (job->dir_fd < 0) return errno;
  job->lock_fd = openat(job->dir_fd, kLock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (job->lock_fd < 0 || flock(job->lock_fd, LOCK_EX) != 0) return errno;
  int fd = openat(job->dir_fd, kManifest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = write_all(fd, manifest.data(), manifest.size()) && fsync(fd) == 0 ? kJobOk : errno;
  close(fd);
  return error;
}

// Gives the whole directory `temp` in `parent_fd` the name a recoverer
// looks for, kJobPrefix + `part` (another random part when that is taken),
// and flushes the rename. kJobOk with *name; else an errno.
int name_new(int parent_fd, const std::string& temp, std::string part, std::string* name) {
  for (int i = 0; i < kNameTries; i++) {
    *name = std::string(kJobPrefix) + part;
    if (rename_noreplace(parent_fd, temp.c_str(), name->c_str()) == 0) {
      return fsync(parent_fd) == 0 ? kJobOk : errno;
    }
    name->clear();
    if (errno != EEXIST) return errno;
    part = random_part();
    if (part.empty()) return errno;
  }
  return EEXIST;
}

}  // namespace

int job_dir_create(const char* dir, int resolution, const char* stem, int format, JobDir* job) {
  reset(job);
  if (stem[0] == '\0' || strchr(stem, '/') != nullptr || strchr(stem, '\n') != nullptr ||
      resolution <= 0) {
    return EINVAL;
  }
  int parent_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno;
  std::string part;
  std::string temp;
  int error = EEXIST;
  for (int i = 0; i < kNameTries && error == EEXIST; i++) {
    part = random_part();
    if (part.empty()) {
      error = errno;
      break;
    }
    temp = std::string(kNewPrefix) + part;
    error = mkdirat(parent_fd, temp.c_str(), 0700) == 0 ? kJobOk : errno;
  }
  if (error != kJobOk) {
    close(parent_fd);
    return error;
  }
  std::string manifest = std::string(kManifestMagic) + "\nresolution " + std::to_string(resolution) +
                         "\nstem " + stem + "\nformat " + std::to_string(format) + "\n";
  std::string name;
  error = fill_new(parent_fd, temp, manifest, job);
  if (error == kJobOk) error = name_new(parent_fd, temp, part, &name);
  if (error != kJobOk) {
    remove_tree(parent_fd, name.empty() ? temp.c_str() : name.c_str());
    close(parent_fd);
    job_dir_close(job);
    reset(job);
    return error;
  }
  close(parent_fd);
  job->dir = dir;
  job->name = name;
  job->path = job->dir + "/" + name;
  job->stem = stem;
  job->resolution = resolution;
  job->format = format;
  return kJobOk;
}

int job_dir_add_page(JobDir* job, const void* data, size_t length, int kind) {
  PageFile page;
  if (!page_file_open(&page, job->path.c_str())) return errno;
  if (!page_file_write(&page, static_cast<const char*>(data), length)) {
    int saved = errno == 0 ? EIO : errno;
    page_file_discard(&page);
    return saved;
  }
  return job_dir_add_page_file(job, &page, kind);
}

int job_dir_add_page_file(JobDir* job, PageFile* page, int kind) {
  // A page counts as stored only once its bytes are on the disk: a power
  // cut after the link must not leave a name with nothing behind it.
  if (fsync(page->fd) != 0) {
    int saved = errno;
    page_file_discard(page);
    return saved;
  }
  const char* extension = kind == kPagePdf ? "pdf" : "jpg";
  for (int number = job->files + 1;; number++) {
    char name[kPageNameSize];
    int n = snprintf(name, sizeof name, "%04d.%s", number, extension);
    if (n < 0 || n >= static_cast<int>(sizeof name) || page_number(name) != number) {
      page_file_discard(page);
      return EOVERFLOW;
    }
    int linked = page_file_link(page, name);
    if (linked == kLinkDone) {
      page_file_close(page);
      job->files = number;
      return fsync(job->dir_fd) == 0 ? kJobOk : errno;
    }
    if (linked == kLinkFailed) {
      int saved = errno;
      page_file_discard(page);
      return saved;
    }
  }
}

void job_dir_close(JobDir* job) {
  if (job->lock_fd >= 0) close(job->lock_fd);
  if (job->dir_fd >= 0) close(job->dir_fd);
  job->lock_fd = -1;
  job->dir_fd = -1;
}

int job_dirs_find(const char* dir, std::vector<std::string>* names) {
  names->clear();
  std::vector<std::string> all;
  int listed = list_prefixed(dir, kJobPrefix, &all);
  if (listed != kJobOk) return listed;
  int parent_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno;
  for (const std::string& name : all) {
    int dir_fd;
    int lock_fd = try_lock(parent_fd, name.c_str(), &dir_fd);
    if (lock_fd < 0) continue;  // a running instance's, or not ours to open
    close(lock_fd);
    close(dir_fd);
    names->push_back(name);
  }
  close(parent_fd);
  return kJobOk;
}

int job_dir_recover(const char* dir, const char* name, JobDir* job) {
  reset(job);
  if (!starts_with(name, kJobPrefix) || strchr(name, '/') != nullptr) return EINVAL;
  int parent_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno;
  int dir_fd;
  int lock_fd = try_lock(parent_fd, name, &dir_fd);
  if (lock_fd < 0) {
    int saved = errno;
    close(parent_fd);
    return saved == EWOULDBLOCK ? kJobLocked : saved;
  }
  job->dir_fd = dir_fd;
  job->lock_fd = lock_fd;
  if (!read_manifest(dir_fd, job)) {
    close(parent_fd);
    job_dir_close(job);
    reset(job);
    return kJobBadManifest;
  }
  std::vector<std::string> pages = job_dir_pages(dir_fd);
  if (pages.empty()) {
    remove_tree(parent_fd, name);
    close(parent_fd);
    job_dir_close(job);
    reset(job);
    return kJobEmpty;
  }
  close(parent_fd);
  job->files = page_number(pages.back().c_str());
  job->dir = dir;
  job->name = name;
  job->path = job->dir + "/" + name;
  return kJobOk;
}

int job_dirs_sweep(const char* dir) {
  int parent_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return 0;
  int removed = 0;
  for (const char* prefix : {kNewPrefix, kOldPrefix}) {
    std::vector<std::string> names;
    if (list_prefixed(dir, prefix, &names) != kJobOk) continue;
    for (const std::string& name : names) {
      int dir_fd;
      int lock_fd = try_lock(parent_fd, name.c_str(), &dir_fd);
      // A half-made directory whose lock file is not there yet may be
      // being made this very moment: only a free lock says it is left over.
      if (lock_fd < 0) continue;
      if (remove_tree(parent_fd, name.c_str()) == kJobOk) removed++;
      close(lock_fd);
      close(dir_fd);
    }
  }
  close(parent_fd);
  return removed;
}

std::vector<std::string> job_dir_pages(int dir_fd) {
  std::vector<std::pair<int, std::string>> numbered;
  int fd = dup(dir_fd);
  if (fd < 0) return {};
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return {};
  }
  rewinddir(d);
  while (dirent* e = readdir(d)) {
    int number = page_number(e->d_name);
    if (number > 0) numbered.emplace_back(number, e->d_name);
  }
  closedir(d);
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> names;
  for (auto& [number, name] : numbered) names.push_back(std::move(name));
  return names;
}

int job_dir_remove(const char* dir, const char* name) {
  int parent_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno;
  std::string old_name;
  if (starts_with(name, kJobPrefix)) {
    old_name = std::string(kOldPrefix) + (name + strlen(kJobPrefix));
    if (rename_noreplace(parent_fd, name, old_name.c_str()) != 0) old_name.clear();
  }
  int result = remove_tree(parent_fd, old_name.empty() ? name : old_name.c_str());
  if (result == kJobOk) fsync(parent_fd);
  close(parent_fd);
  return result;
}
