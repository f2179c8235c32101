// The scanner simulator, judged from outside: raw HTTP over loopback (and
// curl), its documents by poppler and libjpeg tools. Runs in a network
// namespace of its own, so it may use ports 80 and 443.
#include <gtest/gtest.h>

#include "tests/test_sim_support.h"

using namespace simtest;

namespace {

constexpr char kJob1[] = "/eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001";
constexpr char kJob2[] = "/eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000002";

std::string settings(const std::string& format, int dpi, const std::string& extra = "") {
  std::string body =
      "<?xml version=\"1.1\" encoding=\"UTF-8\"?><scan:ScanSettings "
      "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
      "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.6</pwg:Version>"
      "<scan:Intent>Document</scan:Intent>";
  if (dpi > 0) {
    body += "<scan:XResolution>" + std::to_string(dpi) + "</scan:XResolution><scan:YResolution>" +
            std::to_string(dpi) + "</scan:YResolution>";
  }
  body += extra;
  if (!format.empty()) body += "<scan:DocumentFormatExt>" + format + "</scan:DocumentFormatExt>";
  return body + "</scan:ScanSettings>";
}

std::string post_job(const std::string& body, const char* connection = "Connection: close\r\n") {
  return std::string("POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\n") + connection +
         "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string get(const std::string& target, const char* connection = "Connection: close\r\n") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + connection + "\r\n";
}

std::string next_page(const char* job) { return get(std::string(job) + "/NextDocument"); }

// Decodes a page reply by its own framing; empty when the framing is wrong.
std::string page_body(const Reply& r) {
  if (r.header("Transfer-Encoding") == "chunked") {
    std::string data;
    return dechunk(r.body, data) ? data : std::string();
  }
  return r.body;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void require_tools() {
  for (const char* tool : {"pdfinfo", "pdftoppm", "pdftotext", "pdfimages", "djpeg", "rdjpgcom", "curl"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is missing (poppler-utils, libjpeg-turbo-progs, curl)";
  }
}

}  // namespace

TEST(SimCapabilities, ServeTheStructureOfARealScanner) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--make-model", "ACME Scan & Copy 3000"}));
  Reply r = parse_reply(roundtrip(80, get("/eSCL/ScannerCapabilities")));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Type"), "text/xml");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  for (const char* part :
       {"<scan:ScannerCapabilities xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\"",
        "<pwg:Version>2.63</pwg:Version>", "<pwg:MakeAndModel>ACME Scan &amp; Copy 3000</pwg:MakeAndModel>",
        "<scan:Platen>", "<scan:PlatenInputCaps>", "<scan:MaxWidth>2550</scan:MaxWidth>",
        "<scan:DiscreteResolution><scan:XResolution>300</scan:XResolution>"
        "<scan:YResolution>300</scan:YResolution></scan:DiscreteResolution>",
        "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>",
        "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>",
        "<scan:ColorMode>RGB24</scan:ColorMode>", "</scan:ScannerCapabilities>"}) {
    EXPECT_TRUE(contains(r.body, part)) << part;
  }
  // The version comes before the make and model, as real scanners write it.
  EXPECT_LT(r.body.find("<pwg:Version>"), r.body.find("<pwg:MakeAndModel>"));
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimCapabilities, StatusPerAddressAndVersionText) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80,caps=404", "--listen", "127.0.0.1:443",
                         "--version", "10.1"}));
  Reply on80 = parse_reply(roundtrip(80, get("/eSCL/ScannerCapabilities")));
  Reply on443 = parse_reply(roundtrip(443, get("/eSCL/ScannerCapabilities")));
  EXPECT_EQ(on80.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(on80.body.empty());
  EXPECT_EQ(on443.status(), 200);
  EXPECT_TRUE(contains(on443.body, "<pwg:Version>10.1</pwg:Version>"));

  Sim all;
  ASSERT_TRUE(all.start({"--listen", "127.0.0.1:8080", "--capabilities-status", "500"}));
  EXPECT_EQ(parse_reply(roundtrip(8080, get("/eSCL/ScannerCapabilities"))).status(), 500);
}

