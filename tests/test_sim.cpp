// The scanner simulator, judged from outside: raw HTTP over loopback (and
// curl), its documents by poppler and libjpeg tools. Runs in a network
// namespace of its own, so it may use ports 80 and 443.
#include <gtest/gtest.h>

#include "tests/test_sim_support.h"

using namespace simtest;

namespace {

// The simulator's job paths are predictable: the second group of the id counts the jobs of one
// process, starting at 0001. A test that has just started a Sim can name its first two jobs
// without reading the Location header. A deleted job's number is not used again, so the job
// created after deleting kJob1 is kJob2.
constexpr char kJob1[] = "/eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001";
constexpr char kJob2[] = "/eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000002";

// Builds the body of a scan request. Values are pasted in as they are, with no XML escaping, so
// callers pass ready-made markup in `extra` and plain text in `format`. Both can be left empty,
// and the matching elements are then absent rather than empty, which is how the tests reach the
// simulator's defaults.
std::string settings(const std::string& format, int dpi, const std::string& extra = "") {
  std::string body =
      "<?xml version=\"1.1\" encoding=\"UTF-8\"?><scan:ScanSettings "
      "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
      "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.6</pwg:Version>"
      "<scan:Intent>Document</scan:Intent>";
  // A resolution of 0 leaves both elements out, so the device has to fall back on its own default.
  // The JPEG test uses this and expects 2550 x 3508 pixels, the size of a 300 dpi page.
  if (dpi > 0) {
    body += "<scan:XResolution>" + std::to_string(dpi) + "</scan:XResolution><scan:YResolution>" +
            std::to_string(dpi) + "</scan:YResolution>";
  }
  body += extra;
  if (!format.empty()) body += "<scan:DocumentFormatExt>" + format + "</scan:DocumentFormatExt>";
  return body + "</scan:ScanSettings>";
}

// Content-Length is taken from the body, so even an empty body makes a well-formed request and the
// simulator's answer to it is about the missing XML. `connection` is a whole header line with its
// own CRLF. Passing an empty string drops the header, which a test needs when it wants to go on
// using the same connection.
std::string post_job(const std::string& body, const char* connection = "Connection: close\r\n") {
  return std::string("POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\n") + connection +
         "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// `connection` follows the same rule as in post_job: a complete line ending in CRLF, or an empty
// string for no header. With the default, a server that honours it closes after the reply, and
// that is what lets a caller read until end of stream.
std::string get(const std::string& target, const char* connection = "Connection: close\r\n") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + connection + "\r\n";
}

std::string next_page(const char* job) { return get(std::string(job) + "/NextDocument"); }

// Decodes a page reply by its own framing; empty when the framing is wrong.
std::string page_body(const Reply& r) {
  // Only chunked bodies need decoding; a body framed by length or by the close is passed on as it
  // came. Bad chunking gives an empty string, so callers that go on to check the content or size
  // of the page fail there instead of working on half-decoded bytes.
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

// An mDNS name in labels.
std::string dns_name(const std::string& dotted) {
  std::string out;
  size_t at = 0;
  // Each pass turns one dotted part into a length byte and its text: "_tcp.local" becomes 04
  // "_tcp" 05 "local", followed by the zero byte added at the end. Blanks inside a part are kept,
  // so "Sim Scanner._uscan._tcp.local" starts with one label of 11 bytes.
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    // The last label has no dot after it. Treating the end of the string as its dot lets the same
    // code write it, and the step past that dot then ends the loop.
    if (dot == std::string::npos) dot = dotted.size();
    out += static_cast<char>(dot - at) + dotted.substr(at, dot - at);
    at = dot + 1;
  }
  // The root label, a single zero byte, ends the name. It is added through a std::string of
  // explicit length because a string literal would lose it.
  return out + std::string(1, '\0');
}

// One datagram heard: its bytes and source address.
struct Heard {
  std::string bytes;
  std::string from;
  int from_port = 0;
  bool unicast = false;  // came to the querier's own socket
};

// Sends a query with `questions` (dotted name, type) and returns the
// responses heard on the group and on the querier's socket, until none has
// come for a moment after the first (nothing when none comes within
// `wait_ms`). The querier is unbound, or bound to port 5354 for `bound`.
std::vector<Heard> mdns_query(const std::vector<std::pair<std::string, int>>& questions,
                              int wait_ms = kExchangeWaitMs, bool bound = false, uint16_t id = 0) {
  std::vector<Heard> heard;
  int listener = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  // Must be set before bind. The simulator answers from port 5353 on the same host, and without
  // address reuse the two sockets could not share that port.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  // The listener is bound to the group address itself, not to any address. On Linux such a socket
  // gets only datagrams sent to the group, so what arrives here was multicast and what arrives on
  // the sender was addressed to the querier. The `unicast` flag rests on that split.
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  ip_mreq membership{};
  membership.imr_multiaddr = group.sin_addr;
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  // A listener that cannot be set up is recorded as a test failure and gives an empty result.
  // Without the recorded failure, a test that expects silence would pass although nothing was
  // listening.
  if (bind(listener, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 ||
      setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    ADD_FAILURE() << "mDNS listener: " << strerror(errno);
    close(listener);
    return heard;
  }
  std::string query;
  // The 12-byte DNS header is put together by hand in network byte order: two bytes of id, two of
  // flags (zero, a standard query), two of question count, then six zero bytes for the other three
  // counts. An id of 0x1234 goes out as 12 34 and can be looked for in a unicast reply.
  query += static_cast<char>(id >> 8);
  query += static_cast<char>(id & 0xFF);
  // The three explicit zero bytes are the flags and the high byte of the question count; the next
  // byte is its low byte. This limits a query to 255 questions, far above the three asked for at
  // most here.
  query += std::string("\0\0\0", 3) + static_cast<char>(questions.size()) + std::string(6, '\0');
  for (const auto& q : questions) {
    // After the name come the type and class, two bytes each. The type's high byte is fixed at
    // zero, so only types up to 255 fit: 12 is PTR, 33 SRV, 16 TXT and 1 A. The class is IN,
    // written 00 01.
    query += dns_name(q.first) + '\0' + static_cast<char>(q.second) + std::string("\0\1", 2);
  }
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  // Left unbound, the sender gets an ephemeral port from the system at its first send. The bound
  // form gives the querier a known port that is still not 5353, for the test of unicast answers.
  if (bound) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5354);
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    EXPECT_EQ(bind(sender, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
  }
  // Sends the multicast query out through loopback, whatever route the network namespace would
  // choose for the group. Set before sendto, since it applies to datagrams sent afterwards.
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  sendto(sender, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  // The first wait is the caller's whole allowance; it shrinks once a response has come. Datagrams
  // that are dropped do not shrink it, so the looped-back query leaves the full time for the real
  // answer.
  int wait = wait_ms;
  // The bound on rounds ends the loop even if something keeps sending. Normally it ends earlier,
  // when poll times out or fails.
  for (int i = 0; i < 20; i++) {
    pollfd p[2] = {{listener, POLLIN, 0}, {sender, POLLIN, 0}};
    if (poll(p, 2, wait) <= 0) break;
    for (int k = 0; k < 2; k++) {
      if (!(p[k].revents & POLLIN)) continue;
      unsigned char data[9000];
      sockaddr_in source{};
      socklen_t length = sizeof source;
      ssize_t n = recvfrom(p[k].fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&source), &length);
      // A DNS header alone is 12 bytes, so anything not longer than that holds no record. The top
      // bit of the third byte is the response flag, clear in a query. Responses kept here are thus
      // more than 12 bytes long, which record_counts relies on when it reads fixed offsets.
      if (n <= 12 || !(data[2] & 0x80)) continue;  // our own query, looped back
      Heard h;
      h.bytes.assign(reinterpret_cast<char*>(data), static_cast<size_t>(n));
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
      h.from = text;
      h.from_port = ntohs(source.sin_port);
      // Index 1 in the poll array is the sender, so a datagram read there was addressed to the
      // querier's own port.
      h.unicast = k == 1;
      heard.push_back(h);
      wait = 700;  // a second datagram of the same answer follows at once
    }
  }
  close(sender);
  close(listener);
  return heard;
}

// The first answer to a PTR query for SERVICE._tcp.local; `from` gets its
// source. Empty when none comes within `wait_ms`.
std::string mdns_answer(const std::string& service, std::string& from, int wait_ms = kExchangeWaitMs) {
  // Type 12 is PTR, the question a browser for a service type asks. Since only the first datagram
  // is returned, a responder that spreads its records over several is better examined through
  // mdns_query itself.
  std::vector<Heard> heard = mdns_query({{service + "._tcp.local", 12}}, wait_ms);
  // `from` is left untouched when nothing was heard, so callers check the returned bytes before
  // they look at the source.
  if (heard.empty()) return std::string();
  from = heard[0].from;
  return heard[0].bytes;
}

// The answer and additional record counts of a response.
std::pair<int, int> record_counts(const std::string& bytes) {
  // Reads the 16-bit big-endian counts at offsets 6 and 10 of the header. The cast to unsigned
  // char matters: a plain char above 0x7F would be sign-extended and spoil the result. The input
  // must hold a full 12-byte header.
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  return {at(6) << 8 | at(7), at(10) << 8 | at(11)};
}

// A decoded picture: PNM (P5 grey or P6 colour) as djpeg and pdftoppm write it.
struct Picture {
  int width = 0, height = 0, channels = 0;
  std::string pixels;
  // The sample at (x, y), channel c; -1 outside.
  int at(int x, int y, int c) const {
    // Returning -1 keeps a picture of the wrong size from causing a read past the pixels. No real
    // sample has this value, and picture_mode ends in "?" when all its samples are -1.
    if (x < 0 || y < 0 || x >= width || y >= height || c >= channels) return -1;
    // Samples are stored row by row with the channels side by side. In a 637-wide colour picture,
    // (2, 1) channel 0 is at (1 * 637 + 2) * 3 = 1917. The size_t cast comes first so that the
    // product is not computed in int.
    return static_cast<unsigned char>(pixels[(static_cast<size_t>(y) * width + x) * channels + c]);
  }
};

bool parse_pnm(const std::string& bytes, Picture& picture) {
  int max = 0, used = 0;
  char kind[3] = "";
  // %n stores how many characters the header took but is not counted in sscanf's result, hence 4
  // for four values. Scanning stops after the maximum value, so binary pixel data, with zero bytes
  // or without, is not parsed as text.
  if (sscanf(bytes.c_str(), "%2s %d %d %d%n", kind, &picture.width, &picture.height, &max, &used) != 4) {
    return false;
  }
  // Kinds other than P6 and P5 get zero channels, which the check below turns into a refusal. The
  // size computed in between is then zero and harmless.
  picture.channels = strcmp(kind, "P6") == 0 ? 3 : strcmp(kind, "P5") == 0 ? 1 : 0;
  size_t size = static_cast<size_t>(picture.width) * picture.height * picture.channels;
  // Exactly one whitespace character separates the header from the pixels, hence `used + 1`. A
  // file that is too short is refused, so the pixel string has the full size that Picture::at
  // counts on. Extra bytes at the end are ignored. After a refusal the picture may already carry a
  // width and height, so only a true result makes it usable.
  if (picture.channels == 0 || max != 255 || bytes.size() < used + 1 + size) return false;
  picture.pixels = bytes.substr(used + 1, size);
  return true;
}

// Where the page's test chart is at 75 dpi (a Letter-wide A4 page): the
// middle of grey-wedge patch i (level 255 * i / 10) and of colour bar i
// (red, green, blue, ...).
int wedge_x(int i) { return (56 + 40 * i) * 75 / 72; }
// The row, in 75 dpi pixels from the top, that crosses the grey wedge. The columns come from
// wedge_x, whose division drops the fraction: patch 0 is at 58, patch 5 at 266 and patch 6 at 308.
// These positions fit only pictures rendered at 75 dpi with no region cut out.
constexpr int kWedgeY = 774;
constexpr int kBarY = 806;

// The colour mode a picture shows: "RGB24" when the red bar is red,
// "Grayscale8" when the mid-grey patch is grey, "BlackAndWhite1" when the
// patches either side of the middle are black and white; else "?".
std::string picture_mode(const Picture& p) {
  // For a grey picture all three channel numbers map to its single channel. The same tests then
  // serve P5 and P6, and a P5 picture can't pass as colour, since red and green are the same
  // sample there.
  auto sample = [&](int x, int y, int c) { return p.at(x, y, p.channels == 1 ? 0 : c); };
  int red_r = sample(wedge_x(0), kBarY, 0), red_g = sample(wedge_x(0), kBarY, 1);
  // Colour is decided first, by the red bar alone. The thresholds leave room for JPEG loss around
  // pure red, which would be 255, 0, 0.
  if (red_r > 200 && red_g < 60) return "RGB24";
  // What is left must be neutral. A renderer may write a grey page as P6 with three equal
  // channels, so the channels are compared rather than counted. A difference of up to 8 is allowed
  // for rounding and compression; more than that means a tint, which fits none of the three modes.
  for (int x : {wedge_x(0), wedge_x(5), wedge_x(6)}) {
    for (int y : {kWedgeY, kBarY}) {
      if (std::abs(sample(x, y, 0) - sample(x, y, 1)) > 8 || std::abs(sample(x, y, 1) - sample(x, y, 2)) > 8) {
        return "?";
      }
    }
  }
  // Patches 5 and 6 have levels 127 and 153, on either side of the middle. Real grey keeps them
  // near those values, inside 101 to 154 and 131 to 179. A black and white page drives the first
  // to black and the second to white, so the pair tells the two modes apart where a single patch
  // could not.
  int middle = sample(wedge_x(5), kWedgeY, 0), above = sample(wedge_x(6), kWedgeY, 0);
  if (middle > 100 && middle < 155 && above > 130 && above < 180) return "Grayscale8";
  if (middle < 30 && above > 225) return "BlackAndWhite1";
  return "?";
}

}  // namespace

TEST(SimCapabilities, ServeTheStructureOfARealScanner) {
  Sim sim;
  // The ampersand in the model name is chosen so that the reply shows XML escaping: the argument
  // has a bare "&" and the document must carry "&amp;amp;" in its place.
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
    // Each part is looked for on its own, so a failure names the missing one. Order is not covered
    // by this loop, which is why the version and model are compared by position afterwards.
    EXPECT_TRUE(contains(r.body, part)) << part;
  }
  // The version comes before the make and model, as real scanners write it.
  EXPECT_LT(r.body.find("<pwg:Version>"), r.body.find("<pwg:MakeAndModel>"));
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimCapabilities, StatusPerAddressAndVersionText) {
  Sim sim;
  // `caps=404` belongs to the listener it is written on: port 80 refuses the capabilities while
  // 443, in the same process, serves them. The 443 listener has no `,tls` suffix, so it speaks
  // plain HTTP and roundtrip can read it.
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80,caps=404", "--listen", "127.0.0.1:443",
                         "--version", "10.1"}));
  Reply on80 = parse_reply(roundtrip(80, get("/eSCL/ScannerCapabilities")));
  Reply on443 = parse_reply(roundtrip(443, get("/eSCL/ScannerCapabilities")));
  EXPECT_EQ(on80.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(on80.body.empty());
  EXPECT_EQ(on443.status(), 200);
  EXPECT_TRUE(contains(on443.body, "<pwg:Version>10.1</pwg:Version>"));

  Sim all;
  // The general option sets the status for a listener that has no `caps=` of its own. It runs on
  // another port because the first simulator is still alive and holds 80 and 443.
  ASSERT_TRUE(all.start({"--listen", "127.0.0.1:8080", "--capabilities-status", "500"}));
  EXPECT_EQ(parse_reply(roundtrip(8080, get("/eSCL/ScannerCapabilities"))).status(), 500);
}

