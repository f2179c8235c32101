/*
 * Runs the scanner simulator as a child process and gives the eSCL tests helpers for files, text
 * and form fields. A test first asks whether the binary and both ports are usable, then calls
 * sim_start, which spawns the child and polls for its ready file. The SimProcess carries the pid
 * and file paths from there to sim_stop, which must run before the ports can be bound again. The
 * output helpers turn page numbers into host paths, and reset_scan_fields uses them to clear
 * earlier pages.
 */
#include "tests/test_escl_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "escl/naming.h"
#include "store/settings.h"
#include "platform/paths.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

extern char** environ;

namespace {

constexpr int kReadyPollMs = 20;         // how often the ready file is looked for
constexpr int kReadyPolls = 1500;        // 30 s: a simulator that needs longer is broken

int g_starts = 0;  // numbers the files of each start

std::string runtime_dir() {
  const char* dir = getenv("XDG_RUNTIME_DIR");
  return dir != nullptr ? dir : "/tmp";
}

// 1 when a TCP socket can be bound to 127.0.0.1:port.
bool can_bind(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  int on = 1;
  // Without this, connections of an earlier test still in TIME_WAIT could make the bind fail
  // although nobody listens on the port.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

void sleep_ms(int ms) {
  // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

}  // namespace

std::string sim_binary() { return std::string(QUILLET_BINARY_DIR) + "/quillet-scanner-sim"; }

std::string ports_unavailable_reason() {
  if (!can_bind(80) || !can_bind(443)) {
    return "ports 80 and 443 cannot be bound here (run through run-isolated --netns)";
  }
  return "";
}

std::string sim_unavailable_reason() {
  if (access(sim_binary().c_str(), X_OK) != 0) return "the scanner simulator was not built: " + sim_binary();
  return ports_unavailable_reason();
}

bool sim_start(SimProcess& sim, const std::vector<std::string>& args) {
  int n = ++g_starts;
  std::string base = runtime_dir() + "/sim" + std::to_string(n);
  sim.log_path = base + ".log";
  sim.pages_dir = base + "-pages";
  std::string ready = base + ".ready";
  mkdir(sim.pages_dir.c_str(), 0700);
  // g_starts begins again in each test process, so an earlier run may have left a file of this
  // name; the poll below would take it for readiness.
  unlink(ready.c_str());

  std::vector<std::string> all = {sim_binary()};
  all.insert(all.end(), args.begin(), args.end());
  for (const char* extra : {"--log", sim.log_path.c_str(), "--save-pages", sim.pages_dir.c_str(),
                            "--ready-file", ready.c_str()}) {
    all.emplace_back(extra);
  }
  std::vector<char*> argv;
  // The pointers refer into the strings of `all`, which must not grow or change from here until
  // the spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  sim.pid = pid;
  for (int i = 0; i < kReadyPolls; i++) {
    if (access(ready.c_str(), F_OK) == 0) return true;
    int status;
    // WNOHANG keeps the poll going while the child runs. A match means it has ended and is now
    // reaped, so the pid is dropped to keep sim_stop from signalling it.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      sim.pid = -1;
      return false;
    }
    sleep_ms(kReadyPollMs);
  }
  sim_stop(sim);
  return false;
}

void sim_stop(SimProcess& sim) {
  // Makes a second stop, or one without a start, do nothing; kill with -1 would signal every
  // process it may reach.
  if (sim.pid <= 0) return;
  kill(sim.pid, SIGTERM);
  int status;
  waitpid(sim.pid, &status, 0);
  sim.pid = -1;
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int count_occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // Advancing by one counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

std::string host_path(const char* program_path) {
  std::string out;
  platform_resolve(program_path, out);
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string output(int n, const char* extension) {
  char name[64];
  snprintf(name, sizeof name, "RAM:Scan_%04d%s", n, extension);
  return host_path(name);
}

void reset_scan_fields() {
  for (int n = 0; n < 20; n++) {
    remove(output(n, ".pdf").c_str());
    remove(output(n, ".jpg").c_str());
  }
  filenum = 0;
  ui_set_text(objects[obj_directory], "RAM:");
  ui_set_text(objects[obj_filename], "Scan");
  ui_chooser_set(objects[obj_format_chooser], 0);
  ui_chooser_set(objects[obj_resolution_chooser], 0);
  if (objects[obj_pages_chooser] != nullptr) ui_chooser_set(objects[obj_pages_chooser], 0);
  // Set directly, so the index is 0 even when there is no pages chooser.
  settings.pages_index = 0;
  test_messages_clear();
}