TEST(SimStatus, StateAndStatusAsConfigured) {
  struct Case {
    std::vector<std::string> args;
    const char* status_line;
    const char* state;  // nullptr: no body at all
  };
  const Case cases[] = {
      {{}, "HTTP/1.1 200 OK", "<pwg:State>Idle</pwg:State>"},
      {{"--state", "Processing"}, "HTTP/1.1 200 OK", "<pwg:State>Processing</pwg:State>"},
      {{"--state", "idle"}, "HTTP/1.1 200 OK", "<pwg:State>idle</pwg:State>"},
      {{"--status-code", "503"}, "HTTP/1.1 503 Service Unavailable", "<pwg:State>Idle</pwg:State>"},
      {{"--status-empty"}, "HTTP/1.1 200 OK", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:80"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sim sim;
    ASSERT_TRUE(sim.start(args));
    // The status request exactly as the client sends it: HTTP/1.0.
    std::string raw = roundtrip(80, "GET /eSCL/ScannerStatus HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                   "Connection: Close\r\n\r\n");
    Reply r = parse_reply(raw);
    ASSERT_TRUE(r.ok) << raw;
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    if (c.state == nullptr) {
      EXPECT_TRUE(r.body.empty());
    } else {
      EXPECT_TRUE(contains(r.body, c.state)) << r.body;
      EXPECT_TRUE(contains(r.body, "<pwg:Version>2.63</pwg:Version>"));
    }
  }
}

TEST(SimStatus, ListsTheJobs) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--pages", "1"}));
  EXPECT_TRUE(contains(parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body, "<scan:Jobs/>"));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 100)))).status(), 201);
  std::string status = parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body;
  EXPECT_TRUE(contains(status, std::string("<pwg:JobUri>") + kJob1 + "</pwg:JobUri>")) << status;
  EXPECT_TRUE(contains(status, "<pwg:JobState>Processing</pwg:JobState>"));

  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 200);
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 100)))).status(), 201);
  Reply deleted = parse_reply(roundtrip(80, "DELETE " + std::string(kJob2) +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(deleted.status(), 200);
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob2))).status(), 404);
  status = parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body;
  EXPECT_TRUE(contains(status, "<pwg:JobState>Completed</pwg:JobState>")) << status;
  EXPECT_TRUE(contains(status, "<pwg:JobState>Canceled</pwg:JobState>")) << status;
  // Newest first.
  EXPECT_LT(status.find(kJob2), status.find(kJob1));
}

