// Page download: a page reply from the loopback server, staged, decoded or
// copied into the file that the naming gives, with the real main window's
// fields and the real message requester.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "escl/naming.h"
#include "escl/scan.h"
#include "net/network.h"
#include "platform/paths.h"
#include "tests/support/loopback_server.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace fs = std::filesystem;

namespace {

constexpr char kRequest[] = "GET /eSCL/ScanJobs/1/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr char kFailedDocument[] = "Failed writing document";
constexpr char kFailedScanned[] = "Failed writing scanned document\n";
constexpr char kFirstPage[] = "RAM:Scan_0000.pdf";
constexpr char kInnerEnv[] = "QUILLET_TEST_INSIDE_MOUNT_NS";

std::string host_path(const char* program_path) {
  std::string out;
  platform_resolve(program_path, out);
  return out;
}

bool exists(const char* program_path) {
  std::string path = host_path(program_path);
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string read_file(const char* program_path) {
  std::ifstream in(host_path(program_path), std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string pattern(size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 13 + seed + i / 509) & 0xff);
  return bytes;
}

std::string hex(size_t n) {
  char text[32];
  snprintf(text, sizeof text, "%zx", n);
  return text;
}

std::string chunk(const std::string& data) { return hex(data.size()) + "\r\n" + data + "\r\n"; }

const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nTransfer-Encoding: chunked\r\n\r\n";

void set_fields(const char* directory, const char* stem, int format) {
  ui_set_text(objects[obj_directory], directory);
  ui_set_text(objects[obj_filename], stem);
  ui_chooser_set(objects[obj_format_chooser], format);
}

// Removes the page files and the staging file from RAM:.
void clear_ram() {
  std::string ram = platform_ram_dir();
  if (ram.empty()) return;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(ram, ignored)) {
    if (entry.is_regular_file()) fs::remove(entry.path(), ignored);
  }
  platform_remove(kPageStagingPath);
}

// One NextDocument exchange as the scan job runs it.
HttpResponseInfo fetch_page(const LoopbackReply& reply) {
  LoopbackServer server;
  server.add(reply);
  HttpResponseInfo info;
  http_response_init(&info);
  int s = connect_printer("127.0.0.1", server.port());
  EXPECT_GE(s, 0);
  if (s < 0) return info;
  EXPECT_EQ(send_message(s, kRequest, static_cast<int32_t>(strlen(kRequest))), 1);
  receive_document(s, &info);
  close(s);
  EXPECT_TRUE(server.wait_idle());
  return info;
}

class Download : public testing::Test {
 protected:
  void SetUp() override {
    test_ui_start();
    clear_ram();
    set_fields("RAM:", "Scan", 0);
    filenum = 0;
    test_messages_clear();
  }
  void TearDown() override {
    clear_ram();
    network_set_idle_limit_ms(0);
  }
};

// -------------------------------------------------------------------------
// Pages that reach their file, and chunk framing that does not

struct PageCase {
  const char* name;
  std::string reply;
  std::vector<std::string> messages;
  bool output_exists;
  std::string output;  // its content, when it exists
};

std::vector<PageCase> page_cases() {
  std::string a = pattern(8000, 1);
  std::string b = pattern(8000, 2);
  std::string big = pattern(100000, 3);
  std::string crlf_body = "line one\r\n\r\n0\r\n\r\nline two";
  return {
      {"two chunks of 8000 and the final chunk", kChunkedHead + chunk(a) + chunk(b) + "0\r\n\r\n",
       {}, true, a + b},
      {"upper-case sizes", kChunkedHead + "1F40\r\n" + a + "\r\n1F40\r\n" + b + "\r\n0\r\n\r\n", {},
       true, a + b},
      {"chunk extension that fits in 9 characters",
       kChunkedHead + "1f40;ab=c\r\n" + a + "\r\n0;x\r\n\r\n", {}, true, a},
      {"chunk of 100000 bytes", kChunkedHead + chunk(big) + "0\r\n\r\n", {}, true, big},
      {"final chunk missing after a whole chunk", kChunkedHead + chunk(a), {}, true, a},
      {"one stray byte after the final chunk", kChunkedHead + chunk(a) + "0\r\n\r\nX", {}, true, a},
      {"size line of 10 characters",
       kChunkedHead + "0000001f40\r\n" + a + "\r\n0\r\n\r\n", {kFailedDocument}, false, ""},
      {"chunk larger than what remains", kChunkedHead + "ffff\r\n" + a + "\r\n0\r\n\r\n",
       {kFailedDocument}, false, ""},
      {"negative size", kChunkedHead + "-5\r\nhello\r\n0\r\n\r\n", {kFailedDocument}, false, ""},
      {"trailers after the final chunk",
       kChunkedHead + chunk(a) + chunk(b) + "0\r\nX-Checksum: 1234\r\n\r\n", {kFailedDocument}, true,
       a + b},
      {"chunk data not followed by CR LF", kChunkedHead + "5\r\nhelloXX0\r\n\r\n",
       {kFailedDocument}, true, "hello"},
      {"HTTP/1.0 copied byte for byte",
       "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + crlf_body, {}, true, crlf_body},
      {"HTTP/1.1 with Content-Length copied byte for byte",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, {},
       true, big},
      {"HTTP/1.0 with chunked framing decoded",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(a) + "0\r\n\r\n", {}, true,
       a},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}, true, ""},
      // A page that did not arrive whole is never stored as if it had.
      {"close before the end of the header", "HTTP/1.1 200 OK\r\nContent-Ty", {kFailedDocument},
       false, ""},
      {"body shorter than its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
           big.substr(0, 60000),
       {kFailedDocument}, false, ""},
      {"body longer than its Content-Length kept whole",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + a, {}, true, a},
      {"malformed Content-Length ignored", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n" + a, {},
       true, a},
  };
}