TEST(SimStatus, StateAndStatusAsConfigured) {
  // Each row adds its arguments to a common listen address and starts its own simulator. The
  // lower-case "idle" row shows that the state text is passed through unchanged, not checked
  // against a list, and the 503 row that an error status can still carry a full document.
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
    // An empty status reply is still a proper one: the length header was already compared with the
    // body, so here it must read 0 rather than be absent.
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
  // Asked before any job exists, the list must be an empty element. The order of the requests in
  // this test matters, since each one changes the job states that the next status shows.
  EXPECT_TRUE(contains(parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body, "<scan:Jobs/>"));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 100)))).status(), 201);
  std::string status = parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body;
  EXPECT_TRUE(contains(status, std::string("<pwg:JobUri>") + kJob1 + "</pwg:JobUri>")) << status;
  EXPECT_TRUE(contains(status, "<pwg:JobState>Processing</pwg:JobState>"));

  // Fetching the only page of a one-page job is enough to complete it; no further request that
  // gets a 404 is made before the status is read. The second job is then deleted without fetching
  // a page, so the final list holds one job in each end state.
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 200);
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 100)))).status(), 201);
  Reply deleted = parse_reply(roundtrip(80, "DELETE " + std::string(kJob2) +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(deleted.status(), 200);
  // A deleted job hands out no page although its only one was not fetched.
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
  // No page count is given, so this also fixes the default of three pages, checked by the loop and
  // the 404 after it. At 300 dpi the image in each PDF has to be 2550 x 3508 pixels.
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
    // The title, the visible text and the page's place in the sequence must all agree on the
    // number. That catches a PDF that opens without complaint but belongs to another page.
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
  // Neighbouring pages must differ in their bytes, so a repeated page can't pass as progress
  // through the job.
  EXPECT_NE(pages[0], pages[1]);
  EXPECT_NE(pages[1], pages[2]);
  Reply end = parse_reply(roundtrip(80, next_page(kJob1)));
  EXPECT_EQ(end.status_line, "HTTP/1.1 404 Not Found");
}

TEST(SimJob, JpegPagesInTheResolutionModeAndRegionAskedFor) {
  require_tools();
  // Pixel sizes are the 2550 x 3508 page scaled by dpi / 300 with fractions dropped. At 200 dpi
  // the height is 3508 * 200 / 300 = 2338.67, so 2338; at 100 dpi it is 1169. The region row asks
  // for 1275 x 1754 in units of 1/300 inch, which at 300 dpi are the pixel counts themselves.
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
      // Sixteen bytes are enough for the longest expected head, which has 13, and keep megabytes
      // of pixels out of the captured output. The comparison then cuts the output to the length of
      // each row's head.
      ASSERT_EQ(run("djpeg -pnm " + path + " | head -c 16", &out), 0);
      EXPECT_EQ(out.substr(0, strlen(c.pnm_head)), c.pnm_head) << "dpi " << c.dpi;
      // The page number is carried in a JPEG comment, which rdjpgcom prints. This shows which page
      // came without looking at the picture.
      ASSERT_EQ(run("rdjpgcom " + path, &out), 0);
      EXPECT_TRUE(contains(out, "page " + std::to_string(n) + " of 2")) << out;
    }
  }
}

TEST(SimJob, RefusesWhatThisScannerCannotDo) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80"}));
  // Two kinds of refusal are kept apart: 409 for a readable request that asks for something the
  // scanner lacks, and 400 for a body that is no request at all. The platen-only default makes the
  // feeder and camera sources unavailable.
  const std::pair<std::string, int> cases[] = {
      {settings("image/png", 300), 409},
      {settings("application/pdf", 1200), 409},
      {settings("image/jpeg", 300, "<pwg:InputSource>Feeder</pwg:InputSource>"), 409},
      {settings("image/jpeg", 300, "<scan:ColorMode>CMYK32</scan:ColorMode>"), 409},
      {settings("image/jpeg", 300, "<pwg:InputSource>Camera</pwg:InputSource>"), 409},
      {"", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_reply(roundtrip(80, post_job(c.first))).status(), c.second) << c.first;
  }
  EXPECT_EQ(parse_reply(roundtrip(80, get("/eSCL/ScanJobs"))).status(), 405);
  EXPECT_EQ(parse_reply(roundtrip(80, get("/eSCL/Unknown"))).status(), 404);
  // Asked after the refused posts, this shows that none of them left a job behind: the first job
  // path is still unknown.
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 404);
}

