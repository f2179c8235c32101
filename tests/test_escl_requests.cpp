// The four request texts, byte for byte; the scan-job body from the real
// choosers of the main window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "escl/scan.h"
#include "net/http.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

namespace {

const std::string kHead =
    "<?xml version=\"1.1\" encoding=\"UTF-8\"?>"
    "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
    "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.6</pwg:Version>";
const std::string kMargins =
    "<scan:RiskyLeftMargin>30</scan:RiskyLeftMargin><scan:RiskyRightMargin>0</scan:RiskyRightMargin>"
    "<scan:RiskyTopMargin>0</scan:RiskyTopMargin><scan:RiskyBottomMargin>0</scan:RiskyBottomMargin>";
const std::string kTail = "</scan:ScanSettings>";

std::string resolution(const char* n) {
  return std::string("<scan:XResolution>") + n + "</scan:XResolution><scan:YResolution>" + n +
         "</scan:YResolution>";
}

class Requests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_ui_start(); }
  char buffer[kRequestBufferSize];
};

TEST_F(Requests, StateRequestIsTheOnlyHttp10OneAndEndsWithTheBlankLine) {
  int32_t n = write_http_scan_status(buffer, "192.168.1.40");
  EXPECT_EQ(n, 75);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
            "GET /eSCL/ScannerStatus HTTP/1.0\r\nHost: 192.168.1.40\r\nConnection: Close\r\n\r\n");
  EXPECT_EQ(buffer[n], '\0');
}

TEST_F(Requests, CapabilitiesRequestAsksTheScannerToClose) {
  int32_t n = write_http_scan_capabilities(buffer, "192.168.1.40");
  EXPECT_EQ(n, 69 + 12);
  EXPECT_STREQ(buffer,
               "GET /eSCL/ScannerCapabilities HTTP/1.1\r\nHost: 192.168.1.40\r\n"
               "Connection: close\r\n\r\n");
}

struct DocumentCase {
  const char* host;
  const char* location;
  const char* expected;
};

TEST_F(Requests, NextPageRequestPutsTheLocationBeforeNextDocument) {
  const DocumentCase cases[] = {
      {"10.0.0.7", "/eSCL/ScanJobs/7f2c9a61-3be0-4d52-9c1e-0a4d8e2f6b13",
       "GET /eSCL/ScanJobs/7f2c9a61-3be0-4d52-9c1e-0a4d8e2f6b13/NextDocument HTTP/1.1\r\n"
       "Host: 10.0.0.7\r\nConnection: close\r\nTE: chunked\r\n\r\n"},
      {"10.0.0.7", "http://10.0.0.7:80/eSCL/ScanJobs/42",
       "GET http://10.0.0.7:80/eSCL/ScanJobs/42/NextDocument HTTP/1.1\r\n"
       "Host: 10.0.0.7\r\nConnection: close\r\nTE: chunked\r\n\r\n"},
  };
  for (const DocumentCase& c : cases) {
    int32_t n = write_http_get_document(buffer, c.host, c.location);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(n, static_cast<int32_t>(51 + 19 + strlen(c.location) + strlen(c.host)));
  }
}

// The longest location and address that a record and a reply can hold
// still fit.
TEST_F(Requests, LongestFieldsFit) {
  std::string location(kLocationSize - 1, 'L');
  std::string host(kAddressSize - 1, '9');
  int32_t n = write_http_get_document(buffer, host.c_str(), location.c_str());
  EXPECT_EQ(n, static_cast<int32_t>(51 + 19 + location.size() + host.size()));
  EXPECT_EQ(n, static_cast<int32_t>(strlen(buffer)));
}

// One scan-job case: the scanner's version, the chooser entries and what
// the body must hold.
struct JobCase {
  int major, minor;
  int format;      // data-format entry
  int resolution;  // resolution entry, -1: none
  bool chooser;    // reachable through the real chooser (entries 0..3 and none)
  const char* format_element;
  const char* intent;
  const char* dpi;  // nullptr: no resolution elements
  long body_length;
};

const JobCase kJobCases[] = {
    {2, 63, 1, 3, true, "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>",
     "<scan:Intent>Photo</scan:Intent>", "600", 576},
    {3, 0, 1, 3, true, "<scan:DocumentFormat>image/jpeg</scan:DocumentFormat>",
     "<scan:Intent>Photo</scan:Intent>", "600", 570},
    {2, 0, 0, 0, true, "<scan:DocumentFormat>application/pdf</scan:DocumentFormat>",
     "<scan:Intent>Document</scan:Intent>", "100", 578},
    {2, 1, 0, 1, true, "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>",
     "<scan:Intent>Document</scan:Intent>", "200", 584},
    {2, 63, 0, 2, true, "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>",
     "<scan:Intent>Document</scan:Intent>", "300", 584},
    {2, 63, 0, -1, true, "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>",
     "<scan:Intent>Document</scan:Intent>", "300", 584},
    {3, 0, 0, -1, true, "<scan:DocumentFormat>application/pdf</scan:DocumentFormat>",
     "<scan:Intent>Document</scan:Intent>", "300", 578},
    {1, 9, 1, 0, true, "<scan:DocumentFormat>image/jpeg</scan:DocumentFormat>",
     "<scan:Intent>Photo</scan:Intent>", "100", 570},
    {2, 63, 0, 4, false, "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>",
     "<scan:Intent>Document</scan:Intent>", "1200", 586},
    {3, 0, 0, 4, false, "<scan:DocumentFormat>application/pdf</scan:DocumentFormat>",
     "<scan:Intent>Document</scan:Intent>", "1200", 580},
    {2, 1, 1, 4, false, "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>",
     "<scan:Intent>Photo</scan:Intent>", "1200", 578},
    {2, 0, 1, 4, false, "<scan:DocumentFormat>image/jpeg</scan:DocumentFormat>",
     "<scan:Intent>Photo</scan:Intent>", "1200", 572},
    // An entry outside the tables contributes nothing.
    {2, 63, 0, 5, false, "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>",
     "<scan:Intent>Document</scan:Intent>", nullptr, 504},
    {2, 63, 2, 0, false, "", "", "100", 485},
};