TEST_F(Download, PageIsDecodedOrCopiedIntoItsFile) {
  for (const PageCase& c : page_cases()) {
    SCOPED_TRACE(c.name);
    clear_ram();
    filenum = 0;
    test_messages_clear();
    HttpResponseInfo info = fetch_page(LoopbackReply{c.reply});
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body_prefix, nullptr);
    EXPECT_EQ(test_messages(), c.messages);
    EXPECT_EQ(exists(kFirstPage), c.output_exists);
    if (c.output_exists) {
      EXPECT_EQ(read_file(kFirstPage), c.output);
    }
    EXPECT_FALSE(exists(kPageStagingPath)) << "the staging file stayed";
    EXPECT_EQ(network_last_write_failed(), 0);
  }
}

TEST_F(Download, PageSplitByTheNetworkIsTheSamePage) {
  std::string a = pattern(20000, 4);
  std::string reply = kChunkedHead + chunk(a) + "0\r\n\r\n";
  size_t blank = kChunkedHead.size() - 2;  // inside the blank line
  size_t in_size_line = kChunkedHead.size() + 2;
  for (std::vector<size_t> cuts : {std::vector<size_t>{blank}, std::vector<size_t>{in_size_line},
                                   std::vector<size_t>{20, 40, 60, blank + 1}}) {
    clear_ram();
    filenum = 0;
    test_messages_clear();
    LoopbackReply r{reply, cuts};
    r.pause_ms = 50;
    fetch_page(r);
    EXPECT_TRUE(test_messages().empty());
    EXPECT_EQ(read_file(kFirstPage), a);
  }
}

TEST_F(Download, OtherStatusMakesNothing) {
  for (const char* reply : {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nbusy!",
                            "HTTP/1.1 404 Not Found\r\n\r\n", "HTTP/1.0 404 Not Found\r\n\r\n", ""}) {
    SCOPED_TRACE(reply);
    HttpResponseInfo info = fetch_page(LoopbackReply{reply});
    EXPECT_NE(info.status, 200);
    EXPECT_FALSE(exists(kPageStagingPath));
    EXPECT_FALSE(exists(kFirstPage));
    EXPECT_TRUE(test_messages().empty());
  }
}

TEST_F(Download, PagesTakeSuccessiveNames) {
  for (int i = 0; i < 3; i++) fetch_page(LoopbackReply{kChunkedHead + chunk("page") + "0\r\n\r\n"});
  for (const char* name : {"RAM:Scan_0000.pdf", "RAM:Scan_0001.pdf", "RAM:Scan_0002.pdf"}) {
    EXPECT_EQ(read_file(name), "page") << name;
  }
  EXPECT_TRUE(test_messages().empty());
}

