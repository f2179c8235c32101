// Page download: a page reply from the loopback server, decoded as it
// arrives into an unnamed file in the output directory and named by the
// naming only when it arrived whole, with the real main window's fields and
// the real message requester.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "escl/naming.h"
#include "app/commands.h"
#include "escl/scan.h"
#include "net/network.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "tests/support/loopback_server.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace fs = std::filesystem;

namespace {

constexpr char kRequest[] = "GET /eSCL/ScanJobs/1/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string read_file(const char* program_path) {
  std::ifstream in(host_path(program_path), std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A page of `size` bytes that begins as a PDF does, so that the scan job,
// which checks what a stored page is, keeps it.
std::string pattern(size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 13 + seed + i / 509) & 0xff);
  bytes.replace(0, std::min<size_t>(size, 5), std::string("%PDF-").substr(0, std::min<size_t>(size, 5)));
  return bytes;
}

// Whether the server comes to have accepted `count` connections within ten
// seconds: the scan job sends an abandoned job's DELETE without waiting.
bool connections_reach(LoopbackServer& server, int count) {
  for (int i = 0; i < 200 && server.connections() < count; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return server.connections() == count;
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

// Removes every entry from `dir` (files, links, FIFOs, directories).
void clear_dir(const std::string& dir) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) fs::remove_all(entry.path(), ignored);
}

// Removes everything from RAM:.
void clear_ram() {
  std::string ram = platform_ram_dir();
  if (!ram.empty()) clear_dir(ram);
}

// The names in `dir`, sorted, hidden ones included.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ScannerRecord loopback_record(uint16_t port) {
  ScannerRecord record{};
  snprintf(record.name, sizeof record.name, "Loopback");
  snprintf(record.address, sizeof record.address, "127.0.0.1");
  record.port = port;
  record.version_major = 2;
  record.version_minor = 63;
  return record;
}

const std::string kJobCreated = "HTTP/1.1 201 Created\r\nLocation: /eSCL/ScanJobs/1\r\nContent-Length: 0\r\n\r\n";
const std::string kNoMorePages = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// One NextDocument exchange as the scan job runs it: the page received into
// the naming's directory and, when it arrived whole, given its name.
// receive_document's result, or kNotNamed when it arrived but could not be
// named.
constexpr int kNotNamed = 100;
int fetch_page(const LoopbackReply& reply, HttpResponseInfo* info_out = nullptr,
               PageArrival* arrival_out = nullptr) {
  LoopbackServer server;
  server.add(reply);
  HttpResponseInfo info;
  http_response_init(&info);
  Connection conn;
  EXPECT_EQ(connect_printer(&conn, "127.0.0.1", server.port()), 1);
  if (conn.fd < 0) return -100;
  EXPECT_EQ(send_message(&conn, kRequest, static_cast<int32_t>(strlen(kRequest))), 1);
  std::string dir;
  EXPECT_TRUE(naming_begin(ui_get_text(objects[obj_directory]), ui_get_text(objects[obj_filename]),
                           ui_chooser_get(objects[obj_format_chooser]), &dir));
  PageFile page;
  PageArrival arrival;
  int result = receive_document(&conn, &info, dir.c_str(), &page, &arrival);
  EXPECT_EQ(conn.fd, -1) << "the connection stayed open";
  if (result == kDocumentArrived) {
    if (naming_claim(&page, ui_chooser_get(objects[obj_format_chooser])) == kLinkDone) {
      page_file_close(&page);
    } else {
      page_file_discard(&page);
      result = kNotNamed;
    }
  } else {
    EXPECT_EQ(page.fd, -1) << "a page that did not arrive stayed open";
  }
  EXPECT_TRUE(server.wait_idle());
  if (info_out != nullptr) *info_out = info;
  if (arrival_out != nullptr) *arrival_out = arrival;
  return result;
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
    network_set_page_wait_ms(0);
    escl_set_page_retry_delay_ms(0);
    escl_set_page_budget_ms(0);
    platform_set_idle_hook(nullptr);
    platform_clear_abort();
  }
};

// -------------------------------------------------------------------------
// Pages that reach their file, and pages that do not arrive whole

struct PageCase {
  const char* name;
  LoopbackReply reply;
  int result;          // receive_document's
  std::string output;  // the page's content, when it arrived
};

LoopbackReply resetting(const std::string& bytes) {
  LoopbackReply r{bytes};
  r.reset = true;
  return r;
}

