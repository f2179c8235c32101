// Faults end to end: the real main window's Scan command (offscreen
// toolkit, in-process) against a scanner that misbehaves, followed each time
// by a scan of the scanner simulator that must succeed. For every case the
// program must keep working, report the failure with the usual message, and
// lose nothing: a file that existed stays as it was, no page is stored
// incomplete without a message, the settings file is never left damaged.
//
// The simulator can close in the middle of a page; the other misbehaviours
// (a reset, a close in the middle of the header, a status line that is not
// HTTP, a chunk size of "ffffffff", a header of 10 MB that never ends) come
// from a scripted peer in a child process, so that what it sends never
// counts towards this process's memory. The cases that need a file system of
// their own (a full RAM disk, directories that cannot be written) run in a
// mount namespace of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/settings.h"
#include "app/window.h"
#include "escl/naming.h"
#include "escl/scan.h"
#include "net/network.h"
#include "platform/paths.h"
#include "tests/support/peak_memory.h"
#include "tests/support/ui_fixture.h"
#include "tests/test_escl_sim.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A first page cut in transfer, as the job says it.
constexpr char kFailedDocument[] =
    "Failed writing document\nThe scanner stopped sending page 1. No page was stored.";
constexpr char kFailedScannedDocument[] = "Failed writing scanned document\n";
constexpr char kBusy[] = "Scanner is busy";

constexpr char kSimAddress[] = "127.0.0.1";     // the good scanner, port 80
constexpr char kFaultyAddress[] = "127.0.0.2";  // the misbehaving one
constexpr int kGoodPages = 2;                   // pages of every good job
constexpr char kSentinel[] = "a page stored by an earlier run\n";
constexpr char kInnerEnv[] = "QUILLET_FAULTS_MOUNT_NS";  // set inside the namespace

// -------------------------------------------------------------------------
// A scripted peer: one reply per connection, in order, from a child
// process. The child only makes system calls on what was built before the
// fork, as a child of a threaded process must.

struct PeerReply {
  PeerReply() = default;
  explicit PeerReply(std::string bytes) : head(std::move(bytes)) {}

  std::string head;          // sent first
  size_t filler = 0;         // then this many bytes of `filler_unit`, repeated
  std::string filler_unit;   // (built into one block before the fork)
  std::string tail;          // then this
  bool reset = false;        // end with a reset instead of a close
};

constexpr size_t kFillerBlock = 64 * 1024;
constexpr int kPeerWaitMs = 30000;  // longest wait for a connection or a request

bool peer_send(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the request: its header and a Content-Length body, or until the
// client closes.
void peer_read_request(int fd) {
  static char request[65536];
  size_t have = 0;
  size_t wanted = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPeerWaitMs) <= 0) return;
    ssize_t n = recv(fd, request + have, sizeof request - 1 - have, 0);
    if (n <= 0) return;
    have += static_cast<size_t>(n);
    request[have] = '\0';
    if (wanted == 0) {
      const char* end = strstr(request, "\r\n\r\n");
      if (end == nullptr) continue;
      wanted = static_cast<size_t>(end - request) + 4;
      const char* length = strcasestr(request, "\r\ncontent-length:");
      if (length != nullptr && length < end) wanted += strtoul(length + 17, nullptr, 10);
    }
    if (have >= wanted || have == sizeof request - 1) return;
  }
}

void peer_serve(int listen_fd, const std::vector<PeerReply>& replies,
                const std::vector<std::string>& fillers) {
  for (size_t i = 0; i < replies.size(); i++) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, kPeerWaitMs) <= 0) return;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    const PeerReply& r = replies[i];
    peer_read_request(fd);
    bool ok = peer_send(fd, r.head.data(), r.head.size());
    for (size_t left = r.filler; ok && left > 0;) {
      size_t n = left < fillers[i].size() ? left : fillers[i].size();
      ok = peer_send(fd, fillers[i].data(), n);
      left -= n;
    }
    if (ok) peer_send(fd, r.tail.data(), r.tail.size());
    if (r.reset) {
      linger hard{1, 0};  // close with a reset: the client's next receive fails
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      shutdown(fd, SHUT_WR);
      char sink[4096];
      for (;;) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, kPeerWaitMs) <= 0 || recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
    }
    close(fd);
  }
}