TEST(SimJob, JobRepliesAsConfigured) {
  // One row per form of the job reply. `usable` is false where the Location can't go into a
  // request line or a URL as it stands, such as one with a blank in it, or where the mode is about
  // a path beyond the length limit. For those rows only the header's text is compared.
  struct Case {
    const char* mode;
    int port;
    const char* status_line;
    std::string location;  // empty: no Location header
    bool usable = true;    // a request can be built from it
  };
  const std::string job1 = kJob1;
  const Case cases[] = {
      {"201-relative", 80, "HTTP/1.1 201 Created", job1},
      {"201-absolute", 80, "HTTP/1.1 201 Created", "http://127.0.0.1" + job1},
      {"201-absolute", 8080, "HTTP/1.1 201 Created", "http://127.0.0.1:8080" + job1},
      {"201-slash", 80, "HTTP/1.1 201 Created", job1 + "/"},
      {"201-absolute-slash", 80, "HTTP/1.1 201 Created", "http://127.0.0.1:80" + job1 + "/"},
      {"201-absolute-slash", 8080, "HTTP/1.1 201 Created", "http://127.0.0.1:8080" + job1 + "/"},
      {"201-space", 80, "HTTP/1.1 201 Created", job1 + " x", false},
      {"201-control", 80, "HTTP/1.1 201 Created", job1 + "\tx", false},
      {"201-longest", 80, "HTTP/1.1 201 Created", job1 + std::string(255 - job1.size(), '/')},
      {"201-long", 80, "HTTP/1.1 201 Created", job1 + std::string(256 - job1.size(), '/'), false},
      {"201-broken-ipv6", 80, "HTTP/1.1 201 Created", "http://fe80::217:c8ff:fe12:3456:80" + job1, false},
      {"201-none", 80, "HTTP/1.1 201 Created", ""},
      {"503", 80, "HTTP/1.1 503 Service Unavailable", ""},
  };
  for (const Case& c : cases) {
    Sim sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:" + std::to_string(c.port), "--job-reply", c.mode}));
    Reply r = parse_reply(roundtrip(c.port, post_job(settings("application/pdf", 300))));
    EXPECT_EQ(r.status_line, c.status_line) << c.mode;
    // Presence and value are checked separately because a missing header also reads as an empty
    // string. Without this line a Location that is present but empty would pass as none.
    EXPECT_EQ(r.has_header("Location"), !c.location.empty()) << c.mode;
    EXPECT_EQ(r.header("Location"), c.location) << c.mode;
    if (!c.location.empty() && c.usable) {
      // The location is used as sent, absolute URL or path.
      Reply page = parse_reply(roundtrip(c.port, get(c.location + "/NextDocument")));
      EXPECT_EQ(page.status(), 200) << c.mode;
    }
  }
}

TEST(SimJob, LocationWithOtherBlanksAroundItsValue) {
  // The expected text includes the line breaks on both sides, so the blanks before and after the
  // value have to match exactly and not merely be present.
  const std::pair<const char*, std::string> cases[] = {
      {"201-noblank", std::string("\r\nLocation:") + kJob1 + "\r\n"},
      {"201-twoblanks", std::string("\r\nLocation:  ") + kJob1 + "  \r\n"},
      {"201-tab", std::string("\r\nLocation:\t") + kJob1 + "\t\r\n"},
  };
  for (const auto& [mode, line] : cases) {
    Sim sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--job-reply", mode}));
    std::string reply = roundtrip(80, post_job(settings("application/pdf", 300)));
    EXPECT_EQ(parse_reply(reply).status(), 201) << mode;
    // The raw reply is searched instead of a parsed header, because the blanks around the value
    // are the very thing under test.
    EXPECT_TRUE(contains(reply, line)) << mode << ": " << reply;
    EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 200) << mode;
  }
}

TEST(SimJob, PageErrorAfterSomePages) {
  // The option is a page count with an optional status after a colon; "2" alone means 500. The job
  // has four pages, so the error comes while pages are still due, and the fourth request shows
  // that it stays in force instead of striking once.
  for (const auto& [option, status] : {std::pair<const char*, int>{"2", 500}, {"2:503", 503}}) {
    Sim sim;
    ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--pages", "4", "--page-error", option}));
    ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
    std::vector<int> seen;
    for (int i = 0; i < 4; i++) seen.push_back(parse_reply(roundtrip(80, next_page(kJob1))).status());
    EXPECT_EQ(seen, (std::vector<int>{200, 200, status, status})) << option;
  }
}

TEST(SimJob, BusyRepliesBeforeEachPage) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--pages", "2", "--busy-before-page", "2"}));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  std::vector<int> seen;
  // Seven requests cover two pages at two busy replies each, 3 + 3, and the end. The last entry is
  // a plain 404: once the pages are used up, no busy reply comes before it.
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
  // The rows differ in how the end of the body is marked: by chunks, by a length, or by the close
  // alone. The last has neither header, so only the end of the stream tells the client that the
  // page is complete.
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
    // The simulator saves its own copy of each page it sends, named by job and page. Comparing
    // with that copy tests the framing apart from the picture, since any byte added, lost or left
    // over shows up.
    std::string page = read_file(saved + "/job1-page1.jpg");
    // The page must be longer than three chunks of 1000 bytes. Otherwise the first chunk might be
    // a short last one and the check of its size would fail for a reason unrelated to framing.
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
  // HTTP/1.0 has no chunked coding, so the simulator has to switch to a length because of the
  // request, with no framing option given. Its status line still says HTTP/1.1, unlike the
  // `http10` framing, which changes that too.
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
  // This is where an answer to the second request would show: its bytes would follow the first
  // reply and make the body longer than the announced length.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST(SimConnection, HoldOpenServesFurtherRequestsUntilAskedToClose) {
  Sim sim;
  // Framing by length is needed here, because on a connection that stays open neither a close nor
  // the end of the input marks where a page ends, and the reader below knows no chunks.
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--hold-open", "--framing", "length"}));
  int fd = connect_to(80);
  ASSERT_GE(fd, 0);
  // Each reply is read by its length; the connection then serves the next.
  auto read_reply = [&](Reply& r) {
    std::string bytes;
    // The head is read one byte further at a time until the blank line, so that nothing of the
    // body is taken with it. The body is then read to its announced length, leaving the stream
    // exactly at the start of the next reply. A reply without a Content-Length would count as an
    // empty body.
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
  // A reply that keeps the connection carries no Connection header. It appears only in the last
  // reply, which announces the close.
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
  // The first 20 bytes end inside the word ScannerStatus, so the simulator has neither a full
  // request line nor a blank line to act on. A server that handled one connection at a time would
  // now be stuck on this client.
  ASSERT_TRUE(send_all(slow, request.substr(0, 20)));
  // A second client is served while the first one has sent half a request.
  EXPECT_EQ(parse_reply(roundtrip(80, get("/eSCL/ScannerCapabilities"))).status(), 200);
  ASSERT_TRUE(send_all(slow, request.substr(20)));
  std::string reply;
  EXPECT_TRUE(read_to_close(slow, reply));
  EXPECT_EQ(parse_reply(reply).status(), 200);
  close(slow);
  // Fifty connections in a row, each opened and closed, show that finished ones are given back and
  // that listening goes on.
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
    // The announced length is that of the whole page even when the body is cut, and the client can
    // only notice the cut by comparing the two. Page 2 must stop at exactly half, rounded down. It
    // still counts as served, so the next request gets page 3 and the one after that a 404.
    size_t length = strtoul(r.header("Content-Length").c_str(), nullptr, 10);
    if (n == 2) {
      EXPECT_EQ(r.body.size(), length / 2);
    } else {
      EXPECT_EQ(r.body.size(), length);
    }
  }
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 404);
}

TEST(SimMisbehaviour, EndlessTrailerAfterTheLastChunk) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--pages", "1", "--endless-trailer"}));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  int fd = connect_to(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, next_page(kJob1)));
  // Far more than the whole page: the trailer goes on.
  std::string got;
  char block[65536];
  // Four mebibytes are far beyond a 75 dpi page in JPEG. The loop has to be bounded by size
  // because this reply has no end; a close or an error before that amount fails the test.
  while (got.size() < 4u * 1024 * 1024) {
    ssize_t n = recv(fd, block, sizeof block, 0);
    ASSERT_GT(n, 0) << got.size();
    got.append(block, static_cast<size_t>(n));
  }
  close(fd);
  // The zero-size chunk that ends the data is recognised together with the first trailer line, so
  // a similar sequence inside the page is not mistaken for it.
  size_t last = got.find("\r\n0\r\nX-Quillet-Filler: ");
  ASSERT_NE(last, std::string::npos);
  // Only whole trailer lines follow, never the empty line that would end them.
  std::string trailer = got.substr(last + 5);
  EXPECT_EQ(trailer.find("\r\n\r\n"), std::string::npos);
  // The offset of 5 above skips the CRLF, the "0" and its CRLF, so `trailer` starts at a header
  // name and its first line can be compared whole.
  EXPECT_EQ(trailer.substr(0, trailer.find("\r\n")), "X-Quillet-Filler: " + std::string(100, 'f'));
}

TEST(SimMisbehaviour, RefusesConnectionsAfterSomePages) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--refuse-after-pages", "2"}));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 200);
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 200);
  // Both pages are fetched first, as the listening socket goes away only after the second. errno
  // is read straight after the failed connect, so no other call may come between these two lines.
  EXPECT_LT(connect_to(80), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Refusing connections must not mean that the process died. It is still there to be stopped and
  // exits with 0.
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimLog, RecordsEveryRequestByteForByte) {
  std::string dir = temp_dir();
  std::string log = dir + "/requests.log";
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--log", log}));
  // The requests differ in version, headers and body so that tidied-up logging would show: another
  // Host, a "Close" in capitals, a TE header, a POST with its body. Their order matters too, as
  // the last one names the job that the POST before it created.
  const std::string requests[] = {
      "GET /eSCL/ScannerStatus HTTP/1.0\r\nHost: 10.0.0.12\r\nConnection: Close\r\n\r\n",
      get("/eSCL/ScannerCapabilities"),
      post_job(settings("application/pdf", 600)),
      "GET " + std::string(kJob1) + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nTE: chunked\r\n\r\n",
  };
  std::string expected;
  for (const std::string& request : requests) {
    // The reply is thrown away. Waiting for it before the next request keeps the log in the same
    // order as `expected`.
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
  // The abandoned request has no reply to wait for, so the log is polled until it is long enough
  // or the time is up. Only the size ends the wait; the comparison afterwards judges the content
  // and also fails if the log is longer than expected.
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
    // The body must be exactly 2 MiB, not merely at least that. The tools below then show that the
    // added bytes don't damage either format.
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
    // Leaving off the first letter matches both "Error" and "error". It catches complaints that
    // the tools print while still exiting with 0.
    EXPECT_TRUE(out.find("rror") == std::string::npos) << out;
  }
}

TEST(SimMdns, AnswersAScannerQueryFromLoopback) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--mdns", "--mdns-name", "Sim Scanner"}));
  std::string from;
  std::string answer = mdns_answer("_uscan", from);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(static_cast<unsigned char>(answer[2]) & 0x80, 0x80);  // a response
  // The service name, then PTR IN, and the instance in the answer.
  EXPECT_EQ(answer.substr(12, 19), std::string("\x06_uscan\x04_tcp\x05local\x00", 19));
  EXPECT_EQ(answer.substr(31, 4), std::string("\x00\x0c\x00\x01", 4));
  // The byte 0x0b is 11, the length of "Sim Scanner". Finding it in front shows that the instance
  // name is one label, with its blank kept.
  EXPECT_TRUE(contains(answer, "\x0bSim Scanner"));
  EXPECT_TRUE(contains(answer, "rs=eSCL"));
  // The SRV record names the HTTP port 80 (0x0050) after priority and weight 0.
  EXPECT_TRUE(contains(answer, std::string("\x00\x00\x00\x00\x00\x50", 6)));
}

