// The program paths without XDG_RUNTIME_DIR, where the RAM disk and the
// runtime directory have fixed names in the shared /tmp: when another user
// (or a link) holds such a name first, the run works in a fresh private
// directory of its own and says so once. Each case runs in a child with a
// mount namespace of its own and an empty tmpfs on /tmp (root, or an
// unprivileged user namespace), so the machine's /tmp is never touched.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace {

constexpr int kSkip = 77;
constexpr uid_t kOtherUser = 65534;  // nobody

// What a child saw, one line per fact, read back by the test.
struct Report {
  FILE* out;
  void fact(const std::string& key, const std::string& value) {
    fprintf(out, "%s=%s\n", key.c_str(), value.c_str());
    fflush(out);
  }
};

std::string owner_and_mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  const char* kind = S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "dir" : "other";
  char text[64];
  snprintf(text, sizeof text, "%s %s %o", kind, st.st_uid == geteuid() ? "ours" : "theirs",
           static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

std::vector<std::string> tmp_entries() {
  std::vector<std::string> names;
  DIR* dir = opendir("/tmp");
  if (dir == nullptr) return names;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  return names;
}

// Runs `take` (which makes the fixed names taken) and then `body` in a
// grandchild that ends with exit(), so that the program's exit hooks run;
// both in a private mount namespace with an empty /tmp. The facts reported,
// and after the grandchild's end the entries of /tmp ("left=" lines), come
// back as text; exit code kSkip when no namespace can be made here or `take`
// cannot be done by this user.
int in_private_tmp(const std::function<bool()>& take, const std::function<void(Report&)>& body, std::string* facts) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    int flags = CLONE_NEWNS;
    if (geteuid() != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) _exit(kSkip);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kSkip);
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) _exit(kSkip);
    if (!take()) _exit(kSkip);
    Report report{fdopen(pipe_fds[1], "w")};
    fflush(nullptr);
    pid_t inner = fork();
    if (inner == 0) {
      unsetenv("XDG_RUNTIME_DIR");
      // The error stream goes to a file, so that its lines can be counted.
      FILE* err = freopen("/tmp/stderr.txt", "w", stderr);
      if (err == nullptr) _exit(1);
      body(report);
      fclose(err);
      exit(0);
    }
    int status = 0;
    waitpid(inner, &status, 0);
    FILE* said = fopen("/tmp/stderr.txt", "r");
    char line[512];
    while (said != nullptr && fgets(line, sizeof line, said) != nullptr) {
      line[strcspn(line, "\n")] = '\0';
      report.fact("said", line);
    }
    if (said != nullptr) fclose(said);
    unlink("/tmp/stderr.txt");
    for (const std::string& name : tmp_entries()) report.fact("left", name);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) facts->append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> values(const std::string& facts, const std::string& key) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < facts.size()) {
    size_t end = facts.find('\n', at);
    std::string line = facts.substr(at, end - at);
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
    at = end == std::string::npos ? facts.size() : end + 1;
  }
  return out;
}

// The user's id as the child sees it (0 in a user namespace of its own).
std::string uid_text() { return std::to_string(geteuid()); }

// Takes `prefix` + the user's id as another user would: a directory of
// nobody's, which only the machine's root can make, or a link to a
// directory of ours.
bool take_as(const std::string& how, const std::string& prefix) {
  const std::string path = prefix + uid_text();
  if (how == "another user's directory") {
    return mkdir(path.c_str(), 0755) == 0 && chown(path.c_str(), kOtherUser, kOtherUser) == 0;
  }
  return mkdir("/tmp/elsewhere", 0700) == 0 && symlink("/tmp/elsewhere", path.c_str()) == 0;
}

const char* const kWays[] = {"another user's directory", "a link"};

