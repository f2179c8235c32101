#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string g_progdir_override;  // set by tests; empty means /proc/self/exe

// True when `dir` is a real directory (not a link), owned by us, with no
// access for group or others. It is created with 0700 when missing.
bool private_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 077) == 0;
}

// Length of the volume prefix `volume` ("RAM:") at the start of `path`, in
// any letter case; 0 when `path` does not start with it.
size_t volume_prefix(const char* path, const char* volume) {
  size_t n = strlen(volume);
  return strncasecmp(path, volume, n) == 0 ? n : 0;
}

}  // namespace

std::string platform_progdir() {
  if (!g_progdir_override.empty()) return g_progdir_override;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  char* slash = strrchr(buf, '/');
  if (slash == nullptr) return {};
  *slash = '\0';
  return buf[0] != '\0' ? std::string(buf) : std::string("/");
}

void platform_set_progdir(const std::string& dir) { g_progdir_override = dir; }

std::string platform_ram_dir() {
  std::string dir;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') {
    dir = std::string(runtime) + "/quillet-ram";
  } else {
    dir = "/tmp/quillet-ram-" + std::to_string(geteuid());
  }
  return private_dir(dir) ? dir : std::string();
}

bool platform_resolve(const char* path, std::string& out) {
  out.clear();
  if (size_t n = volume_prefix(path, "PROGDIR:")) {
    std::string dir = platform_progdir();
    if (dir.empty()) return false;
    out = dir + "/" + (path + n);
    return true;
  }
  if (size_t n = volume_prefix(path, "RAM:")) {
    std::string dir = platform_ram_dir();
    if (dir.empty()) return false;
    const char* rest = path + n;
    // The staging directory T/ is private like the RAM disk itself.
    if (strncmp(rest, "T/", 2) == 0 && !private_dir(dir + "/T")) return false;
    out = dir + "/" + rest;
    return true;
  }
  out = path;
  return true;
}

FILE* platform_fopen(const char* path, const char* mode) {
  std::string host;
  if (!platform_resolve(path, host)) return nullptr;
  return fopen(host.c_str(), mode);
}

int platform_remove(const char* path) {
  std::string host;
  if (!platform_resolve(path, host)) return -1;
  return remove(host.c_str());
}
