// The four request texts, byte for byte; the scan-job body from the real
// choosers of the main window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "app/commands.h"
#include "escl/scan.h"
#include "net/http.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

namespace {

// The job request as Scan composes it from the window's choosers.
int32_t window_scan_job(char* buffer, ScannerRecord* record) {
  // The request is filled from the record and the choosers before it is written out, so a test
  // must set its choosers before this call. The result is the length of the text, or 0 when no
  // data format is selected.
  ScanRequest ask;
  window_scan_request(record, &ask);
  return write_http_scan_job(buffer, &ask);
}


// The version element stays 2.6 whatever version the record carries: the table below expects this
// same head for 3.0, 2.0 and 1.9.
const std::string kHead =
    "<?xml version=\"1.1\" encoding=\"UTF-8\"?>"
    "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
    "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.6</pwg:Version>";
const std::string kMargins =
    "<scan:RiskyLeftMargin>30</scan:RiskyLeftMargin><scan:RiskyRightMargin>0</scan:RiskyRightMargin>"
    "<scan:RiskyTopMargin>0</scan:RiskyTopMargin><scan:RiskyBottomMargin>0</scan:RiskyBottomMargin>";
const std::string kTail = "</scan:ScanSettings>";

// One number serves both axes, so "300" gives 300 for X and for Y.
std::string resolution(const char* n) {
  return std::string("<scan:XResolution>") + n + "</scan:XResolution><scan:YResolution>" + n +
         "</scan:YResolution>";
}

class Requests : public ::testing::Test {
 protected:
  // The tests set and read the window's choosers through objects[], so the window has to be
  // started before the first of them runs.
  static void SetUpTestSuite() { test_ui_start(); }
  // GoogleTest builds a new fixture for each test, so no text carries over in the buffer. The
  // choosers and settings are global and do carry over.
  char buffer[kRequestBufferSize];
};

TEST_F(Requests, StateRequestIsTheOnlyHttp10OneAndEndsWithTheBlankLine) {
  int32_t n = write_http_scan_status(buffer, "192.168.1.40");
  // 63 fixed bytes, line ends included, plus the 12 of the address make 75.
  EXPECT_EQ(n, 75);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
            "GET /eSCL/ScannerStatus HTTP/1.0\r\nHost: 192.168.1.40\r\nConnection: Close\r\n\r\n");
  // The terminator follows the text and is not counted in the result.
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
  // A bare path and an absolute address both go into the request line as they came; the builder
  // neither strips the scheme and host nor adds them.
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
    // The fixed text is 70 bytes, 19 of them the "Connection: close" line with its line end. The
    // first case gives 70 + 51 + 8 = 129, the second 70 + 35 + 8 = 113.
    EXPECT_EQ(n, static_cast<int32_t>(51 + 19 + strlen(c.location) + strlen(c.host)));
  }
}

// The longest location and address that a record and a reply can hold
// still fit.
TEST_F(Requests, LongestFieldsFit) {
  // One less than the field size, because the field also has to hold the terminator.
  std::string location(kLocationSize - 1, 'L');
  std::string host(kAddressSize - 1, '9');
  int32_t n = write_http_get_document(buffer, host.c_str(), location.c_str());
  EXPECT_EQ(n, static_cast<int32_t>(51 + 19 + location.size() + host.size()));
  // A length equal to strlen shows that the text was neither cut nor left without its terminator.
  EXPECT_EQ(n, static_cast<int32_t>(strlen(buffer)));
}

// Sets the "Colour" and "Source" choices: their choosers where the window
// has them, else the saved choices the job falls back on.
void choose(int colour, int source) {
  // Both places are written so that the job sees the same choice whether or not the window has the
  // chooser. Colour 0, 1 and 2 stand for RGB24, Grayscale8 and BlackAndWhite1; source 0, 1 and 2
  // for the flatbed, the feeder and the feeder with both sides.
  settings.colour_index = colour;
  settings.source_index = source;
  if (objects[obj_colour_chooser] != nullptr) ui_chooser_set(objects[obj_colour_chooser], colour);
  if (objects[obj_source_chooser] != nullptr) ui_chooser_set(objects[obj_source_chooser], source);
}

