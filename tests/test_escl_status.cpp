// Status and identification against the project's scanner simulator on
// 127.0.0.1:80 and :443, inside the test's own network namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "escl/scan.h"
#include "escl/device.h"
#include "platform/paths.h"
#include "tests/support/loopback_server.h"
#include "tests/support/ui_fixture.h"
#include "tests/test_escl_sim.h"

namespace {

const char* const kHost = "127.0.0.1";

class Exchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_ui_start(); }
  void SetUp() override {
    std::string why = sim_unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    test_messages_clear();
  }
  void TearDown() override { sim_stop(sim); }

  // Starts the simulator; the test fails when it does not come up.
  void start(const std::vector<std::string>& args) { ASSERT_TRUE(sim_start(sim, args)) << "simulator"; }

  std::string log() { return read_whole_file(sim.log_path); }

  SimProcess sim;
};

ScannerRecord record_on(int port) {
  ScannerRecord r{};
  snprintf(r.name, sizeof r.name, "%s", "Selected scanner");
  snprintf(r.address, sizeof r.address, "%s", kHost);
  snprintf(r.root, sizeof r.root, "%s", kDefaultRootPath);
  r.port = port;
  r.version_major = 2;
  r.version_minor = 63;
  return r;
}

// ---------------------------------------------------------------------------
// Status

struct StatusCase {
  const char* what;
  std::vector<std::string> args;
  int expected;
};

class Status : public Exchange, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Status, OnlyTheStateIdleInTheBodyGivesOne) {
  const StatusCase& c = GetParam();
  std::vector<std::string> args = {"--listen", "127.0.0.1:80"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  start(args);
  ScannerRecord r = record_on(80);
  EXPECT_EQ(get_escl_scanner_status(&r), c.expected) << c.what;
  EXPECT_TRUE(test_messages().empty());
  // The request as the scanner received it.
  char request[kRequestBufferSize];
  int32_t n = write_http_scan_status(request, kHost);
  EXPECT_EQ(log(), std::string(request, static_cast<size_t>(n)));
}

const StatusCase kStatusCases[] = {
    {"Idle", {"--state", "Idle"}, 1},
    {"Processing", {"--state", "Processing"}, 0},
    {"idle in small letters", {"--state", "idle"}, 0},
    {"Idle with status 503", {"--state", "Idle", "--status-code", "503"}, 1},
    {"Processing with status 503", {"--state", "Processing", "--status-code", "503"}, 0},
    {"empty state element", {"--state", ""}, 0},
};
INSTANTIATE_TEST_SUITE_P(Simulator, Status, ::testing::ValuesIn(kStatusCases));

TEST_F(Exchange, StatusWithoutBodyGivesZero) {
  start({"--listen", "127.0.0.1:80", "--status-empty"});
  ScannerRecord r = record_on(80);
  EXPECT_EQ(get_escl_scanner_status(&r), 0);
  EXPECT_TRUE(test_messages().empty());
}

TEST_F(Exchange, StatusOfAScannerThatIsNotThereGivesZeroAndShowsNothing) {
  ScannerRecord r = record_on(80);
  EXPECT_EQ(get_escl_scanner_status(&r), 0);
  EXPECT_TRUE(test_messages().empty());
}

// Replies are held in memory: a RAM disk that cannot be used does not
// matter to the status or the identification.
TEST_F(Exchange, StatusAndIdentificationNeedNoRamDisk) {
  start({"--listen", "127.0.0.1:80"});
  std::string ram = platform_ram_dir();
  ASSERT_FALSE(ram.empty());
  ASSERT_EQ(chmod(ram.c_str(), 0755), 0);  // no longer private: refused as RAM:
  ScannerRecord r = record_on(80);
  int status = get_escl_scanner_status(&r);
  ScannerRecord found{};
  int port = check_if_escl_scanner(kHost, &found);
  chmod(ram.c_str(), 0700);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(port, 80);
  EXPECT_TRUE(test_messages().empty());
}

// ---------------------------------------------------------------------------
// Identification

TEST_F(Exchange, ScannerOnPort80IsIdentified) {
  start({"--listen", "127.0.0.1:80", "--listen", "127.0.0.1:443", "--make-model",
         "Quillet Flatbed 2400", "--version", "2.63"});
  ScannerRecord r{};
  EXPECT_EQ(check_if_escl_scanner(kHost, &r), 80);
  EXPECT_STREQ(r.name, "Quillet Flatbed 2400");
  EXPECT_STREQ(r.address, kHost);
  EXPECT_EQ(r.port, 80);
  EXPECT_EQ(r.version_major, 2);
  EXPECT_EQ(r.version_minor, 63);
  EXPECT_EQ(r.scheme, kSchemeHttp);
  EXPECT_STREQ(r.root, "/eSCL");
  // One capabilities request, exactly as composed. Port 443 was asked at
  // the same time: its ClientHello, which this plain server leaves
  // unanswered, is all it got before port 80's answer closed it.
  char request[kRequestBufferSize];
  int32_t n = write_http_scan_capabilities(request, kHost);
  std::string requests = log();
  EXPECT_EQ(count_occurrences(requests, std::string(request, static_cast<size_t>(n))), 1);
  EXPECT_EQ(count_occurrences(requests, "GET "), 1);
}

TEST_F(Exchange, NotFoundOnPort80AndFoundOn443GivesPort443WithABareHost) {
  start({"--listen", "127.0.0.1:80,caps=404", "--listen", "127.0.0.1:443", "--make-model",
         "Quillet Sheetfeed 10", "--version", "2.1"});
  ScannerRecord r{};
  EXPECT_EQ(check_if_escl_scanner(kHost, &r), 443);
  EXPECT_STREQ(r.name, "Quillet Sheetfeed 10");
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.version_major, 2);
  EXPECT_EQ(r.version_minor, 1);
  // Both requests carry the address without a port.
  std::string requests = log();
  EXPECT_EQ(count_occurrences(requests, "GET /eSCL/ScannerCapabilities HTTP/1.1\r\nHost: 127.0.0.1\r\n"), 2);
  EXPECT_EQ(count_occurrences(requests, "127.0.0.1:"), 0);
}