std::vector<PageCase> page_cases() {
  std::string a = pattern(8000, 1);
  std::string b = pattern(8000, 2);
  std::string big = pattern(100000, 3);
  std::string crlf_body = "line one\r\n\r\n0\r\n\r\nline two";
  std::string length_head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  return {
      {"two chunks of 8000 and the final chunk", {kChunkedHead + chunk(a) + chunk(b) + "0\r\n\r\n"},
       kDocumentArrived, a + b},
      {"upper-case sizes", {kChunkedHead + "1F40\r\n" + a + "\r\n1F40\r\n" + b + "\r\n0\r\n\r\n"},
       kDocumentArrived, a + b},
      {"chunk extension", {kChunkedHead + "1f40;ab=c\r\n" + a + "\r\n0;x\r\n\r\n"}, kDocumentArrived, a},
      {"chunk extension of 12000 bytes",
       {kChunkedHead + "1f40;" + std::string(12000, 'e') + "\r\n" + a + "\r\n0\r\n\r\n"}, kDocumentArrived, a},
      {"size line with leading zeros", {kChunkedHead + "0000001f40\r\n" + a + "\r\n0\r\n\r\n"}, kDocumentArrived, a},
      {"chunk of 100000 bytes", {kChunkedHead + chunk(big) + "0\r\n\r\n"}, kDocumentArrived, big},
      {"trailers after the final chunk",
       {kChunkedHead + chunk(a) + chunk(b) + "0\r\nX-Checksum: 1234\r\n\r\n"}, kDocumentArrived, a + b},
      {"bytes after the final chunk", {kChunkedHead + chunk(a) + "0\r\n\r\nXYZ\r\n0\r\n"}, kDocumentArrived, a},
      {"HTTP/1.0 copied byte for byte", {"HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n" + crlf_body},
       kDocumentArrived, crlf_body},
      {"Content-Length copied byte for byte", {length_head + std::to_string(big.size()) + "\r\n\r\n" + big},
       kDocumentArrived, big},
      {"HTTP/1.0 with chunked framing decoded",
       {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(a) + "0\r\n\r\n"}, kDocumentArrived, a},
      {"100 Continue before the page",
       {"HTTP/1.1 100 Continue\r\n\r\n" + length_head + "5\r\n\r\nhello"}, kDocumentArrived, "hello"},
      {"empty body", {length_head + "0\r\n\r\n"}, kDocumentArrived, ""},
      {"body longer than its Content-Length ends at the length", {length_head + "10\r\n\r\n" + a}, kDocumentArrived, a.substr(0, 10)},
      // A page that did not arrive whole is never stored, and nothing of it
      // stays.
      {"close before the end of the header", {"HTTP/1.1 200 OK\r\nContent-Ty"}, kDocumentCut, ""},
      {"body shorter than its Content-Length",
       {length_head + std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, 60000)},
       kDocumentCut, ""},
      {"chunked page closed at a chunk boundary", {kChunkedHead + chunk(a) + chunk(b)},
       kDocumentCut, ""},
      {"chunked page reset at a chunk boundary", resetting(kChunkedHead + chunk(a) + chunk(b)),
       kDocumentCut, ""},
      {"unframed page cut by a reset", resetting("HTTP/1.0 200 OK\r\n\r\n" + a), kDocumentCut, ""},
      {"chunk larger than what came", {kChunkedHead + "ffff\r\n" + a + "\r\n0\r\n\r\n"},
       kDocumentCut, ""},
      {"negative size", {kChunkedHead + "-5\r\nhello\r\n0\r\n\r\n"}, kDocumentCut, ""},
      {"chunk data not followed by CR LF", {kChunkedHead + "5\r\nhelloXX0\r\n\r\n"},
       kDocumentCut, ""},
      {"conflicting Content-Length",
       {length_head + "5\r\nContent-Length: 8000\r\n\r\n" + a}, kDocumentCut, ""},
      {"Content-Length not plain digits", {length_head + "12x\r\n\r\n" + a}, kDocumentCut, ""},
  };
}

TEST_F(Download, PageIsDecodedIntoItsFileOnlyWhenWhole) {
  for (const PageCase& c : page_cases()) {
    SCOPED_TRACE(c.name);
    clear_ram();
    filenum = 0;
    test_messages_clear();
    HttpResponseInfo info;
    PageArrival arrival;
    EXPECT_EQ(fetch_page(c.reply, &info, &arrival), c.result);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.body_prefix, nullptr);
    EXPECT_TRUE(test_messages().empty()) << "the transport shows nothing";
    bool arrived = c.result == kDocumentArrived;
    EXPECT_EQ(exists(kFirstPage), arrived);
    if (arrived) {
      EXPECT_EQ(read_file(kFirstPage), c.output);
      // The first bytes are kept for the type check, before any name.
      size_t head = std::min(c.output.size(), kPageHeadSize);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(arrival.head), arrival.head_length),
                c.output.substr(0, head));
    }
    // Nothing else in the directory: no staging file, no hidden leftover.
    EXPECT_EQ(names_in(platform_ram_dir()).size(), arrived ? 1u : 0u);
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
    EXPECT_EQ(fetch_page(r), kDocumentArrived);
    EXPECT_EQ(read_file(kFirstPage), a);
  }
}

