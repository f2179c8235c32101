// The scan job against the project's scanner simulator on 127.0.0.1:80,
// inside the test's own network namespace: pages stored with the main
// window's default fields ("RAM:", "Scan"), and the job's result codes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "escl/naming.h"
#include "escl/scan.h"
#include "platform/paths.h"
#include "tests/support/ui_fixture.h"
#include "tests/test_escl_sim.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

namespace {

const char* const kHost = "127.0.0.1";
const char* const kNextDocument = "/NextDocument HTTP/1.1\r\n";
const char* const kJobRequest = "POST /eSCL/ScanJobs HTTP/1.1\r\n";

// The output path of page `n` with the default fields.
std::string output(int n, const char* extension) {
  char name[64];
  snprintf(name, sizeof name, "RAM:Scan_%04d%s", n, extension);
  return host_path(name);
}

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
    // Each test starts as a fresh run would: no earlier pages, counter 0,
    // the default fields and "PDF".
    for (int n = 0; n < 20; n++) {
      remove(output(n, ".pdf").c_str());
      remove(output(n, ".jpg").c_str());
    }
    filenum = 0;
    ui_set_text(objects[obj_directory], "RAM:");
    ui_set_text(objects[obj_filename], "Scan");
    ui_chooser_set(objects[obj_format_chooser], 0);
    ui_chooser_set(objects[obj_resolution_chooser], 0);
    test_messages_clear();
    record = ScannerRecord{};
    snprintf(record.name, sizeof record.name, "%s", "Quillet Scanner Simulator");
    snprintf(record.address, sizeof record.address, "%s", kHost);
    record.port = 80;
    record.version_major = 2;
    record.version_minor = 63;
  }
  void TearDown() override { sim_stop(sim); }

  void start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:80"});
    ASSERT_TRUE(sim_start(sim, args)) << "simulator";
  }
  std::string log() { return read_whole_file(sim.log_path); }
  int page_requests() { return count_occurrences(log(), kNextDocument); }

  SimProcess sim;
  ScannerRecord record;
};