ScannerRecord record_at(const char* address, int32_t port, int32_t major, int32_t minor) {
  // Zeroing the record leaves caps.known at 0, so the job is not fitted to any stored
  // capabilities. A test that needs another scheme or name sets it afterwards.
  ScannerRecord r{};
  snprintf(r.name, sizeof r.name, "%s", "Scanner");
  snprintf(r.address, sizeof r.address, "%s", address);
  snprintf(r.root, sizeof r.root, "%s", kDefaultRootPath);
  r.port = port;
  r.version_major = major;
  r.version_minor = minor;
  return r;
}

// One scan-job case: the scanner's version, the choices and what the body
// must hold.
struct JobCase {
  // The version decides which format element is expected: 2.1 and 2.63 take
  // scan:DocumentFormatExt, while 1.9, 2.0 and 3.0 take pwg:DocumentFormat.
  int major, minor;
  // Entry 0 is PDF and goes with the intent Document; entry 1 is JPEG and goes with Photo.
  int format;      // data-format entry
  // Entries 0 to 3 send 100, 200, 300 and 600 dpi. With no entry selected the job falls back on
  // 300.
  int resolution;  // resolution entry, -1: none
  int colour, source;
  const char* format_element;
  const char* intent;
  const char* dpi;
  const char* source_element;
  const char* colour_element;
  // True for source 2 alone. The input source then still reads Feeder, and a separate Duplex
  // element is added.
  bool duplex;
};

const char kPdfExt[] = "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>";
const char kJpegExt[] = "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>";
const char kPdfPlain[] = "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>";
const char kJpegPlain[] = "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>";
const char kDocument[] = "<scan:Intent>Document</scan:Intent>";
const char kPhoto[] = "<scan:Intent>Photo</scan:Intent>";
const char kPlaten[] = "<pwg:InputSource>Platen</pwg:InputSource>";
const char kFeeder[] = "<pwg:InputSource>Feeder</pwg:InputSource>";
const char kRgb[] = "<scan:ColorMode>RGB24</scan:ColorMode>";
const char kGrey[] = "<scan:ColorMode>Grayscale8</scan:ColorMode>";
const char kBw[] = "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>";

// Read the third row as version 2.0, PDF, entry 0, colour 2, source 2: it expects the plain PDF
// element, Document, 100 dpi, Feeder, BlackAndWhite1 and Duplex.
const JobCase kJobCases[] = {
    {2, 63, 1, 3, 0, 0, kJpegExt, kPhoto, "600", kPlaten, kRgb, false},
    {3, 0, 1, 3, 1, 1, kJpegPlain, kPhoto, "600", kFeeder, kGrey, false},
    {2, 0, 0, 0, 2, 2, kPdfPlain, kDocument, "100", kFeeder, kBw, true},
    {2, 1, 0, 1, 0, 2, kPdfExt, kDocument, "200", kFeeder, kRgb, true},
    {2, 63, 0, 2, 1, 0, kPdfExt, kDocument, "300", kPlaten, kGrey, false},
    {2, 63, 0, -1, 0, 0, kPdfExt, kDocument, "300", kPlaten, kRgb, false},
    {1, 9, 1, 0, 0, 1, kJpegPlain, kPhoto, "100", kFeeder, kRgb, false},
};

class ScanJob : public ::testing::TestWithParam<JobCase> {
 protected:
  static void SetUpTestSuite() { test_ui_start(); }
  // Puts colour and source back for the tests that follow, since they outlive the fixture. Format
  // and resolution stay as the last case left them.
  void TearDown() override { choose(0, 0); }
};

