// The scan job against the project's scanner simulator on 127.0.0.1:80,
// inside the test's own network namespace: pages stored with the main
// window's default fields ("RAM:", "Scan"), and the job's result codes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "escl/naming.h"
#include "app/commands.h"
#include "doc/document.h"
#include "escl/scan.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "tests/support/loopback_server.h"
#include "tests/support/ui_fixture.h"
#include "tests/test_escl_sim.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

namespace {

// The job request and the format check as Scan makes them from the
// window's choosers, its messages in the message box.
int32_t window_scan_job(char* buffer, ScannerRecord* record) {
  ScanRequest ask;
  window_scan_request(record, &ask);
  return write_http_scan_job(buffer, &ask);
}

class MessageBoxReport : public ScanReport {
 public:
  void status(const char*) override {}
  void message(const char* text) override { showInfoRequester(text); }
  void page_stored(const char*, int) override {}
};

int window_check_offered(ScannerRecord* record) {
  ScanRequest ask;
  window_scan_request(record, &ask);
  MessageBoxReport report;
  return escl_check_offered(&ask, &report);
}


const char* const kHost = "127.0.0.1";
const char* const kNextDocument = "/NextDocument HTTP/1.1\r\n";
const char* const kJobRequest = "POST /eSCL/ScanJobs HTTP/1.1\r\n";
const char* const kDelete1 =
    "DELETE /eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Connection: close\r\n\r\n";

bool have_tool(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

// 0 when `command` on `path` succeeds quietly.
int run_on(const char* command, const std::string& path) {
  std::string line = std::string(command) + " '" + path + "' >/dev/null 2>&1";
  return system(line.c_str());
}

// The pages the simulator sent, by name (job<n>-page<m>.ext), in order.
std::vector<std::string> sent_pages(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Scan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_ui_start(); }

  void SetUp() override {
    std::string why = sim_unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    reset_scan_fields();
    record = ScannerRecord{};
    snprintf(record.name, sizeof record.name, "%s", "Quillet Scanner Simulator");
    snprintf(record.address, sizeof record.address, "%s", kHost);
    record.port = 80;
    record.version_major = 2;
    record.version_minor = 63;
    snprintf(record.root, sizeof record.root, "%s", kDefaultRootPath);
  }
  void TearDown() override { sim_stop(sim); }

  void start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:80"});
    ASSERT_TRUE(sim_start(sim, args)) << "simulator";
  }
  std::string log() { return read_whole_file(sim.log_path); }
  // Whether the log comes to hold `needle` within ten seconds: a DELETE
  // is sent without waiting for the scanner, which logs it when it reads it.
  bool log_gets(const std::string& needle) {
    for (int i = 0; i < 200; i++) {
      if (log().find(needle) != std::string::npos) return true;
      struct timespec wait = {0, 50 * 1000000L};
      nanosleep(&wait, nullptr);
    }
    return false;
  }
  int page_requests() { return count_occurrences(log(), kNextDocument); }

  SimProcess sim;
  ScannerRecord record;
};

TEST_F(Scan, ThreePagesThenNotFoundGiveThreePdfFilesAndResultThree) {
  start({"--pages", "3"});
  EXPECT_EQ(window_scan(&record), kScanEnded);
  for (int n = 0; n < 3; n++) {
    std::string path = output(n, ".pdf");
    ASSERT_TRUE(file_exists(path)) << path;
    EXPECT_EQ(read_whole_file(path).compare(0, 5, "%PDF-"), 0) << path;
    if (have_tool("pdfinfo")) {
      EXPECT_EQ(run_on("pdfinfo", path), 0) << path;
    }
  }
  EXPECT_FALSE(file_exists(output(3, ".pdf")));
  EXPECT_EQ(page_requests(), 4);
  EXPECT_TRUE(test_messages().empty());
  // Nothing is staged on the RAM disk: it holds the three pages only.
  EXPECT_EQ(sent_pages(platform_ram_dir()).size(), 3u);
  // The pages are the ones the scanner sent, in order.
  std::vector<std::string> sent = sent_pages(sim.pages_dir);
  ASSERT_EQ(sent.size(), 3u);
  for (int n = 0; n < 3; n++) EXPECT_EQ(read_whole_file(output(n, ".pdf")), read_whole_file(sent[n]));
}

// A service announced at the host's own root (an empty `rs`) is scanned
// there, not at the default root.
TEST_F(Scan, AServiceAtTheHostsRootIsScannedThere) {
  start({"--pages", "1", "--root", ""});
  record.root[0] = '\0';
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_TRUE(file_exists(output(0, ".pdf")));
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(count_occurrences(log(), "POST /ScanJobs HTTP/1.1"), 1);
  EXPECT_EQ(count_occurrences(log(), "/eSCL"), 0);
}