// A refused port 80 makes port 443 the next try (tests/test_tls_scanner.cpp);
// with both refused there is no connection.
TEST_F(Exchange, RefusedPorts80And443GiveMinusOneAndLeaveTheRecord) {
  ScannerRecord r;
  memset(&r, 0x5A, sizeof r);
  ScannerRecord before = r;
  EXPECT_EQ(check_if_escl_scanner(kHost, &r), kIdentifyNoConnection);
  EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
}

TEST_F(Exchange, NotFoundOnPort80AndRefused443GivesZeroWithTheAddressOnly) {
  start({"--listen", "127.0.0.1:80,caps=404"});
  ScannerRecord r = record_on(80);
  snprintf(r.name, sizeof r.name, "%s", "Earlier name");
  r.version_major = 7;
  r.version_minor = 8;
  snprintf(r.address, sizeof r.address, "%s", "old");
  EXPECT_EQ(check_if_escl_scanner(kHost, &r), kIdentifyNone);
  EXPECT_STREQ(r.address, kHost);
  EXPECT_EQ(r.port, 0);
  EXPECT_STREQ(r.name, "Earlier name");
  EXPECT_EQ(r.version_major, 7);
  EXPECT_EQ(r.version_minor, 8);
}

TEST_F(Exchange, NotFoundOnBothPortsGivesZero) {
  start({"--listen", "127.0.0.1:80", "--listen", "127.0.0.1:443", "--capabilities-status", "404"});
  ScannerRecord r{};
  EXPECT_EQ(check_if_escl_scanner(kHost, &r), kIdentifyNone);
  EXPECT_EQ(r.port, 0);
  EXPECT_STREQ(r.address, kHost);
}