class ScanJob : public ::testing::TestWithParam<JobCase> {
 protected:
  static void SetUpTestSuite() { test_ui_start(); }
};

TEST_P(ScanJob, BodyAndContentLengthFollowTheChoosersAndTheVersion) {
  const JobCase& c = GetParam();
  char buffer[kRequestBufferSize];
  const char* host = "192.168.1.40";
  int32_t n;
  if (c.chooser) {
    ui_chooser_set(objects[obj_format_chooser], c.format);
    ui_chooser_set(objects[obj_resolution_chooser], c.resolution);
    ASSERT_EQ(ui_chooser_get(objects[obj_format_chooser]), c.format);
    ASSERT_EQ(ui_chooser_get(objects[obj_resolution_chooser]), c.resolution);
    n = write_http_scan_job(buffer, host, c.major, c.minor);
  } else {
    n = compose_scan_job(buffer, host, c.major, c.minor, c.format, c.resolution);
  }
  ASSERT_GT(n, 0);
  std::string request(buffer, static_cast<size_t>(n));
  EXPECT_EQ(buffer[n], '\0');

  std::string body = kHead + c.intent + (c.dpi ? resolution(c.dpi) : "") + kMargins +
                     c.format_element + kTail;
  EXPECT_EQ(static_cast<long>(body.size()), c.body_length);
  std::string header = "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 192.168.1.40\r\nConnection: close\r\n"
                       "Content-Type: text/xml\r\nContent-Length: " +
                       std::to_string(c.body_length) + "\r\n\r\n";
  EXPECT_EQ(request, header + body);
  EXPECT_EQ(n, static_cast<int32_t>(82 + 19 + strlen(host) + std::to_string(c.body_length).size() +
                                    c.body_length));

  // The Content-Length equals the bytes after the blank line.
  size_t blank = request.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  size_t key = request.find("Content-Length: ");
  ASSERT_NE(key, std::string::npos);
  long declared = strtol(request.c_str() + key + 16, nullptr, 10);
  EXPECT_EQ(declared, static_cast<long>(request.size() - (blank + 4)));
}

INSTANTIATE_TEST_SUITE_P(Table, ScanJob, ::testing::ValuesIn(kJobCases));

// The complete body of one choice, written out, as a scanner receives it.
TEST_F(Requests, JpegAt600ForVersion263IsTheFullBody) {
  ui_chooser_set(objects[obj_format_chooser], 1);
  ui_chooser_set(objects[obj_resolution_chooser], 3);
  int32_t n = write_http_scan_job(buffer, "10.1.1.1", 2, 63);
  const char* expected =
      "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 10.1.1.1\r\nConnection: close\r\n"
      "Content-Type: text/xml\r\nContent-Length: 576\r\n\r\n"
      "<?xml version=\"1.1\" encoding=\"UTF-8\"?><scan:ScanSettings "
      "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
      "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.6</pwg:Version>"
      "<scan:Intent>Photo</scan:Intent>"
      "<scan:XResolution>600</scan:XResolution><scan:YResolution>600</scan:YResolution>"
      "<scan:RiskyLeftMargin>30</scan:RiskyLeftMargin><scan:RiskyRightMargin>0</scan:RiskyRightMargin>"
      "<scan:RiskyTopMargin>0</scan:RiskyTopMargin><scan:RiskyBottomMargin>0</scan:RiskyBottomMargin>"
      "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:ScanSettings>";
  EXPECT_STREQ(buffer, expected);
  EXPECT_EQ(n, static_cast<int32_t>(strlen(expected)));
}

TEST_F(Requests, NoDataFormatEntryGivesZeroAndLeavesTheBuffer) {
  ui_chooser_set(objects[obj_format_chooser], -1);
  ui_chooser_set(objects[obj_resolution_chooser], 0);
  ASSERT_EQ(ui_chooser_get(objects[obj_format_chooser]), -1);
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(write_http_scan_job(buffer, "192.168.1.40", 2, 63), 0);
  for (char c : buffer) ASSERT_EQ(c, 'x');
  ui_chooser_set(objects[obj_format_chooser], 0);
}

// The builders read the choosers afresh at every call.
TEST_F(Requests, AChangedChooserTakesEffectAtTheNextJob) {
  ui_chooser_set(objects[obj_format_chooser], 0);
  ui_chooser_set(objects[obj_resolution_chooser], 0);
  write_http_scan_job(buffer, "1.2.3.4", 2, 63);
  EXPECT_NE(strstr(buffer, "application/pdf"), nullptr);
  EXPECT_NE(strstr(buffer, ">100<"), nullptr);
  ui_chooser_set(objects[obj_format_chooser], 1);
  ui_chooser_set(objects[obj_resolution_chooser], 2);
  write_http_scan_job(buffer, "1.2.3.4", 2, 63);
  EXPECT_NE(strstr(buffer, "image/jpeg"), nullptr);
  EXPECT_NE(strstr(buffer, ">300<"), nullptr);
  EXPECT_EQ(strstr(buffer, "application/pdf"), nullptr);
}

}  // namespace
