// The lock beside the settings file.
#include "store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/paths.h"
#include "store/settings.h"

namespace {

int g_lock_fd = -1;        // the lock file while a lock is held, else -1
std::string g_lock_path;   // its host path, as settings_lock_path gave it last

}  // namespace

const char* settings_lock_path(const char* settings_path) {
  std::string host;
  g_lock_path.clear();
  if (platform_resolve(settings_path != nullptr ? settings_path : kSettingsPath, host)) {
    g_lock_path = host + ".lock";
  }
  return g_lock_path.c_str();
}

int settings_lock(const char* settings_path, int kind, bool wait) {
  settings_unlock();
  std::string path = settings_lock_path(settings_path);
  if (path.empty()) {
    errno = ENOENT;
    return kLockFailed;
  }
  // A lock file that exists but cannot be written (another user's drawer
  // read-only to us) still takes a lock when opened for reading.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return kLockFailed;
  int operation = (kind == kLockExclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return error == EWOULDBLOCK ? kLockBusy : kLockFailed;
  }
  g_lock_fd = fd;
  return kLockTaken;
}

void settings_unlock() {
  if (g_lock_fd < 0) return;
  close(g_lock_fd);  // closing the only descriptor lets the flock go
  g_lock_fd = -1;
}

void settings_hold_for_window() {
  if (settings_lock(kSettingsPath, kLockShared, false) != kLockBusy) return;
  fprintf(stderr, "Quillet: waiting for quillet-scan to finish changing the scanners\n");
  settings_lock(kSettingsPath, kLockShared, true);
}
