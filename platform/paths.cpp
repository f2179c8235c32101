#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

std::string g_progdir_override;  // set by tests; empty means /proc/self/exe
std::string g_ram_dir_pinned;    // the RAM disk's place, fixed before XDG_RUNTIME_DIR was set
std::string g_ram_dir_fresh;     // a directory of this run's own, when the RAM disk's place was taken
std::string g_runtime_fresh;     // the same for the runtime directory, or empty

// 0 when `dir` is a real directory (not a link), owned by us, with no
// access for group or others; else kDirNotPrivate or the errno value of the
// failed step. It is created with 0700 when missing.
int private_dir_problem(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return kDirNotPrivate;
  return (st.st_mode & 077) == 0 ? 0 : kDirNotPrivate;
}

bool private_dir(const std::string& dir) { return private_dir_problem(dir) == 0; }

std::string tmp_ram_dir() { return "/tmp/quillet-ram-" + std::to_string(geteuid()); }

// Where the RAM disk lives, whether or not it can be used.
std::string ram_dir_candidate() {
  if (!g_ram_dir_fresh.empty()) return g_ram_dir_fresh;
  if (!g_ram_dir_pinned.empty()) return g_ram_dir_pinned;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/quillet-ram";
  return tmp_ram_dir();
}

// Removes this run's fresh directories at exit when nothing was left in
// them (rmdir takes only an empty one, so stored pages stay).
void remove_fresh_dirs() {
  if (!g_ram_dir_fresh.empty()) {
    rmdir((g_ram_dir_fresh + "/T").c_str());
    rmdir(g_ram_dir_fresh.c_str());
  }
  if (!g_runtime_fresh.empty()) rmdir(g_runtime_fresh.c_str());
}

// A private directory named `fixed` with a random ending, made for this run
// when `fixed`, in the shared /tmp, is not a private directory of this user
// (another user made it first, or a link is there). One line on the error
// stream says where the run works instead. Empty when none can be made.
std::string fresh_dir_for(const std::string& fixed, const char* what) {
  std::vector<char> name(fixed.begin(), fixed.end());
  for (char c : std::string(".XXXXXX")) name.push_back(c);
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return {};
  static bool hooked = false;
  if (!hooked) hooked = atexit(remove_fresh_dirs) == 0;
  fprintf(stderr, "Quillet: %s is not a private directory of this user; %s is %s for this run\n", fixed.c_str(),
          what, name.data());
  return name.data();
}

// The RAM disk's directory and why it cannot be used (0 when it can).
// Without XDG_RUNTIME_DIR the place in /tmp may have been taken by another
// user, which used to make RAM: unusable for good: a fresh private
// directory is used for the run instead, said once.
std::string ram_dir_checked(int* problem) {
  std::string dir = ram_dir_candidate();
  *problem = private_dir_problem(dir);
  if (*problem != kDirNotPrivate || !g_ram_dir_fresh.empty() || dir != tmp_ram_dir()) return dir;
  std::string fresh = fresh_dir_for(dir, "RAM:");
  if (fresh.empty()) return dir;
  g_ram_dir_fresh = fresh;
  *problem = private_dir_problem(fresh);
  return fresh;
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
  int problem = 0;
  std::string dir = ram_dir_checked(&problem);
  return problem == 0 ? dir : std::string();
}

int platform_ensure_runtime_dir() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return 1;
  std::string dir = "/tmp/quillet-runtime-" + std::to_string(geteuid());
  int problem = private_dir_problem(dir);
  // Taken by another user: a fresh private directory for this run (this
  // used to leave the toolkit without one).
  if (problem == kDirNotPrivate) {
    dir = fresh_dir_for(dir, "the runtime directory");
    if (dir.empty()) return 0;
    g_runtime_fresh = dir;
  } else if (problem != 0) {
    return 0;
  }
  g_ram_dir_pinned = ram_dir_candidate();
  return setenv("XDG_RUNTIME_DIR", dir.c_str(), 1) == 0 ? 1 : 0;
}

std::string platform_home_dir() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd* entry = getpwuid(geteuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') return entry->pw_dir;
  return {};
}

std::string platform_display_path(const std::string& host) {
  std::string home = platform_home_dir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() <= 1 || host.compare(0, home.size(), home) != 0) return host;
  if (host.size() == home.size()) return "~";
  if (host[home.size()] != '/') return host;  // /home/user2 is not below /home/user
  return "~" + host.substr(home.size());
}

int platform_check_directory(const char* path, std::string& host) {
  if (volume_prefix(path, "RAM:") != 0) {
    // The RAM disk itself must be private before anything below it counts.
    int problem = 0;
    std::string ram = ram_dir_checked(&problem);
    if (problem != 0) {
      host = ram;
      return problem;
    }
  }
  if (!platform_resolve(path, host)) return ENOENT;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // The kernel's own answer for this process: it counts read-only mounts,
  // immutable directories, ACLs and root's capabilities, as a file made
  // there would (a real file made and removed cost a journal write on every
  // Scan).
  if (access(host.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

bool platform_resolve(const char* path, std::string& out) {
  out.clear();
  if (size_t n = volume_prefix(path, "PROGDIR:")) {
    std::string dir = platform_progdir();
    if (dir.empty()) return false;
    out = dir + "/" + (path + n);
    return true;
  }
  if (path[0] == '~' && (path[1] == '\0' || path[1] == '/')) {
    std::string home = platform_home_dir();
    if (home.empty()) return false;
    out = home + (path + 1);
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
