// The core without any window: the whole job (escl_run_job), the
// identification and the mDNS search, each told through the caller's
// interface, against the project's scanner simulator on 127.0.0.1 inside
// the test's own network namespace (run-isolated --netns). This binary
// links the core alone: no toolkit, no widget.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "discovery/mdns.h"
#include "escl/scan.h"
#include "platform/idle.h"
#include "tests/test_sim_support.h"

namespace {

using simtest::read_file;

// Everything a job tells its caller, in order.
class RecordingReport : public ScanReport {
 public:
  void status(const char* text) override { statuses.push_back(text); }
  void message(const char* text) override { messages.push_back(text); }
  void page_stored(const char* path, int pages) override {
    paths.push_back(path);
    counts.push_back(pages);
  }
  void idle() override {
    turns++;
    if (stop_when && stop_when()) platform_request_abort();
  }
  std::vector<std::string> statuses, messages, paths;
  std::vector<int> counts;
  int turns = 0;
  std::function<bool()> stop_when;  // asks for a Stop at the first turn it holds
};

ScannerRecord sim_record(int port) {
  ScannerRecord record = {};
  snprintf(record.name, sizeof record.name, "%s", "Core Test Scanner");
  snprintf(record.address, sizeof record.address, "%s", "127.0.0.1");
  record.port = port;
  record.version_major = 2;
  record.version_minor = 63;
  record.scheme = kSchemeHttp;
  snprintf(record.root, sizeof record.root, "%s", kDefaultRootPath);
  return record;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The request lines of the simulator's log ("GET /eSCL/ScannerStatus"...).
std::vector<std::string> request_lines(const std::string& log) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = log.find(" HTTP/1.", at)) != std::string::npos) {
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    lines.push_back(log.substr(begin, at - begin));
    at++;
  }
  return lines;
}

class CoreJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(simtest::sim_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "the simulator was not built";
    out_ = simtest::temp_dir();
    log_ = out_ + "/requests.log";
    pages_ = out_ + "/pages";
    ASSERT_EQ(mkdir(pages_.c_str(), 0700), 0);
    platform_clear_abort();
  }
  void TearDown() override { platform_clear_abort(); }

  // Starts the simulator on port 80 with `args` and its request log.
  void start(std::vector<std::string> args) {
    args.insert(args.end(), {"--listen", "127.0.0.1:80", "--log", log_});
    ASSERT_TRUE(sim_.start(args)) << sim_.stderr_text();
  }
  ScanRequest request(ScannerRecord* record, int format, int dpi, int colour, int source) {
    ScanRequest ask = {};
    ask.record = record;
    ask.format = format;
    ask.resolution_dpi = dpi;
    ask.colour = colour;
    ask.source = source;
    snprintf(ask.directory, sizeof ask.directory, "%s", pages_.c_str());
    snprintf(ask.stem, sizeof ask.stem, "%s", "Page");
    return ask;
  }

  simtest::Sim sim_;
  std::string out_, log_, pages_;
};

TEST_F(CoreJob, AWholeJobSendsItsRequestsAndTellsEachPage) {
  start({"--pages", "2"});
  ScannerRecord record = sim_record(80);
  ScanRequest ask = request(&record, 1, 280, 1, 0);  // JPEG, 280 dpi, grey, flatbed
  RecordingReport report;
  EXPECT_EQ(escl_run_job(&ask, &report), kScanEnded);
  EXPECT_EQ(report.statuses, (std::vector<std::string>{"Connecting...", "Scanning", "Idle"}));
  EXPECT_TRUE(report.messages.empty());
  EXPECT_EQ(report.paths, (std::vector<std::string>{pages_ + "/Page_0000.jpg", pages_ + "/Page_0001.jpg"}));
  EXPECT_EQ(report.counts, (std::vector<int>{1, 2}));
  EXPECT_EQ(files_in(pages_), (std::vector<std::string>{"Page_0000.jpg", "Page_0001.jpg"}));
  EXPECT_EQ(escl_pages_stored(), 2);
  EXPECT_EQ(record.caps.known, 1);  // read at the start, kept in the record
  EXPECT_GT(report.turns, 0);       // the caller had its turns

  std::string log = read_file(log_);
  std::vector<std::string> lines = request_lines(log);
  ASSERT_GE(lines.size(), 5u) << log;
  EXPECT_EQ(lines[0], "GET /eSCL/ScannerCapabilities");
  EXPECT_EQ(lines[1], "GET /eSCL/ScannerStatus");
  EXPECT_EQ(lines[2], "POST /eSCL/ScanJobs");
  // The nearest resolution offered (75 ... 300, 600) and the grey mode.
  for (const char* part : {"<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>",
                           "<scan:XResolution>300</scan:XResolution>", "<scan:ColorMode>Grayscale8</scan:ColorMode>",
                           "<pwg:InputSource>Platen</pwg:InputSource>"}) {
    EXPECT_NE(log.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("/NextDocument") != std::string::npos; }),
            3);  // two pages and the 404 that ends the job
}

