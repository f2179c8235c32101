// The file of one page while it arrives.
#include "net/pagefile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr mode_t kPageMode = 0666;  // as any new file, the umask applies
constexpr int kProcPathSize = 32;   // "/proc/self/fd/" + an int + 1 for the NUL
constexpr int kHiddenTries = 100;   // hidden names tried before giving up

int hidden_counter = 0;  // makes each hidden name of this process new

void close_fds(PageFile* page) {
  if (page->fd >= 0) close(page->fd);
  if (page->dir_fd >= 0) close(page->dir_fd);
  page->fd = -1;
  page->dir_fd = -1;
}

// A file system without O_TMPFILE says so with one of these.
bool lacks_tmpfile(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// Creates a hidden file exclusively: O_EXCL and O_NOFOLLOW, so no entry
// planted under the name is ever followed or reused.
bool open_hidden(PageFile* page) {
  for (int i = 0; i < kHiddenTries; i++) {
    int n = snprintf(page->hidden, sizeof page->hidden, ".quillet-page-%ld-%d",
                     static_cast<long>(getpid()), hidden_counter++);
    if (n < 0 || n >= static_cast<int>(sizeof page->hidden)) return false;
    page->fd = openat(page->dir_fd, page->hidden,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPageMode);
    if (page->fd >= 0) return true;
    if (errno != EEXIST) break;
  }
  page->hidden[0] = '\0';
  return false;
}

// Whether a reservation ahead of the writes pays on the file system of `fd`:
// on ext4, whose delayed allocation reserves each block as its bytes come,
// one fallocate ahead of them took a 64 MiB page 12 to 17% less time. In
// RAM (tmpfs) it only allocates and clears the same pages before the bytes
// come, which took 5 to 12% longer; over a network (NFS 4.2) each would be
// a round trip. Elsewhere it is not measured, so not done.
bool reserves_ahead(int fd) {
  struct statfs st;
  return fstatfs(fd, &st) == 0 && st.f_type == EXT4_SUPER_MAGIC;
}

}  // namespace

int page_file_open(PageFile* page, const char* dir) {
  page->fd = -1;
  page->method = kPageUnnamed;
  page->reserves = 0;
  page->hidden[0] = '\0';
  page->dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (page->dir_fd < 0) return 0;
  page->fd = openat(page->dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kPageMode);
  if (page->fd < 0 && lacks_tmpfile(errno)) {
    page->method = kPageHiddenLink;
    open_hidden(page);  // the descriptor stays -1 when no hidden file could be made
  }
  if (page->fd >= 0) {
    page->reserves = reserves_ahead(page->fd) ? 1 : 0;
    return 1;
  }
  int saved = errno;
  close_fds(page);
  errno = saved;
  return 0;
}

bool page_file_write(PageFile* page, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(page->fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void page_file_reserve(PageFile* page, long long offset, long long length) {
  if (!page->reserves || length <= 0) return;
  int saved = errno;
  // A refusal (a file system without it, as NFS before 4.2; a full disk)
  // ends the reservations: the rest of the page is written as it comes.
  if (fallocate(page->fd, FALLOC_FL_KEEP_SIZE, offset, length) != 0) page->reserves = 0;
  errno = saved;
}

int page_file_link(PageFile* page, const char* name) {
  if (page->method == kPageUnnamed) {
    // AT_EMPTY_PATH would need a capability; the /proc path names the same
    // file for anyone who holds its descriptor.
    char proc_path[kProcPathSize];
    int n = snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", page->fd);
    if (n < 0 || n >= static_cast<int>(sizeof proc_path)) return kLinkFailed;
    if (linkat(AT_FDCWD, proc_path, page->dir_fd, name, AT_SYMLINK_FOLLOW) == 0) return kLinkDone;
    return errno == EEXIST ? kLinkTaken : kLinkFailed;
  }
  if (page->method == kPageHiddenLink) {
    if (linkat(page->dir_fd, page->hidden, page->dir_fd, name, 0) == 0) {
      unlinkat(page->dir_fd, page->hidden, 0);
      page->hidden[0] = '\0';
      return kLinkDone;
    }
    if (errno == EEXIST) return kLinkTaken;
    // No hard links here (vfat, exFAT): a rename that never replaces.
    page->method = kPageHiddenMove;
  }
  if (renameat2(page->dir_fd, page->hidden, page->dir_fd, name, RENAME_NOREPLACE) == 0) {
    page->hidden[0] = '\0';
    return kLinkDone;
  }
  return errno == EEXIST ? kLinkTaken : kLinkFailed;
}

void page_file_close(PageFile* page) { close_fds(page); }

void page_file_discard(PageFile* page) {
  if (page->hidden[0] != '\0' && page->dir_fd >= 0) unlinkat(page->dir_fd, page->hidden, 0);
  page->hidden[0] = '\0';
  close_fds(page);
}
