// The ways a page's body reaches its file, side by side: the copy path,
// splice through a pipe (at its full size and at 64 KiB, and falling back to
// the copy with bytes in the pipe), and TLS read in blocks of many records.
// Every framing gives the same outcome on every path: the real page
// download, the real main window's fields and requesters, a loopback server
// that speaks plain HTTP or TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "escl/naming.h"
#include "escl/scan.h"
#include "net/network.h"
#include "net/splice.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "tests/support/loopback_server.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace fs = std::filesystem;

namespace {

constexpr char kRequest[] = "GET /eSCL/ScanJobs/1/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr size_t kPageSize = 600 * 1024;  // several moves through a pipe of either size
constexpr size_t kSendBlock = 150000;     // the server sends the reply in pieces
constexpr int kSendPauseMs = 3;

struct Path {
  const char* name;
  int faults;    // splice_set_test_faults
  bool tls;      // the page comes over TLS
  bool spliced;  // some of a plain page's bytes go by splice
};

const Path kPaths[] = {
    {"copy (splice refused at once)", kSpliceFaultRefused, false, false},
    {"splice", 0, false, true},
    {"splice through a 64 KiB pipe", kSpliceFaultFixedPipe, false, true},
    {"splice falling back with bytes in the pipe", kSpliceFaultFixedPipe | kSpliceFaultFileRefuses,
     false, true},
    {"TLS in blocks", 0, true, false},
};

// A page of `size` bytes that begins as a PDF does.
std::string pdf_bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 31 + seed + i / 997) & 0xff);
  bytes.replace(0, 5, "%PDF-");
  return bytes;
}

std::string ram_path(const std::string& name) { return platform_ram_dir() + "/" + name; }

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> names_in_ram() {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(platform_ram_dir(), ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void clear_ram() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(platform_ram_dir(), ignored)) {
    fs::remove_all(entry.path(), ignored);
  }
}

LoopbackReply on_path(const Path& path, std::string bytes) {
  LoopbackReply reply{std::move(bytes)};
  reply.block_size = kSendBlock;
  reply.pause_ms = kSendPauseMs;
  reply.tls = path.tls;
  return reply;
}

// Connects as the scan job does for a plain or an HTTPS scanner.
bool connect_on(const Path& path, Connection* conn, uint16_t port) {
  if (path.tls) return connect_service(conn, "127.0.0.1", port, kTransportTls, nullptr) == kServiceConnected;
  return connect_printer(conn, "127.0.0.1", port) == 1;
}

// One NextDocument exchange as the scan job runs it: the page received into
// RAM: and, when it arrived whole, named Scan_NNNN.pdf. receive_document's
// result.
int fetch_page(const Path& path, const LoopbackReply& reply) {
  LoopbackServer server;
  server.add(reply);
  Connection conn;
  EXPECT_TRUE(connect_on(path, &conn, server.port()));
  if (conn.fd < 0) return -100;
  EXPECT_EQ(send_message(&conn, kRequest, static_cast<int32_t>(strlen(kRequest))), 1);
  HttpResponseInfo info;
  http_response_init(&info);
  std::string dir;
  EXPECT_TRUE(naming_begin("RAM:", "Scan", 0, &dir));
  PageFile page;
  PageArrival arrival;
  int result = receive_document(&conn, &info, dir.c_str(), &page, &arrival);
  if (result == kDocumentArrived) {
    EXPECT_EQ(naming_claim(&page, 0), kLinkDone);
    page_file_close(&page);
  }
  EXPECT_EQ(conn.fd, -1) << "the connection stayed open";
  EXPECT_EQ(info.status, 200);
  EXPECT_TRUE(server.wait_idle());
  return result;
}

ScannerRecord loopback_record(const Path& path, uint16_t port) {
  ScannerRecord record{};
  snprintf(record.name, sizeof record.name, "Loopback");
  snprintf(record.address, sizeof record.address, "127.0.0.1");
  record.port = port;
  record.scheme = path.tls ? kSchemeHttps : kSchemeHttp;
  record.version_major = 2;
  record.version_minor = 63;
  return record;
}

class PagePaths : public testing::Test {
 protected:
  void SetUp() override {
    test_ui_start();
    clear_ram();
    ui_set_text(objects[obj_directory], "RAM:");
    ui_set_text(objects[obj_filename], "Scan");
    ui_chooser_set(objects[obj_format_chooser], 0);
  }
  void TearDown() override {
    clear_ram();
    splice_set_test_faults(0);
    network_set_idle_limit_ms(0);
    platform_set_idle_hook(nullptr);
    platform_clear_abort();
  }
  // Each case starts from an empty RAM: and no messages, on `path`.
  void begin(const Path& path) {
    clear_ram();
    filenum = 0;
    test_messages_clear();
    splice_set_test_faults(path.faults);
  }
};

struct Framing {
  const char* name;
  LoopbackReply (*reply)(const Path& path, const std::string& page);
  bool stored;         // the page is stored (under Scan_0000.pdf)
  size_t stored_size;  // its size, a prefix of the page
  bool tls_only;       // a failure only TLS has
};

const std::string kLengthHead = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: ";

std::string hex(size_t n) {
  char text[32];
  snprintf(text, sizeof text, "%zx", n);
  return text;
}