struct IdentityCase {
  const char* make_model;
  const char* version;
  const char* name;  // expected name
  int major, minor;
};

class Identity : public Exchange, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, NameAndVersionComeFromTheCapabilities) {
  const IdentityCase& c = GetParam();
  start({"--listen", "127.0.0.1:80", "--make-model", c.make_model, "--version", c.version});
  ScannerRecord r;
  memset(&r, 0x5A, sizeof r);
  EXPECT_EQ(check_if_escl_scanner(kHost, &r), 80);
  EXPECT_STREQ(r.name, c.name);
  EXPECT_EQ(r.version_major, c.major) << c.version;
  EXPECT_EQ(r.version_minor, c.minor) << c.version;
  EXPECT_STREQ(r.address, kHost);
  EXPECT_EQ(r.port, 80);
}

const IdentityCase kIdentityCases[] = {
    {"Quillet Flatbed 2400", "2.63", "Quillet Flatbed 2400", 2, 63},
    {"Quillet Flatbed 2400", "2.6", "Quillet Flatbed 2400", 2, 6},
    {"Quillet Flatbed 2400", "2.0", "Quillet Flatbed 2400", 2, 0},
    {"Quillet Flatbed 2400", "10.1", "Quillet Flatbed 2400", 10, 0},
    {"Quillet Flatbed 2400", "3", "Quillet Flatbed 2400", 3, 0},
    // No version value: 0 and 0.
    {"Quillet Flatbed 2400", "", "Quillet Flatbed 2400", 0, 0},
    // No make-and-model value: the address stands in.
    {"", "2.63", "127.0.0.1", 2, 63},
    // Exactly 47 bytes fit whole.
    {"Quillet Wide Format Production Scanner 4700 XLT", "2.63",
     "Quillet Wide Format Production Scanner 4700 XLT", 2, 63},
    // Longer names are cut to 47 bytes ...
    {"Quillet Wide Format Production Scanner 4700 XLT Duplex", "2.63",
     "Quillet Wide Format Production Scanner 4700 XLT", 2, 63},
    // ... or fewer, so that no UTF-8 character is cut in half: bytes 47 and
    // 48 are the "ö".
    {"Quillet Großformat-Scanner für Büro Übergröße A3", "2.63",
     "Quillet Großformat-Scanner für Büro Übergr", 2, 63},
};
INSTANTIATE_TEST_SUITE_P(Simulator, Identity, ::testing::ValuesIn(kIdentityCases));

// A held connection does not hold the exchange: every request asks the
// scanner to close, and the simulator honours that.
TEST_F(Exchange, AScannerThatHoldsConnectionsOpenDoesNotHoldTheExchanges) {
  start({"--listen", "127.0.0.1:80", "--listen", "127.0.0.1:443", "--hold-open", "--idle-timeout",
         "240"});
  ScannerRecord r{};
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(check_if_escl_scanner(kHost, &r), 80);
  EXPECT_EQ(get_escl_scanner_status(&r), 1);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  printf("[ figure ] identification + status against a holding scanner: %.1f ms\n", ms);
  EXPECT_EQ(count_occurrences(log(), "\r\nConnection: close\r\n"), 1);
  EXPECT_EQ(count_occurrences(log(), "\r\nConnection: Close\r\n"), 1);
}

// ---------------------------------------------------------------------------
// Documents in the structure of real scanners, served as raw replies on
// port 80.

std::string fixture(const char* name) {
  return read_whole_file(std::string(QUILLET_TEST_DATA) + "/escl/" + name);
}

std::string reply_200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class Documents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_ui_start(); }
  void SetUp() override {
    std::string why = ports_unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    test_messages_clear();
  }
};

struct DocumentCase {
  const char* file;
  const char* name;
  int major, minor;
};