// The scanner receives the job request exactly as it was composed, and the
// next-page request names the job it was given; the 404 after the last page
// is checked against the status document (the job Completed there).
TEST_F(Scan, RequestsArriveAsComposed) {
  start({"--pages", "1"});
  EXPECT_EQ(window_scan(&record), kScanEnded);
  char job[kRequestBufferSize];
  int32_t n = window_scan_job(job, &record);
  char page[kRequestBufferSize];
  int32_t m = write_http_get_document(page, kHost, "/eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001");
  std::string page_request(page, static_cast<size_t>(m));
  char status[kRequestBufferSize];
  int32_t k = write_http_scan_status(status, kHost);
  EXPECT_EQ(log(), std::string(job, static_cast<size_t>(n)) + page_request + page_request +
                       std::string(status, static_cast<size_t>(k)));
}

TEST_F(Scan, JpegPagesGiveJpgFilesThatDecode) {
  ui_chooser_set(objects[obj_format_chooser], 1);
  start({"--pages", "2"});
  EXPECT_EQ(window_scan(&record), kScanEnded);
  for (int n = 0; n < 2; n++) {
    std::string path = output(n, ".jpg");
    ASSERT_TRUE(file_exists(path)) << path;
    std::string bytes = read_whole_file(path);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
    if (have_tool("djpeg")) {
      EXPECT_EQ(run_on("djpeg -outfile /dev/null", path), 0) << path;
    }
  }
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  EXPECT_NE(log().find("<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>"), std::string::npos);
}

// A scanner that answers every POST with 503 is asked ten times more, a
// second apart, and then the refusal is said.
TEST_F(Scan, JobReplyBusyIsAskedAgainTenTimesThenRefused) {
  start({"--job-reply", "503"});
  EXPECT_EQ(window_scan(&record), kScanRefused);
  EXPECT_EQ(count_occurrences(log(), kJobRequest), 1 + 10);
  EXPECT_EQ(page_requests(), 0);
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  EXPECT_EQ(test_messages(), std::vector<std::string>{"The scanner refused the scan job"});
}

TEST_F(Scan, JobReplyWithoutLocationIsAnUnusableJobAddress) {
  start({"--job-reply", "201-none"});
  EXPECT_EQ(window_scan(&record), kScanUnusableJob);
  EXPECT_EQ(page_requests(), 0);
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  EXPECT_EQ(test_messages(), std::vector<std::string>{"The scanner sent an unusable job address"});
}

// Only the path of an absolute Location is kept, and one trailing slash is
// dropped: the requests go to the address the scanner is known by.
TEST_F(Scan, AbsoluteLocationWithTrailingSlashGivesItsPath) {
  for (const char* mode : {"201-absolute", "201-absolute-slash", "201-slash"}) {
    SCOPED_TRACE(mode);
    sim_stop(sim);
    start({"--job-reply", mode, "--pages", "2"});
    filenum = 0;
    for (int n = 0; n < 3; n++) remove(output(n, ".pdf").c_str());
    EXPECT_EQ(window_scan(&record), kScanEnded);
    EXPECT_TRUE(file_exists(output(0, ".pdf")));
    EXPECT_TRUE(file_exists(output(1, ".pdf")));
    EXPECT_EQ(count_occurrences(log(), "GET /eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001/NextDocument HTTP/1.1\r\n"), 3);
    EXPECT_EQ(count_occurrences(log(), "GET http://"), 0);
    EXPECT_TRUE(test_messages().empty());
  }
}

// 255 bytes is the longest Location accepted, and it is used as it came
// (one byte more is refused: see the unusable Locations below).
TEST_F(Scan, ALocationOfExactly255BytesIsUsed) {
  start({"--job-reply", "201-longest", "--pages", "1"});
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_TRUE(file_exists(output(0, ".pdf")));
  EXPECT_TRUE(test_messages().empty());
  const std::string padded = "/eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001";
  EXPECT_EQ(count_occurrences(log(), "GET " + padded + std::string(255 - padded.size() - 1, '/') +
                                         "/NextDocument HTTP/1.1\r\n"),
            2);
}

// A flatbed job stops after ten pages and deletes the job, so that the
// scanner does not stay "Processing".
TEST_F(Scan, ElevenPagesGiveTenFilesResultOneAndTheJobIsDeleted) {
  start({"--pages", "11"});
  EXPECT_EQ(window_scan(&record), kScanDone);
  for (int n = 0; n < 10; n++) EXPECT_TRUE(file_exists(output(n, ".pdf"))) << n;
  EXPECT_FALSE(file_exists(output(10, ".pdf")));
  EXPECT_EQ(page_requests(), 10);  // the eleventh page is not requested
  EXPECT_EQ(escl_pages_stored(), 10);
  EXPECT_TRUE(log_gets(kDelete1));
  EXPECT_EQ(count_occurrences(log(), "DELETE "), 1);
}