TEST(SimMdns, AnnouncesTheTlsServiceItsPortAndRoot) {
  Sim sim;
  // The options are chosen so that the announcement has to differ from the defaults: a port other
  // than the listening one, a root of its own, a feeder, and one colour mode and format. The TXT
  // texts checked below must follow them.
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:443,tls", "--mdns", "--mdns-name", "Sim TLS",
                         "--mdns-port", "9095", "--root", "a1b2-second", "--adf", "2",
                         "--color-modes", "Grayscale8", "--formats", "image/jpeg"}));
  std::string from;
  // A query for the plain service goes unanswered; the TLS one is answered.
  std::string answer = mdns_answer("_uscans", from);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.substr(12, 20), std::string("\x07_uscans\x04_tcp\x05local\x00", 20));
  // SRV: priority 0, weight 0, port 9095 (0x2387).
  EXPECT_TRUE(contains(answer, std::string("\x00\x00\x00\x00\x23\x87", 6)));
  // The byte 0x0e in the first text is 14, the length of "rs=a1b2-second", so the value has to end
  // right there. The "is" entry lists duplex because a feeder has it unless it is switched off.
  for (const char* txt : {"\x0ers=a1b2-second", "ty=Quillet Scanner Simulator",
                          "UUID=a1b2c3d4-0000-4000-8000-000000000000", "pdl=image/jpeg",
                          "cs=grayscale", "is=platen,adf,duplex", "vers=2.63"}) {
    EXPECT_TRUE(contains(answer, txt)) << txt;
  }
  // The A record: type 1, class IN with cache flush, 127.0.0.1.
  EXPECT_TRUE(contains(answer, std::string("\x00\x01\x80\x01", 4)));
  // The data of the A record: a length of 4 and the four bytes of the loopback address.
  EXPECT_TRUE(contains(answer, std::string("\x00\x04\x7f\x00\x00\x01", 6)));
  // Silence can only be shown by waiting it out, hence a shorter wait of one second here than the
  // usual allowance.
  EXPECT_TRUE(mdns_answer("_uscan", from, 1000).empty());
}

TEST(SimCommandLine, HelpAndBadOptions) {
  std::string out;
  EXPECT_EQ(run(sim_binary() + " --help", &out), 0);
  // The list is kept by hand, so a new option is covered only once it is added here. Some entries
  // are values or suffixes, such as "caps=" or ",tls", which the help has to mention as well.
  for (const char* option : {"--listen", "--make-model", "--version", "--state", "--pages",
                             "--busy-before-page", "--job-reply", "--framing", "--hold-open",
                             "--close-mid-page", "--log", "--status-code", "--capabilities-status",
                             "caps=", "--page-size-mib", "--refuse-after-pages", "--mdns",
                             ",tls", "--tls-key", "--tls-key2", "--tls-key2-after", "--root",
                             "--mdns-port", "--mdns-type", "--xml-chunk-size", "--ignore-close",
                             "--send-continue", "--busy-posts", "--early-404-ms",
                             "--early-404-requests", "--early-status", "--epson", "--strict-format",
                             "--color-modes", "--formats", "--resolutions", "--adf", "--no-duplex",
                             "--adf-empty", "--hold-page", "SIGUSR1", "--one-job",
                             "--default-port-breaks", "--without-color-mode", "--actual-resolution",
                             "--lower-case-headers", "--empty-connection-kills", "--xml-prefixes",
                             "--xml-undeclared", "--mdns-layout", "--mdns-twice", "--mdns-goodbye",
                             "--mdns-unicast", "201-broken-ipv6", "--resolution-range", "--mdns-host",
                             "--page-error", "--endless-trailer", "--no-close-notify", "201-noblank",
                             "201-twoblanks", "201-tab", "--batch-pdf"}) {
    EXPECT_TRUE(contains(out, option)) << option;
  }
  // Exit status 2 stands for a bad command line and the message has to name the option. A port
  // that can't be opened gives 1 instead, so a script can tell the two apart.
  EXPECT_EQ(run(sim_binary() + " --framing sideways", &out), 2);
  EXPECT_TRUE(contains(out, "--framing")) << out;
  EXPECT_EQ(run(sim_binary() + " --no-such-option", &out), 2);
  // Each entry is an option together with a value it must refuse. The command names no listener
  // and is expected to end by itself, so a value accepted by mistake shows up as another status or
  // as a run that does not end.
  for (const char* bad : {"--color-modes CMYK32", "--formats image/png", "--resolutions 0",
                          "--adf-empty later", "--root /eSCL", "--mdns-type ipp",
                          "--tls-key2 x.pem", "--job-reply 201-sideways", "--xml-prefixes scan",
                          "--xml-prefixes 1a,pwg", "--mdns-layout tree", "--without-color-mode red",
                          "--page-error 2:ok", "--page-error :500"}) {
    EXPECT_EQ(run(sim_binary() + " " + bad, &out), 2) << bad;
  }
  // A port that is taken is reported, not ignored.
  Sim first;
  // `first` has to stay alive until the second process has tried the port. Its lifetime is that of
  // the test, so it must not be stopped or moved into a smaller scope.
  ASSERT_TRUE(first.start({"--listen", "127.0.0.1:80"}));
  EXPECT_EQ(run(sim_binary() + " --listen 127.0.0.1:80", &out), 1);
  EXPECT_TRUE(contains(out, "cannot listen on 127.0.0.1:80")) << out;
}

namespace {

const std::string kKey1 = std::string(QUILLET_TEST_DATA) + "/tls/sim-key1.pem";
const std::string kKey2 = std::string(QUILLET_TEST_DATA) + "/tls/sim-key2.pem";

void require_openssl() {
  for (const char* tool : {"openssl", "curl", "sha256sum"}) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is missing (openssl, curl, coreutils)";
  }
}

// SHA-256 of a key file's public key (DER SubjectPublicKeyInfo), in hex.
std::string key_fingerprint(const std::string& key) {
  std::string out;
  // The key is reduced to its public half in DER form, the same bytes that served_fingerprint
  // extracts from a certificate, so the two can be compared. sha256sum also hashes empty input, so
  // if openssl prints nothing the result is still 64 digits, the same for any such key. The key
  // test therefore also requires that its two fingerprints differ.
  run("openssl pkey -in " + key + " -pubout -outform der 2>/dev/null | sha256sum | cut -c1-64", &out);
  return out.substr(0, 64);
}

// The same of the certificate that a TLS handshake on `port` shows.
std::string served_fingerprint(int port) {
  std::string out;
  // Empty input makes s_client leave after the handshake without sending a request. Each call is
  // one handshake, which counts towards `--tls-key2-after`, so extra calls would shift the moment
  // when the second key takes over.
  run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
          " </dev/null 2>/dev/null | openssl x509 -pubkey -noout | openssl pkey -pubin -outform der"
          " | sha256sum | cut -c1-64",
      &out);
  return out.substr(0, 64);
}

// Sends `request` byte for byte over TLS with OpenSSL's client and returns
// the reply, read until the simulator closes.
std::string tls_roundtrip(const std::string& dir, int port, const std::string& request) {
  // The request goes through a file so that no shell quoting can alter its bytes.
  std::string path = write_temp(dir, "tls-request", request);
  std::string out;
  // With -ign_eof the client keeps reading after its input has ended; otherwise it could leave
  // before the reply is complete. With -quiet it prints no session details, so the output is the
  // reply alone. It returns once the simulator closes.
  run("(openssl s_client -quiet -ign_eof -connect 127.0.0.1:" + std::to_string(port) + " < " + path +
          " 2>/dev/null)",
      &out);
  return out;
}

// Unlike settings(), this adds no intent, resolution or format, so the caller has full control
// over which elements appear and in which namespace.
std::string xml_settings(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScanSettings "
         "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
         "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.0</pwg:Version>" +
         inner + "</scan:ScanSettings>";
}

}  // namespace

TEST(SimTls, ClosesWithCloseNotifyUnlessToldOrCut) {
  require_openssl();
  // The rows pair what ends the body with how the connection ends. With `http10` framing the close
  // is the only end of the page, and close_notify is what tells a finished page from one that was
  // cut, so the complete page must have it and the cut one must not. The status rows have a length
  // and test the option by itself.
  struct Case {
    std::vector<std::string> options;
    bool page;       // the request is the job's first page, else the status
    bool notified;   // the close comes with close_notify
  };
  const Case cases[] = {
      {{}, false, true},
      {{"--framing", "http10"}, true, true},
      {{"--no-close-notify"}, false, false},
      {{"--framing", "length", "--no-close-notify"}, true, false},
      {{"--framing", "http10", "--close-mid-page", "1"}, true, false},
  };
  for (const Case& c : cases) {
    Sim sim;
    // The plain port is there for setting up the job. Jobs belong to the process and not to a
    // listener, so a job posted on 80 can be fetched on 443.
    std::vector<std::string> options = {"--listen", "127.0.0.1:443,tls", "--listen", "127.0.0.1:80",
                                        "--pages", "1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(sim.start(options));
    if (c.page) {
      ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
    }
    std::string path = write_temp(sim.dir(), "tls-request",
                                  c.page ? next_page(kJob1) : get("/eSCL/ScannerStatus"));
    // OpenSSL's client says so on its error stream when the close came
    // without close_notify.
    std::string errors;
    // The order of the redirections matters: the error stream is first pointed at the captured
    // output and only then is the normal output thrown away. The other way round, both would be
    // lost.
    run("(openssl s_client -quiet -ign_eof -connect 127.0.0.1:443 < " + path + " 2>&1 >/dev/null)",
        &errors);
    EXPECT_EQ(contains(errors, "unexpected eof"), !c.notified) << c.options.size() << ": " << errors;
  }
}

TEST(SimTls, ServesEsclOverTlsAndLogsTheDecryptedBytes) {
  require_openssl();
  std::string log = temp_dir() + "/requests.log";
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:443,tls", "--listen", "127.0.0.1:80", "--tls-key",
                         kKey1, "--log", log, "--pages", "1"}));
  EXPECT_TRUE(contains(sim.stdout_text(), "TLS key SHA-256 " + key_fingerprint(kKey1)))
      << sim.stdout_text();
  // OpenSSL's own client, byte for byte: the log holds what it sent.
  const std::string request = get("/eSCL/ScannerCapabilities");
  Reply caps = parse_reply(tls_roundtrip(sim.dir(), 443, request));
  EXPECT_EQ(caps.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(contains(caps.body, "</scan:ScannerCapabilities>"));
  // Compared before anything else is sent, while the log can hold just this one request. The later
  // check on the same log only looks for a part of it.
  EXPECT_EQ(read_file(log), request);
  // A whole job through curl over TLS; the plain port serves beside it.
  std::string out;
  std::string body = write_temp(sim.dir(), "settings.xml", settings("image/jpeg", 75));
  // With -k curl accepts the simulator's certificate, which no authority vouches for.
  // --data-binary sends the settings unchanged, and -D keeps the reply's head in a file where the
  // Location can be checked.
  ASSERT_EQ(run("curl -sSk --fail -D " + sim.dir() + "/head -H 'Content-Type: text/xml' --data-binary @" +
                    body + " https://127.0.0.1/eSCL/ScanJobs",
                &out),
            0)
      << out;
  EXPECT_TRUE(contains(read_file(sim.dir() + "/head"), std::string("Location: ") + kJob1));
  std::string page = sim.dir() + "/page.jpg";
  ASSERT_EQ(run("curl -sSk --fail -o " + page + " https://127.0.0.1" + kJob1 + "/NextDocument", &out), 0)
      << out;
  EXPECT_EQ(read_file(page).substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).status(), 200);
  // Plain HTTP on the TLS port gets no HTTP answer.
  std::string plain = roundtrip(443, get("/eSCL/ScannerStatus"));
  EXPECT_FALSE(contains(plain, "HTTP/1.1")) << plain;
  EXPECT_TRUE(contains(read_file(log), "POST /eSCL/ScanJobs HTTP/1.1\r\n"));
}