TEST_F(Download, NoOutputPathShowsTheMessageAndStillDeletesTheStaging) {
  // A directory text so long that the path does not fit.
  std::string directory = "RAM:" + std::string(600, 'd');
  set_fields(directory.c_str(), "Scan", 0);
  fetch_page(LoopbackReply{"HTTP/1.0 200 OK\r\n\r\npage"});
  EXPECT_EQ(test_messages(), std::vector<std::string>{kFailedScanned});
  EXPECT_FALSE(exists(kPageStagingPath));
}

TEST_F(Download, OutputThatCannotBeCreatedShowsTheMessage) {
  set_fields("RAM:no-such-directory", "Scan", 0);
  fetch_page(LoopbackReply{"HTTP/1.0 200 OK\r\n\r\npage"});
  EXPECT_EQ(test_messages(), std::vector<std::string>{kFailedScanned});
  EXPECT_FALSE(exists("RAM:no-such-directory/Scan_0000.pdf"));
  EXPECT_FALSE(exists(kPageStagingPath));
}

TEST_F(Download, StagingFileThatCannotBeOpenedShowsTheMessage) {
  HttpResponseInfo info;
  http_response_init(&info);
  EXPECT_EQ(read_tempfile("RAM:T/no-such-staging-file", kFirstPage, &info), kCopyRefused);
  EXPECT_EQ(test_messages(), std::vector<std::string>{kFailedScanned});
  EXPECT_FALSE(exists(kFirstPage));
}

TEST_F(Download, StallingPageEndsAtTheIdleLimit) {
  network_set_idle_limit_ms(1000);
  LoopbackReply reply{"HTTP/1.0 200 OK\r\n\r\nthe first half"};
  reply.hold = true;
  fetch_page(reply);
  EXPECT_EQ(read_file(kFirstPage), "the first half");
  EXPECT_TRUE(test_messages().empty());
}

// -------------------------------------------------------------------------
// Chunk-size lines, read from the staging file at its position

TEST(ChunkSizeLine, Table) {
  struct Case {
    std::string text;
    int32_t size;
    long position;  // read position afterwards
  };
  const Case cases[] = {
      {"1F40\r\n", 8000, 6},
      {"1f40\r\n", 8000, 6},
      {"1f40;ab=c\r\ndata", 8000, 11},       // extension within 9 characters
      {"1f40;ab=cd\r\ndata", -1, 10},        // 10 characters: no CR LF within the reads
      {"0000001f40\r\n", -1, 10},
      {"\r\n", 0, 2},                        // an empty line gives 0
      {"  1a\r\n", 26, 6},                   // leading blanks skipped
      {"0x1A\r\n", 26, 6},                   // 0x prefix accepted
      {"+1a\r\n", 26, 5},
      {"-5\r\n", -5, 4},
      {"zz\r\n", 0, 4},                      // no digits give 0
      {"A\rB\r\n", 10, 5},                   // the byte after a lone CR is dropped
      {"A\r\r\n", -1, 4},                    // CR CR LF: the LF is read as text
      {"123456789\r\n", INT32_MAX, 11},      // beyond 32 bits: saturates
      {"", -1, 0},
      {"12", -1, 2},
      {"12\r", -1, 3},
  };
  for (const Case& c : cases) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    fwrite(c.text.data(), 1, c.text.size(), file);
    rewind(file);
    EXPECT_EQ(read_chunksize_tempfile(file), c.size) << c.text;
    EXPECT_EQ(ftell(file), c.position) << c.text;
    fclose(file);
  }
}

// -------------------------------------------------------------------------
// A full disk: a small file system of the test's own, mounted in a mount
// namespace that only this test's process sees.

constexpr char kSmallFs[] = "size=64k,mode=0700";
const std::string kBigPage = pattern(512 * 1024, 5);