TEST_F(Scan, PageConnectionRefusedAfterTwoPagesKeepsThem) {
  start({"--pages", "5", "--refuse-after-pages", "2"});
  EXPECT_EQ(window_scan(&record), kScanFailed);
  ASSERT_EQ(test_messages().size(), 1u);
  EXPECT_EQ(test_messages()[0],
            "Could not connect to scanner\nPages 1 to 2 were stored in " + platform_ram_dir() + ".");
  EXPECT_TRUE(file_exists(output(0, ".pdf")));
  EXPECT_TRUE(file_exists(output(1, ".pdf")));
  EXPECT_FALSE(file_exists(output(2, ".pdf")));
}

// The job's own connection refused (after the status answered, in the
// window): said, where it used to end without a word.
TEST_F(Scan, JobConnectionRefusedGivesZeroAndSaysSo) {
  EXPECT_EQ(window_scan(&record), kScanNoConnection);
  EXPECT_EQ(test_messages(), std::vector<std::string>{"Could not connect to scanner"});
}

// A scanner answers 503 while the page is still being scanned: the page is
// asked for again and stored.
TEST_F(Scan, PagesAfterBusyRepliesAreStillStored) {
  start({"--pages", "2", "--busy-before-page", "2"});
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_TRUE(file_exists(output(0, ".pdf")));
  EXPECT_TRUE(file_exists(output(1, ".pdf")));
  EXPECT_FALSE(file_exists(output(2, ".pdf")));
  // Three requests for each page; the request after the last page is
  // answered 404 at once.
  EXPECT_EQ(page_requests(), 2 * 3 + 1);
  EXPECT_TRUE(test_messages().empty());
}

// The budget of requests for one page is time, not a count: with a short
// pause between them a page that comes after many busy replies within the
// budget is stored; one that never comes within it ends the job with one
// message.
TEST_F(Scan, BusyRepliesWithinTheBudgetStillGiveThePage) {
  escl_set_page_retry_delay_ms(5);
  start({"--pages", "1", "--busy-before-page", "80"});
  int32_t result = window_scan(&record);
  escl_set_page_retry_delay_ms(0);
  EXPECT_EQ(result, kScanEnded);
  EXPECT_TRUE(file_exists(output(0, ".pdf")));
  EXPECT_EQ(page_requests(), 80 + 1 + 1);
  EXPECT_TRUE(test_messages().empty());
}

TEST_F(Scan, APageStillBusyAfterTheBudgetEndsTheJobWithOneMessage) {
  escl_set_page_retry_delay_ms(20);
  escl_set_page_budget_ms(1000);
  start({"--pages", "1", "--busy-before-page", "100000"});
  int32_t result = window_scan(&record);
  escl_set_page_retry_delay_ms(0);
  escl_set_page_budget_ms(0);
  EXPECT_EQ(result, kScanFailed);
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  EXPECT_GT(page_requests(), 2);
  EXPECT_EQ(test_messages(),
            std::vector<std::string>{"The scanner sent no page\nNo page was stored."});
}

TEST_F(Scan, NoDataFormatEntryEndsTheJobBeforeAnyRequest) {
  start({});
  ui_chooser_set(objects[obj_format_chooser], -1);
  EXPECT_EQ(window_scan(&record), kScanNoConnection);
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(test_messages().empty());
}

// A page cut short by the scanner fails its chunked decoding and is not
// kept; the job ends there with one message, and the job is deleted (a cut
// page used to be skipped, so that page 3 was stored right after page 1).
TEST_F(Scan, APageCutShortEndsTheJob) {
  start({"--pages", "3", "--close-mid-page", "2"});
  EXPECT_EQ(window_scan(&record), kScanFailed);
  ASSERT_EQ(test_messages().size(), 1u);
  EXPECT_EQ(test_messages()[0], "Failed writing document\nThe scanner stopped sending page 2. "
                                "Page 1 was stored in " + platform_ram_dir() + ".");
  std::vector<std::string> sent = sent_pages(sim.pages_dir);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(read_whole_file(output(0, ".pdf")), read_whole_file(sent[0]));
  EXPECT_FALSE(file_exists(output(1, ".pdf")));
  EXPECT_EQ(page_requests(), 2);
  EXPECT_TRUE(log_gets(kDelete1));
}

