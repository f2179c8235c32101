// HTTPS scanners through the program's own exchanges, against the project's
// scanner simulator speaking real TLS on 127.0.0.1:443 (its keys are
// tests/data/tls/sim-key1.pem and sim-key2.pem), plain servers on the same
// port, and listeners that never answer; all inside the test's own network
// namespace. Covers identification over TLS with the key's fingerprint, a
// scan over TLS, the refusal of a changed key, no plain HTTP to a record
// stored as HTTPS, the port-443 probe at "Add Scanner" and at the first use
// of an old record or one stored plain there, the scheme a settings file
// gives a record, the bare address's step from port 80 to 443, and an
// abandon during the handshake.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "escl/device.h"
#include "escl/naming.h"
#include "app/commands.h"
#include "escl/scan.h"
#include "net/network.h"
#include "net/tls.h"
#include "platform/idle.h"
#include "tests/support/loopback_server.h"
#include "tests/support/ui_fixture.h"
#include "tests/test_escl_sim.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

namespace {

// A job's caller whose messages go to the message box, as the window's do.
class MessageBoxReport : public ScanReport {
 public:
  void status(const char*) override {}
  void message(const char* text) override { showInfoRequester(text); }
  void page_stored(const char*, int) override {}
};


const char* const kHost = "127.0.0.1";
constexpr int kPortTls = 443;
constexpr char kKeyChanged[] =
    "The scanner's certificate has changed. Remove the scanner and add it again if you trust it.";
// The first bytes of a TLS ClientHello record, as a plain server logs them.
const std::string kClientHelloStart("\x16\x03\x01", 3);
constexpr int kShortLimitMs = 2000;  // connect and handshake limit where a test waits it out

std::string sim_key(int n) {
  return std::string(QUILLET_TEST_DATA) + "/tls/sim-key" + std::to_string(n) + ".pem";
}

std::string hex(const uint8_t* bytes, int length) {
  std::string out;
  char two[3];
  for (int i = 0; i < length; i++) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// A socket that listens on 127.0.0.1:port and never accepts: the kernel
// completes every connect, and nobody ever answers.
int silent_listener(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// The capabilities document of the fixtures, as a whole 200 reply.
std::string capabilities_reply() {
  std::ifstream in(std::string(QUILLET_TEST_DATA) + "/escl/capabilities.xml", std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.str().size()) + "\r\nConnection: close\r\n\r\n" + body.str();
}

constexpr char kPlainRefusal[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

ScannerService service_on(int32_t scheme, int port) {
  ScannerService s{};
  s.scheme = scheme;
  snprintf(s.address, sizeof s.address, "%s", kHost);
  s.port = static_cast<uint32_t>(port);
  snprintf(s.root, sizeof s.root, "%s", kDefaultRootPath);
  return s;
}

ScannerRecord record_on(int32_t scheme, int port) {
  ScannerRecord r{};
  snprintf(r.name, sizeof r.name, "%s", "Quillet Scanner Simulator");
  snprintf(r.address, sizeof r.address, "%s", kHost);
  r.port = port;
  r.version_major = 2;
  r.version_minor = 63;
  r.scheme = scheme;
  snprintf(r.root, sizeof r.root, "%s", kDefaultRootPath);
  return r;
}

int key_messages() {
  return static_cast<int>(std::count(test_messages().begin(), test_messages().end(), kKeyChanged));
}

// A settings file holding one record: of version 1.0 (no extension block)
// without `entries`, else with a block of these entries.
std::string old_settings_file(const char* name, int port, const std::string& entries = "") {
  std::string file("Quil", 4);
  auto be32 = [&file](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  file += std::string("\x00\x01\x00\x00", 4);  // version 1.0
  be32(0);                                    // format_index
  be32(0);                                    // resolution_index
  be32(1);                                    // one record
  std::string text(name);
  text.resize(kNameSize, '\0');
  file += text;
  std::string address(kHost);
  address.resize(kAddressSize, '\0');
  file += address;
  be32(static_cast<uint32_t>(port));
  be32(2);
  be32(63);
  if (entries.empty()) return file;
  file += std::string("QExt\x00\x01\x00\x00", 8);
  be32(static_cast<uint32_t>(12 + entries.size()));
  return file + entries;
}

// A block entry of record 0: tag, length, the index 0, then `value`.
std::string record_entry(int tag, const std::string& value) {
  std::string out;
  size_t length = value.size() + 1;
  for (size_t v : {static_cast<size_t>(tag), length}) {
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  return out + std::string(1, '\0') + value;
}

class TlsScanner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_ui_start();
    ASSERT_EQ(tls_global_init(), 0);
  }

  void SetUp() override {
    std::string why = sim_unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    reset_scan_fields();
    test_clear_main_list();
  }

  void TearDown() override {
    for (SimProcess& sim : sims_) sim_stop(sim);
    for (int fd : listeners_) close(fd);
    platform_set_idle_hook(nullptr);
    platform_clear_abort();
    network_set_connect_limit_ms(0);
    network_set_idle_limit_ms(0);
    unlink(settings_path().c_str());
    test_clear_main_list();
  }

  static std::string settings_path() { return test_drawer_dir() + "/Quillet.settings"; }

  // Starts a simulator whose standard output (where it prints its keys'
  // fingerprints) goes to a file of its own. The simulator inherits this
  // process's standard output while sim_start runs, so that descriptor
  // points at the file meanwhile.
  SimProcess& start(const std::vector<std::string>& args) {
    sims_.emplace_back();
    SimProcess& sim = sims_.back();
    std::string out = std::string(getenv("XDG_RUNTIME_DIR")) + "/sim-out-" +
                      std::to_string(sims_.size()) + "-" + std::to_string(getpid());
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool redirected = saved >= 0 && file >= 0 && dup2(file, STDOUT_FILENO) == STDOUT_FILENO;
    bool started = sim_start(sim, args);
    if (redirected) dup2(saved, STDOUT_FILENO);
    if (saved >= 0) close(saved);
    if (file >= 0) close(file);
    EXPECT_TRUE(redirected && started) << "simulator";
    outputs_.push_back(out);
    return sim;
  }

  // The fingerprint that simulator `index` printed for "key" or "key2".
  std::string printed_key(size_t index, const std::string& which) {
    std::istringstream lines(read_whole_file(outputs_.at(index)));
    std::string line;
    std::string prefix = "quillet-scanner-sim: TLS " + which + " SHA-256 ";
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "";
  }

  int listen_silently(int port) {
    int fd = silent_listener(port);
    EXPECT_GE(fd, 0) << "listener on port " << port;
    if (fd >= 0) listeners_.push_back(fd);
    return fd;
  }

  std::vector<SimProcess> sims_;
  std::vector<std::string> outputs_;
  std::vector<int> listeners_;
};

std::vector<std::string> tls_sim(int key) {
  return {"--listen", "127.0.0.1:443,tls", "--tls-key", sim_key(key)};
}

// ---------------------------------------------------------------------------
// Identification and the job over TLS

TEST_F(TlsScanner, HttpsServiceIsIdentifiedInTlsAndItsKeyRecorded) {
  SimProcess& sim = start(tls_sim(1));
  std::string key = printed_key(0, "key");
  ASSERT_EQ(key.size(), 2u * kFingerprintSize);
  ScannerService service = service_on(kSchemeHttps, kPortTls);
  ScannerRecord r{};
  EXPECT_EQ(identify_service(&service, &r), kPortTls);
  EXPECT_STREQ(r.name, "Quillet Scanner Simulator");
  EXPECT_EQ(r.port, kPortTls);
  EXPECT_EQ(r.scheme, kSchemeHttps);
  EXPECT_STREQ(r.root, "/eSCL");
  EXPECT_EQ(r.has_fingerprint, 1);
  EXPECT_EQ(hex(r.fingerprint, kFingerprintSize), key);
  // The simulator logs what it decrypted: exactly the composed request.
  char request[kRequestBufferSize];
  int32_t n = write_http_scan_capabilities(request, kHost);
  EXPECT_EQ(read_whole_file(sim.log_path), std::string(request, static_cast<size_t>(n)));
  EXPECT_TRUE(test_messages().empty());
}

TEST_F(TlsScanner, ScanOverTlsStoresThePagesTheScannerSent) {
  SimProcess& sim = start({"--listen", "127.0.0.1:443,tls", "--tls-key", sim_key(1), "--pages", "2"});
  ScannerService service = service_on(kSchemeHttps, kPortTls);
  ScannerRecord r{};
  ASSERT_EQ(identify_service(&service, &r), kPortTls);
  EXPECT_EQ(get_escl_scanner_status(&r), 1);
  EXPECT_EQ(escl_last_connect_result(), kServiceConnected);
  EXPECT_EQ(window_scan(&r), kScanEnded);  // the request after the last page is answered 404
  EXPECT_TRUE(test_messages().empty());
  for (int page = 0; page < 2; page++) {
    std::string stored = read_whole_file(output(page, ".pdf"));
    char sent_name[64];
    snprintf(sent_name, sizeof sent_name, "/job1-page%d.pdf", page + 1);
    std::string sent = read_whole_file(sim.pages_dir + sent_name);
    ASSERT_FALSE(sent.empty()) << sent_name;
    EXPECT_EQ(stored.rfind("%PDF-", 0), 0u) << page;
    EXPECT_TRUE(stored == sent) << "page " << page << ": " << stored.size() << " of " << sent.size();
  }
  EXPECT_FALSE(file_exists(output(2, ".pdf")));
}

TEST_F(TlsScanner, AChangedKeyRefusesEachExchangeBeforeItsRequest) {
  // The identification gets the first key; every later connection the second.
  SimProcess& sim = start({"--listen", "127.0.0.1:443,tls", "--tls-key", sim_key(1), "--tls-key2",
                           sim_key(2), "--tls-key2-after", "1"});
  ScannerService service = service_on(kSchemeHttps, kPortTls);
  ScannerRecord r{};
  ASSERT_EQ(identify_service(&service, &r), kPortTls);
  EXPECT_EQ(hex(r.fingerprint, kFingerprintSize), printed_key(0, "key"));
  EXPECT_NE(printed_key(0, "key2"), printed_key(0, "key"));

  // The status question alone says nothing; the job that asks it says it.
  EXPECT_EQ(get_escl_scanner_status(&r), 0);
  EXPECT_EQ(escl_last_connect_result(), kServiceKeyChanged);
  EXPECT_TRUE(test_messages().empty());
  ScanRequest ask;
  window_scan_request(&r, &ask);
  MessageBoxReport report;
  EXPECT_EQ(escl_run_job(&ask, &report), kScanUnreached);
  EXPECT_EQ(test_messages(), std::vector<std::string>{kKeyChanged});
  test_messages_clear();
  EXPECT_EQ(window_scan(&r), kScanNoConnection);
  EXPECT_EQ(escl_last_connect_result(), kServiceKeyChanged);
  EXPECT_EQ(test_messages(), std::vector<std::string>{kKeyChanged});
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  // Nothing but the identification's request reached the scanner.
  std::string log = read_whole_file(sim.log_path);
  EXPECT_EQ(count_occurrences(log, "ScannerStatus"), 0);
  EXPECT_EQ(count_occurrences(log, "POST "), 0);
  EXPECT_EQ(count_occurrences(log, "GET "), 1);
}

TEST_F(TlsScanner, AKeySwitchedBySignalIsRefusedFromTheNextConnectionOn) {
  SimProcess& sim =
      start({"--listen", "127.0.0.1:443,tls", "--tls-key", sim_key(1), "--tls-key2", sim_key(2)});
  ScannerService service = service_on(kSchemeHttps, kPortTls);
  ScannerRecord r{};
  ASSERT_EQ(identify_service(&service, &r), kPortTls);
  EXPECT_EQ(get_escl_scanner_status(&r), 1);
  ASSERT_EQ(kill(sim.pid, SIGUSR1), 0);
  // The simulator takes the signal between two connections: the exchanges
  // go on as before until one meets the second key, and that one is refused.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (get_escl_scanner_status(&r) == 1 && std::chrono::steady_clock::now() < end) {
  }
  EXPECT_EQ(escl_last_connect_result(), kServiceKeyChanged);
  EXPECT_TRUE(test_messages().empty()) << "the status question alone says nothing";
}

TEST_F(TlsScanner, AKeyChangeDuringAJobEndsItWithOneMessage) {
  // The identification and the job's POST get the first key, the first
  // page's connection the second.
  SimProcess& sim = start({"--listen", "127.0.0.1:443,tls", "--tls-key", sim_key(1), "--tls-key2",
                           sim_key(2), "--tls-key2-after", "2"});
  ScannerService service = service_on(kSchemeHttps, kPortTls);
  ScannerRecord r{};
  ASSERT_EQ(identify_service(&service, &r), kPortTls);
  window_scan(&r);
  EXPECT_EQ(key_messages(), 1);
  EXPECT_EQ(test_messages().size(), 1u) << "no second message for the same refusal";
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  std::string log = read_whole_file(sim.log_path);
  EXPECT_EQ(count_occurrences(log, "POST "), 1);
  EXPECT_EQ(count_occurrences(log, "NextDocument"), 0);
  EXPECT_EQ(count_occurrences(log, "DELETE"), 0) << "the other key's peer gets nothing";
}

TEST_F(TlsScanner, ARecordStoredAsHttpsIsNeverSpokenToInPlainHttp) {
  network_set_connect_limit_ms(kShortLimitMs);
  // A plain simulator on port 443 says nothing to a ClientHello.
  SimProcess& sim = start({"--listen", "127.0.0.1:443"});
  for (int pinned = 0; pinned <= 1; pinned++) {
    SCOPED_TRACE(pinned ? "with a fingerprint" : "without a fingerprint");
    ScannerRecord r = record_on(kSchemeHttps, kPortTls);
    r.has_fingerprint = pinned;
    memset(r.fingerprint, 0x42, sizeof r.fingerprint);
    EXPECT_EQ(get_escl_scanner_status(&r), 0);
    EXPECT_EQ(escl_last_connect_result(), kServiceUnreached);
    EXPECT_EQ(window_scan(&r), kScanNoConnection);
    EXPECT_EQ(escl_last_connect_result(), kServiceUnreached);
    EXPECT_EQ(r.scheme, kSchemeHttps);
  }
  sim_stop(sim);
  std::string log = read_whole_file(sim.log_path);
  EXPECT_EQ(count_occurrences(log, kClientHelloStart), 4);
  EXPECT_EQ(count_occurrences(log, "HTTP/1."), 0);
  EXPECT_EQ(count_occurrences(log, "/eSCL/"), 0);
  // The job that could not be posted says so, once for each record.
  EXPECT_EQ(test_messages(), std::vector<std::string>(2, "Could not connect to scanner"));

  // A server that answers in plain HTTP gets no second, plain connection.
  LoopbackServer server;
  LoopbackReply refusal{kPlainRefusal};
  refusal.read_request = false;
  server.add(refusal);
  ScannerRecord r = record_on(kSchemeHttps, server.port());
  EXPECT_EQ(get_escl_scanner_status(&r), 0);
  EXPECT_EQ(escl_last_connect_result(), kServiceUnreached);
  ASSERT_TRUE(server.wait_idle());
  EXPECT_EQ(server.connections(), 1);
}

// ---------------------------------------------------------------------------
// The probe of port 443

TEST_F(TlsScanner, APlainServiceOnPort443IsProbedTlsFirst) {
  ScannerService service = service_on(kSchemeHttp, kPortTls);
  {
    SCOPED_TRACE("a TLS simulator");
    SimProcess& sim = start(tls_sim(2));
    ScannerRecord r{};
    EXPECT_EQ(identify_service(&service, &r), kPortTls);
    EXPECT_EQ(r.scheme, kSchemeHttps);
    EXPECT_EQ(r.has_fingerprint, 1);
    EXPECT_EQ(hex(r.fingerprint, kFingerprintSize), printed_key(0, "key"));
    sim_stop(sim);
  }
  {
    SCOPED_TRACE("a plain simulator, silent to a ClientHello");
    SimProcess& sim = start({"--listen", "127.0.0.1:443"});
    ScannerRecord r{};
    memset(r.fingerprint, 0x42, sizeof r.fingerprint);
    r.has_fingerprint = 1;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(identify_service(&service, &r), kPortTls);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    printf("[ figure ] probe of a silent plain server on port 443: %.1f s\n", seconds);
    EXPECT_EQ(r.scheme, kSchemeHttp);
    EXPECT_EQ(r.has_fingerprint, 0);
    EXPECT_STREQ(r.name, "Quillet Scanner Simulator");
    std::string log = read_whole_file(sim.log_path);
    EXPECT_EQ(log.rfind(kClientHelloStart, 0), 0u);
    EXPECT_EQ(count_occurrences(log, "GET /eSCL/ScannerCapabilities HTTP/1.1\r\n"), 1);
    sim_stop(sim);
  }
  struct Case {
    const char* what;
    LoopbackReply first;  // the reply to the ClientHello's connection
  };
  LoopbackReply answers_plain{kPlainRefusal};
  answers_plain.read_request = false;
  LoopbackReply silent;
  silent.read_request = false;
  silent.hold = true;  // until the client gives up and closes
  const Case cases[] = {
      {"a plain server that answers the ClientHello", answers_plain},
      {"a listener that never answers", silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(kPortTls);
    ASSERT_EQ(server.port(), kPortTls);
    server.add(c.first);
    server.add(LoopbackReply{capabilities_reply()});
    ScannerRecord r{};
    EXPECT_EQ(identify_service(&service, &r), kPortTls);
    EXPECT_EQ(r.scheme, kSchemeHttp);
    EXPECT_EQ(r.has_fingerprint, 0);
    EXPECT_STREQ(r.name, "Quillet Flatbed 2400");
    ASSERT_TRUE(server.wait_idle());
    ASSERT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests().at(1).rfind("GET /eSCL/ScannerCapabilities HTTP/1.1\r\n", 0), 0u);
  }
}

// A record of a 1.0 file on port 443 is probed at its first use; a record
// stored as plain HTTP there is probed again at its first use in a run, so
// that a scanner that speaks only TLS now is upgraded (never downgraded).
TEST_F(TlsScanner, ARecordOnPort443NotKnownAsHttpsIsProbedAtFirstUseAndKept) {
  struct Case {
    const char* what;
    std::string entries;  // the file's block entries
    int32_t loaded;       // the scheme after loading
    bool tls;             // the scanner speaks TLS
  };
  const std::string plain = record_entry(0x0001, std::string(1, '\0'));
  const Case cases[] = {
      {"a 1.0 file, a TLS scanner", "", kSchemeUnprobed, true},
      {"a 1.0 file, a plain scanner", "", kSchemeUnprobed, false},
      {"stored plain, the scanner now speaks only TLS", plain, kSchemeHttp, true},
      {"stored plain, still plain", plain, kSchemeHttp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(settings_path(), std::ios::binary) << old_settings_file("Office Scanner", kPortTls, c.entries);
    test_restart_main_window();
    ASSERT_EQ(settings.scanner_count, 1);
    ASSERT_EQ(printers[0].scheme, c.loaded);
    size_t index = sims_.size();
    SimProcess& sim = start(c.tls ? tls_sim(1) : std::vector<std::string>{"--listen", "127.0.0.1:443"});

    EXPECT_EQ(get_escl_scanner_status(&printers[0]), 1);
    EXPECT_EQ(printers[0].scheme, c.tls ? kSchemeHttps : kSchemeHttp);
    EXPECT_EQ(printers[0].has_fingerprint, c.tls ? 1 : 0);
    if (c.tls) {
      EXPECT_EQ(hex(printers[0].fingerprint, kFingerprintSize), printed_key(index, "key"));
    }
    // Used at once as found, and not probed again.
    EXPECT_EQ(get_escl_scanner_status(&printers[0]), 1);
    std::string log = read_whole_file(sim.log_path);
    EXPECT_EQ(count_occurrences(log, "GET /eSCL/ScannerStatus HTTP/1.0\r\n"), 2);
    EXPECT_EQ(count_occurrences(log, kClientHelloStart), c.tls ? 0 : 1);

    // Saved and loaded again, the record keeps what the probe found.
    uint8_t fingerprint[kFingerprintSize];
    memcpy(fingerprint, printers[0].fingerprint, sizeof fingerprint);
    save_settings();
    test_restart_main_window();
    ASSERT_EQ(settings.scanner_count, 1);
    EXPECT_EQ(printers[0].scheme, c.tls ? kSchemeHttps : kSchemeHttp);
    EXPECT_EQ(printers[0].has_fingerprint, c.tls ? 1 : 0);
    if (c.tls) {
      EXPECT_EQ(memcmp(printers[0].fingerprint, fingerprint, sizeof fingerprint), 0);
    }
    sim_stop(sim);
  }
  EXPECT_TRUE(test_messages().empty());
}

// What the settings file says of a record decides its first request, and a
// stored key always means TLS: a damaged scheme entry beside a fingerprint
// sends no plain request to a plain peer, and a 1.0 file's port-80 record
// gets the same plain request as ever.
TEST_F(TlsScanner, TheFirstRequestOfAStoredRecordIsNeverWeakerThanItsKey) {
  network_set_connect_limit_ms(kShortLimitMs);
  const std::string key = record_entry(0x0003, std::string(kFingerprintSize, '\x42'));
  struct Case {
    const char* what;
    int port;
    std::string entries;
    int32_t loaded;  // the scheme after loading
  };
  const Case cases[] = {
      {"a scheme entry of a wrong length beside a key", kPortTls,
       record_entry(0x0001, std::string(2, '\0')) + key, kSchemeHttps},
      {"a scheme out of range beside a key", kPortTls, record_entry(0x0001, std::string(1, '\x07')) + key,
       kSchemeHttps},
      {"plain HTTP beside a key", kPortTls, record_entry(0x0001, std::string(1, '\0')) + key, kSchemeHttps},
      {"a 1.0 file on port 80", 80, "", kSchemeHttp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(settings_path(), std::ios::binary) << old_settings_file("Office Scanner", c.port, c.entries);
    test_restart_main_window();
    ASSERT_EQ(settings.scanner_count, 1);
    EXPECT_EQ(printers[0].scheme, c.loaded);
    // A plain simulator, silent to a ClientHello.
    SimProcess& sim = start({"--listen", "127.0.0.1:" + std::to_string(c.port)});
    bool tls = c.loaded == kSchemeHttps;
    EXPECT_EQ(get_escl_scanner_status(&printers[0]), tls ? 0 : 1);
    sim_stop(sim);
    std::string log = read_whole_file(sim.log_path);
    if (tls) {
      EXPECT_EQ(log.rfind(kClientHelloStart, 0), 0u);
      EXPECT_EQ(count_occurrences(log, "HTTP/1."), 0) << "a plain request reached the peer";
      EXPECT_EQ(printers[0].scheme, kSchemeHttps);
    } else {
      char request[kRequestBufferSize];
      int32_t n = write_http_scan_status(request, kHost);
      EXPECT_EQ(log, std::string(request, static_cast<size_t>(n)));
    }
  }
  EXPECT_TRUE(test_messages().empty());
}

// ---------------------------------------------------------------------------
// A bare address

TEST_F(TlsScanner, ABareAddressTriesPort443WhenPort80IsNotReached) {
  {
    SCOPED_TRACE("port 80 refused, TLS on 443");
    start(tls_sim(1));
    ScannerRecord r{};
    EXPECT_EQ(check_if_escl_scanner(kHost, &r), kPortTls);
    EXPECT_EQ(r.port, kPortTls);
    EXPECT_EQ(r.scheme, kSchemeHttps);
    EXPECT_EQ(hex(r.fingerprint, kFingerprintSize), printed_key(0, "key"));
    sim_stop(sims_.back());
  }
  {
    SCOPED_TRACE("port 80 refused, plain HTTP on 443");
    start({"--listen", "127.0.0.1:443", "--make-model", "Plain On 443"});
    ScannerRecord r{};
    EXPECT_EQ(check_if_escl_scanner(kHost, &r), kPortTls);
    EXPECT_EQ(r.scheme, kSchemeHttp);
    EXPECT_EQ(r.has_fingerprint, 0);
    EXPECT_STREQ(r.name, "Plain On 443");
    sim_stop(sims_.back());
  }
  {
    SCOPED_TRACE("port 80 silent, TLS on 443");
    network_set_idle_limit_ms(kShortLimitMs);
    listen_silently(80);
    start(tls_sim(1));
    ScannerRecord r{};
    EXPECT_EQ(check_if_escl_scanner(kHost, &r), kPortTls);
    EXPECT_EQ(r.scheme, kSchemeHttps);
    sim_stop(sims_.back());
  }
  EXPECT_TRUE(test_messages().empty());
}

// ---------------------------------------------------------------------------
// Stop during a handshake

TEST_F(TlsScanner, AnAbandonDuringTheHandshakeEndsTheExchange) {
  listen_silently(kPortTls);
  struct Case {
    const char* what;
    int32_t scheme;
  };
  const Case cases[] = {{"stored as HTTPS", kSchemeHttps}, {"probed", kSchemeUnprobed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    static int turns;
    turns = 0;
    platform_clear_abort();
    // The window's turns go on during the handshake; the fifth asks to stop.
    platform_set_idle_hook([] {
      if (++turns == 5) platform_request_abort();
    });
    ScannerRecord r = record_on(c.scheme, kPortTls);
    EXPECT_EQ(get_escl_scanner_status(&r), 0);
    EXPECT_EQ(network_abandoned(), 1);
    EXPECT_EQ(escl_last_connect_result(), kServiceAbandoned);
    EXPECT_GE(turns, 5);
    EXPECT_EQ(r.scheme, c.scheme);
    platform_set_idle_hook(nullptr);
    platform_clear_abort();
  }
  EXPECT_TRUE(test_messages().empty());
}

}  // namespace