TEST_F(Download, OtherStatusMakesNothing) {
  for (const char* reply : {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nbusy!",
                            "HTTP/1.1 404 Not Found\r\n\r\n", "HTTP/1.0 404 Not Found\r\n\r\n", ""}) {
    SCOPED_TRACE(reply);
    HttpResponseInfo info;
    EXPECT_EQ(fetch_page(LoopbackReply{reply}, &info), kDocumentOtherStatus);
    EXPECT_NE(info.status, 200);
    EXPECT_TRUE(names_in(platform_ram_dir()).empty());
  }
}

TEST_F(Download, PagesTakeSuccessiveNames) {
  for (int i = 0; i < 3; i++) fetch_page(LoopbackReply{kChunkedHead + chunk("page") + "0\r\n\r\n"});
  for (const char* name : {"RAM:Scan_0000.pdf", "RAM:Scan_0001.pdf", "RAM:Scan_0002.pdf"}) {
    EXPECT_EQ(read_file(name), "page") << name;
  }
}

// An output that cannot take the page ends the job with one message before
// anything is sent (no path at all) or at the first page (a directory that
// is not there), and nothing is left behind.
TEST_F(Download, OutputThatCannotTakeThePageEndsTheJob) {
  const std::string ram = platform_ram_dir();
  struct Case {
    std::string directory;
    std::string message;
    int connections;  // the job, its page and its DELETE; none without a path
  };
  const Case cases[] = {
      {"RAM:" + std::string(600, 'd'), "Failed writing scanned document\n", 0},
      {"RAM:no-such-directory",
       "Failed writing scanned document\nCannot store pages in " + ram +
           "/no-such-directory: No such file or directory. No page was stored.",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    test_messages_clear();
    set_fields(c.directory.c_str(), "Scan", 0);
    LoopbackServer server;
    server.add(LoopbackReply{kJobCreated});
    server.add(LoopbackReply{"HTTP/1.0 200 OK\r\n\r\n%PDF-page"});
    ScannerRecord record = loopback_record(server.port());
    EXPECT_EQ(window_scan(&record), kScanFailed);
    EXPECT_EQ(test_messages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(connections_reach(server, c.connections));
    EXPECT_TRUE(names_in(ram).empty());
  }
}

// A Save Directory that is itself a link to a directory is fine.
TEST_F(Download, SaveDirectoryThatIsALinkIsFine) {
  std::string ram = platform_ram_dir();
  fs::create_directories(ram + "/real");
  fs::create_directory_symlink(ram + "/real", ram + "/Scans");
  set_fields("RAM:Scans", "Scan", 0);
  EXPECT_EQ(fetch_page(LoopbackReply{"HTTP/1.0 200 OK\r\n\r\npage"}), kDocumentArrived);
  EXPECT_EQ(read_whole(ram + "/real/Scan_0000.pdf"), "page");
}

// A page into a directory on a disk (TMPDIR; on ext4 its blocks are
// reserved ahead of the moves) ends as it does in RAM:, over more than one
// reservation: whole, longer than its Content-Length, or cut by the close,
// which leaves nothing.
TEST_F(Download, PageIntoADiskDirectoryEndsAsInRam) {
  std::string templ = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") +
                      "/quillet-page.XXXXXX";
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  set_fields(templ.c_str(), "Scan", 0);
  std::string page = pattern(9 * 1024 * 1024 + 12345, 5);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  size_t shorter = page.size() - 5000000;
  struct DiskCase {
    const char* name;
    std::string reply;
    int result;
    std::string output;
  };
  const DiskCase cases[] = {
      {"whole", head + std::to_string(page.size()) + "\r\n\r\n" + page, kDocumentArrived, page},
      {"longer than its Content-Length", head + std::to_string(shorter) + "\r\n\r\n" + page,
       kDocumentArrived, page.substr(0, shorter)},
      {"cut by the close", head + std::to_string(page.size() + 1) + "\r\n\r\n" + page, kDocumentCut, ""},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    filenum = 0;
    EXPECT_EQ(fetch_page(LoopbackReply{c.reply}), c.result);
    bool arrived = c.result == kDocumentArrived;
    EXPECT_EQ(names_in(templ).size(), arrived ? 1u : 0u);
    if (arrived) {
      EXPECT_TRUE(read_whole(templ + "/Scan_0000.pdf") == c.output);
    }
    clear_dir(templ);
  }
  EXPECT_TRUE(test_messages().empty());
  fs::remove_all(templ);
}

// -------------------------------------------------------------------------
// Silences, with the limits made short inside the process

TEST_F(Download, StallingUnframedPageEndsAtTheIdleLimit) {
  network_set_idle_limit_ms(1000);
  LoopbackReply reply{"HTTP/1.0 200 OK\r\n\r\nthe first half"};
  reply.hold = true;
  EXPECT_EQ(fetch_page(reply), kDocumentArrived);
  EXPECT_EQ(read_file(kFirstPage), "the first half");
}

TEST_F(Download, PageCutBySilenceLeavesNoFile) {
  network_set_idle_limit_ms(500);
  std::string a = pattern(8000, 6);
  for (const std::string& sent :
       {kChunkedHead + chunk(a), "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + a}) {
    clear_ram();
    test_messages_clear();
    LoopbackReply reply{sent};
    reply.hold = true;
    EXPECT_EQ(fetch_page(reply), kDocumentCut);
    EXPECT_TRUE(names_in(platform_ram_dir()).empty());
  }
}

// The first byte of a page may take longer than the idle limit: a slow scan
// holds the request. The wait has its own, longer limit.
TEST_F(Download, FirstByteOfAPageMayTakeLongerThanTheIdleLimit) {
  network_set_idle_limit_ms(300);
  network_set_page_wait_ms(5000);
  LoopbackReply slow{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage"};
  slow.delay_ms = 1200;
  HttpResponseInfo info;
  EXPECT_EQ(fetch_page(slow, &info), kDocumentArrived);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(read_file(kFirstPage), "page");
}

// A page request that never gets a reply within the wait ends the job with
// one message; so does one whose connection closes without a reply.
TEST_F(Download, APageRequestWithoutAReplyEndsTheJob) {
  network_set_page_wait_ms(600);
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "closed");
    clear_ram();
    test_messages_clear();
    LoopbackServer server;
    server.add(LoopbackReply{kJobCreated});
    LoopbackReply none{""};
    none.hold = silent;
    server.add(none);
    ScannerRecord record = loopback_record(server.port());
    EXPECT_EQ(window_scan(&record), kScanFailed);
    EXPECT_EQ(test_messages(),
              std::vector<std::string>{"The scanner sent no page\nNo page was stored."});
    EXPECT_TRUE(names_in(platform_ram_dir()).empty());
    EXPECT_TRUE(server.wait_idle());
    // The job, the page, and the DELETE of the job that gave no page.
    EXPECT_TRUE(connections_reach(server, 3));
  }
}

// -------------------------------------------------------------------------
// Whole jobs against scripted scanners

// A scanner that ignores "Connection: close" and holds every connection
// open (for ten minutes, or until the client closes): each reply ends at its
// framing, so the scan is over long before.
TEST_F(Download, ScannerThatIgnoresConnectionCloseDoesNotHoldTheJob) {
  std::string a = pattern(30000, 7);
  LoopbackServer server;
  std::vector<std::string> replies = {
      kJobCreated, kChunkedHead + chunk(a) + "0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(a.size()) + "\r\n\r\n" + a, kNoMorePages};
  for (const std::string& r : replies) {
    LoopbackReply held{r};
    held.hold = true;
    server.add(held);
  }
  ScannerRecord record = loopback_record(server.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(read_file("RAM:Scan_0000.pdf"), a);
  EXPECT_EQ(read_file("RAM:Scan_0001.pdf"), a);
  EXPECT_TRUE(test_messages().empty());
  EXPECT_TRUE(server.wait_idle());
}

// Every way a later page can fail ends the job at once: one message that
// says what happened and what was kept, no further page asked for, the job
// deleted, and the pages stored before it kept in order.
TEST_F(Download, AFailedPageEndsTheJobWithOneMessage) {
  const std::string ram = platform_ram_dir();
  std::string a = pattern(20000, 8);
  std::string b = pattern(20000, 9);
  const std::string whole_a = kChunkedHead + chunk(a) + "0\r\n\r\n";
  const std::string whole_b = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + b;
  const std::string kept_two = " Pages 1 to 2 were stored in " + ram + ".";
  struct Case {
    const char* name;
    LoopbackReply third;  // the reply to the third page request
    std::string message;
  };
  const Case cases[] = {
      {"reset at a chunk boundary", resetting(kChunkedHead + chunk(a)),
       "Failed writing document\nThe scanner stopped sending page 3." + kept_two},
      {"closed at a chunk boundary", LoopbackReply{kChunkedHead + chunk(a)},
       "Failed writing document\nThe scanner stopped sending page 3." + kept_two},
      {"shorter than its Content-Length",
       LoopbackReply{"HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + a},
       "Failed writing document\nThe scanner stopped sending page 3." + kept_two},
      {"a header that never ends", LoopbackReply{"HTTP/1.1 200 OK\r\nContent-Ty"},
       "Failed writing document\nThe scanner stopped sending page 3." + kept_two},
      {"neither PDF nor JPEG", LoopbackReply{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nNo page"},
       "Failed writing document\nPage 3 from the scanner is neither PDF nor JPEG." + kept_two},
      {"a 500", LoopbackReply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
       "The scanner ended the scan with an error (HTTP 500)." + kept_two},
      {"no reply at all", LoopbackReply{""}, "The scanner sent no page\n" + kept_two.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_ram();
    filenum = 0;
    test_messages_clear();
    LoopbackServer server;
    server.add(LoopbackReply{kJobCreated});
    server.add(LoopbackReply{whole_a});
    server.add(LoopbackReply{whole_b});
    server.add(c.third);
    server.add(LoopbackReply{whole_a});  // never asked for
    ScannerRecord record = loopback_record(server.port());
    EXPECT_EQ(window_scan(&record), kScanFailed);
    EXPECT_EQ(escl_pages_stored(), 2);
    EXPECT_EQ(test_messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(names_in(ram), (std::vector<std::string>{"Scan_0000.pdf", "Scan_0001.pdf"}));
    EXPECT_EQ(read_file("RAM:Scan_0000.pdf"), a);
    EXPECT_EQ(read_file("RAM:Scan_0001.pdf"), b);
    // The job, three pages, and the DELETE in place of a fourth page.
    ASSERT_TRUE(server.wait_idle());
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[4].rfind("DELETE /eSCL/ScanJobs/1 HTTP/1.1\r\n", 0), 0u) << requests[4];
  }
}

// The first page's own failures keep the message the job had for them,
// with what was kept after it.
TEST_F(Download, AFailedFirstPageSaysNoPageWasStored) {
  struct Case {
    const char* name;
    LoopbackReply first;
    std::string message;
  };
  const Case cases[] = {
      {"404", LoopbackReply{kNoMorePages}, "The scanner sent no page\nNo page was stored."},
      {"500", LoopbackReply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
       "The scanner sent no page\nThe scanner ended the scan with an error (HTTP 500). No page "
       "was stored."},
      {"cut", resetting(kChunkedHead + chunk("%PDF-1")),
       "Failed writing document\nThe scanner stopped sending page 1. No page was stored."},
  };
  escl_set_page_retry_delay_ms(50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_messages_clear();
    LoopbackServer server;
    server.add(LoopbackReply{kJobCreated});
    server.add(c.first);
    ScannerRecord record = loopback_record(server.port());
    EXPECT_EQ(window_scan(&record), kScanFailed);
    EXPECT_EQ(test_messages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(names_in(platform_ram_dir()).empty());
  }
}

// A valid Location, however its blanks are set, names the job.
TEST_F(Download, LocationWithoutOrWithMoreBlanksNamesTheJob) {
  for (const char* header : {"Location:/eSCL/ScanJobs/1", "Location:  /eSCL/ScanJobs/1",
                             "Location:\t/eSCL/ScanJobs/1 ", "location: /eSCL/ScanJobs/1"}) {
    SCOPED_TRACE(header);
    clear_ram();
    filenum = 0;
    test_messages_clear();
    LoopbackServer server;
    server.add(LoopbackReply{std::string("HTTP/1.1 201 Created\r\n") + header +
                             "\r\nContent-Length: 0\r\n\r\n"});
    server.add(LoopbackReply{kChunkedHead + chunk("%PDF-page") + "0\r\n\r\n"});
    server.add(LoopbackReply{kNoMorePages});
    ScannerRecord record = loopback_record(server.port());
    EXPECT_EQ(window_scan(&record), kScanEnded);
    EXPECT_TRUE(test_messages().empty());
    ASSERT_TRUE(server.wait_idle());
    // The job, its page, the request after it and the status that the 404
    // is checked against.
    ASSERT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(server.requests()[1].rfind("GET /eSCL/ScanJobs/1/NextDocument HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(read_file(kFirstPage), "%PDF-page");
  }
}

// The user abandons the job while a page arrives: the connection is closed,
// the page is not stored (nothing of it stays), nothing is shown, and the
// job says so.
TEST_F(Download, AbandonMidPageStoresNothing) {
  static int turns = 0;
  turns = 0;
  platform_set_idle_hook([] {
    if (++turns == 10) platform_request_abort();
  });
  std::string a = pattern(64000, 10);
  LoopbackServer server;
  server.add(LoopbackReply{kJobCreated});
  LoopbackReply slow{kChunkedHead + chunk(a) + "0\r\n\r\n"};
  slow.block_size = 4000;
  slow.pause_ms = 60;
  server.add(slow);
  ScannerRecord record = loopback_record(server.port());
  EXPECT_EQ(window_scan(&record), kScanAbandoned);
  EXPECT_EQ(platform_abort_requested(), 1);
  EXPECT_TRUE(test_messages().empty());
  EXPECT_TRUE(names_in(platform_ram_dir()).empty());
  EXPECT_TRUE(server.wait_idle());
  // The job, the page, and the DELETE of the abandoned job.
  EXPECT_TRUE(connections_reach(server, 3));
  // A pause between two busy replies is abandoned the same way.
  platform_clear_abort();
  turns = 0;
  escl_set_page_retry_delay_ms(1000);
  LoopbackServer busy;
  busy.add(LoopbackReply{kJobCreated});
  busy.add(LoopbackReply{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"});
  ScannerRecord busy_record = loopback_record(busy.port());
  EXPECT_EQ(window_scan(&busy_record), kScanAbandoned);
  EXPECT_TRUE(test_messages().empty());
  EXPECT_TRUE(connections_reach(busy, 3));
}

// The window gets its turn at least once per slice while a page arrives and
// is written, however fast the bytes come. Printed, not asserted.
TEST_F(Download, WindowTurnsWhileALargePageIsWritten) {
  static long long last = 0;
  static long long widest = 0;
  last = 0;
  widest = 0;
  platform_set_idle_hook([] {
    long long now = conn_now_ms();
    if (last != 0 && now - last > widest) widest = now - last;
    last = now;
  });
  std::string page = pattern(32 * 1024 * 1024, 11);
  fetch_page(LoopbackReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                           "\r\n\r\n" + page});
  EXPECT_EQ(fs::file_size(host_path(kFirstPage)), page.size());
  printf("[ figure ] widest gap between window turns during a 32 MiB page: %lld ms\n", widest);
}

// Two instances of the program scan into the same directory at once: every
// page of both is stored whole under a name of its own.
void one_instance_scans(const std::string& dir, unsigned seed) {
  set_fields(dir.c_str(), "Scan", 0);
  LoopbackServer server;
  server.add(LoopbackReply{kJobCreated});
  for (unsigned i = 0; i < 5; i++) {
    LoopbackReply page{kChunkedHead + chunk(pattern(200000, seed * 16 + i)) + "0\r\n\r\n"};
    page.block_size = 50000;
    page.pause_ms = 5;
    server.add(page);
  }
  server.add(LoopbackReply{kNoMorePages});
  ScannerRecord record = loopback_record(server.port());
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_TRUE(test_messages().empty());
}

constexpr char kInstanceEnv[] = "QUILLET_TEST_INSTANCE";

// Starts `args` with the environment plus (or with replaced) `extra`
// entries; the child's process id, -1 when it could not be started.
// Everything the child needs is made before the fork: only exec follows.
pid_t spawn_with(const std::vector<std::string>& args, const std::vector<std::string>& extra);

// Runs it to its end: its exit status, -1 when it could not be run.
int run_with(const std::vector<std::string>& args, const std::vector<std::string>& extra);

TEST_F(Download, TwoInstancesScanningAtOnceShareNothing) {
  if (const char* inner = getenv(kInstanceEnv)) {
    std::string spec = inner;  // "<seed>:<dir>"
    size_t colon = spec.find(':');
    one_instance_scans(spec.substr(colon + 1), static_cast<unsigned>(std::stoul(spec.substr(0, colon))));
    return;
  }
  std::string dir = platform_ram_dir() + "/shared";
  fs::create_directories(dir);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=Download.TwoInstancesScanningAtOnceShareNothing"};
  std::vector<pid_t> children;
  for (unsigned seed : {1u, 2u}) {
    // Each instance has a runtime directory (and so a RAM disk) of its own,
    // as two users' sessions, or two of one user's, would.
    std::string runtime = platform_ram_dir() + "/run" + std::to_string(seed);
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    pid_t pid = spawn_with(args, {std::string(kInstanceEnv) + "=" + std::to_string(seed) + ":" + dir,
                                  "XDG_RUNTIME_DIR=" + runtime});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an instance failed";
  }
  std::vector<std::string> expected_pages;
  for (unsigned seed : {1u, 2u}) {
    for (unsigned i = 0; i < 5; i++) expected_pages.push_back(pattern(200000, seed * 16 + i));
  }
  std::vector<std::string> stored;
  std::vector<std::string> names = names_in(dir);
  ASSERT_EQ(names.size(), 10u) << "files in the shared directory";
  for (int n = 0; n < 10; n++) {
    char name[32];
    snprintf(name, sizeof name, "Scan_%04d.pdf", n);
    EXPECT_EQ(names[static_cast<size_t>(n)], name);
    stored.push_back(read_whole(dir + "/" + name));
  }
  std::sort(stored.begin(), stored.end());
  std::sort(expected_pages.begin(), expected_pages.end());
  EXPECT_TRUE(stored == expected_pages) << "a page was lost, mixed or stored twice";
}

// -------------------------------------------------------------------------
// Names that are taken: any entry, of anyone, of any kind, is never
// followed, opened or changed, and the page takes the next free name.

constexpr char kEntriesEnv[] = "QUILLET_TEST_ENTRIES_DIR";
constexpr uid_t kNobody = 65534;

// Makes the entries that hold Scan_0000 to Scan_0003 in `dir`; the last, a
// file of another user, only when `other_user` can be made (as root).
void plant_entries(const std::string& dir, bool other_user) {
  fs::create_directories(dir + "/outside");
  fs::create_symlink(dir + "/outside/target.pdf", dir + "/Scan_0000.pdf");  // dangling
  ASSERT_EQ(mkfifo((dir + "/Scan_0001.pdf").c_str(), 0666), 0);
  {
    std::ofstream mine(dir + "/Scan_0002.pdf", std::ios::binary);
    mine << "my own unreadable file";
  }
  ASSERT_EQ(chmod((dir + "/Scan_0002.pdf").c_str(), 0200), 0);
  if (other_user) {
    std::ofstream theirs(dir + "/Scan_0003.pdf", std::ios::binary);
    theirs << "another user's file";
  }
}

// Fetches one page into `dir` and checks what it leaves. `free_name` is the
// first name that no planted entry holds.
void existing_entries_checks(const std::string& dir, const char* free_name) {
  set_fields(dir.c_str(), "Scan", 0);
  filenum = 0;
  test_messages_clear();
  fetch_page(LoopbackReply{kChunkedHead + chunk("the page") + "0\r\n\r\n"});
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(read_whole(dir + "/" + free_name), "the page");
  EXPECT_FALSE(fs::exists(dir + "/outside/target.pdf")) << "the link was followed";
  EXPECT_TRUE(fs::is_symlink(dir + "/Scan_0000.pdf"));
  EXPECT_TRUE(fs::is_fifo(dir + "/Scan_0001.pdf"));
  struct stat st{};
  ASSERT_EQ(stat((dir + "/Scan_0002.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0200u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(strlen("my own unreadable file")));
}

TEST_F(Download, TakenNamesAreNeverFollowedOpenedOrChanged) {
  if (const char* inner = getenv(kEntriesEnv)) {
    existing_entries_checks(inner, "Scan_0004.pdf");
    return;
  }
  std::string base = platform_ram_dir() + "/entries";
  fs::create_directories(base);
  if (geteuid() != 0) {
    // Unprivileged already: file modes matter as they do for a user.
    plant_entries(base, false);
    existing_entries_checks(base, "Scan_0003.pdf");
    return;
  }
  // Root ignores file modes: the checks run as an unprivileged user, in a
  // directory of that user's, beside a file of root's.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The probe runs a whole small test as that user, its fixture included
  // (which copies the drawer's pictures), so that a build directory the
  // user can enter but not wholly read (a clone under root's 0700 home)
  // skips here instead of failing inside.
  std::string probe_runtime = "/tmp/quillet-entries-probe-" + std::to_string(getpid());
  fs::create_directories(probe_runtime);
  chmod(probe_runtime.c_str(), 0700);
  lchown(probe_runtime.c_str(), kNobody, kNobody);
  int probe = run_with({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                        "--gtest_filter=Download.OtherStatusMakesNothing"},
                       {"XDG_RUNTIME_DIR=" + probe_runtime, "HOME=" + probe_runtime});
  std::error_code probe_ignored;
  fs::remove_all(probe_runtime, probe_ignored);
  if (probe != 0) {
    GTEST_SKIP() << "this test cannot run itself as an unprivileged user here (setpriv, or the "
                    "build directory and the drawer's pictures are not all readable by other users)";
  }
  std::string top = "/tmp/quillet-entries-" + std::to_string(getpid());
  std::string dir = top + "/out";
  std::string runtime = top + "/run";
  fs::create_directories(dir);
  fs::create_directories(runtime);
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  plant_entries(dir, true);
  for (const std::string& p : {dir, runtime, dir + "/outside", dir + "/Scan_0002.pdf"}) {
    ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  ASSERT_EQ(lchown((dir + "/Scan_0000.pdf").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod((dir + "/Scan_0003.pdf").c_str(), 0600), 0);  // root's, unreadable to the user
  int result = run_with({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                         "--gtest_filter=Download.TakenNamesAreNeverFollowedOpenedOrChanged"},
                        {std::string(kEntriesEnv) + "=" + dir, "XDG_RUNTIME_DIR=" + runtime,
                         "HOME=" + runtime});
  EXPECT_EQ(result, 0) << "the checks as an unprivileged user failed";
  EXPECT_EQ(read_whole(dir + "/Scan_0003.pdf"), "another user's file");
  EXPECT_EQ(read_whole(dir + "/Scan_0004.pdf"), "the page");
  std::error_code ignored;
  fs::remove_all(top, ignored);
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

  // The output directory is full: the write fails with the reason, and no
  // partial page stays.
  std::string full_out = runtime + "/full-out";
  ASSERT_TRUE(mount_small(full_out));
  set_fields(full_out.c_str(), "Scan", 0);
  for (const std::string& reply : {plain, chunked}) {
    filenum = 0;
    PageArrival arrival;
    EXPECT_EQ(fetch_page(LoopbackReply{reply}, nullptr, &arrival), kDocumentUnstorable);
    EXPECT_EQ(arrival.error, ENOSPC);
    EXPECT_TRUE(names_in(full_out).empty()) << "an incomplete page stayed";
  }

  // A small page still fits.
  EXPECT_EQ(fetch_page(LoopbackReply{"HTTP/1.0 200 OK\r\n\r\nsmall"}), kDocumentArrived);
  fs::remove(full_out + "/Scan_0000.pdf");

  // The scan job stops at the page that did not fit, after the one that
  // did: one message with the directory, the reason and what was kept, and
  // no further page is requested.
  {
    LoopbackServer server;
    server.add(LoopbackReply{kJobCreated});
    server.add(LoopbackReply{"HTTP/1.0 200 OK\r\n\r\n%PDF-small"});
    for (int i = 0; i < 3; i++) server.add(LoopbackReply{plain});
    ScannerRecord record = loopback_record(server.port());
    filenum = 0;
    test_messages_clear();
    EXPECT_EQ(window_scan(&record), kScanFailed);
    EXPECT_EQ(test_messages(),
              std::vector<std::string>{"Failed writing document\nCannot store pages in " + full_out +
                                       ": No space left on device. Page 1 was stored in " +
                                       full_out + "."});
    EXPECT_EQ(names_in(full_out), std::vector<std::string>{"Scan_0000.pdf"});
    // The job, two pages, and the DELETE of the job ended by the failure.
    EXPECT_TRUE(connections_reach(server, 4)) << "a further page was requested";
    fs::remove(full_out + "/Scan_0000.pdf");
  }

  // Out of inodes in the middle of a feeder job: the page's file cannot be
  // made, and the pages stored before it are said.
  std::string few_inodes = runtime + "/few-inodes";
  fs::create_directories(few_inodes);
  ASSERT_EQ(mount("tmpfs", few_inodes.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  "size=1m,nr_inodes=4,mode=0700"),
            0)
      << strerror(errno);
  {
    set_fields(few_inodes.c_str(), "Scan", 0);
    LoopbackServer server;
    server.add(LoopbackReply{kJobCreated});
    for (int i = 0; i < 8; i++) server.add(LoopbackReply{"HTTP/1.0 200 OK\r\n\r\n%PDF-small"});
    ScannerRecord record = loopback_record(server.port());
    filenum = 0;
    test_messages_clear();
    EXPECT_EQ(window_scan(&record), kScanFailed);
    int stored = static_cast<int>(names_in(few_inodes).size());
    ASSERT_GE(stored, 2) << "the file system took fewer files than expected";
    EXPECT_EQ(test_messages(),
              std::vector<std::string>{"Failed writing scanned document\nCannot store pages in " +
                                       few_inodes + ": No space left on device. Pages 1 to " +
                                       std::to_string(stored) + " were stored in " + few_inodes +
                                       "."});
    // The job, the pages stored, the one refused, and the DELETE.
    EXPECT_TRUE(connections_reach(server, stored + 3)) << "a further page was requested";
  }
  set_fields(full_out.c_str(), "Scan", 0);

  // A full RAM disk does not matter to a page stored elsewhere: nothing of
  // it is staged there any more.
  std::string out = runtime + "/out";
  fs::create_directories(out);
  set_fields(out.c_str(), "Scan", 0);
  clear_ram();
  ASSERT_TRUE(mount_small(platform_ram_dir()));
  for (const std::string& reply : {plain, chunked}) {
    filenum = 0;
    test_messages_clear();
    EXPECT_EQ(fetch_page(LoopbackReply{reply}), kDocumentArrived);
    EXPECT_EQ(read_whole(out + "/Scan_0000.pdf"), kBigPage);
    EXPECT_TRUE(names_in(platform_ram_dir()).empty());
    fs::remove(out + "/Scan_0000.pdf");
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

pid_t spawn_with(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = extra;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++) {
    bool replaced = false;
    for (const std::string& x : extra) {
      if (strncmp(*e, x.c_str(), x.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& x : env_copy) envp.push_back(x.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int run_with(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  pid_t pid = spawn_with(args, extra);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Download, FullDiskOrNoInodesEndTheJobWithOneMessage) {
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
  inner.push_back("--gtest_filter=Download.FullDiskOrNoInodesEndTheJobWithOneMessage");
  EXPECT_EQ(run(inner, true), 0) << "the checks inside the mount namespace failed";
}

}  // namespace