// A page that cannot be written whole (here: beyond the file-size limit,
// as on a full disk) ends the job after that page.
TEST_F(Scan, AFailedPageWriteEndsTheJob) {
  start({"--pages", "3", "--page-size-mib", "2"});
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  struct rlimit small = saved;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int32_t result = window_scan(&record);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, kScanFailed);
  EXPECT_EQ(page_requests(), 1);
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  ASSERT_EQ(test_messages().size(), 1u);
  EXPECT_EQ(test_messages()[0], "Failed writing document\nCannot store pages in " +
                                    platform_ram_dir() + ": File too large. No page was stored.");
}

// "One PDF document": every page of the job in one PDF, named from the
// counter as a page would be, and nothing else left in the directory (the
// job directory is gone once the document is linked).
TEST_F(Scan, ADocumentScanGivesOnePdfOfAllPages) {
  for (int format : {0, 1}) {
    SCOPED_TRACE(format == 0 ? "PDF pages" : "JPEG pages");
    sim_stop(sim);
    reset_scan_fields();
    start({"--pages", "3"});
    ui_chooser_set(objects[obj_format_chooser], format);
    ui_chooser_set(objects[obj_pages_chooser], 1);
    EXPECT_EQ(window_scan(&record), kScanEnded);
    EXPECT_TRUE(test_messages().empty());
    EXPECT_EQ(escl_pages_stored(), 3);
    std::vector<std::string> names = sent_pages(platform_ram_dir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], output(0, ".pdf"));
    EXPECT_EQ(pdf_page_count(names[0].c_str()), 3);
    if (have_tool("qpdf")) {
      EXPECT_EQ(run_on("qpdf --check", names[0]), 0);
    }
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(platform_ram_dir())) {
      (void)entry;
      entries++;
    }
    EXPECT_EQ(entries, 1) << "a job directory stayed";
  }
}

struct FramingCase {
  const char* framing;
  int format;  // chooser entry
  const char* extension;
};

class Framing : public Scan, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, PagesArriveByteForByte) {
  const FramingCase& c = GetParam();
  ui_chooser_set(objects[obj_format_chooser], c.format);
  start({"--pages", "2", "--framing", c.framing, "--chunk-size", "1000"});
  EXPECT_EQ(window_scan(&record), kScanEnded);
  std::vector<std::string> sent = sent_pages(sim.pages_dir);
  ASSERT_EQ(sent.size(), 2u);
  for (int n = 0; n < 2; n++) {
    std::string stored = read_whole_file(output(n, c.extension));
    std::string original = read_whole_file(sent[n]);
    EXPECT_GT(original.size(), 1000u);
    EXPECT_TRUE(stored == original) << c.framing << " page " << n << ": " << stored.size()
                                    << " bytes stored, " << original.size() << " sent";
  }
  EXPECT_TRUE(test_messages().empty());
}

const FramingCase kFramingCases[] = {
    {"chunked", 0, ".pdf"}, {"length", 0, ".pdf"}, {"http10", 0, ".pdf"},
    {"chunked", 1, ".jpg"}, {"length", 1, ".jpg"}, {"http10", 1, ".jpg"},
};
INSTANTIATE_TEST_SUITE_P(Simulator, Framing, ::testing::ValuesIn(kFramingCases));

// Every request asks the scanner to close, and every reply ends at its
// framing, so a scanner that holds its connections open anyway does not
// hold the job.
TEST_F(Scan, AScannerThatHoldsConnectionsOpenDoesNotHoldTheJob) {
  start({"--pages", "3", "--hold-open", "--idle-timeout", "240"});
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(window_scan(&record), kScanEnded);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  printf("[ figure ] three-page job against a holding scanner: %.1f ms\n", ms);
  for (int n = 0; n < 3; n++) EXPECT_TRUE(file_exists(output(n, ".pdf"))) << n;
  EXPECT_EQ(count_occurrences(log(), "\r\nConnection: close\r\n"), 5);
  EXPECT_LT(ms, 20000.0) << "the job waited for the scanner's own time-out";
}

// ---------------------------------------------------------------------------
// The job in the dialect of real devices, shown by the bytes the simulator
// logs.

// Sets the "Colour" and "Source" choices: their choosers where the window
// has them, else the saved choices the job falls back on.
void choose(int colour, int source) {
  settings.colour_index = colour;
  settings.source_index = source;
  if (objects[obj_colour_chooser] != nullptr) ui_chooser_set(objects[obj_colour_chooser], colour);
  if (objects[obj_source_chooser] != nullptr) ui_chooser_set(objects[obj_source_chooser], source);
}

// The simulator's glass and feeder: 2550 by 3508 300ths of an inch, which
// every job of a scanner whose capabilities give them sends as its region.
constexpr ScanArea kSimWholeArea = {1, 0, 0, 2550, 3508};