TEST(SimTls, TheSecondKeyTakesOverAfterHandshakesOrOnSignal) {
  require_openssl();
  const std::string first = key_fingerprint(kKey1), second = key_fingerprint(kKey2);
  ASSERT_EQ(first.size(), 64u);
  ASSERT_NE(first, second);
  Sim counted;
  ASSERT_TRUE(counted.start({"--listen", "127.0.0.1:443,tls", "--tls-key", kKey1, "--tls-key2", kKey2,
                             "--tls-key2-after", "2"}));
  // With the limit at 2, the first two handshakes show key 1 and the third shows key 2. The fourth
  // makes sure that the change is lasting and not an exchange of keys at each handshake.
  EXPECT_EQ(served_fingerprint(443), first);
  EXPECT_EQ(served_fingerprint(443), first);
  EXPECT_EQ(served_fingerprint(443), second);
  EXPECT_EQ(served_fingerprint(443), second);
  // Stopped by hand because the last simulator of this test listens on port 443 again while
  // `counted` is still in scope.
  counted.stop();

  Sim signalled;
  ASSERT_TRUE(signalled.start({"--listen", "127.0.0.1:8443,tls", "--tls-key", kKey1, "--tls-key2", kKey2}));
  // Asked twice to show that without a count, handshakes alone do not change the key. Only the
  // signal sent next may do so.
  EXPECT_EQ(served_fingerprint(8443), first);
  EXPECT_EQ(served_fingerprint(8443), first);
  ASSERT_EQ(kill(signalled.pid(), SIGUSR1), 0);
  std::string now;
  // A signal is handled some time after kill returns, so the key is asked for repeatedly, up to
  // 100 times with 50 ms between. The loop ends as soon as the second key appears.
  for (int i = 0; i < 100 && now != second; i++) {
    now = served_fingerprint(8443);
    if (now != second) pause_ms(50);
  }
  EXPECT_EQ(now, second);
  EXPECT_EQ(signalled.stop(), 0);
  // Without a key file a fresh P-256 key is made.
  Sim fresh;
  ASSERT_TRUE(fresh.start({"--listen", "127.0.0.1:443,tls"}));
  std::string out;
  run("openssl s_client -connect 127.0.0.1:443 </dev/null 2>/dev/null | openssl x509 -noout -text", &out);
  EXPECT_TRUE(contains(out, "prime256v1")) << out;
  EXPECT_TRUE(contains(out, "CN = quillet-scanner-sim")) << out;
}

TEST(SimService, ServesAtItsRootPath) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:8090", "--root", "7d3a-scanner"}));
  EXPECT_EQ(parse_reply(roundtrip(8090, get("/7d3a-scanner/ScannerCapabilities"))).status(), 200);
  // The usual path must be gone, not served beside the new one; otherwise a client that ignores
  // the announced root would still seem to work.
  EXPECT_EQ(parse_reply(roundtrip(8090, get("/eSCL/ScannerCapabilities"))).status(), 404);
  Reply job = parse_reply(roundtrip(8090, "POST /7d3a-scanner/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n"
                                          "Content-Length: " +
                                              std::to_string(settings("image/jpeg", 75).size()) + "\r\n\r\n" +
                                              settings("image/jpeg", 75)));
  ASSERT_EQ(job.status(), 201);
  // From here the test follows the Location it was given, as a client would. The same path has to
  // come back in the status document, so the root must be used in both places.
  std::string location = job.header("Location");
  EXPECT_EQ(location, "/7d3a-scanner/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001");
  EXPECT_EQ(parse_reply(roundtrip(8090, get(location + "/NextDocument"))).status(), 200);
  EXPECT_TRUE(contains(parse_reply(roundtrip(8090, get("/7d3a-scanner/ScannerStatus"))).body,
                       "<pwg:JobUri>" + location + "</pwg:JobUri>"));
}

TEST(SimFraming, XmlRepliesInSmallChunks) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--xml-chunk-size", "7"}));
  // A second simulator with default framing supplies the documents to compare with. It needs its
  // own port, and the two must differ only in the chunk size, or their documents would differ as
  // well.
  Sim whole;
  ASSERT_TRUE(whole.start({"--listen", "127.0.0.1:8080"}));
  for (const char* target : {"/eSCL/ScannerStatus", "/eSCL/ScannerCapabilities"}) {
    Reply r = parse_reply(roundtrip(80, get(target)));
    ASSERT_EQ(r.status(), 200) << target;
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.has_header("Content-Length"));
    // The first chunk is "7", a CRLF and seven characters of the XML declaration: 3 + 7 = 10
    // bytes.
    EXPECT_EQ(r.body.substr(0, 10), "7\r\n<?xml v");
    std::string data;
    ASSERT_TRUE(dechunk(r.body, data)) << target;
    EXPECT_EQ(data, parse_reply(roundtrip(8080, get(target))).body) << target;
  }
  // "Idle" of <pwg:State>Idle</pwg:State> is split between two chunks.
  Reply status = parse_reply(roundtrip(80, get("/eSCL/ScannerStatus")));
  // The element is 27 characters long and a chunk holds 7, so wherever it begins, chunk marks fall
  // inside it. Looking for it in the undecoded body must therefore fail, as it would for a client
  // that searches before decoding.
  EXPECT_FALSE(contains(status.body, "<pwg:State>Idle</pwg:State>"));
  // An HTTP/1.0 request gets a length.
  Reply old = parse_reply(roundtrip(80, "GET /eSCL/ScannerStatus HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.header("Content-Length"), std::to_string(old.body.size()));
}

TEST(SimConnection, IgnoreCloseHoldsTheConnectionAfterACompleteReply) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--ignore-close", "--framing", "length"}));
  int fd = connect_to(80);
  ASSERT_GE(fd, 0);
  // Both requests ask for a close in their own way, by header and by HTTP version, and both go
  // over the same connection. That the second one is answered shows that the first did not end it.
  for (const std::string& request : {get("/eSCL/ScannerStatus"),
                                     std::string("GET /eSCL/ScannerCapabilities HTTP/1.0\r\n\r\n")}) {
    ASSERT_TRUE(send_all(fd, request));
    std::string bytes;
    while (bytes.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(read_count(fd, bytes, bytes.size() + 1));
    Reply r = parse_reply(bytes);
    EXPECT_EQ(r.status(), 200);
    EXPECT_FALSE(r.has_header("Connection"));
    size_t length = strtoul(r.header("Content-Length").c_str(), nullptr, 10);
    ASSERT_TRUE(read_count(fd, r.body, length));
    // The reply is complete, the connection stays open all the same.
    pollfd p{fd, POLLIN, 0};
    // A result of 0 means 1.5 seconds passed with neither data nor a close, since either would
    // make the descriptor readable.
    EXPECT_EQ(poll(&p, 1, 1500), 0) << "closed or sent more";
  }
  close(fd);
  // Its own idle time-out ends it.
  Sim brief;
  ASSERT_TRUE(brief.start({"--listen", "127.0.0.1:8080", "--ignore-close", "--idle-timeout", "1"}));
  std::string reply;
  int held = connect_to(8080);
  ASSERT_TRUE(send_all(held, get("/eSCL/ScannerStatus")));
  EXPECT_TRUE(read_to_close(held, reply));
  EXPECT_EQ(parse_reply(reply).status(), 200);
  close(held);
}

TEST(SimJob, ContinueBeforeTheCreated) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--send-continue"}));
  std::string raw = roundtrip(80, post_job(settings("image/jpeg", 75)));
  EXPECT_EQ(raw.substr(0, 47), "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n") << raw;
  // With Expect, the 100 goes once, before the body.
  int fd = connect_to(80);
  std::string request = post_job(settings("image/jpeg", 75));
  // The head is cut before its blank line so that an Expect line can be added with a new one. The
  // body starts 4 bytes further on, after the old blank line, and is held back until the interim
  // reply has been read.
  size_t head_end = request.find("\r\n\r\n");
  ASSERT_TRUE(send_all(fd, request.substr(0, head_end) + "\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim;
  ASSERT_TRUE(read_count(fd, interim, 25));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_all(fd, request.substr(head_end + 4)));
  std::string rest;
  EXPECT_TRUE(read_to_close(fd, rest));
  // `rest` must begin with the final status line. A second 100 sent after the body would stand
  // here instead.
  EXPECT_EQ(rest.substr(0, 22), "HTTP/1.1 201 Created\r\n") << rest;
  close(fd);
  // GETs get no 100.
  EXPECT_EQ(roundtrip(80, get("/eSCL/ScannerStatus")).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(SimJob, BusyPostsAndEarly404s) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> posts;       // statuses of the POSTs in a row
    std::vector<int> pages;       // then of the NextDocument requests of the last job
    int pause_after_first = 0;    // ms between the first and second page request
  };
  // The early replies are counted per job and not per page: with two of them, the requests give
  // 404, 404, then both pages in a row, then the real 404 at the end. In the timed row the first
  // request falls within the second, and the pause of 1500 ms puts the next one safely after it.
  const Case cases[] = {
      {{"--busy-posts", "2"}, {503, 503, 201}, {200}},
      {{"--early-404-requests", "2"}, {201}, {404, 404, 200, 200, 404}},
      {{"--early-404-requests", "1", "--early-status", "410"}, {201}, {410, 200}},
      {{"--early-404-ms", "1000"}, {201}, {404, 200}, 1500},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:80", "--pages", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sim sim;
    ASSERT_TRUE(sim.start(args));
    std::vector<int> posts, pages;
    std::string location;
    for (size_t i = 0; i < c.posts.size(); i++) {
      Reply r = parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75))));
      posts.push_back(r.status());
      // Overwritten by each reply, so it keeps the Location of the last POST. Each row therefore
      // has to end its posts with a 201; the busy replies before it leave it empty.
      location = r.header("Location");
    }
    EXPECT_EQ(posts, c.posts) << c.args[0];
    for (size_t i = 0; i < c.pages.size(); i++) {
      pages.push_back(parse_reply(roundtrip(80, get(location + "/NextDocument"))).status());
      if (i == 0 && c.pause_after_first > 0) pause_ms(c.pause_after_first);
    }
    EXPECT_EQ(pages, c.pages) << c.args[0];
  }
}