TEST(Paths, ARamDiskPlaceTakenByAnotherUserGivesAFreshPrivateDirectoryForTheRun) {
  int ran = 0;
  for (const char* how : kWays) {
    SCOPED_TRACE(how);
    std::string facts;
    int code = in_private_tmp([&] { return take_as(how, "/tmp/quillet-ram-"); },
                              [](Report& r) {
                                r.fact("uid", uid_text());
                                std::string first = platform_ram_dir();
                                r.fact("ram", first);
                                r.fact("again", platform_ram_dir());
                                r.fact("kind", owner_and_mode(first));
                                std::string host;
                                r.fact("check", std::to_string(platform_check_directory("RAM:", host)));
                                r.fact("checked", host);
                                std::string staging;
                                r.fact("resolved", platform_resolve("RAM:T/page", staging) ? staging : "");
                              },
                              &facts);
    if (code == kSkip) continue;
    ran++;
    ASSERT_EQ(code, 0) << facts;
    const std::string uid = values(facts, "uid").at(0);
    const std::string fixed = "/tmp/quillet-ram-" + uid;
    std::vector<std::string> ram = values(facts, "ram");
    ASSERT_EQ(ram.size(), 1u) << facts;
    EXPECT_EQ(ram[0].rfind(fixed + ".", 0), 0u) << ram[0];
    EXPECT_EQ(ram[0].size(), fixed.size() + 7) << "mkdtemp's six random characters";
    EXPECT_EQ(values(facts, "again"), ram) << "one directory for the whole run";
    EXPECT_EQ(values(facts, "kind"), std::vector<std::string>{"dir ours 700"});
    EXPECT_EQ(values(facts, "check"), std::vector<std::string>{"0"});
    EXPECT_EQ(values(facts, "checked"), std::vector<std::string>{ram[0] + "/"});
    EXPECT_EQ(values(facts, "resolved"), std::vector<std::string>{ram[0] + "/T/page"});
    EXPECT_EQ(values(facts, "said"),
              std::vector<std::string>{"Quillet: " + fixed + " is not a private directory of this user; RAM: is " +
                                       ram[0] + " for this run"});
    // The taken name is left as it was; the fresh directory, empty at the
    // end, went with the run.
    std::vector<std::string> left = values(facts, "left");
    EXPECT_NE(std::find(left.begin(), left.end(), "quillet-ram-" + uid), left.end());
    for (const std::string& name : left) EXPECT_EQ(name.rfind("quillet-ram-" + uid + ".", 0), std::string::npos);
  }
  if (ran == 0) GTEST_SKIP() << "needs a mount namespace (root or user namespaces)";
}

TEST(Paths, ARuntimeDirectoryTakenByAnotherUserGivesAFreshOneAndTheRamDiskStays) {
  int ran = 0;
  for (const char* how : kWays) {
    SCOPED_TRACE(how);
    std::string facts;
    int code = in_private_tmp([&] { return take_as(how, "/tmp/quillet-runtime-"); },
                              [](Report& r) {
                                r.fact("uid", uid_text());
                                r.fact("ensured", std::to_string(platform_ensure_runtime_dir()));
                                const char* runtime = getenv("XDG_RUNTIME_DIR");
                                r.fact("runtime", runtime != nullptr ? runtime : "");
                                r.fact("kind", owner_and_mode(runtime != nullptr ? runtime : ""));
                                r.fact("ram", platform_ram_dir());
                              },
                              &facts);
    if (code == kSkip) continue;
    ran++;
    ASSERT_EQ(code, 0) << facts;
    const std::string uid = values(facts, "uid").at(0);
    const std::string fixed = "/tmp/quillet-runtime-" + uid;
    EXPECT_EQ(values(facts, "ensured"), std::vector<std::string>{"1"});
    std::vector<std::string> runtime = values(facts, "runtime");
    ASSERT_EQ(runtime.size(), 1u);
    EXPECT_EQ(runtime[0].rfind(fixed + ".", 0), 0u) << runtime[0];
    EXPECT_EQ(values(facts, "kind"), std::vector<std::string>{"dir ours 700"});
    EXPECT_EQ(values(facts, "ram"), std::vector<std::string>{"/tmp/quillet-ram-" + uid});
    EXPECT_EQ(values(facts, "said"),
              std::vector<std::string>{"Quillet: " + fixed +
                                       " is not a private directory of this user; the runtime directory is " +
                                       runtime[0] + " for this run"});
    std::vector<std::string> left = values(facts, "left");
    for (const std::string& name : left) {
      EXPECT_EQ(name.rfind("quillet-runtime-" + uid + ".", 0), std::string::npos) << "removed at exit";
    }
  }
  if (ran == 0) GTEST_SKIP() << "needs a mount namespace (root or user namespaces)";
}

}  // namespace