class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { stop(); }

  // Listens on kFaultyAddress:80 and serves `replies` one connection each.
  bool start(const std::vector<PeerReply>& replies) {
    std::vector<std::string> fillers;
    for (const PeerReply& r : replies) {
      std::string block;
      if (r.filler > 0 && !r.filler_unit.empty()) {
        while (block.size() + r.filler_unit.size() <= kFillerBlock) block += r.filler_unit;
      }
      fillers.push_back(block);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    inet_pton(AF_INET, kFaultyAddress, &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
      close(fd);
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      peer_serve(fd, replies, fillers);
      _exit(0);
    }
    close(fd);
    return pid_ > 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The replies that lead up to a page: the status document (its exchange's
// connect is the reachability test), the job's 201 with its Location.
std::vector<PeerReply> up_to_page() {
  std::string status = read_whole_file(std::string(QUILLET_TEST_DATA) + "/escl/status_idle.xml");
  return {
      PeerReply{"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                    std::to_string(status.size()) + "\r\nConnection: close\r\n\r\n" + status},
      PeerReply{"HTTP/1.1 201 Created\r\nLocation: /eSCL/ScanJobs/7\r\nContent-Length: 0\r\n\r\n"},
  };
}

const PeerReply kNoMorePages{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};

// A page of `size` bytes that looks like a PDF.
std::string page_bytes(size_t size) {
  std::string page = "%PDF-1.4\n";
  for (size_t i = 0; page.size() < size; i++) page.push_back(static_cast<char>('a' + i % 26));
  page.resize(size);
  return page;
}

std::string chunked(const std::string& data, size_t chunk) {
  std::string out;
  char line[32];
  for (size_t at = 0; at < data.size(); at += chunk) {
    size_t n = data.size() - at < chunk ? data.size() - at : chunk;
    snprintf(line, sizeof line, "%zx\r\n", n);
    out += line;
    out.append(data, at, n);
    out += "\r\n";
  }
  return out;
}

// -------------------------------------------------------------------------
// The main window, driven as the event loop drives it.

void run_queued_commands() {
  UiEvent event;
  while (ui_next_event(objects[obj_window], &event)) {
    if (event.kind == kUiEventRelease) run_main_command(event.id);
  }
}

void select_row(int row) {
  ui_listview_select(objects[obj_scanner_list], row);
  run_queued_commands();
}

void press_scan() {
  ui_button_press(objects[obj_scan_button]);
  run_queued_commands();
}

void add_scanner(const char* name, const char* address) {
  ScannerRecord& record = printers[settings.scanner_count];
  record = ScannerRecord{};
  snprintf(record.name, sizeof record.name, "%s", name);
  snprintf(record.address, sizeof record.address, "%s", address);
  snprintf(record.root, sizeof record.root, "%s", kDefaultRootPath);
  record.port = 80;
  record.version_major = 2;
  record.version_minor = 63;
  // Capabilities read at "Add Scanner" that list no source: nothing is held
  // against any choice, and a scan asks for no capabilities first.
  record.caps.known = 1;
  ui_listview_detach(objects[obj_scanner_list]);
  add_printer_to_listbrowser(record.name);
  ui_listview_attach(objects[obj_scanner_list], listbrowser_printer);
  settings.scanner_count++;
}

// Every file of a directory with its content.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_whole_file(entry.path().string());
  }
  return files;
}

// The files of `after` that `before` did not hold.
std::map<std::string, std::string> new_files(const std::map<std::string, std::string>& before,
                                             const std::map<std::string, std::string>& after) {
  std::map<std::string, std::string> added;
  for (const auto& [name, bytes] : after) {
    if (before.count(name) == 0) added[name] = bytes;
  }
  return added;
}

std::string ram_dir() { return host_path("RAM:"); }

// The mount namespace this process is in, as the kernel names it.
std::string mount_namespace() {
  std::error_code error;
  return fs::read_symlink("/proc/self/ns/mnt", error).string();
}

// Makes `dir` read-only for everyone, root included: a read-only bind mount
// of itself (only ever inside the test's own mount namespace).
bool make_read_only(const std::string& dir) {
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Runs one test of this binary again inside `unshare -m`, with kInnerEnv
// naming the outer namespace. Its exit status, or -1.
int rerun_in_mount_namespace(const std::string& test_name) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test_name;
  std::vector<std::string> args = {"unshare", geteuid() == 0 ? "-m" : "-rm", "--propagation", "private",
                                   self, filter};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string marker = std::string(kInnerEnv) + "=" + mount_namespace();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool mount_namespace_possible() {
  pid_t pid = fork();
  if (pid == 0) {
    int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDERR_FILENO);
    execlp("unshare", "unshare", geteuid() == 0 ? "-m" : "-rm", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Inside a test: true when it runs in the namespace made for it; otherwise
// it has been run there (or skipped) and the caller returns.
#define IN_MOUNT_NAMESPACE()                                                                     \
  do {                                                                                           \
    if (const char* outer = getenv(kInnerEnv)) {                                                 \
      ASSERT_NE(mount_namespace(), outer) << "not in a mount namespace of the test's own";      \
      break;                                                                                     \
    }                                                                                            \
    if (!mount_namespace_possible()) GTEST_SKIP() << "needs a mount namespace (root or user namespaces)"; \
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();                  \
    EXPECT_EQ(rerun_in_mount_namespace(std::string(info->test_suite_name()) + "." + info->name()), 0) \
        << "the checks inside the mount namespace failed";                                       \
    return;                                                                                      \
  } while (0)

class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_open_main_window();
    // Pages that are not ready are asked for again at once here.
    escl_set_page_retry_delay_ms(1);
  }

  void SetUp() override {
    std::string why = sim_unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    test_clear_main_list();
    add_scanner("Quillet Scanner Simulator", kSimAddress);
    add_scanner("Faulty Scanner", kFaultyAddress);
    ui_set_text(objects[obj_directory], "RAM:");
    ui_set_text(objects[obj_filename], "Scan");
    ui_chooser_set(objects[obj_format_chooser], 0);
    ui_chooser_set(objects[obj_resolution_chooser], 0);
    filenum = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ram_dir(), error)) {
      if (entry.is_regular_file()) fs::remove(entry.path());
    }
    test_messages_clear();
  }

  void TearDown() override {
    sim_stop(good);
    sim_stop(faulty);
    peer.stop();
  }

  void start_good() { ASSERT_TRUE(sim_start(good, {"--listen", "127.0.0.1:80", "--pages", std::to_string(kGoodPages)})); }

  // A page stored by an earlier run, which no scan may touch.
  void plant_sentinel(const std::string& dir) {
    FILE* f = fopen((dir + "/Scan_0000.pdf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(kSentinel, f);
    fclose(f);
  }
  void expect_sentinel(const std::string& dir) {
    EXPECT_EQ(read_whole_file(dir + "/Scan_0000.pdf"), kSentinel) << "a file that existed was changed";
  }

  // Scans the faulty scanner (row 1) and returns the files it added to `dir`.
  std::map<std::string, std::string> scan_faulty(const std::string& dir) {
    auto before = files_in(dir);
    test_messages_clear();
    select_row(1);
    press_scan();
    EXPECT_STREQ(ui_get_text(objects[obj_status]), "Idle");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ram_dir(), error)) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << "a page's hidden file stayed";
    }
    return new_files(before, files_in(dir));
  }

  // The next scan, of the simulator (row 0), stores its pages whole into
  // `dir` and shows nothing.
  void expect_next_scan_succeeds(const std::string& dir) {
    auto before = files_in(dir);
    test_messages_clear();
    select_row(0);
    press_scan();
    EXPECT_TRUE(test_messages().empty()) << "the scan after the fault showed: " << test_messages()[0];
    auto added = new_files(before, files_in(dir));
    std::vector<std::string> sent = last_job_pages(good);
    ASSERT_EQ(static_cast<int>(sent.size()), kGoodPages) << "pages sent by the simulator";
    ASSERT_EQ(static_cast<int>(added.size()), kGoodPages) << "pages stored by the scan after the fault";
    int i = 0;
    for (const auto& [name, bytes] : added) EXPECT_EQ(bytes, sent[i++]) << name;
    EXPECT_STREQ(ui_get_text(objects[obj_status]), "Idle");
  }

  // The pages of the simulator's latest job, in order (its files are
  // named job<n>-page<m>).
  static std::vector<std::string> last_job_pages(const SimProcess& sim) {
    std::map<int, std::map<int, std::string>> jobs;
    for (const auto& [name, bytes] : files_in(sim.pages_dir)) {
      int job = 0, page = 0;
      if (sscanf(name.c_str(), "job%d-page%d", &job, &page) == 2) jobs[job][page] = bytes;
    }
    std::vector<std::string> pages;
    if (jobs.empty()) return pages;
    for (const auto& [page, bytes] : jobs.rbegin()->second) pages.push_back(bytes);
    return pages;
  }

  SimProcess good;
  SimProcess faulty;
  Peer peer;
};