TEST(SimJob, EpsonNeedsThePortInHost) {
  std::string log = temp_dir() + "/requests.log";
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--epson", "--log", log}));
  EXPECT_TRUE(contains(parse_reply(roundtrip(80, get("/eSCL/ScannerCapabilities"))).body,
                       "<pwg:MakeAndModel>EPSON ET-4750 Series</pwg:MakeAndModel>"));
  const std::string body = settings("image/jpeg", 75);
  auto post = [&](const char* host) {
    return std::string("POST /eSCL/ScanJobs HTTP/1.1\r\nHost: ") + host +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  Reply bare = parse_reply(roundtrip(80, post("127.0.0.1")));
  EXPECT_EQ(bare.status(), 201);
  // Without the port in Host the reply is still a 201, but its Location stops at the collection
  // and names no job. The status alone would not tell a client that anything is wrong.
  EXPECT_EQ(bare.header("Location"), "http://127.0.0.1:80/eSCL/ScanJobs/");
  Reply with_port = parse_reply(roundtrip(80, post("127.0.0.1:80")));
  // The answer is the second job path, so the POST with the cut-off Location had used up the first
  // number.
  EXPECT_EQ(with_port.header("Location"), kJob2);
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob2))).status(), 200);
  // The two log checks make sure that the simulator saw both forms of Host exactly as written, so
  // the difference in its replies can be put down to them.
  EXPECT_TRUE(contains(read_file(log), post("127.0.0.1")));
  EXPECT_TRUE(contains(read_file(log), "\r\nHost: 127.0.0.1:80\r\n"));
  // The devices of the other side break when the default port is added.
  Sim other;
  ASSERT_TRUE(other.start({"--listen", "127.0.0.1:8080", "--default-port-breaks"}));
  auto post_to = [&](const char* host) {
    return std::string("POST /eSCL/ScanJobs HTTP/1.1\r\nHost: ") + host +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // It is the ":80" in Host that breaks the reply, although this listener is on 8080. A Host
  // ending in ":8080" begins with the same characters and must not be mistaken for it.
  EXPECT_EQ(parse_reply(roundtrip(8080, post_to("127.0.0.1:80"))).header("Location"),
            "http://127.0.0.1:8080/eSCL/ScanJobs/");
  EXPECT_EQ(parse_reply(roundtrip(8080, post_to("127.0.0.1:8080"))).header("Location"), kJob2);
}

TEST(SimJob, StrictVersion20DeviceReadsOnlyThePwgFormatElement) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--strict-format", "--pages", "1"}));
  EXPECT_TRUE(contains(parse_reply(roundtrip(80, get("/eSCL/ScannerCapabilities"))).body,
                       "<pwg:Version>2.0</pwg:Version>"));
  const std::string resolution = "<scan:XResolution>75</scan:XResolution><scan:YResolution>75</scan:YResolution>";
  // The first two rows name the format in the wrong namespace or element and the third names none,
  // and all fall back to JPEG with a 201, so a client learns of it only from the page. The last
  // row uses another prefix bound to the right namespace and gets PDF, which shows that the
  // element is found by namespace and not by prefix.
  const std::pair<std::string, const char*> cases[] = {
      {"<scan:DocumentFormat>application/pdf</scan:DocumentFormat>", "image/jpeg"},
      {"<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>", "image/jpeg"},
      {"", "image/jpeg"},
      {"<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>", "application/pdf"},
      {"<p:DocumentFormat xmlns:p=\"http://www.pwg.org/schemas/2010/12/sm\">application/pdf"
       "</p:DocumentFormat>",
       "application/pdf"},
  };
  for (const auto& c : cases) {
    Reply job = parse_reply(roundtrip(80, post_job(xml_settings(resolution + c.first))));
    ASSERT_EQ(job.status(), 201) << c.first;
    Reply page = parse_reply(roundtrip(80, get(job.header("Location") + "/NextDocument")));
    EXPECT_EQ(page.header("Content-Type"), c.second) << c.first;
    std::string doc = page_body(page);
    // The first bytes are checked beside the Content-Type, since a header could claim one format
    // while the body holds the other.
    EXPECT_EQ(doc.substr(0, 4), strcmp(c.second, "image/jpeg") == 0 ? "\xFF\xD8\xFF\xE0" : "%PDF") << c.first;
  }
}