// Without stored capabilities every choice is sent as it stands.
TEST_P(ScanJob, BodyAndContentLengthFollowTheChoicesAndTheVersion) {
  const JobCase& c = GetParam();
  char buffer[kRequestBufferSize];
  ui_chooser_set(objects[obj_format_chooser], c.format);
  ui_chooser_set(objects[obj_resolution_chooser], c.resolution);
  // Reading the entries back makes a chooser that did not take the value fail here, rather than as
  // a puzzling difference in the body.
  ASSERT_EQ(ui_chooser_get(objects[obj_format_chooser]), c.format);
  ASSERT_EQ(ui_chooser_get(objects[obj_resolution_chooser]), c.resolution);
  choose(c.colour, c.source);
  ScannerRecord r = record_at("192.168.1.40", 80, c.major, c.minor);
  int32_t n = window_scan_job(buffer, &r);
  // Stops before a zero or negative length is turned into a size_t for the string below.
  ASSERT_GT(n, 0);
  std::string request(buffer, static_cast<size_t>(n));
  EXPECT_EQ(buffer[n], '\0');

  // The whole text is compared, so the order of the elements counts too: Duplex comes between the
  // colour mode and the margins, and the format element is last.
  std::string body = kHead + c.intent + c.source_element + resolution(c.dpi) + c.colour_element +
                     (c.duplex ? "<scan:Duplex>true</scan:Duplex>" : "") + kMargins +
                     c.format_element + kTail;
  std::string header = "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 192.168.1.40\r\nConnection: close\r\n"
                       "Content-Type: text/xml\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
  EXPECT_EQ(request, header + body);

  // The Content-Length equals the bytes after the blank line.
  size_t blank = request.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  size_t key = request.find("Content-Length: ");
  ASSERT_NE(key, std::string::npos);
  // 16 is the length of "Content-Length: "; strtol then stops at the carriage return after the
  // digits.
  long declared = strtol(request.c_str() + key + 16, nullptr, 10);
  // Adding 4 steps over the two line ends that close the header, so only body bytes are counted.
  EXPECT_EQ(declared, static_cast<long>(request.size() - (blank + 4)));
}

INSTANTIATE_TEST_SUITE_P(Table, ScanJob, ::testing::ValuesIn(kJobCases));

// The complete body of one choice, written out, as a scanner receives it.
TEST_F(Requests, JpegAt600ForVersion263IsTheFullBody) {
  ui_chooser_set(objects[obj_format_chooser], 1);
  ui_chooser_set(objects[obj_resolution_chooser], 3);
  choose(0, 0);
  ScannerRecord r = record_at("10.1.1.1", 80, 2, 63);
  int32_t n = window_scan_job(buffer, &r);
  // Written out without the helpers above, so a mistake shared by them and the table would still
  // show. The 655 is fixed by hand and changes with any element: PDF with Document in place of
  // JPEG with Photo would make it 663.
  const char* expected =
      "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 10.1.1.1\r\nConnection: close\r\n"
      "Content-Type: text/xml\r\nContent-Length: 655\r\n\r\n"
      "<?xml version=\"1.1\" encoding=\"UTF-8\"?><scan:ScanSettings "
      "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
      "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.6</pwg:Version>"
      "<scan:Intent>Photo</scan:Intent><pwg:InputSource>Platen</pwg:InputSource>"
      "<scan:XResolution>600</scan:XResolution><scan:YResolution>600</scan:YResolution>"
      "<scan:ColorMode>RGB24</scan:ColorMode>"
      "<scan:RiskyLeftMargin>30</scan:RiskyLeftMargin><scan:RiskyRightMargin>0</scan:RiskyRightMargin>"
      "<scan:RiskyTopMargin>0</scan:RiskyTopMargin><scan:RiskyBottomMargin>0</scan:RiskyBottomMargin>"
      "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:ScanSettings>";
  EXPECT_STREQ(buffer, expected);
  EXPECT_EQ(n, static_cast<int32_t>(strlen(expected)));
}