struct EndingCase {
  const char* what;
  std::vector<std::string> sim_args;  // empty: no simulator at all
  int source;
  int32_t result;
  const char* message;  // the one message, or nullptr for none
};

class CoreJobEnding : public CoreJob, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(CoreJobEnding, EndsWithItsResultAndOneMessage) {
  const EndingCase& c = GetParam();
  if (!c.sim_args.empty()) start(c.sim_args);
  ScannerRecord record = sim_record(80);
  ScanRequest ask = request(&record, 0, 300, 0, c.source);
  RecordingReport report;
  EXPECT_EQ(escl_run_job(&ask, &report), c.result) << c.what;
  std::vector<std::string> expected;
  if (c.message != nullptr) expected.push_back(c.message);
  EXPECT_EQ(report.messages, expected) << c.what;
  EXPECT_EQ(report.statuses.back(), "Idle");
  EXPECT_TRUE(files_in(pages_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CoreJobEnding,
    ::testing::Values(EndingCase{"busy", {"--state", "Processing"}, 0, kScanBusy, "Scanner is busy"},
                      EndingCase{"no scanner", {}, 0, kScanUnreached, "Could not connect to Scanner"},
                      EndingCase{"an empty feeder refuses the job", {"--adf", "0"}, 1, kScanRefused,
                                 "The feeder is empty"}));

TEST_F(CoreJob, AStopDuringAPageDeletesTheJobAndStoresNothing) {
  start({"--hold-page", "3000"});
  ScannerRecord record = sim_record(80);
  ScanRequest ask = request(&record, 0, 300, 0, 0);
  RecordingReport report;
  std::string log = log_;
  report.stop_when = [&log]() { return read_file(log).find("/NextDocument") != std::string::npos; };
  EXPECT_EQ(escl_run_job(&ask, &report), kScanAbandoned);
  EXPECT_TRUE(report.messages.empty());  // nothing is said after a Stop
  EXPECT_TRUE(report.paths.empty());
  EXPECT_TRUE(files_in(pages_).empty());
  // The DELETE is sent without awaiting its answer: the simulator logs it
  // when it has read it.
  bool deleted = false;
  for (int waited = 0; !deleted && waited < simtest::kExchangeWaitMs; waited += 20) {
    deleted = read_file(log_).find("DELETE /eSCL/ScanJobs/") != std::string::npos;
    if (!deleted) simtest::pause_ms(20);
  }
  EXPECT_TRUE(deleted) << read_file(log_);
}

TEST_F(CoreJob, IdentificationFillsTheRecordFromTheCapabilities) {
  start({"--make-model", "Core Identified MFP"});
  ScannerService service = {};
  service.scheme = kSchemeHttp;
  snprintf(service.address, sizeof service.address, "%s", "127.0.0.1");
  service.port = 80;
  snprintf(service.root, sizeof service.root, "%s", kDefaultRootPath);
  ScannerRecord given = {};
  EXPECT_EQ(identify_service(&service, &given), 80);
  EXPECT_STREQ(given.name, "Core Identified MFP");
  EXPECT_EQ(given.caps.known, 1);
  EXPECT_EQ(given.has_fingerprint, 0);
  // A bare address: ports 80 and 443 at once, port 80's answer taken.
  ScannerRecord bare = {};
  EXPECT_EQ(check_if_escl_scanner("127.0.0.1", &bare), 80);
  EXPECT_STREQ(bare.name, "Core Identified MFP");
  EXPECT_EQ(bare.scheme, kSchemeHttp);
  // Nothing listens on 127.0.0.2.
  ScannerRecord none = {};
  EXPECT_EQ(check_if_escl_scanner("127.0.0.2", &none), kIdentifyNoConnection);
}

// The caller of a listen: what it found, and an end once both are in.
class RecordingSearch : public SearchReport {
 public:
  void found(const MdnsService* service) override { services.push_back(*service); }
  bool turn() override {
    bool http = false, https = false;
    for (const MdnsService& s : services) {
      (s.service.scheme == kSchemeHttps ? https : http) = true;
    }
    return http && https;
  }
  std::vector<MdnsService> services;
};

TEST_F(CoreJob, TheSearchReportsThePlainAndTheTlsService) {
  simtest::Sim secure;
  start({"--mdns", "--mdns-name", "Plain Sim"});
  ASSERT_TRUE(secure.start({"--listen", "127.0.0.1:443,tls", "--mdns", "--mdns-name", "Secure Sim",
                            "--mdns-host", "quillet-sim-tls", "--make-model", "Secure Sim"}))
      << secure.stderr_text();
  RecordingSearch report;
  EXPECT_GT(multicast_listener(&report, 20), 0);
  bool http = false, https = false;
  for (const MdnsService& s : report.services) {
    EXPECT_STREQ(s.service.address, "127.0.0.1");
    EXPECT_STREQ(s.service.root, "/eSCL");
    if (s.service.scheme == kSchemeHttp && s.service.port == 80) http = true;
    if (s.service.scheme == kSchemeHttps && s.service.port == 443) https = true;
  }
  EXPECT_TRUE(http && https) << report.services.size() << " services";
}

}  // namespace