class Dialect : public Scan {
 protected:
  void TearDown() override {
    choose(0, 0);
    Scan::TearDown();
  }
  // The body the job must have sent for these values.
  std::string job_bytes(int format, int dpi, int colour, int source, const char* host = kHost) {
    char job[kRequestBufferSize];
    int32_t n = compose_scan_job(job, host, record.version_major, record.version_minor, format, dpi,
                                 colour, source, kDefaultRootPath, &kSimWholeArea);
    return std::string(job, static_cast<size_t>(n > 0 ? n : 0));
  }
  // The capabilities of the running simulator, read as the next Scan reads
  // them for a scanner without stored ones.
  void read_caps() {
    ASSERT_EQ(record.caps.known, 0);
    ASSERT_EQ(escl_refresh_capabilities(&record), 1);
    ASSERT_EQ(record.caps.known, 1);
  }
  // The log without the capabilities request.
  std::string job_log() {
    std::string text = log();
    size_t caps = text.find("GET /eSCL/ScannerCapabilities");
    if (caps == std::string::npos) return text;
    size_t end = text.find("\r\n\r\n", caps);
    return text.substr(0, caps) + text.substr(end + 4);
  }
};

// The exact ScanSettings of a few combinations arrive as composed, and the
// pages come as asked: grey on both sides of three sheets gives six grey
// pages, named in order.
TEST_F(Dialect, FeederBothSidesGreyGivesSixGreyPagesInOrder) {
  start({"--adf", "3"});
  read_caps();
  choose(1, 2);
  ui_chooser_set(objects[obj_resolution_chooser], 2);
  EXPECT_EQ(window_scan(&record), kScanEnded);
  std::string job = job_bytes(0, 300, 1, 2);
  EXPECT_NE(job.find("<pwg:InputSource>Feeder</pwg:InputSource><scan:XResolution>300</scan:XResolution>"
                     "<scan:YResolution>300</scan:YResolution><scan:ColorMode>Grayscale8</scan:ColorMode>"
                     "<scan:Duplex>true</scan:Duplex><scan:RiskyLeftMargin>"),
            std::string::npos);
  EXPECT_EQ(job_log().substr(0, job.size()), job);
  std::vector<std::string> sent = sent_pages(sim.pages_dir);
  ASSERT_EQ(sent.size(), 6u);
  for (int n = 0; n < 6; n++) {
    EXPECT_EQ(read_whole_file(output(n, ".pdf")), read_whole_file(sent[n])) << n;
  }
  EXPECT_FALSE(file_exists(output(6, ".pdf")));
  EXPECT_EQ(escl_pages_stored(), 6);
  EXPECT_EQ(page_requests(), 7);
  EXPECT_EQ(count_occurrences(log(), "DELETE "), 0);  // the scanner ended the job itself
  EXPECT_TRUE(test_messages().empty());
}

// A feeder job is not held to the flatbed's ten pages.
TEST_F(Dialect, AFeederJobFetchesPastTenPages) {
  start({"--adf", "12", "--no-duplex"});
  read_caps();
  choose(0, 1);
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_EQ(escl_pages_stored(), 12);
  EXPECT_TRUE(file_exists(output(11, ".pdf")));
  EXPECT_EQ(page_requests(), 13);
}

struct SettingsCase {
  const char* what;
  std::vector<std::string> args;  // the simulator's offer
  int format, resolution_entry, colour, source;
  int sent_format, sent_dpi, sent_colour, sent_source;  // what the job must send
};

class Choices : public Dialect, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(Choices, TheJobSendsWhatTheScannerOffers) {
  const SettingsCase& c = GetParam();
  start(c.args);
  read_caps();
  ui_chooser_set(objects[obj_format_chooser], c.format);
  ui_chooser_set(objects[obj_resolution_chooser], c.resolution_entry);
  choose(c.colour, c.source);
  EXPECT_EQ(window_scan(&record), kScanEnded) << c.what;
  std::string job = job_bytes(c.sent_format, c.sent_dpi, c.sent_colour, c.sent_source);
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(job_log().substr(0, job.size()), job) << c.what;
  EXPECT_GT(escl_pages_stored(), 0) << c.what;
  EXPECT_TRUE(test_messages().empty()) << c.what;
}