// The Host header carries the port when it is not the scheme's default, and
// always for an Epson device.
TEST_F(Requests, HostCarriesThePortWhereItMust) {
  // A data format must be selected, or the builder returns 0 and there is no Host line to look at.
  ui_chooser_set(objects[obj_format_chooser], 0);
  ui_chooser_set(objects[obj_resolution_chooser], 2);
  choose(0, 0);
  struct HostCase {
    int32_t port;
    int32_t scheme;
    const char* name;
    const char* host_line;
  };
  // The default depends on the scheme, so 443 is left out for https but written for http. The two
  // Epson rows differ in case, which must not matter.
  const HostCase cases[] = {
      {80, kSchemeHttp, "Scanner", "\r\nHost: 10.1.1.1\r\n"},
      {8080, kSchemeHttp, "Scanner", "\r\nHost: 10.1.1.1:8080\r\n"},
      {443, kSchemeHttps, "Scanner", "\r\nHost: 10.1.1.1\r\n"},
      {443, kSchemeHttp, "Scanner", "\r\nHost: 10.1.1.1:443\r\n"},
      {80, kSchemeHttp, "EPSON ET-4750 Series", "\r\nHost: 10.1.1.1:80\r\n"},
      {80, kSchemeHttp, "epson XP-2100", "\r\nHost: 10.1.1.1:80\r\n"},
  };
  for (const HostCase& c : cases) {
    ScannerRecord r = record_at("10.1.1.1", c.port, 2, 63);
    r.scheme = c.scheme;
    snprintf(r.name, sizeof r.name, "%s", c.name);
    ASSERT_GT(window_scan_job(buffer, &r), 0);
    EXPECT_NE(strstr(buffer, c.host_line), nullptr) << c.port << " " << c.name << ": " << buffer;
  }
}

TEST_F(Requests, NoDataFormatEntryGivesZeroAndLeavesTheBuffer) {
  ui_chooser_set(objects[obj_format_chooser], -1);
  ui_chooser_set(objects[obj_resolution_chooser], 0);
  ASSERT_EQ(ui_chooser_get(objects[obj_format_chooser]), -1);
  // A known filler makes any write visible, even a lone terminator at the start.
  memset(buffer, 'x', sizeof buffer);
  ScannerRecord r = record_at("192.168.1.40", 80, 2, 63);
  EXPECT_EQ(window_scan_job(buffer, &r), 0);
  for (char c : buffer) ASSERT_EQ(c, 'x');
  // The chooser outlives this test, and with no entry selected later jobs would not be composed.
  ui_chooser_set(objects[obj_format_chooser], 0);
}

// The builders read the choosers afresh at every call.
TEST_F(Requests, AChangedChooserTakesEffectAtTheNextJob) {
  // The same record serves both jobs, so a difference between them can only come from the
  // choosers.
  ScannerRecord r = record_at("1.2.3.4", 80, 2, 63);
  ui_chooser_set(objects[obj_format_chooser], 0);
  ui_chooser_set(objects[obj_resolution_chooser], 0);
  window_scan_job(buffer, &r);
  EXPECT_NE(strstr(buffer, "application/pdf"), nullptr);
  // The angle brackets tie the number to an element's content, so digits in the header cannot
  // match.
  EXPECT_NE(strstr(buffer, ">100<"), nullptr);
  ui_chooser_set(objects[obj_format_chooser], 1);
  ui_chooser_set(objects[obj_resolution_chooser], 2);
  window_scan_job(buffer, &r);
  EXPECT_NE(strstr(buffer, "image/jpeg"), nullptr);
  EXPECT_NE(strstr(buffer, ">300<"), nullptr);
  // The search ends at the terminator, so this also shows that the second request replaced the
  // first rather than following it.
  EXPECT_EQ(strstr(buffer, "application/pdf"), nullptr);
}

TEST_F(Requests, DeleteNamesTheJobsPath) {
  // The host text already carries its port and is copied as given; this builder gets no record
  // from which to work out a port.
  int32_t n = write_http_delete_job(buffer, "10.0.0.7:8080", "/eSCL/ScanJobs/42");
  EXPECT_STREQ(buffer,
               "DELETE /eSCL/ScanJobs/42 HTTP/1.1\r\nHost: 10.0.0.7:8080\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(n, static_cast<int32_t>(strlen(buffer)));
}

}  // namespace