TEST(SimJob, ThreeRealPdfPagesThen404) {
  require_tools();
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80"}));
  Reply job = parse_reply(roundtrip(80, post_job(settings("application/pdf", 300))));
  ASSERT_EQ(job.status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(job.header("Location"), kJob1);

  std::vector<std::string> pages;
  for (int n = 1; n <= 3; n++) {
    Reply r = parse_reply(roundtrip(80, next_page(kJob1)));
    ASSERT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type"), "application/pdf");
    std::string pdf = page_body(r);
    ASSERT_FALSE(pdf.empty());
    pages.push_back(pdf);
    std::string path = write_temp(sim.dir(), "page" + std::to_string(n) + ".pdf", pdf);
    std::string out;
    ASSERT_EQ(run("pdfinfo " + path, &out), 0) << out;
    EXPECT_TRUE(contains(out, "Pages:           1")) << out;
    EXPECT_TRUE(contains(out, "Title:           Page " + std::to_string(n))) << out;
    ASSERT_EQ(run("pdftoppm -r 20 -png " + path + " " + sim.dir() + "/render" + std::to_string(n), &out), 0) << out;
    EXPECT_TRUE(file_exists(sim.dir() + "/render" + std::to_string(n) + "-1.png"));
    ASSERT_EQ(run("pdftotext " + path + " -", &out), 0);
    EXPECT_TRUE(contains(out, "page " + std::to_string(n) + " of 3")) << out;
    // The scan inside is an image at the resolution asked for.
    ASSERT_EQ(run("pdfimages -list " + path, &out), 0);
    EXPECT_TRUE(contains(out, "2550  3508  rgb     3   8  jpeg")) << out;
    EXPECT_TRUE(contains(out, "300   300")) << out;
  }
  EXPECT_NE(pages[0], pages[1]);
  EXPECT_NE(pages[1], pages[2]);
  Reply end = parse_reply(roundtrip(80, next_page(kJob1)));
  EXPECT_EQ(end.status_line, "HTTP/1.1 404 Not Found");
}

TEST(SimJob, JpegPagesInTheResolutionModeAndRegionAskedFor) {
  require_tools();
  struct Case {
    int dpi;
    std::string extra;
    const char* pnm_head;   // what djpeg writes first
    int components;
  };
  const Case cases[] = {
      {100, "", "P6\n850 1169\n", 3},
      {200, "<scan:ColorMode>Grayscale8</scan:ColorMode>", "P5\n1700 2338\n", 1},
      {0, "", "P6\n2550 3508\n", 3},  // no resolution given: 300
      {300,
       "<pwg:ScanRegions><pwg:ScanRegion><pwg:Height>1754</pwg:Height><pwg:Width>1275</pwg:Width>"
       "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>",
       "P6\n1275 1754\n", 3},
  };
  for (const Case& c : cases) {
    Sim sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--pages", "2"}));
    ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", c.dpi, c.extra)))).status(), 201);
    for (int n = 1; n <= 2; n++) {
      Reply r = parse_reply(roundtrip(80, next_page(kJob1)));
      ASSERT_EQ(r.status(), 200);
      EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
      std::string path = write_temp(sim.dir(), "page.jpg", page_body(r));
      std::string out;
      ASSERT_EQ(run("djpeg -pnm " + path + " | head -c 16", &out), 0);
      EXPECT_EQ(out.substr(0, strlen(c.pnm_head)), c.pnm_head) << "dpi " << c.dpi;
      ASSERT_EQ(run("rdjpgcom " + path, &out), 0);
      EXPECT_TRUE(contains(out, "page " + std::to_string(n) + " of 2")) << out;
    }
  }
}

TEST(SimJob, RefusesWhatThisScannerCannotDo) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80"}));
  const std::pair<std::string, int> cases[] = {
      {settings("image/png", 300), 409},
      {settings("application/pdf", 1200), 409},
      {settings("image/jpeg", 300, "<pwg:InputSource>Feeder</pwg:InputSource>"), 409},
      {settings("image/jpeg", 300, "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"), 409},
      {"", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_reply(roundtrip(80, post_job(c.first))).status(), c.second) << c.first;
  }
  EXPECT_EQ(parse_reply(roundtrip(80, get("/eSCL/ScanJobs"))).status(), 405);
  EXPECT_EQ(parse_reply(roundtrip(80, get("/eSCL/Unknown"))).status(), 404);
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 404);
}

TEST(SimJob, JobRepliesAsConfigured) {
  struct Case {
    const char* mode;
    int port;
    const char* status_line;
    std::string location;  // empty: no Location header
  };
  const Case cases[] = {
      {"201-relative", 80, "HTTP/1.1 201 Created", kJob1},
      {"201-absolute", 80, "HTTP/1.1 201 Created", std::string("http://127.0.0.1") + kJob1},
      {"201-absolute", 8080, "HTTP/1.1 201 Created", std::string("http://127.0.0.1:8080") + kJob1},
      {"201-none", 80, "HTTP/1.1 201 Created", ""},
      {"503", 80, "HTTP/1.1 503 Service Unavailable", ""},
  };
  for (const Case& c : cases) {
    Sim sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:" + std::to_string(c.port), "--job-reply", c.mode}));
    Reply r = parse_reply(roundtrip(c.port, post_job(settings("application/pdf", 300))));
    EXPECT_EQ(r.status_line, c.status_line) << c.mode;
    EXPECT_EQ(r.has_header("Location"), !c.location.empty()) << c.mode;
    EXPECT_EQ(r.header("Location"), c.location) << c.mode;
    if (!c.location.empty()) {
      // The location is used as sent, absolute URL or path.
      Reply page = parse_reply(roundtrip(c.port, get(c.location + "/NextDocument")));
      EXPECT_EQ(page.status(), 200) << c.mode;
    }
  }
}

