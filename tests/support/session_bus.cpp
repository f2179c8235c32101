/*
 * Runs two child processes for a test, a D-Bus daemon and a Python notification service, and
 * tracks both by process id in the caller's SessionBus. Starting the bus reads its address from a
 * pipe on the daemon's stdout; the service is started with that address in its environment, so the
 * bus must come first. Both are ended through one helper that signals, reaps and resets the id.
 */
#include "tests/support/session_bus.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr char kSystemPython[] = "/usr/bin/python3";
constexpr int kReadyWaitMs = 20000;  // generous: the sanitizer build is slow to start Python too

std::string runtime_dir() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr ? runtime : "/tmp";
}

// The argv pointers borrow the strings in args, which outlive the posix_spawn call. posix_spawn
// does no PATH search, so args[0] must be a path; a negative stdout_fd leaves the child the test's
// own stdout.
bool spawn(const std::vector<std::string>& args, pid_t* pid, int stdout_fd) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

void stop(pid_t* pid) {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach.
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

}  // namespace

std::string session_bus_unavailable_reason() {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed";
  if (system("/usr/bin/python3 -c 'import dbus, dbus.service, dbus.mainloop.glib; "
             "from gi.repository import GLib' >/dev/null 2>&1") != 0) {
    return "python3-dbus and python3-gi are not installed";
  }
  return "";
}

bool session_bus_start(SessionBus& bus) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  bool ok = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--print-address=1"},
                  &bus.daemon, pipe_fds[1]);
  // With the parent's write end closed, the read below meets end of file if the daemon exits
  // without printing an address, instead of waiting forever.
  close(pipe_fds[1]);
  std::string address;
  char c;
  while (ok && read(pipe_fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  close(pipe_fds[0]);
  if (!ok || address.empty()) {
    stop(&bus.daemon);
    return false;
  }
  bus.address = address;
  return true;
}

bool session_bus_start_service(SessionBus& bus, const std::string& invoke) {
  std::string base = runtime_dir() + "/notifications-" + std::to_string(getpid());
  bus.log_path = base + ".log";
  std::string ready = base + ".ready";
  // The names depend only on the directory and this process's id, so a second start reuses them; a
  // leftover ready file would end the wait below at once.
  unlink(bus.log_path.c_str());
  unlink(ready.c_str());
  std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/support/notification_service.py";
  std::vector<std::string> args = {kSystemPython, script, bus.log_path, ready};
  if (!invoke.empty()) {
    args.push_back("--invoke");
    args.push_back(invoke);
  }
  // The service finds the bus where every client does.
  std::string saved = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  bool ok = spawn(args, &bus.service, -1);
  if (saved.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  if (!ok) return false;
  for (int waited = 0; waited < kReadyWaitMs; waited += 50) {
    struct stat st;
    if (stat(ready.c_str(), &st) == 0) return true;
    // This call also reaps an exited service, so its id is cleared to keep a later stop from
    // signalling it.
    if (waitpid(bus.service, nullptr, WNOHANG) == bus.service) {
      bus.service = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop(&bus.service);
  return false;
}

void session_bus_stop(SessionBus& bus) {
  stop(&bus.service);
  stop(&bus.daemon);
}