TEST(SimCapabilities, ListedPerSourceAsConfigured) {
  struct Case {
    std::vector<std::string> args;
    std::vector<const char*> present, absent;
  };
  // `absent` does as much work as `present`: a limited device has to leave things out, not just
  // list the rest. Several texts include line breaks and tabs, so they also fix how the elements
  // are nested, and a change in indentation breaks them.
  const Case cases[] = {
      {{},
       {"<scan:Platen>\n\t\t<scan:PlatenInputCaps>", "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"},
       {"<scan:Adf>", "AdfSimplexInputCaps"}},
      {{"--adf", "5"},
       {"<scan:Platen>", "<scan:Adf>\n\t\t<scan:AdfSimplexInputCaps>", "</scan:AdfSimplexInputCaps>\n\t\t<scan:AdfDuplexInputCaps>",
        "<scan:AdfOption>Duplex</scan:AdfOption>"},
       {}},
      {{"--adf", "5", "--no-duplex"}, {"<scan:AdfSimplexInputCaps>"}, {"AdfDuplexInputCaps", "<scan:AdfOption>Duplex"}},
      {{"--color-modes", "Grayscale8,BlackAndWhite1", "--adf", "1"},
       {"<scan:ColorMode>Grayscale8</scan:ColorMode>"},
       {"RGB24"}},
      {{"--formats", "image/jpeg"}, {"<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"}, {"application/pdf"}},
      {{"--resolutions", "300"},
       {"<scan:DiscreteResolutions>\n\t\t\t\t\t\t\t<scan:DiscreteResolution><scan:XResolution>300</scan:XResolution>"
        "<scan:YResolution>300</scan:YResolution></scan:DiscreteResolution>\n\t\t\t\t\t\t</scan:DiscreteResolutions>"},
       {"<scan:XResolution>600"}},
      {{"--resolutions", "100,600", "--resolution-range"},
       {"<scan:SupportedResolutions>\n\t\t\t\t\t\t<scan:ResolutionRange>\n\t\t\t\t\t\t\t<scan:XResolutionRange>"
        "<scan:Min>100</scan:Min><scan:Max>600</scan:Max><scan:Normal>300</scan:Normal><scan:Step>1</scan:Step>"
        "</scan:XResolutionRange>\n\t\t\t\t\t\t\t<scan:YResolutionRange>"},
       {"DiscreteResolution"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:80"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sim sim;
    ASSERT_TRUE(sim.start(args));
    std::string caps = parse_reply(roundtrip(80, get("/eSCL/ScannerCapabilities"))).body;
    for (const char* part : c.present) EXPECT_TRUE(contains(caps, part)) << part;
    for (const char* part : c.absent) EXPECT_FALSE(contains(caps, part)) << part;
  }
}

TEST(SimJob, RefusesWhatTheDeviceDoesNotOffer) {
  struct Case {
    std::vector<std::string> args;
    std::string extra;
    int dpi;
    const char* format;
    int status;
  };
  const std::string feeder = "<pwg:InputSource>Feeder</pwg:InputSource>";
  // The rows come in near pairs, so that the refusal can be traced to a single difference. A
  // feeder without duplex takes a one-sided job, and a scanner without colour takes a request that
  // names no mode. With a range of 100 to 600, 250 dpi is accepted though it is not a listed
  // value, and 1200 is not.
  const Case cases[] = {
      {{}, feeder, 300, "image/jpeg", 409},
      {{"--adf", "2", "--no-duplex"}, feeder + "<scan:Duplex>true</scan:Duplex>", 300, "image/jpeg", 409},
      {{"--adf", "2", "--no-duplex"}, feeder, 300, "image/jpeg", 201},
      {{"--color-modes", "Grayscale8,BlackAndWhite1"}, "<scan:ColorMode>RGB24</scan:ColorMode>", 300, "image/jpeg", 409},
      {{"--color-modes", "Grayscale8,BlackAndWhite1"}, "", 300, "image/jpeg", 201},
      {{"--formats", "image/jpeg"}, "", 300, "application/pdf", 409},
      {{"--resolutions", "300"}, "", 600, "image/jpeg", 409},
      {{"--resolutions", "300"}, "", 300, "image/jpeg", 201},
      {{"--resolutions", "100,600", "--resolution-range"}, "", 250, "image/jpeg", 201},
      {{"--resolutions", "100,600", "--resolution-range"}, "", 1200, "image/jpeg", 409},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:80"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sim sim;
    ASSERT_TRUE(sim.start(args));
    EXPECT_EQ(parse_reply(roundtrip(80, post_job(settings(c.format, c.dpi, c.extra)))).status(), c.status)
        << c.extra << " " << c.dpi << " " << c.format;
  }
}

TEST(SimJob, ColourModesGiveRealColourGreyAndBlackAndWhitePages) {
  require_tools();
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--pages", "1"}));
  struct Case {
    const char* mode;
    const char* format;
    const char* pdf_image;  // what pdfimages -list says of the picture
  };
  // In a PDF, black and white is a true one-bit image, while in JPEG it can only be an 8-bit grey
  // picture that holds the two extremes. The pixel check at the end is therefore needed beside the
  // list of image types.
  const Case cases[] = {
      {"RGB24", "image/jpeg", nullptr},
      {"Grayscale8", "image/jpeg", nullptr},
      {"BlackAndWhite1", "image/jpeg", nullptr},
      {"RGB24", "application/pdf", "rgb     3   8  jpeg"},
      {"Grayscale8", "application/pdf", "gray    1   8  jpeg"},
      {"BlackAndWhite1", "application/pdf", "gray    1   1  image"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string extra = std::string("<scan:ColorMode>") + c.mode + "</scan:ColorMode>";
    // All six jobs run in one simulator, so their numbers go beyond kJob2 and each path is taken
    // from its own reply.
    Reply job = parse_reply(roundtrip(80, post_job(settings(c.format, 75, extra))));
    ASSERT_EQ(job.status(), 201) << c.mode;
    Reply r = parse_reply(roundtrip(80, get(job.header("Location") + "/NextDocument")));
    ASSERT_EQ(r.status(), 200);
    bool pdf = c.pdf_image != nullptr;
    // The counter rises before its first use and gives each case its own files, so a tool that
    // wrote nothing can't be covered up by the output of an earlier case.
    std::string stem = sim.dir() + "/mode" + std::to_string(++n);
    std::string doc = write_temp(sim.dir(), "mode" + std::to_string(n) + (pdf ? ".pdf" : ".jpg"), page_body(r));
    std::string out;
    if (pdf) {
      ASSERT_EQ(run("pdfimages -list " + doc, &out), 0) << out;
      EXPECT_TRUE(contains(out, c.pdf_image)) << c.mode << "\n" << out;
      ASSERT_EQ(run("pdftoppm -r 75 " + doc + " " + stem, &out), 0) << out;
      // For a one-page document pdftoppm adds "-1.ppm" to the stem it is given. It writes colour
      // files even for grey pages here, which is why only the JPEG branch checks P5 against P6.
      out = read_file(stem + "-1.ppm");
    } else {
      ASSERT_EQ(run("djpeg -pnm " + doc + " > " + stem + ".pnm", &out), 0) << out;
      out = read_file(stem + ".pnm");
      EXPECT_EQ(out.substr(0, 2), strcmp(c.mode, "RGB24") == 0 ? "P6" : "P5") << c.mode;
    }
    Picture picture;
    ASSERT_TRUE(parse_pnm(out, picture)) << c.mode << " " << c.format;
    // 2550 * 75 / 300 = 637.5 is cut to 637, and 3508 * 75 / 300 is exactly 877. The size has to
    // be right before the fixed sample points of picture_mode mean anything.
    EXPECT_EQ(picture.width, 637);
    EXPECT_EQ(picture.height, 877);
    EXPECT_EQ(picture_mode(picture), c.mode) << c.format;
  }
}

TEST(SimFeeder, SheetsSidesAndAnEmptyFeeder) {
  const std::string feeder = "<pwg:InputSource>Feeder</pwg:InputSource>";
  const std::string duplex = feeder + "<scan:Duplex>true</scan:Duplex>";
  const std::string platen = "<pwg:InputSource>Platen</pwg:InputSource>";
  struct Case {
    std::vector<std::string> args;
    std::string source;
    int post_status;
    int pages;             // pages before the 404
    const char* adf_state; // in the status document; nullptr: none
  };
  // The page count of 1 applies to the platen only; a feeder job gives one page per sheet, or two
  // in duplex, so 3 sheets become 6 pages. An empty feeder can refuse the job with 409, or accept
  // it and let the first page request end in a 404, where only the status document explains why.
  const Case cases[] = {
      {{"--adf", "3"}, feeder, 201, 3, "ScannerAdfLoaded"},
      {{"--adf", "3"}, duplex, 201, 6, "ScannerAdfLoaded"},
      {{"--adf", "3"}, platen, 201, 1, "ScannerAdfLoaded"},
      {{"--adf", "0"}, feeder, 409, 0, "ScannerAdfEmpty"},
      {{"--adf", "0", "--adf-empty", "status"}, feeder, 201, 0, "ScannerAdfEmpty"},
      {{}, platen, 201, 1, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:80", "--pages", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sim sim;
    ASSERT_TRUE(sim.start(args));
    Reply job = parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75, c.source))));
    ASSERT_EQ(job.status(), c.post_status) << c.source;
    std::string status = parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body;
    if (c.adf_state == nullptr) {
      EXPECT_FALSE(contains(status, "AdfState"));
    } else {
      EXPECT_TRUE(contains(status, std::string("<scan:AdfState>") + c.adf_state + "</scan:AdfState>")) << status;
    }
    // A refused job has no Location to follow. The feeder state was still checked, since the
    // status document has to explain the refusal.
    if (c.post_status != 201) continue;
    int pages = 0;
    for (;;) {
      Reply r = parse_reply(roundtrip(80, get(job.header("Location") + "/NextDocument")));
      if (r.status() != 200) {
        EXPECT_EQ(r.status(), 404);
        break;
      }
      pages++;
      std::string path = write_temp(sim.dir(), "page.jpg", page_body(r));
      std::string out;
      // This check is optional: the test doesn't ask for the tools up front, so the page counts
      // are still tested on a machine without rdjpgcom.
      if (have_tool("rdjpgcom")) {
        run("rdjpgcom " + path, &out);
        EXPECT_TRUE(contains(out, "page " + std::to_string(pages) + " of " + std::to_string(c.pages))) << out;
      }
      // Ends a run in which the simulator goes on serving pages; without it the endless loop would
      // have no other way out.
      ASSERT_LE(pages, c.pages);
    }
    EXPECT_EQ(pages, c.pages) << c.source;
  }
}

// --batch-pdf: a feeder job in PDF gets one PDF of all its pages, in order,
// then 404; a JPEG feeder job and a platen job still get a page a request.
TEST(SimFeeder, BatchPdfHoldsTheWholeFeederJob) {
  require_tools();
  if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf is missing";
  const std::string feeder = "<pwg:InputSource>Feeder</pwg:InputSource>";
  const std::string duplex = feeder + "<scan:Duplex>true</scan:Duplex>";
  struct Case {
    std::string format;
    std::string source;
    int documents;  // 200 replies before the 404
    int pages;      // pages in each
  };
  // Two sheets in duplex make one document of 4 pages, and one-sided they make one of 2. The JPEG
  // row gives two documents, because that format holds one picture per file. All rows share one
  // simulator, so each feeder job must find the two sheets loaded again.
  const Case cases[] = {
      {"application/pdf", duplex, 1, 4},
      {"application/pdf", feeder, 1, 2},
      {"image/jpeg", feeder, 2, 1},
      {"application/pdf", "<pwg:InputSource>Platen</pwg:InputSource>", 1, 1},
  };
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--adf", "2", "--pages", "1", "--batch-pdf"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.source);
    Reply job = parse_reply(roundtrip(80, post_job(settings(c.format, 100, c.source))));
    ASSERT_EQ(job.status(), 201);
    int documents = 0;
    for (;;) {
      Reply r = parse_reply(roundtrip(80, get(job.header("Location") + "/NextDocument")));
      if (r.status() != 200) {
        EXPECT_EQ(r.status(), 404);
        break;
      }
      // Checked before counting, so a surplus document stops the test at once and the loop can't
      // run on.
      ASSERT_LT(documents, c.documents);
      documents++;
      EXPECT_EQ(r.header("Content-Type"), c.format);
      if (c.format != "application/pdf") continue;
      std::string path = write_temp(sim.dir(), "batch.pdf", page_body(r));
      std::string out;
      EXPECT_EQ(run("qpdf --check " + path, &out), 0) << out;
      ASSERT_EQ(run("pdfinfo " + path, &out), 0) << out;
      EXPECT_TRUE(contains(out, "Pages:           " + std::to_string(c.pages) + "\n")) << out;
      ASSERT_EQ(run("pdftotext " + path + " -", &out), 0);
      size_t at = 0;
      for (int n = 1; n <= c.pages; n++) {
        size_t found = out.find("page " + std::to_string(n) + " of " + std::to_string(c.pages), at);
        ASSERT_NE(found, std::string::npos) << "page " << n << " in order: " << out;
        // The next search starts at the last hit, so the page labels must appear in rising order
        // and not merely somewhere in the text.
        at = found;
      }
      ASSERT_EQ(run("pdfimages -list " + path, &out), 0);
      size_t images = 0;
      // At 100 dpi each page is a picture of 850 x 1169 pixels, so counting that text gives the
      // number of images. It must equal the page count, which rules out pages that carry the label
      // but no scan.
      for (size_t p = out.find(" 850  1169  rgb"); p != std::string::npos; p = out.find(" 850  1169  rgb", p + 1)) {
        images++;
      }
      EXPECT_EQ(images, static_cast<size_t>(c.pages)) << out;
    }
    EXPECT_EQ(documents, c.documents);
  }
}

TEST(SimJob, HeldPageLetsAClientStopAndDelete) {
  std::string log = temp_dir() + "/requests.log";
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--hold-page", "5000", "--log", log}));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  int fd = connect_to(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, next_page(kJob1)));
  pollfd p{fd, POLLIN, 0};
  // One second of silence within a hold of five shows that the page is being held back, and the
  // rest of the hold is still to run when the job is deleted. The DELETE must be answered
  // meanwhile and not wait behind the held page.
  EXPECT_EQ(poll(&p, 1, 1000), 0) << "the page came before its hold ended";
  // The client presses Stop: it drops the connection and deletes the job.
  close(fd);
  const std::string del = "DELETE " + std::string(kJob1) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Reply deleted = parse_reply(roundtrip(80, del));
  EXPECT_EQ(deleted.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 404);
  EXPECT_TRUE(contains(parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body,
                       "<pwg:JobState>Canceled</pwg:JobState>"));
  EXPECT_TRUE(contains(read_file(log), del));
  EXPECT_EQ(parse_reply(roundtrip(80, del)).status(), 200);  // deleting again is harmless
  EXPECT_EQ(parse_reply(roundtrip(80, "DELETE /eSCL/ScanJobs/unknown HTTP/1.1\r\n\r\n")).status(), 404);
  // A client that waits gets the page after the hold.
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  // The second job starts without the stop, so this call waits out the full hold. The page arrives
  // whole, which shows that the abandoned request did not disturb later ones.
  Reply page = parse_reply(roundtrip(80, next_page(kJob2)));
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page_body(page).substr(0, 2), "\xFF\xD8");
}