TEST(SimJob, BusyRepliesBeforeEachPage) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--pages", "2", "--busy-before-page", "2"}));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  std::vector<int> seen;
  for (int i = 0; i < 7; i++) seen.push_back(parse_reply(roundtrip(80, next_page(kJob1))).status());
  EXPECT_EQ(seen, (std::vector<int>{503, 503, 200, 503, 503, 200, 404}));
}

TEST(SimFraming, PageRepliesAreByteCorrect) {
  require_tools();
  struct Case {
    const char* framing;
    const char* status_line;
    bool chunked;
    bool length;
  };
  const Case cases[] = {
      {"chunked", "HTTP/1.1 200 OK", true, false},
      {"length", "HTTP/1.1 200 OK", false, true},
      {"http10", "HTTP/1.0 200 OK", false, false},
  };
  for (const Case& c : cases) {
    Sim sim;
    std::string saved = temp_dir();
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--framing", c.framing, "--chunk-size", "1000",
                           "--save-pages", saved}));
    ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 100)))).status(), 201);
    Reply r = parse_reply(roundtrip(80, next_page(kJob1)));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status_line, c.status_line) << c.framing;
    EXPECT_EQ(r.header("Transfer-Encoding"), c.chunked ? "chunked" : "") << c.framing;
    EXPECT_EQ(r.has_header("Content-Length"), c.length) << c.framing;
    std::string page = read_file(saved + "/job1-page1.jpg");
    ASSERT_GT(page.size(), 3000u);
    if (c.chunked) {
      std::string data;
      ASSERT_TRUE(dechunk(r.body, data)) << c.framing;
      EXPECT_EQ(data, page);
      // Chunks of the size asked for, in lower-case hex.
      EXPECT_EQ(r.body.substr(0, 5), "3e8\r\n");
    } else {
      EXPECT_EQ(r.body, page) << c.framing;
      if (c.length) {
        EXPECT_EQ(r.header("Content-Length"), std::to_string(page.size()));
      }
    }
    // curl, a strict third-party client, decodes the second page to the
    // bytes that were sent.
    std::string got = sim.dir() + "/curl.jpg", out;
    ASSERT_EQ(run("curl -sS --fail -o " + got + " http://127.0.0.1" + kJob1 + "/NextDocument", &out), 0) << out;
    EXPECT_EQ(read_file(got), read_file(saved + "/job1-page2.jpg")) << c.framing;
  }
}

TEST(SimFraming, Http10RequestGetsALengthInsteadOfChunks) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80"}));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  Reply r = parse_reply(roundtrip(80, "GET " + std::string(kJob1) + "/NextDocument HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_FALSE(r.has_header("Transfer-Encoding"));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8");
}