const DocumentCase kDocumentCases[] = {
    // Only the first version element counts; later ones are never reached.
    {"capabilities.xml", "Quillet Flatbed 2400", 2, 63},
    {"capabilities_model_first.xml", "Quillet Sheetfeed 10", 2, 1},
    {"capabilities_no_model.xml", "127.0.0.1", 2, 63},
    {"capabilities_no_version.xml", "Quillet Flatbed 2400", 0, 0},
};

TEST_F(Documents, IdentificationReadsTheCapabilitiesDocument) {
  for (const DocumentCase& c : kDocumentCases) {
    LoopbackServer server(80);
    ASSERT_EQ(server.port(), 80);
    LoopbackReply reply;
    reply.bytes = reply_200(fixture(c.file));
    server.add(reply);
    ScannerRecord r;
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(check_if_escl_scanner(kHost, &r), 80) << c.file;
    EXPECT_STREQ(r.name, c.name) << c.file;
    EXPECT_EQ(r.version_major, c.major) << c.file;
    EXPECT_EQ(r.version_minor, c.minor) << c.file;
    ASSERT_TRUE(server.wait_idle());
    ASSERT_EQ(server.requests().size(), 1u);
    char request[kRequestBufferSize];
    int32_t n = write_http_scan_capabilities(request, kHost);
    EXPECT_EQ(server.requests()[0], std::string(request, static_cast<size_t>(n)));
  }
}

struct StatusDocumentCase {
  const char* status_line;
  const char* file;
  int expected;
};

TEST_F(Documents, StatusReadsTheStateWhateverTheReplyStatus) {
  const StatusDocumentCase cases[] = {
      {"HTTP/1.1 200 OK", "status_idle.xml", 1},
      {"HTTP/1.1 503 Service Unavailable", "status_idle.xml", 1},
      {"HTTP/1.0 404 Not Found", "status_idle.xml", 1},
      {"HTTP/1.1 200 OK", "status_processing.xml", 0},
      // The state is found by its namespace, whatever the prefix.
      {"HTTP/1.1 200 OK", "status_other_prefix.xml", 1},
  };
  for (const StatusDocumentCase& c : cases) {
    LoopbackServer server(80);
    ASSERT_EQ(server.port(), 80);
    std::string body = fixture(c.file);
    LoopbackReply reply;
    reply.bytes = std::string(c.status_line) + "\r\nContent-Type: text/xml\r\n\r\n" + body;
    server.add(reply);
    ScannerRecord r = record_on(80);
    EXPECT_EQ(get_escl_scanner_status(&r), c.expected) << c.status_line << " " << c.file;
    ASSERT_TRUE(server.wait_idle());
  }
  EXPECT_TRUE(test_messages().empty());
}

std::string hex(size_t n) {
  char text[32];
  snprintf(text, sizeof text, "%zx", n);
  return text;
}