const Framing kFramings[] = {
    {"Content-Length",
     [](const Path& p, const std::string& page) {
       return on_path(p, kLengthHead + std::to_string(page.size()) + "\r\n\r\n" + page);
     },
     true, kPageSize, false},
    {"close-delimited",
     [](const Path& p, const std::string& page) { return on_path(p, "HTTP/1.0 200 OK\r\n\r\n" + page); },
     true, kPageSize, false},
    {"longer than its Content-Length: ends at the length",
     [](const Path& p, const std::string& page) {
       return on_path(p, kLengthHead + std::to_string(page.size() / 2) + "\r\n\r\n" + page);
     },
     true, kPageSize / 2, false},
    {"chunked, which no splice takes",
     [](const Path& p, const std::string& page) {
       return on_path(p, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(page.size()) +
                             "\r\n" + page + "\r\n0\r\n\r\n");
     },
     true, kPageSize, false},
    {"Content-Length cut by the close",
     [](const Path& p, const std::string& page) {
       return on_path(p, kLengthHead + std::to_string(page.size() + 1) + "\r\n\r\n" + page);
     },
     false, 0, false},
    {"close-delimited cut by a reset",
     [](const Path& p, const std::string& page) {
       LoopbackReply r = on_path(p, "HTTP/1.0 200 OK\r\n\r\n" + page);
       r.reset = true;
       return r;
     },
     false, 0, false},
    {"Content-Length cut by silence",
     [](const Path& p, const std::string& page) {
       LoopbackReply r = on_path(p, kLengthHead + std::to_string(page.size() + 1) + "\r\n\r\n" + page);
       r.hold = true;
       return r;
     },
     false, 0, false},
    {"close-delimited ended by a broken record",
     [](const Path& p, const std::string& page) {
       LoopbackReply r = on_path(p, "HTTP/1.0 200 OK\r\n\r\n" + page);
       r.tls_broken_record = true;
       return r;
     },
     false, 0, true},
};

TEST_F(PagePaths, EveryFramingEndsTheSameOnEveryPath) {
  network_set_idle_limit_ms(400);
  std::string page = pdf_bytes(kPageSize, 1);
  for (const Path& path : kPaths) {
    for (const Framing& framing : kFramings) {
      if (framing.tls_only && !path.tls) continue;
      SCOPED_TRACE(std::string(path.name) + ": " + framing.name);
      begin(path);
      int result = fetch_page(path, framing.reply(path, page));
      EXPECT_TRUE(test_messages().empty()) << "the transport shows nothing";
      if (framing.stored) {
        EXPECT_EQ(result, kDocumentArrived);
        EXPECT_EQ(names_in_ram(), std::vector<std::string>{"Scan_0000.pdf"});
        EXPECT_TRUE(read_whole(ram_path("Scan_0000.pdf")) == page.substr(0, framing.stored_size));
      } else {
        EXPECT_EQ(result, kDocumentCut);
        EXPECT_TRUE(names_in_ram().empty()) << "a page that did not arrive whole left a file";
      }
    }
    // Whether a plain page's bytes really went the way the path says: by
    // splice, all of them but the first ones, or some of them before the
    // fall-back (TLS never reaches splice).
    if (path.tls) continue;
    begin(path);
    fetch_page(path, kFramings[0].reply(path, page));
    long long moved = splice_moved_bytes();
    if (!path.spliced) {
      EXPECT_EQ(moved, 0);
    } else if ((path.faults & kSpliceFaultFileRefuses) != 0) {
      EXPECT_GT(moved, 0);
      EXPECT_LT(moved, static_cast<long long>(kPageSize - kSpliceAfterBytes));
    } else {
      EXPECT_GE(moved, static_cast<long long>(kPageSize / 2));
    }
  }
}

// Stop while a page arrives: nothing is stored and nothing shown, on every
// path.
TEST_F(PagePaths, StopInTheMiddleStoresNothing) {
  static int turns = 0;
  platform_set_idle_hook([] {
    if (++turns == 4) platform_request_abort();
  });
  std::string page = pdf_bytes(kPageSize, 2);
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    begin(path);
    turns = 0;
    platform_clear_abort();
    LoopbackReply slow = on_path(path, kLengthHead + std::to_string(page.size()) + "\r\n\r\n" + page);
    slow.block_size = 40000;
    slow.pause_ms = 30;
    EXPECT_EQ(fetch_page(path, slow), kDocumentAbandoned);
    EXPECT_EQ(network_abandoned(), 1);
    EXPECT_TRUE(test_messages().empty());
    EXPECT_TRUE(names_in_ram().empty());
  }
}

// What a page is, checked by the scan job from its first bytes: a JPEG where
// a PDF was asked for is kept under its own extension, a text is not kept
// and ends the job.
TEST_F(PagePaths, ThePageTypeCheckSeesTheFirstBytesOnEveryPath) {
  const std::string kJobCreated =
      "HTTP/1.1 201 Created\r\nLocation: /eSCL/ScanJobs/1\r\nContent-Length: 0\r\n\r\n";
  const std::string kNoMorePages = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  std::string jpeg = pdf_bytes(kPageSize, 3).replace(0, 5, "\xff\xd8\xff\xe0J");
  std::string text = "Internal error: no page.\n" + std::string(kPageSize, 'x');
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    begin(path);
    LoopbackServer server;
    server.add(on_path(path, kJobCreated));
    for (const std::string& body : {jpeg, text}) {
      server.add(on_path(path, "HTTP/1.0 200 OK\r\n\r\n" + body));
    }
    server.add(on_path(path, kNoMorePages));
    ScannerRecord record = loopback_record(path, server.port());
    EXPECT_EQ(window_scan(&record), kScanFailed);
    EXPECT_EQ(test_messages(),
              std::vector<std::string>{"Failed writing document\nPage 2 from the scanner is neither "
                                       "PDF nor JPEG. Page 1 was stored in " + platform_ram_dir() + "."});
    EXPECT_EQ(names_in_ram(), std::vector<std::string>{"Scan_0000.jpg"});
    EXPECT_TRUE(read_whole(ram_path("Scan_0000.jpg")) == jpeg);
    EXPECT_TRUE(server.wait_idle());
  }
}

}  // namespace