TEST(SimConnection, ClosesAfterEveryReplyByDefault) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80"}));
  // Two requests in one write, without Connection: close; the first reply
  // ends with a close and the second request is not answered.
  std::string raw = roundtrip(80, get("/eSCL/ScannerStatus", "") + get("/eSCL/ScannerStatus", ""));
  Reply r = parse_reply(raw);
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST(SimConnection, HoldOpenServesFurtherRequestsUntilAskedToClose) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--hold-open", "--framing", "length"}));
  int fd = connect_to(80);
  ASSERT_GE(fd, 0);
  // Each reply is read by its length; the connection then serves the next.
  auto read_reply = [&](Reply& r) {
    std::string bytes;
    while (bytes.find("\r\n\r\n") == std::string::npos) {
      if (!read_count(fd, bytes, bytes.size() + 1)) return false;
    }
    r = parse_reply(bytes);
    size_t length = strtoul(r.header("Content-Length").c_str(), nullptr, 10);
    if (!read_count(fd, r.body, length)) return false;
    return true;
  };
  Reply r;
  ASSERT_TRUE(send_all(fd, get("/eSCL/ScannerCapabilities", "")));
  ASSERT_TRUE(read_reply(r));
  EXPECT_EQ(r.status(), 200);
  EXPECT_FALSE(r.has_header("Connection"));
  ASSERT_TRUE(send_all(fd, post_job(settings("image/jpeg", 75), "")));
  ASSERT_TRUE(read_reply(r));
  EXPECT_EQ(r.status(), 201);
  ASSERT_TRUE(send_all(fd, get(std::string(kJob1) + "/NextDocument", "")));
  ASSERT_TRUE(read_reply(r));
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8");
  // Asked to close, it closes after the reply.
  ASSERT_TRUE(send_all(fd, get("/eSCL/ScannerStatus")));
  std::string last;
  EXPECT_TRUE(read_to_close(fd, last));
  EXPECT_EQ(parse_reply(last).status(), 200);
  EXPECT_EQ(parse_reply(last).header("Connection"), "close");
  close(fd);
  // An HTTP/1.0 request is answered and closed too.
  Reply old = parse_reply(roundtrip(80, "GET /eSCL/ScannerStatus HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.status(), 200);
}

TEST(SimConnection, ServesSeveralConnectionsAtOnceAndManyInARow) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--hold-open"}));
  int slow = connect_to(80);
  ASSERT_GE(slow, 0);
  std::string request = get("/eSCL/ScannerStatus");
  ASSERT_TRUE(send_all(slow, request.substr(0, 20)));
  // A second client is served while the first one has sent half a request.
  EXPECT_EQ(parse_reply(roundtrip(80, get("/eSCL/ScannerCapabilities"))).status(), 200);
  ASSERT_TRUE(send_all(slow, request.substr(20)));
  std::string reply;
  EXPECT_TRUE(read_to_close(slow, reply));
  EXPECT_EQ(parse_reply(reply).status(), 200);
  close(slow);
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).status(), 200) << i;
  }
}

TEST(SimMisbehaviour, ClosesInTheMiddleOfAPage) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--framing", "length", "--close-mid-page", "2"}));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 100)))).status(), 201);
  for (int n = 1; n <= 3; n++) {
    Reply r = parse_reply(roundtrip(80, next_page(kJob1)));
    ASSERT_EQ(r.status(), 200);
    size_t length = strtoul(r.header("Content-Length").c_str(), nullptr, 10);
    if (n == 2) {
      EXPECT_EQ(r.body.size(), length / 2);
    } else {
      EXPECT_EQ(r.body.size(), length);
    }
  }
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 404);
}

TEST(SimMisbehaviour, RefusesConnectionsAfterSomePages) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--refuse-after-pages", "2"}));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 200);
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 200);
  EXPECT_LT(connect_to(80), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimLog, RecordsEveryRequestByteForByte) {
  std::string dir = temp_dir();
  std::string log = dir + "/requests.log";
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--log", log}));
  const std::string requests[] = {
      "GET /eSCL/ScannerStatus HTTP/1.0\r\nHost: 10.0.0.12\r\nConnection: Close\r\n\r\n",
      get("/eSCL/ScannerCapabilities"),
      post_job(settings("application/pdf", 600)),
      "GET " + std::string(kJob1) + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nTE: chunked\r\n\r\n",
  };
  std::string expected;
  for (const std::string& request : requests) {
    roundtrip(80, request);
    expected += request;
  }
  // Two requests in one write: one is answered before the close, and
  // both are recorded.
  std::string twice = get("/eSCL/ScannerStatus", "") + get("/eSCL/ScannerCapabilities", "");
  roundtrip(80, twice);
  expected += twice;
  // A request that the client gives up on halfway is recorded as well.
  int fd = connect_to(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /eSCL/Scann"));
  close(fd);
  expected += "GET /eSCL/Scann";
  for (int waited = 0; waited < kExchangeWaitMs && read_file(log).size() < expected.size(); waited += 10) {
    pause_ms(10);
  }
  EXPECT_EQ(read_file(log), expected);
}

TEST(SimPadding, PaddedPagesHaveTheSizeAndStayValid) {
  require_tools();
  for (const char* format : {"application/pdf", "image/jpeg"}) {
    Sim sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--page-size-mib", "2", "--framing", "length"}));
    ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings(format, 150)))).status(), 201);
    Reply r = parse_reply(roundtrip(80, next_page(kJob1)));
    ASSERT_EQ(r.status(), 200);
    EXPECT_EQ(r.body.size(), 2u * 1024 * 1024) << format;
    bool pdf = strcmp(format, "application/pdf") == 0;
    std::string path = write_temp(sim.dir(), pdf ? "page.pdf" : "page.jpg", r.body);
    std::string out;
    if (pdf) {
      EXPECT_EQ(run("pdfinfo " + path, &out), 0) << out;
      EXPECT_EQ(run("pdftoppm -r 10 -png " + path + " " + sim.dir() + "/r", &out), 0) << out;
    } else {
      EXPECT_EQ(run("djpeg -pnm " + path + " > /dev/null", &out), 0) << out;
    }
    EXPECT_TRUE(out.find("rror") == std::string::npos) << out;
  }
}