std::string chunked_200(const std::string& body, size_t size) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += size) {
    std::string piece = body.substr(at, size);
    out += hex(piece.size()) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Chunked documents in 7-byte chunks: chunk boundaries fall inside the
// values, and the element reader still sees the document alone.
TEST_F(Documents, ChunkedDocumentsAreReadDecoded) {
  {
    LoopbackServer server(80);
    ASSERT_EQ(server.port(), 80);
    server.add(LoopbackReply{chunked_200(fixture("capabilities.xml"), 7), {}, 0});
    ScannerRecord r{};
    EXPECT_EQ(check_if_escl_scanner(kHost, &r), 80);
    EXPECT_STREQ(r.name, "Quillet Flatbed 2400");
    EXPECT_EQ(r.version_major, 2);
    EXPECT_EQ(r.version_minor, 63);
    ASSERT_TRUE(server.wait_idle());
  }
  for (const char* file : {"status_idle.xml", "status_processing.xml"}) {
    LoopbackServer server(80);
    ASSERT_EQ(server.port(), 80);
    LoopbackReply reply{chunked_200(fixture(file), 7)};
    reply.block_size = 11;  // and the network cuts elsewhere again
    server.add(reply);
    ScannerRecord r = record_on(80);
    EXPECT_EQ(get_escl_scanner_status(&r), std::string(file) == "status_idle.xml" ? 1 : 0) << file;
    ASSERT_TRUE(server.wait_idle());
  }
  EXPECT_TRUE(test_messages().empty());
}

// An interim reply before the real one is skipped.
TEST_F(Documents, InterimReplyBeforeTheStatusIsSkipped) {
  LoopbackServer server(80);
  ASSERT_EQ(server.port(), 80);
  server.add(LoopbackReply{"HTTP/1.1 100 Continue\r\n\r\n" + reply_200(fixture("status_idle.xml"))});
  ScannerRecord r = record_on(80);
  EXPECT_EQ(get_escl_scanner_status(&r), 1);
  ASSERT_TRUE(server.wait_idle());
}

// A 50 MB status body ends its exchange as failed, as a document without a
// state does, without filling anything; so does an over-large capabilities
// document, which is no scanner's.
TEST_F(Documents, OverLargeDocumentsFailTheirExchange) {
  const size_t fifty_mb = 50u * 1024 * 1024;
  std::string padding(fifty_mb, ' ');
  {
    LoopbackServer server(80);
    ASSERT_EQ(server.port(), 80);
    server.add(LoopbackReply{reply_200(fixture("status_idle.xml") + padding)});
    ScannerRecord r = record_on(80);
    EXPECT_EQ(get_escl_scanner_status(&r), 0);
    EXPECT_TRUE(server.wait_idle(30000));
  }
  {
    LoopbackServer server(80);
    ASSERT_EQ(server.port(), 80);
    server.add(LoopbackReply{"HTTP/1.0 200 OK\r\n\r\n" + fixture("capabilities.xml") + padding});
    ScannerRecord r{};
    EXPECT_EQ(check_if_escl_scanner(kHost, &r), kIdentifyNone);
    EXPECT_EQ(r.port, 0);
    EXPECT_TRUE(server.wait_idle(30000));
  }
  EXPECT_TRUE(test_messages().empty());
}

// A service at its own port and root path is asked there, and the record
// keeps where it was found.
TEST_F(Documents, ServiceIsIdentifiedAtItsOwnPortAndRoot) {
  LoopbackServer server;
  server.add(LoopbackReply{reply_200(fixture("capabilities.xml"))});
  ScannerService service{};
  service.scheme = kSchemeHttp;
  snprintf(service.address, sizeof service.address, "%s", kHost);
  service.port = server.port();
  snprintf(service.root, sizeof service.root, "%s", "/8a7f0e3c-uuid");
  ScannerRecord r{};
  EXPECT_EQ(identify_service(&service, &r), static_cast<int>(server.port()));
  EXPECT_STREQ(r.name, "Quillet Flatbed 2400");
  EXPECT_EQ(r.port, static_cast<int32_t>(server.port()));
  EXPECT_STREQ(r.root, "/8a7f0e3c-uuid");
  EXPECT_EQ(r.scheme, kSchemeHttp);
  ASSERT_TRUE(server.wait_idle());
  // Host names the port, which is not HTTP's default.
  EXPECT_EQ(server.requests().at(0),
            "GET /8a7f0e3c-uuid/ScannerCapabilities HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
  // An HTTPS service is asked in TLS alone: a server that closes at once
  // fails the handshake, and no plain request follows.
  service.scheme = kSchemeHttps;
  ScannerRecord untouched{};
  EXPECT_EQ(identify_service(&service, &untouched), kIdentifyNoConnection);
  EXPECT_EQ(server.connections(), 2);
  int plain_requests = 0;
  for (const std::string& request : server.requests()) plain_requests += count_occurrences(request, "GET ");
  EXPECT_EQ(plain_requests, 1);
}

}  // namespace