// -------------------------------------------------------------------------
// The scanner's faults, each followed by a good scan.

struct PageFault {
  const char* what;
  PeerReply page;
  std::vector<std::string> messages;  // what the user is told
};

std::vector<PageFault> page_faults() {
  const std::string page = page_bytes(200000);
  const std::string half = page.substr(0, 100000);
  PeerReply reset_chunked{"HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          chunked(page, 32768).substr(0, 100000)};
  reset_chunked.reset = true;
  PeerReply reset_length{"HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: 200000\r\n\r\n" + half};
  reset_length.reset = true;
  PeerReply reset_http10{"HTTP/1.0 200 OK\r\nContent-Type: application/pdf\r\n\r\n" + half};
  reset_http10.reset = true;
  PeerReply long_line{"HTTP/1.1 200 OK\r\nX-Padding: "};
  long_line.filler = 10 * 1024 * 1024;
  long_line.filler_unit = "abcdefghijklmnop";
  PeerReply many_lines{"HTTP/1.1 200 OK\r\n"};
  many_lines.filler = 10 * 1024 * 1024;
  many_lines.filler_unit = "X-Padding: abcdefghijklmnopqrstuvwxyz\r\n";
  return {
      {"reset in the middle of a chunked page", reset_chunked, {kFailedDocument}},
      {"reset in the middle of a Content-Length page", reset_length, {kFailedDocument}},
      {"reset in the middle of an HTTP/1.0 page", reset_http10, {kFailedDocument}},
      {"close in the middle of the page's header",
       PeerReply{"HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nTransfer-Enc"},
       {kFailedDocument}},
      // No HTTP reply at all: the scanner sent no page, and the job ends.
      {"a status line that is not HTTP",
       PeerReply{"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\r\n" + page},
       {"The scanner sent no page\nNo page was stored."}},
      {"chunk size ffffffff",
       PeerReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n" + half + "\r\n0\r\n\r\n"},
       {kFailedDocument}},
      {"a 10 MB header line that never ends", long_line, {kFailedDocument}},
      {"10 MB of header lines without the blank line", many_lines, {kFailedDocument}},
  };
}

TEST_F(Faults, PageFaultsAreReportedLoseNothingAndTheNextScanSucceeds) {
  start_good();
  for (const PageFault& c : page_faults()) {
    SCOPED_TRACE(c.what);
    plant_sentinel(ram_dir());
    std::vector<PeerReply> replies = up_to_page();
    replies.push_back(c.page);
    replies.push_back(kNoMorePages);
    ASSERT_TRUE(peer.start(replies));
    long hwm_before = vm_hwm_kib();
    auto added = scan_faulty(ram_dir());
    long hwm_after = vm_hwm_kib();
    peer.stop();
    EXPECT_EQ(test_messages(), c.messages);
    // Nothing incomplete is stored: these pages are all cut or unreadable.
    for (const auto& [name, bytes] : added) {
      ADD_FAILURE() << "stored " << name << " (" << bytes.size() << " bytes) from a page that never came whole";
    }
    // However long a header is, the receive holds a bounded amount of it:
    // the peak memory grows by far less than the header's size (the
    // sanitizer build's own bookkeeping included, which reached 2.6 MiB
    // for a 10 MB header there).
    if (c.page.filler > 0) {
      long grown_kib = hwm_after - hwm_before;
      EXPECT_LT(grown_kib, static_cast<long>(c.page.filler / 1024 / 3)) << "peak memory grew by " << grown_kib << " KiB";
      printf("    %s: peak memory grew by %ld KiB\n", c.what, grown_kib);
    }
    expect_sentinel(ram_dir());
    expect_next_scan_succeeds(ram_dir());
    for (const auto& entry : fs::directory_iterator(ram_dir())) fs::remove(entry.path());
  }
}

// Faults before the page: the status reply cut in its header, and a job
// reply that is not HTTP.
TEST_F(Faults, FaultsBeforeThePageStoreNothingAndTheNextScanSucceeds) {
  start_good();
  std::string status = read_whole_file(std::string(QUILLET_TEST_DATA) + "/escl/status_idle.xml");
  struct Case {
    const char* what;
    std::vector<PeerReply> replies;
    std::vector<std::string> messages;
  };
  std::vector<PeerReply> not_http_job = up_to_page();
  not_http_job[1] = PeerReply{"ICY 201 Created\r\nLocation: /eSCL/ScanJobs/7\r\n\r\n"};
  const Case cases[] = {
      {"close in the middle of the status reply's header",
       {PeerReply{"HTTP/1.1 200 OK\r\nContent-Type: text/x"}},
       {kBusy}},
      {"a job reply that is not HTTP", not_http_job, {"The scanner refused the scan job"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant_sentinel(ram_dir());
    ASSERT_TRUE(peer.start(c.replies));
    auto added = scan_faulty(ram_dir());
    peer.stop();
    EXPECT_EQ(test_messages(), c.messages);
    EXPECT_TRUE(added.empty()) << "a file was stored";
    expect_sentinel(ram_dir());
    expect_next_scan_succeeds(ram_dir());
    for (const auto& entry : fs::directory_iterator(ram_dir())) fs::remove(entry.path());
  }
}

// The simulator itself closes in the middle of the first of two pages: that
// page is reported and not kept, and the job ends there (a page is never
// skipped over). (A page of an HTTP/1.0 reply ends where the connection
// closes, so a close cannot be told from its end there; the reset above
// can.)
TEST_F(Faults, SimulatorClosingInTheMiddleOfAPageEndsTheJob) {
  start_good();
  for (const char* framing : {"chunked", "length"}) {
    SCOPED_TRACE(framing);
    ASSERT_TRUE(sim_start(faulty, {"--listen", "127.0.0.2:80", "--pages", "2", "--close-mid-page", "1",
                                   "--framing", framing}));
    plant_sentinel(ram_dir());
    auto added = scan_faulty(ram_dir());
    EXPECT_EQ(test_messages(), std::vector<std::string>{kFailedDocument});
    EXPECT_EQ(last_job_pages(faulty).size(), 1u) << "a page after the cut one was asked for";
    EXPECT_TRUE(added.empty());
    expect_sentinel(ram_dir());
    expect_next_scan_succeeds(ram_dir());
    sim_stop(faulty);
    for (const auto& entry : fs::directory_iterator(ram_dir())) fs::remove(entry.path());
  }
}

// -------------------------------------------------------------------------
// The machine's faults, each in a mount namespace of the test's own.

// A page larger than the free space of "RAM:": one message, nothing stored,
// no further page asked for; smaller pages then fit again.
TEST_F(Faults, PageLargerThanTheRamDiskGivesOneMessageAndTheNextScanSucceeds) {
  IN_MOUNT_NAMESPACE();
  start_good();
  ASSERT_TRUE(sim_start(faulty, {"--listen", "127.0.0.2:80", "--pages", "3", "--page-size-mib", "4"}));
  std::string ram = ram_dir();
  ASSERT_EQ(mount("tmpfs", ram.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700"), 0)
      << strerror(errno);
  plant_sentinel(ram);
  auto added = scan_faulty(ram);
  std::string named = ram;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  EXPECT_EQ(test_messages(), std::vector<std::string>{"Failed writing document\nCannot store pages in " +
                                                      named + ": No space left on device. No page "
                                                      "was stored."});
  EXPECT_TRUE(added.empty()) << "an incomplete page was stored";
  EXPECT_EQ(count_occurrences(read_whole_file(faulty.log_path), "/NextDocument HTTP/1.1"), 1)
      << "a further page was asked for after the disk was full";
  expect_sentinel(ram);
  expect_next_scan_succeeds(ram);
}

// An output directory that cannot be written: one message names it and the
// reason before anything is sent, nothing is stored, and the next scan into
// a writable directory succeeds.
TEST_F(Faults, UnwritableOutputDirectoryIsReportedAndTheNextScanSucceeds) {
  IN_MOUNT_NAMESPACE();
  start_good();
  std::string dir = std::string(getenv("XDG_RUNTIME_DIR")) + "/read-only-out";
  fs::create_directories(dir);
  plant_sentinel(dir);
  ASSERT_TRUE(make_read_only(dir)) << strerror(errno);
  ASSERT_TRUE(sim_start(faulty, {"--listen", "127.0.0.2:80", "--pages", "2"}));
  ui_set_text(objects[obj_directory], dir.c_str());
  auto added = scan_faulty(dir);
  EXPECT_EQ(test_messages(),
            std::vector<std::string>{"Cannot store pages in " + dir + ": Read-only file system"});
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(read_whole_file(faulty.log_path), "") << "nothing is sent to the scanner";
  expect_sentinel(dir);
  ui_set_text(objects[obj_directory], "RAM:");
  expect_next_scan_succeeds(ram_dir());
}

// A settings directory that cannot be written: the save fails with one line
// on the error stream, the old file stays whole, and scanning goes on.
TEST_F(Faults, UnwritableSettingsDirectoryKeepsTheOldFileAndScanningGoesOn) {
  IN_MOUNT_NAMESPACE();
  start_good();
  std::string drawer = test_drawer_dir();
  std::string path = drawer + "/Quillet.settings";
  const std::string old_file = std::string("Quil\0\1\0\0\0\0\0\1\0\0\0\0\0\0\0\0", 20);
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(old_file.data(), 1, old_file.size(), f);
    fclose(f);
  }
  ASSERT_TRUE(make_read_only(drawer)) << strerror(errno);
  ui_chooser_set(objects[obj_format_chooser], 1);

  // The error stream, caught for the save.
  std::string caught = std::string(getenv("XDG_RUNTIME_DIR")) + "/stderr.txt";
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int file = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, STDERR_FILENO);
  save_settings();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);

  EXPECT_EQ(read_whole_file(path), old_file) << "the old settings file was changed";
  EXPECT_FALSE(file_exists(path + ".new"));
  std::string said = read_whole_file(caught);
  EXPECT_EQ(count_occurrences(said, "\n"), 1) << said;
  EXPECT_NE(said.find("could not save the settings"), std::string::npos) << said;
  ui_chooser_set(objects[obj_format_chooser], 0);
  expect_next_scan_succeeds(ram_dir());
}

}  // namespace