TEST_F(Scan, ThreePagesThenNotFoundGiveThreePdfFilesAndResultThree) {
  start({"--pages", "3"});
  EXPECT_EQ(escl_scan(&record), kScanEnded);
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

// The scanner receives the job request exactly as it was composed, and the
// next-page request names the job it was given.
TEST_F(Scan, RequestsArriveAsComposed) {
  start({"--pages", "1"});
  EXPECT_EQ(escl_scan(&record), kScanEnded);
  char job[kRequestBufferSize];
  int32_t n = write_http_scan_job(job, kHost, 2, 63);
  char page[kRequestBufferSize];
  int32_t m = write_http_get_document(page, kHost, "/eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001");
  std::string page_request(page, static_cast<size_t>(m));
  EXPECT_EQ(log(), std::string(job, static_cast<size_t>(n)) + page_request + page_request);
}

TEST_F(Scan, JpegPagesGiveJpgFilesThatDecode) {
  ui_chooser_set(objects[obj_format_chooser], 1);
  start({"--pages", "2"});
  EXPECT_EQ(escl_scan(&record), kScanEnded);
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

TEST_F(Scan, JobReplyBusyGivesTwoAndNoPageRequest) {
  start({"--job-reply", "503"});
  EXPECT_EQ(escl_scan(&record), kScanRefused);
  EXPECT_EQ(count_occurrences(log(), kJobRequest), 1);
  EXPECT_EQ(page_requests(), 0);
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  EXPECT_TRUE(test_messages().empty());
}

TEST_F(Scan, JobReplyWithoutLocationGivesOneAndNoPageRequest) {
  start({"--job-reply", "201-none"});
  EXPECT_EQ(escl_scan(&record), kScanDone);
  EXPECT_EQ(page_requests(), 0);
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
}

TEST_F(Scan, AbsoluteLocationIsUsedAsSent) {
  start({"--job-reply", "201-absolute", "--pages", "2"});
  EXPECT_EQ(escl_scan(&record), kScanEnded);
  EXPECT_TRUE(file_exists(output(0, ".pdf")));
  EXPECT_TRUE(file_exists(output(1, ".pdf")));
  EXPECT_EQ(count_occurrences(log(), "GET http://127.0.0.1"), 3);
}

TEST_F(Scan, ElevenPagesGiveTenFilesAndResultOne) {
  start({"--pages", "11"});
  EXPECT_EQ(escl_scan(&record), kScanDone);
  for (int n = 0; n < 10; n++) EXPECT_TRUE(file_exists(output(n, ".pdf"))) << n;
  EXPECT_FALSE(file_exists(output(10, ".pdf")));
  EXPECT_EQ(page_requests(), 10);  // the eleventh page is not requested
}

TEST_F(Scan, PageConnectionRefusedAfterTwoPagesKeepsThem) {
  start({"--pages", "5", "--refuse-after-pages", "2"});
  EXPECT_EQ(escl_scan(&record), kScanNoConnection);
  ASSERT_EQ(test_messages().size(), 1u);
  EXPECT_EQ(test_messages()[0], "Could not connect to scanner");
  EXPECT_TRUE(file_exists(output(0, ".pdf")));
  EXPECT_TRUE(file_exists(output(1, ".pdf")));
  EXPECT_FALSE(file_exists(output(2, ".pdf")));
}

TEST_F(Scan, JobConnectionRefusedGivesZeroAndShowsNothing) {
  EXPECT_EQ(escl_scan(&record), kScanNoConnection);
  EXPECT_TRUE(test_messages().empty());
}

// A scanner answers 503 while the page is still being scanned: the page is
// asked for again and stored.
TEST_F(Scan, PagesAfterBusyRepliesAreStillStored) {
  start({"--pages", "2", "--busy-before-page", "2"});
  EXPECT_EQ(escl_scan(&record), kScanEnded);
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
  int32_t result = escl_scan(&record);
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
  int32_t result = escl_scan(&record);
  escl_set_page_retry_delay_ms(0);
  escl_set_page_budget_ms(0);
  EXPECT_EQ(result, kScanEnded);
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  EXPECT_GT(page_requests(), 2);
  EXPECT_EQ(test_messages(), std::vector<std::string>{"The scanner sent no page"});
}

TEST_F(Scan, NoDataFormatEntryEndsTheJobBeforeAnyRequest) {
  start({});
  ui_chooser_set(objects[obj_format_chooser], -1);
  EXPECT_EQ(escl_scan(&record), kScanNoConnection);
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(test_messages().empty());
}

// A page cut short by the scanner fails its chunked decoding and is not
// kept; the job goes on with the next page, which takes the free name.
TEST_F(Scan, APageCutShortIsDroppedAndTheJobGoesOn) {
  start({"--pages", "3", "--close-mid-page", "2"});
  EXPECT_EQ(escl_scan(&record), kScanEnded);
  ASSERT_EQ(test_messages().size(), 1u);
  EXPECT_EQ(test_messages()[0], "Failed writing document");
  std::vector<std::string> sent = sent_pages(sim.pages_dir);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(read_whole_file(output(0, ".pdf")), read_whole_file(sent[0]));
  EXPECT_EQ(read_whole_file(output(1, ".pdf")), read_whole_file(sent[2]));
  EXPECT_FALSE(file_exists(output(2, ".pdf")));
  EXPECT_EQ(page_requests(), 4);
}

// A page that cannot be written whole (here: beyond the file-size limit,
// as on a full disk) ends the job after that page.
TEST_F(Scan, AFailedPageWriteEndsTheJobWithThree) {
  start({"--pages", "3", "--page-size-mib", "2"});
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  struct rlimit small = saved;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int32_t result = escl_scan(&record);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, kScanEnded);
  EXPECT_EQ(page_requests(), 1);
  EXPECT_FALSE(file_exists(output(0, ".pdf")));
  ASSERT_EQ(test_messages().size(), 1u);
  EXPECT_EQ(test_messages()[0], "Failed writing document");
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
  EXPECT_EQ(escl_scan(&record), kScanEnded);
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
  EXPECT_EQ(escl_scan(&record), kScanEnded);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  printf("[ figure ] three-page job against a holding scanner: %.1f ms\n", ms);
  for (int n = 0; n < 3; n++) EXPECT_TRUE(file_exists(output(n, ".pdf"))) << n;
  EXPECT_EQ(count_occurrences(log(), "\r\nConnection: close\r\n"), 5);
  EXPECT_LT(ms, 20000.0) << "the job waited for the scanner's own time-out";
}

}  // namespace