TEST(SimMdns, AnswersAScannerQueryFromLoopback) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--mdns", "--mdns-name", "Sim Scanner"}));
  // A listener as scanner searches make one: bound to the group, port 5353.
  int listener = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&group), sizeof group), 0) << strerror(errno);
  ip_mreq membership{};
  membership.imr_multiaddr = group.sin_addr;
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0)
      << strerror(errno);

  // The query from an unbound socket, as such clients send it.
  const unsigned char query[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 6, '_', 'u', 's', 'c', 'a', 'n',
                                 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  ASSERT_EQ(sendto(sender, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
            static_cast<ssize_t>(sizeof query));

  std::string answer;
  sockaddr_in from{};
  for (int i = 0; i < 10 && answer.empty(); i++) {
    pollfd p{listener, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, kExchangeWaitMs), 0) << "no answer";
    unsigned char data[2048];
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(listener, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
    ASSERT_GT(n, 12);
    if (data[6] == 0 && data[7] == 0) continue;  // our own query, looped back
    answer.assign(reinterpret_cast<char*>(data), static_cast<size_t>(n));
  }
  ASSERT_FALSE(answer.empty());
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(static_cast<unsigned char>(answer[2]) & 0x80, 0x80);  // a response
  // The service name, then PTR IN, and the instance in the answer.
  EXPECT_EQ(answer.substr(12, 19), std::string("\x06_uscan\x04_tcp\x05local\x00", 19));
  EXPECT_EQ(answer.substr(31, 4), std::string("\x00\x0c\x00\x01", 4));
  EXPECT_TRUE(contains(answer, "\x0bSim Scanner"));
  EXPECT_TRUE(contains(answer, "rs=eSCL"));
  // The SRV record names the HTTP port 80 (0x0050) after priority and weight 0.
  EXPECT_TRUE(contains(answer, std::string("\x00\x00\x00\x00\x00\x50", 6)));
  close(sender);
  close(listener);
}

TEST(SimCommandLine, HelpAndBadOptions) {
  std::string out;
  EXPECT_EQ(run(sim_binary() + " --help", &out), 0);
  for (const char* option : {"--listen", "--make-model", "--version", "--state", "--pages",
                             "--busy-before-page", "--job-reply", "--framing", "--hold-open",
                             "--close-mid-page", "--log", "--status-code", "--capabilities-status",
                             "caps=", "--page-size-mib", "--refuse-after-pages", "--mdns"}) {
    EXPECT_TRUE(contains(out, option)) << option;
  }
  EXPECT_EQ(run(sim_binary() + " --framing sideways", &out), 2);
  EXPECT_TRUE(contains(out, "--framing")) << out;
  EXPECT_EQ(run(sim_binary() + " --no-such-option", &out), 2);
  // A port that is taken is reported, not ignored.
  Sim first;
  ASSERT_TRUE(first.start({"--listen", "127.0.0.1:80"}));
  EXPECT_EQ(run(sim_binary() + " --listen 127.0.0.1:80", &out), 1);
  EXPECT_TRUE(contains(out, "cannot listen on 127.0.0.1:80")) << out;
}