TEST(SimMdns, AnswersLaidOutAsRespondersDo) {
  const std::string service = "_uscan._tcp.local";
  const std::string instance = "Sim Scanner._uscan._tcp.local";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<int, int>> datagrams;  // answer and additional counts of each
  };
  // The four records are the same in the first three rows and only their place differs: one answer
  // with three additional records, all four as answers, or one and three in two datagrams. The
  // `ptr-only` row leaves the other three out, and the doubled row sends the whole datagram twice.
  const Case cases[] = {
      {{}, {{1, 3}}},
      {{"--mdns-layout", "answers"}, {{4, 0}}},
      {{"--mdns-layout", "split"}, {{1, 0}, {3, 0}}},
      {{"--mdns-layout", "ptr-only"}, {{1, 0}}},
      {{"--mdns-twice"}, {{1, 3}, {1, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:80", "--mdns", "--mdns-name", "Sim Scanner"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each round needs a fresh simulator on the same port. It ends with the loop body, so no
    // earlier one is left to answer the next query and spoil the counts.
    Sim sim;
    ASSERT_TRUE(sim.start(args));
    std::vector<Heard> heard = mdns_query({{service, 12}});
    std::vector<std::pair<int, int>> counts;
    for (const Heard& h : heard) counts.push_back(record_counts(h.bytes));
    EXPECT_EQ(counts, c.datagrams) << (c.args.empty() ? "default" : c.args[0]);
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(contains(heard[0].bytes, dns_name(service)));
  }
  // A responder that sent only the PTR answers the querier's follow-up.
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:8080", "--mdns", "--mdns-name", "Sim Scanner",
                         "--mdns-layout", "ptr-only", "--mdns-host", "Sim-Two"}));
  // The follow-up asks for SRV (33), TXT (16) and the address (1) in one query and gets all three
  // in one datagram. The host was given as "Sim-Two" but is asked for and expected in lower case.
  std::vector<Heard> heard = mdns_query({{instance, 33}, {instance, 16}, {"sim-two.local", 1}});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(record_counts(heard[0].bytes), std::make_pair(3, 0));
  // Priority and weight are zero and 8080 is 0x1f90, the port the simulator listens on, as no
  // other was set for the announcement.
  EXPECT_TRUE(contains(heard[0].bytes, std::string("\x00\x00\x00\x00\x1f\x90", 6)));  // SRV port 8080
  EXPECT_TRUE(contains(heard[0].bytes, "rs=eSCL"));
  EXPECT_TRUE(contains(heard[0].bytes, dns_name("sim-two.local")));
}

TEST(SimMdns, GoodbyeAndUnicastAnswers) {
  Sim goodbye;
  ASSERT_TRUE(goodbye.start({"--listen", "127.0.0.1:80", "--mdns", "--mdns-goodbye"}));
  std::vector<Heard> heard = mdns_query({{"_uscan._tcp.local", 12}});
  ASSERT_EQ(heard.size(), 1u);
  // The PTR record right after the header's name: type, class, TTL 0.
  EXPECT_EQ(heard[0].bytes.substr(31, 8), std::string("\x00\x0c\x00\x01\x00\x00\x00\x00", 8));
  // Both simulators would hear the next query, and the count of exactly one answer would fail.
  // Stopping the first also frees port 80 for the second.
  goodbye.stop();

  Sim avahi;
  ASSERT_TRUE(avahi.start({"--listen", "127.0.0.1:80", "--mdns", "--mdns-unicast"}));
  heard = mdns_query({{"_uscan._tcp.local", 12}}, kExchangeWaitMs, true, 0x1234);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].unicast);
  EXPECT_EQ(heard[0].from_port, 5353);
  // A unicast reply has to repeat the id of the query, which is how the querier matches the two. A
  // value other than 0 is sent so that a field left at zero can't pass.
  EXPECT_EQ(heard[0].bytes.substr(0, 2), "\x12\x34");
  // From port 5353's side (an unbound querier is not on 5353 either, so a
  // strict responder answers it by unicast too).
  heard = mdns_query({{"_uscan._tcp.local", 12}});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].unicast);
}

TEST(SimXml, OtherPrefixesAndUndeclaredOnes) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 is missing";
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--xml-prefixes", "escl,p", "--pages", "1"}));
  std::string caps = parse_reply(roundtrip(80, get("/eSCL/ScannerCapabilities"))).body;
  EXPECT_TRUE(contains(caps, "<escl:ScannerCapabilities xmlns:escl=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                             "xmlns:p=\"http://www.pwg.org/schemas/2010/12/sm\">"));
  EXPECT_FALSE(contains(caps, "<scan:"));
  EXPECT_FALSE(contains(caps, "<pwg:"));
  // A namespace-aware parser finds the elements by their namespace.
  std::string path = write_temp(sim.dir(), "caps.xml", caps), out;
  // The parser looks elements up by their full namespace, so it finds them whatever the prefix is.
  // It also fails on a prefix that was not declared, which makes it a check that the document is
  // well-formed.
  ASSERT_EQ(run("python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
                "print(r.find('{http://www.pwg.org/schemas/2010/12/sm}MakeAndModel').text, "
                "len(r.findall('.//{http://schemas.hp.com/imaging/escl/2011/05/03}ColorMode')))\" " + path,
                &out),
            0)
      << out;
  // The number is how many colour modes are listed: three for the platen, the one source of the
  // default scanner.
  EXPECT_EQ(out, "Quillet Scanner Simulator 3\n");
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  // The chosen prefixes have to be used in the other documents too, not only in the capabilities.
  // The request still uses the usual prefixes, so what the simulator reads does not depend on what
  // it writes.
  EXPECT_TRUE(contains(parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body, "<p:JobState>Processing</p:JobState>"));
  EXPECT_TRUE(contains(parse_reply(roundtrip(80, get(std::string(kJob1) + "/ScanImageInfo"))).body, "<escl:ActualWidth>"));

  Sim bare;
  ASSERT_TRUE(bare.start({"--listen", "127.0.0.1:8080", "--xml-undeclared"}));
  std::string status = parse_reply(roundtrip(8080, get("/eSCL/ScannerStatus"))).body;
  // The root element has to close right after its name, so no declaration is left in it. The
  // prefixes themselves are still used, which makes the document one that a strict parser refuses.
  EXPECT_TRUE(contains(status, "<scan:ScannerStatus>\n\t<pwg:Version>")) << status;
  EXPECT_FALSE(contains(status, "xmlns"));
}

TEST(SimConnection, LowerCaseHeaderNames) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--lower-case-headers"}));
  std::string raw = roundtrip(80, "GET /eSCL/ScannerStatus HTTP/1.0\r\n\r\n");
  EXPECT_EQ(raw.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(contains(raw, "\r\ncontent-type: text/xml\r\n"));
  EXPECT_TRUE(contains(raw, "\r\ncontent-length: "));
  // Covers the headers that were not named above: no remaining one may start with the capitalised
  // form.
  EXPECT_FALSE(contains(raw, "Content-"));
}

TEST(SimMisbehaviour, AnEmptyConnectionAfterAPageEndsIt) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--empty-connection-kills", "--pages", "1"}));
  int fd = connect_to(80);
  ASSERT_GE(fd, 0);
  close(fd);  // before any page: harmless
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  ASSERT_EQ(parse_reply(roundtrip(80, next_page(kJob1))).status(), 200);
  // The same empty connection as before, now with a page already served, which is what arms the
  // behaviour. The connect itself still succeeds, since the simulator can only learn that no
  // request follows once the close arrives.
  fd = connect_to(80);
  ASSERT_GE(fd, 0);
  close(fd);
  int refused = 0;
  // The simulator ends some time after the close, so it is probed until a connect is refused, at
  // most 1000 times with 10 ms between. A probe that gets through must send a request, or it would
  // itself be the empty connection that ends the simulator and hide whether the first one did.
  for (int i = 0; i < 1000 && refused == 0; i++) {
    int probe = connect_to(80);
    if (probe < 0) refused = 1;
    else {
      // Not ended yet; this probe sends a request, so it does not count.
      send_all(probe, get("/eSCL/ScannerStatus"));
      std::string ignored;
      read_to_close(probe, ignored);
      close(probe);
      pause_ms(10);
    }
  }
  EXPECT_EQ(refused, 1);
  // Exit status 3 sets this end apart from a normal stop (0), a port that can't be opened (1) and
  // a bad command line (2).
  EXPECT_EQ(sim.stop(), 3);
  EXPECT_TRUE(contains(sim.stderr_text(), "a connection without a request after a page")) << sim.stderr_text();
}

TEST(SimJob, OneJobAtATime) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--one-job", "--pages", "1"}));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  EXPECT_TRUE(contains(parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body, "<pwg:State>Processing</pwg:State>"));
  // The refused POST takes no job number. After the delete the next accepted job is kJob2, which
  // the page request further down depends on.
  EXPECT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 503);
  EXPECT_EQ(parse_reply(roundtrip(80, "DELETE " + std::string(kJob1) + " HTTP/1.1\r\n\r\n")).status(), 200);
  EXPECT_TRUE(contains(parse_reply(roundtrip(80, get("/eSCL/ScannerStatus"))).body, "<pwg:State>Idle</pwg:State>"));
  ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
  // A job read to its end frees the scanner too.
  EXPECT_EQ(parse_reply(roundtrip(80, next_page(kJob2))).status(), 200);
  EXPECT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", 75)))).status(), 201);
}

TEST(SimJob, PagesWithoutAColourModeAndAtAnotherResolution) {
  require_tools();
  struct Case {
    std::vector<std::string> args;
    int dpi;
    const char* content_type;
    const char* pnm_head;  // nullptr: a text body of 375 bytes
  };
  // The request names no colour mode in any row. The usual answer is a colour page; the options
  // turn it into a grey one, or into a text body under status 200 that only its type gives away.
  // In the last row 300 dpi is asked for but the page has the size of a 75 dpi scan.
  const Case cases[] = {
      {{}, 75, "image/jpeg", "P6\n637 877\n"},
      {{"--without-color-mode", "gray"}, 75, "image/jpeg", "P5\n637 877\n"},
      {{"--without-color-mode", "text"}, 75, "text/plain", nullptr},
      {{"--actual-resolution", "75"}, 300, "image/jpeg", "P6\n637 877\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:80", "--pages", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sim sim;
    ASSERT_TRUE(sim.start(args));
    ASSERT_EQ(parse_reply(roundtrip(80, post_job(settings("image/jpeg", c.dpi)))).status(), 201);
    Reply r = parse_reply(roundtrip(80, next_page(kJob1)));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    std::string body = page_body(r);
    if (c.pnm_head == nullptr) {
      EXPECT_EQ(body.size(), 375u);
      continue;
    }
    std::string path = write_temp(sim.dir(), "page.jpg", body), out;
    // Eleven bytes are exactly the length of the expected head, for example "P6", a line break,
    // "637 877" and another, so the whole captured output can be compared.
    ASSERT_EQ(run("djpeg -pnm " + path + " | head -c 11", &out), 0);
    EXPECT_EQ(out, c.pnm_head);
  }
}