bool mount_small(const std::string& dir) {
  fs::create_directories(dir);
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kSmallFs) != 0) {
    fprintf(stderr, "mount %s: %s\n", dir.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// Runs inside the namespace: every check of the full disk.
void full_disk_checks() {
  std::string runtime = getenv("XDG_RUNTIME_DIR");
  const std::string plain = "HTTP/1.0 200 OK\r\n\r\n" + kBigPage;
  const std::string chunked = kChunkedHead + chunk(kBigPage) + "0\r\n\r\n";

  // The output directory is full: one message, no partial page.
  std::string full_out = runtime + "/full-out";
  ASSERT_TRUE(mount_small(full_out));
  set_fields(full_out.c_str(), "Scan", 0);
  for (const std::string& reply : {plain, chunked}) {
    filenum = 0;
    test_messages_clear();
    fetch_page(LoopbackReply{reply});
    EXPECT_EQ(test_messages(), std::vector<std::string>{kFailedDocument});
    EXPECT_FALSE(fs::exists(full_out + "/Scan_0000.pdf")) << "an incomplete page stayed";
    EXPECT_FALSE(exists(kPageStagingPath));
    EXPECT_EQ(network_last_write_failed(), 1);
  }

  // A small page still fits, and the failure is forgotten.
  test_messages_clear();
  fetch_page(LoopbackReply{"HTTP/1.0 200 OK\r\n\r\nsmall"});
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(network_last_write_failed(), 0);
  fs::remove(full_out + "/Scan_0000.pdf");

  // The scan job stops after the page that did not fit: one message, and
  // no further page is requested.
  LoopbackServer server;
  server.add(LoopbackReply{"HTTP/1.1 201 Created\r\nLocation: /eSCL/ScanJobs/1\r\n\r\n"});
  for (int i = 0; i < 3; i++) server.add(LoopbackReply{plain});
  ScannerRecord record{};
  snprintf(record.name, sizeof record.name, "Loopback");
  snprintf(record.address, sizeof record.address, "127.0.0.1");
  record.port = server.port();
  record.version_major = 2;
  record.version_minor = 63;
  test_messages_clear();
  EXPECT_EQ(escl_scan(&record), kScanEnded);
  EXPECT_EQ(test_messages(), std::vector<std::string>{kFailedDocument});
  EXPECT_EQ(server.connections(), 2) << "a further page was requested";

  // The staging directory is full: the page is not stored either.
  std::string out = runtime + "/out";
  fs::create_directories(out);
  set_fields(out.c_str(), "Scan", 0);
  clear_ram();
  ASSERT_TRUE(mount_small(platform_ram_dir()));
  for (const std::string& reply : {plain, chunked}) {
    filenum = 0;
    test_messages_clear();
    fetch_page(LoopbackReply{reply});
    EXPECT_EQ(test_messages(), std::vector<std::string>{kFailedDocument});
    EXPECT_FALSE(fs::exists(out + "/Scan_0000.pdf"));
    EXPECT_FALSE(exists(kPageStagingPath));
    EXPECT_EQ(network_last_write_failed(), 1);
  }
}

// The mount namespace this process is in, as the kernel names it.
std::string mount_namespace() {
  std::error_code error;
  return fs::read_symlink("/proc/self/ns/mnt", error).string();
}

// Runs `args` (the inner checks with kInnerEnv set to this process's mount
// namespace) and gives its exit
// status, -1 when it could not be run. Everything the child needs is made
// before the fork: only exec follows it.
int run(const std::vector<std::string>& args, bool inner_env) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string marker = std::string(kInnerEnv) + "=" + mount_namespace();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++) envp.push_back(*e);
  if (inner_env) envp.push_back(marker.data());
  envp.push_back(nullptr);
  int quiet = inner_env ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet >= 0) dup2(quiet, STDERR_FILENO);  // probe runs stay quiet
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (quiet >= 0) close(quiet);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Download, FullDiskGivesOneMessageAndNoFurtherPage) {
  if (const char* outer = getenv(kInnerEnv)) {
    // The checks mount file systems: only ever in a namespace of their own.
    ASSERT_NE(mount_namespace(), outer) << "not inside a mount namespace of the test's own";
    full_disk_checks();
    return;
  }
  std::vector<std::string> unshare = {"unshare", geteuid() == 0 ? "-m" : "-rm"};
  std::vector<std::string> probe = unshare;
  probe.push_back("true");
  if (run(probe, false) != 0) {
    GTEST_SKIP() << "this test needs a mount namespace (root or unprivileged user namespaces)";
  }
  std::vector<std::string> inner = unshare;
  inner.push_back("--propagation");
  inner.push_back("private");
  inner.push_back(fs::read_symlink("/proc/self/exe").string());
  inner.push_back("--gtest_filter=Download.FullDiskGivesOneMessageAndNoFurtherPage");
  EXPECT_EQ(run(inner, true), 0) << "the checks inside the mount namespace failed";
}

}  // namespace