const SettingsCase kSettingsCases[] = {
    // 600 dpi chosen, 300 the only one listed: 300 is sent.
    {"300 only", {"--resolutions", "300"}, 0, 3, 0, 0, 0, 300, 0, 0},
    // Colour chosen on a grey-only device: grey is sent.
    {"grey only", {"--color-modes", "Grayscale8"}, 1, 1, 0, 0, 1, 200, 1, 0},
    // The feeder chosen on a device without one: the flatbed.
    {"no feeder", {}, 0, 0, 2, 1, 0, 100, 2, 0},
    // Both sides on a one-sided feeder: the first source offered.
    {"one side", {"--adf", "2", "--no-duplex"}, 1, 2, 1, 2, 1, 300, 1, 0},
    // The feeder on a device that has one.
    {"feeder", {"--adf", "2", "--no-duplex"}, 1, 2, 1, 1, 1, 300, 1, 1},
    // 1200 on a range up to 600: the range's top.
    {"range", {"--resolutions", "75,600", "--resolution-range"}, 0, 3, 0, 0, 0, 600, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Simulator, Choices, ::testing::ValuesIn(kSettingsCases));

// A version-2.0 device reads only pwg:DocumentFormat; it is what the job
// sends, so a PDF comes as a PDF.
TEST_F(Dialect, AStrictVersion20DeviceGetsPwgDocumentFormatAndSendsPdf) {
  record.version_major = 2;
  record.version_minor = 0;
  start({"--strict-format", "--pages", "2"});
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_NE(log().find("<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat></scan:ScanSettings>"),
            std::string::npos);
  EXPECT_EQ(count_occurrences(log(), "DocumentFormatExt"), 0);
  for (int n = 0; n < 2; n++) {
    EXPECT_EQ(read_whole_file(output(n, ".pdf")).compare(0, 5, "%PDF-"), 0) << n;
  }
  EXPECT_TRUE(test_messages().empty());
}

// A page that is the other format than asked keeps its bytes under the
// other extension, on a name still free: nothing is overwritten.
TEST_F(Dialect, AJpegAnsweredToAPdfRequestIsStoredAsJpg) {
  // The strict device ignores the extended element of a 2.63 request and
  // sends its default, JPEG.
  start({"--strict-format", "--version", "2.0", "--pages", "2"});
  std::string planted = output(0, ".jpg");
  FILE* f = fopen(planted.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("someone else's", f);
  fclose(f);
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_EQ(read_whole_file(planted), "someone else's");
  std::vector<std::string> sent = sent_pages(sim.pages_dir);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(read_whole_file(output(1, ".jpg")), read_whole_file(sent[0]));
  EXPECT_EQ(read_whole_file(output(2, ".jpg")), read_whole_file(sent[1]));
  for (int n = 0; n < 4; n++) EXPECT_FALSE(file_exists(output(n, ".pdf"))) << n;
  EXPECT_EQ(escl_pages_stored(), 2);
  EXPECT_TRUE(test_messages().empty());
  remove(planted.c_str());
}

// A JPEG-only scanner: the PDF message comes before anything is sent.
TEST_F(Dialect, AJpegOnlyScannerGivesThePdfMessageBeforeAnythingIsSent) {
  start({"--formats", "image/jpeg"});
  read_caps();
  sim_stop(sim);
  start({"--formats", "image/jpeg"});  // a fresh log
  EXPECT_EQ(window_check_offered(&record), 0);
  EXPECT_EQ(window_scan(&record), kScanNotOffered);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(test_messages(), (std::vector<std::string>{"The scanner does not offer PDF",
                                                        "The scanner does not offer PDF"}));
  test_messages_clear();
  ui_chooser_set(objects[obj_format_chooser], 1);
  EXPECT_EQ(window_check_offered(&record), 1);
  EXPECT_TRUE(test_messages().empty());
}

// The scanner is asked again after a 503 to its first POST, and after an
// early 404 or 410 to its first page.
TEST_F(Dialect, BusyPostAndEarlyNotFoundAreAskedAgain) {
  struct Case {
    std::vector<std::string> args;
    int posts, page_requests;
  };
  const Case cases[] = {
      {{"--busy-posts", "1", "--pages", "2"}, 2, 3},
      {{"--early-404-requests", "2", "--pages", "2"}, 1, 2 + 3},
      {{"--early-404-requests", "2", "--early-status", "410", "--pages", "2"}, 1, 2 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    sim_stop(sim);
    filenum = 0;
    for (int n = 0; n < 3; n++) remove(output(n, ".pdf").c_str());
    start(c.args);
    EXPECT_EQ(window_scan(&record), kScanEnded);
    EXPECT_EQ(count_occurrences(log(), kJobRequest), c.posts);
    EXPECT_EQ(page_requests(), c.page_requests);
    EXPECT_TRUE(file_exists(output(1, ".pdf")));
    EXPECT_EQ(escl_pages_stored(), 2);
    EXPECT_TRUE(test_messages().empty());
  }
}

// Early 404s beyond the retries: the job ends without a page and says so
// once.
TEST_F(Dialect, AFirstPageRefusedBeyondTheRetriesSaysNoPage) {
  start({"--early-404-requests", "50"});
  EXPECT_EQ(window_scan(&record), kScanFailed);
  EXPECT_EQ(page_requests(), 1 + 5);
  EXPECT_EQ(test_messages(),
            std::vector<std::string>{"The scanner sent no page\nNo page was stored."});
  EXPECT_EQ(escl_pages_stored(), 0);
}

// Epson builds the Location from the Host header: it gets the port also
// when it is the default one, and only Epson does.
TEST_F(Dialect, EpsonGetsThePortInTheHostHeader) {
  snprintf(record.name, sizeof record.name, "%s", "EPSON ET-4750 Series");
  start({"--epson", "--pages", "1"});
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_TRUE(file_exists(output(0, ".pdf")));
  EXPECT_EQ(count_occurrences(log(), "\r\nHost: 127.0.0.1:80\r\n"), 4);
  EXPECT_TRUE(test_messages().empty());
  sim_stop(sim);
  snprintf(record.name, sizeof record.name, "%s", "Quillet Scanner Simulator");
  start({"--default-port-breaks", "--pages", "1"});
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_EQ(count_occurrences(log(), "\r\nHost: 127.0.0.1\r\n"), 4);
  EXPECT_TRUE(file_exists(output(1, ".pdf")));
}

// The two refusals of a job are said.
TEST_F(Dialect, ConflictSaysTheSettingsWereRefused) {
  // Caps not read: the grey choice goes out, and the colour-only device
  // answers 409.
  start({"--color-modes", "RGB24"});
  choose(1, 0);
  EXPECT_EQ(window_scan(&record), kScanRefused);
  EXPECT_EQ(test_messages(), std::vector<std::string>{"The scanner refused these settings"});
  EXPECT_EQ(page_requests(), 0);
}

// An empty feeder, whether the device answers the POST with 409 or makes
// the job and says so in its status document.
TEST_F(Dialect, AnEmptyFeederSaysSoBothWays) {
  for (const char* mode : {"409", "status"}) {
    SCOPED_TRACE(mode);
    sim_stop(sim);
    test_messages_clear();
    start({"--adf", "0", "--adf-empty", mode});
    record.caps = ScannerCaps{};
    read_caps();
    choose(0, 1);
    int32_t result = window_scan(&record);
    EXPECT_TRUE(result == kScanRefused || result == kScanFailed) << result;
    EXPECT_EQ(test_messages(), std::vector<std::string>{"The feeder is empty"});
    EXPECT_FALSE(file_exists(output(0, ".pdf")));
    EXPECT_EQ(escl_pages_stored(), 0);
  }
}

// A Location that no request can be built from ends the job before any.
TEST_F(Dialect, AnUnusableLocationEndsTheJobBeforeAnyRequest) {
  for (const char* mode : {"201-space", "201-control", "201-long"}) {
    SCOPED_TRACE(mode);
    sim_stop(sim);
    test_messages_clear();
    start({"--job-reply", mode});
    EXPECT_EQ(window_scan(&record), kScanUnusableJob);
    EXPECT_EQ(test_messages(), std::vector<std::string>{"The scanner sent an unusable job address"});
    EXPECT_EQ(count_occurrences(log(), "HTTP/1.1\r\n"), 1);  // the POST alone
  }
}

// A page that is neither format (AirSane answered 200 with a 375-byte text
// in place of a PDF) is not stored, under no name at any moment; the job
// ends there with one message, and the pages before it stay.
TEST_F(Dialect, ATextBodyInPlaceOfAPdfIsNotStored) {
  LoopbackServer server;
  server.add(LoopbackReply{"HTTP/1.1 201 Created\r\nLocation: /eSCL/ScanJobs/1\r\nContent-Length: 0\r\n\r\n"});
  std::string pdf = "%PDF-1.4\n% a page\n%%EOF\n";
  server.add(LoopbackReply{"HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " +
                           std::to_string(pdf.size()) + "\r\n\r\n" + pdf});
  std::string text(375, '.');
  server.add(LoopbackReply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 375\r\n\r\n" + text});
  server.add(LoopbackReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
  record.port = server.port();
  EXPECT_EQ(window_scan(&record), kScanFailed);
  EXPECT_EQ(test_messages(), std::vector<std::string>{
                                 "Failed writing document\nPage 2 from the scanner is neither PDF "
                                 "nor JPEG. Page 1 was stored in " + platform_ram_dir() + "."});
  EXPECT_EQ(read_whole_file(output(0, ".pdf")), pdf);
  EXPECT_FALSE(file_exists(output(1, ".pdf")));
  EXPECT_EQ(escl_pages_stored(), 1);
  EXPECT_EQ(sent_pages(platform_ram_dir()).size(), 1u);
  EXPECT_TRUE(server.wait_idle());
  // The job, two pages and the DELETE in place of the 404's request.
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests()[3].rfind("DELETE ", 0), 0u);
}

// Requests an abandon at the window's `turns`-th turn, as Stop does.
int stop_at_turn = 0;
int turns_seen = 0;
void stop_hook() {
  if (++turns_seen == stop_at_turn) platform_request_abort();
}

// Stop while a page is held by the scanner: nothing is stored, and the job
// is deleted on the scanner.
TEST_F(Dialect, StopDuringAPageDeletesTheJob) {
  start({"--hold-page", "3000", "--pages", "2"});
  void (*window_hook)() = platform_idle_hook();
  turns_seen = 0;
  stop_at_turn = 10;  // half a second into the held page
  platform_set_idle_hook(stop_hook);
  int32_t result = window_scan(&record);
  platform_set_idle_hook(window_hook);
  EXPECT_EQ(platform_abort_requested(), 1);
  platform_clear_abort();
  EXPECT_EQ(result, kScanAbandoned);
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  EXPECT_TRUE(test_messages().empty());
  EXPECT_EQ(page_requests(), 1);
  // The DELETE went out at once, before the held page would have been sent.
  EXPECT_TRUE(log_gets(kDelete1)) << log();
}

// Stop while AirSane holds the page: the DELETE reaches it before the page
// connection is closed (it dies of the SIGPIPE otherwise), so it lives on
// and the next job is scanned.
TEST_F(Dialect, StopDuringAPageDeletesBeforeThePageConnectionCloses) {
  start({"--airsane-stop", "--hold-page", "3000", "--pages", "1"});
  void (*window_hook)() = platform_idle_hook();
  turns_seen = 0;
  stop_at_turn = 10;
  platform_set_idle_hook(stop_hook);
  int32_t result = window_scan(&record);
  platform_set_idle_hook(window_hook);
  platform_clear_abort();
  EXPECT_EQ(result, kScanAbandoned);
  EXPECT_TRUE(log_gets(kDelete1)) << log();
  int status = 0;
  EXPECT_EQ(waitpid(sim.pid, &status, WNOHANG), 0) << "the simulator ended";
  EXPECT_EQ(window_scan(&record), kScanEnded);
  EXPECT_TRUE(file_exists(output(0, ".pdf")));
}

// Stop during the POST: the 201 is still read to learn the job's Location,
// then the job is deleted; no page is requested.
TEST_F(Dialect, StopDuringThePostDeletesTheJobItMade) {
  start({"--pages", "2"});
  void (*window_hook)() = platform_idle_hook();
  turns_seen = 0;
  stop_at_turn = 1;
  platform_set_idle_hook(stop_hook);
  // The first wait of the POST's exchange gives the window its turn.
  struct timespec wait = {0, 2 * kIdleSliceMs * 1000000L};
  nanosleep(&wait, nullptr);
  int32_t result = window_scan(&record);
  platform_set_idle_hook(window_hook);
  EXPECT_EQ(platform_abort_requested(), 1);
  platform_clear_abort();
  EXPECT_EQ(result, kScanAbandoned);
  EXPECT_GE(turns_seen, 1);
  EXPECT_EQ(count_occurrences(log(), kJobRequest), 1);
  EXPECT_EQ(page_requests(), 0);
  EXPECT_TRUE(log_gets(kDelete1)) << log();
  EXPECT_TRUE(test_messages().empty());
}

// A job whose page cannot be written whole is deleted too.
TEST_F(Dialect, AFailedWriteDeletesTheJob) {
  start({"--pages", "3", "--page-size-mib", "2"});
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int32_t result = window_scan(&record);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, kScanFailed);
  EXPECT_TRUE(log_gets(kDelete1));
}

// Add Scanner reads the capabilities and a make and model made safe.
TEST_F(Dialect, IdentificationReadsCapsAndASafeName) {
  start({"--adf", "2", "--make-model", "Evil\n\xE2\x80\xAEScanner  ", "--xml-prefixes", "e,p"});
  ScannerRecord found{};
  EXPECT_EQ(check_if_escl_scanner(kHost, &found), 80);
  EXPECT_STREQ(found.name, "Evil Scanner");
  EXPECT_EQ(found.caps.known, 1);
  EXPECT_EQ(found.caps.source[kSourceFeeder].present, 1);
  EXPECT_EQ(found.version_major, 2);
  EXPECT_EQ(found.version_minor, 63);
}

}  // namespace
