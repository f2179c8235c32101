// The HTTP response header parser, fed directly with blocks as the receive
// operations would hand them over.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/http.h"

namespace {

// Binary mode keeps CR LF pairs and zero bytes as stored. A file that cannot be opened gives an
// empty string rather than an error, so a test that relies on a fixture has to check for that
// itself.
std::string read_fixture(const char* name) {
  std::ifstream in(std::string(QUILLET_TEST_DATA) + "/http/" + name, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// What one reply gives: the fields of the record, the parser's result, and
// the body as the receive operations store it (the prefix, then every block
// after the one that ended the header).
struct Parsed {
  int32_t status = 0;
  int32_t http_version = 0;
  std::string location;
  // A flag only: the body below keeps its chunk-size lines, because the header parser does not
  // decode chunks.
  int32_t chunked = 0;
  int ended = 0;  // read_http_header's last result
  std::string body;

  // A field added to the struct must also be compared here, or the split tests would pass although
  // it differs between two ways of cutting the same reply.
  bool operator==(const Parsed& o) const {
    return status == o.status && http_version == o.http_version && location == o.location &&
           chunked == o.chunked && ended == o.ended && body == o.body;
  }
};

// googletest finds this operator when an EXPECT_EQ on two Parsed values fails and prints both with
// it. The body is shown by its size because it may hold binary bytes.
std::ostream& operator<<(std::ostream& out, const Parsed& p) {
  return out << "{status " << p.status << ", version " << p.http_version << ", location \""
             << p.location << "\", chunked " << p.chunked << ", ended " << p.ended << ", body "
             << p.body.size() << " bytes}";
}

// Feeds the blocks to one record until the parser returns 1, then collects the body from the
// prefix and the blocks not yet fed. If the header never ends, all blocks are consumed, ended
// stays 0 and the body stays empty, while status and location still show what was read so far.
Parsed parse_blocks(const std::vector<std::string>& blocks) {
  HttpResponseInfo info;
  http_response_init(&info);
  Parsed p;
  // Declared outside the loop because the index of the block that ended the header is needed again
  // to collect the body.
  size_t i = 0;
  for (; i < blocks.size(); i++) {
    p.ended = read_http_header(&info, blocks[i].data(), static_cast<int>(blocks[i].size()));
    if (p.ended == 1) break;
  }
  if (p.ended == 1) {
    // The prefix pointer is null when the block stopped exactly at the blank line, hence the empty
    // string in its place. The explicit length keeps zero bytes inside the body.
    p.body.assign(info.body_prefix != nullptr ? info.body_prefix : "",
                  static_cast<size_t>(info.body_prefix_length));
    // The first step skips the block that ended the header; its tail is already in the prefix and
    // would otherwise be stored twice.
    for (i++; i < blocks.size(); i++) p.body += blocks[i];
  }
  p.status = info.status;
  p.http_version = info.http_version;
  p.location = info.location;
  p.chunked = info.chunked;
  // Releasing resets the prefix pointer and its length, so this comes after the body has been
  // copied out.
  http_response_release(&info);
  return p;
}

Parsed parse_whole(const std::string& reply) { return parse_blocks({reply}); }

// Needs at to be no larger than the reply, since substr throws beyond the end. A cut at 0 or at
// the full size would give one empty block.
std::vector<std::string> cut_at(const std::string& reply, size_t at) {
  return {reply.substr(0, at), reply.substr(at)};
}

// Builds one-character strings by count and character, so a zero byte becomes a block of length 1
// and not an empty one.
std::vector<std::string> bytes_of(const std::string& reply) {
  std::vector<std::string> blocks;
  for (char c : reply) blocks.emplace_back(1, c);
  return blocks;
}

// -------------------------------------------------------------------------
// One reply, split anywhere, parses as if it had come in one block.

const char* const kSplitFixtures[] = {
    "job_created.http",   "page_chunked.http",     "page_content_length.http",
    "page_http10.http",   "busy_503.http",         "lf_only.http",
    "no_blank_line.http", "no_reason_phrase.http", "location_capitals.http",
    "continue_created.http", "conflicting_length.http",
};

// The parameter is a fixture's file name. The parameterised tests run under the prefix Fixtures/,
// so the plain TEST cases below that also use the name SplitReply form a separate suite.
class SplitReply : public testing::TestWithParam<const char*> {};

// Takes the one-block result as the reference, which shows only that cutting makes no difference;
// that the reference itself is right is checked in WholeResultsAreTheExpectedOnes. A reply of n
// bytes gives n - 1 cuts, both parts non-empty.
TEST_P(SplitReply, EveryCutInTwoGivesTheWholeResult) {
  std::string reply = read_fixture(GetParam());
  // With an empty reply the loop below would not run once, and a missing fixture would pass
  // unnoticed.
  ASSERT_FALSE(reply.empty());
  Parsed whole = parse_whole(reply);
  for (size_t at = 1; at < reply.size(); at++) {
    EXPECT_EQ(parse_blocks(cut_at(reply, at)), whole) << "cut at byte " << at;
  }
}

// Here the parser has to carry its state over every byte boundary of the same reply, including
// those inside the status line, a header name and each CR LF.
TEST_P(SplitReply, OneByteBlocksGiveTheWholeResult) {
  std::string reply = read_fixture(GetParam());
  EXPECT_EQ(parse_blocks(bytes_of(reply)), parse_whole(reply));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SplitReply, testing::ValuesIn(kSplitFixtures));

TEST(SplitReply, WholeResultsAreTheExpectedOnes) {
  struct Case {
    const char* fixture;
    Parsed expected;
  };
  const Case cases[] = {
      {"job_created.http",
       {201, 11, "http://192.168.1.20:80/eSCL/ScanJobs/7f3c2a9e-1b4d-4e8a-9c6b-2d5e8f1a0b3c", 0, 1,
        ""}},
      {"page_chunked.http",
       {200, 11, "", 1, 1, "17\r\n%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n\r\n0\r\n\r\n"}},
      {"page_content_length.http",
       {200, 11, "", 0, 1, std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01", 12)}},
      {"page_http10.http",
       {200, 10, "", 0, 1, std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\r\n\r\n\xff\xd9", 18)}},
      {"busy_503.http", {503, 11, "", 0, 1, ""}},
      // Interim replies are skipped: only the final one's fields count.
      {"continue_created.http", {201, 11, "/eSCL/ScanJobs/9", 0, 1, ""}},
      {"conflicting_length.http", {200, 11, "", 0, 1, "hello!"}},
      // Lines that end with LF alone are no lines: only the status, taken
      // from the first 15 bytes, is read, and the header never ends.
      {"lf_only.http", {200, 11, "", 0, 0, ""}},
      {"no_blank_line.http", {201, 11, "/eSCL/ScanJobs/12", 0, 0, ""}},
      {"no_reason_phrase.http", {200, 11, "", 0, 1, "<body/>"}},
      {"location_capitals.http", {201, 11, "HTTP://Scanner.Local/eSCL/ScanJobs/AbCdEf", 0, 1, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_whole(read_fixture(c.fixture)), c.expected) << c.fixture;
  }
}

// A line longer than the work buffer, split over many blocks, is skipped to
// its CR LF; the lines around it are read as usual.
TEST(SplitReply, OverlongLineIsSkippedWhateverTheBlocks) {
  struct Case {
    size_t filler;  // length of the Location line's value
    const char* expected_location;
  };
  std::string long_value(300, 'v');
  // The 10 subtracted in the first two rows is the length of "Location: ", so these rows sit on
  // either side of the limit: a line of kHttpWorkSize - 1 characters, and one of kHttpWorkSize.
  const Case cases[] = {
      // "Location: " + value fits the work buffer with its NUL: read.
      {static_cast<size_t>(kHttpWorkSize) - 1 - 10, "fits"},
      // One more character: the line is skipped, Location stays empty.
      {static_cast<size_t>(kHttpWorkSize) - 10, ""},
      {100000, ""},
  };
  for (const Case& c : cases) {
    // Pads the marker with x up to the wanted length, so a value that was read can be recognised
    // by its start.
    std::string value = std::string(c.expected_location) + std::string(c.filler - strlen(c.expected_location), 'x');
    // Fields stand on both sides of the long lines: the status before them, the Server line and
    // the body after them. An overlong line that swallowed its neighbours would show in the
    // status, the end of the header or the body.
    std::string reply = "HTTP/1.1 201 Created\r\nX-Padding: " + std::string(40000, 'p') +
                        "\r\nLocation: " + value + "\r\nServer: s\r\n\r\nbody";
    // Blocks of 7 also cut line ends: the status line has 20 characters, so its CR is the last
    // byte of the third block and its LF the first of the fourth. The padding line alone then
    // spans more than 5,700 blocks.
    for (size_t block : {size_t{1000}, size_t{16000}, size_t{7}}) {
      std::vector<std::string> blocks;
      for (size_t at = 0; at < reply.size(); at += block) blocks.push_back(reply.substr(at, block));
      Parsed p = parse_blocks(blocks);
      EXPECT_EQ(p.status, 201);
      EXPECT_EQ(p.ended, 1);
      EXPECT_EQ(p.body, "body");
      // A line that fits the work buffer can still hold a value longer than the record's location
      // field, which keeps kLocationSize - 1 characters and a NUL. A skipped line leaves the field
      // empty.
      std::string expected =
          strlen(c.expected_location) == 0 ? std::string() : value.substr(0, kLocationSize - 1);
      EXPECT_EQ(p.location, expected) << "value of " << c.filler << ", blocks of " << block;
    }
  }
}

// -------------------------------------------------------------------------
// Status lines

// The rows of the former table give the same codes; the version is now set
// for every code.
TEST(StatusLine, FormerTableRowsInEveryLetterCase) {
  struct Row {
    const char* text;
    int32_t status;
    int32_t version;
  };
  const Row rows[] = {
      {"HTTP/1.1 200", 200, 11}, {"HTTP/1.0 200", 200, 10}, {"HTTP/1.1 201", 201, 11},
      {"HTTP/1.0 201", 201, 10}, {"HTTP/1.1 301", 301, 11}, {"HTTP/1.1 400", 400, 11},
      {"HTTP/1.1 401", 401, 11}, {"HTTP/1.1 404", 404, 11}, {"HTTP/1.1 405", 405, 11},
      {"HTTP/1.1 409", 409, 11}, {"HTTP/1.1 410", 410, 11}, {"HTTP/1.1 416", 416, 11},
      {"HTTP/1.1 500", 500, 11}, {"HTTP/1.1 503", 503, 11},
  };
  // Fourteen rows in three spellings with three endings make 126 status lines.
  for (const Row& row : rows) {
    std::string upper = row.text;
    std::string lower = upper;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    std::string mixed = "hTtP" + upper.substr(4);
    for (const std::string& spelling : {upper, lower, mixed}) {
      // The code may be followed by a blank, by the end of the text or by a CR; a further digit or
      // a letter is refused, as "2001" and "20a" show in TextsThatAreNoStatusLineChangeNothing.
      for (const char* rest : {" Whatever Reason", "", "\r\n"}) {
        HttpResponseInfo info;
        http_response_init(&info);
        compare_http_response(&info, (spelling + rest).c_str());
        EXPECT_EQ(info.status, row.status) << spelling << rest;
        EXPECT_EQ(info.http_version, row.version) << spelling << rest;
      }
    }
  }
}

// Covers codes outside the table above, such as 418 and 599, so a parser that knew only a fixed
// list of codes would fail here.
TEST(StatusLine, AnyThreeDigitCodeOverEitherVersion) {
  struct Case {
    const char* line;
    int32_t status;
    int32_t version;
  };
  const Case cases[] = {
      {"HTTP/1.0 404 Not Found", 404, 10}, {"HTTP/1.0 410 Gone", 410, 10},
      {"HTTP/1.0 503 Busy", 503, 10},      {"HTTP/1.1 204 No Content", 204, 11},
      {"HTTP/1.1 418 Teapot", 418, 11},    {"http/1.1 100 continue", 100, 11},
      {"HTTP/1.1 599", 599, 11},
  };
  for (const Case& c : cases) {
    HttpResponseInfo info;
    http_response_init(&info);
    compare_http_response(&info, c.line);
    EXPECT_EQ(info.status, c.status) << c.line;
    EXPECT_EQ(info.http_version, c.version) << c.line;
  }
}

TEST(StatusLine, TextsThatAreNoStatusLineChangeNothing) {
  const char* const lines[] = {
      "HTTP/2 200",        "HTTP/1.1 20",       "ICY 200 OK",          "",
      " HTTP/1.1 200 OK",  "HTTP/1.1 2001 Odyssey", "HTTP/1.1 099 Low", "HTTP/1.x 200",
      "HTTP/1.1  200 OK",  "HTTP/1.1 20a",
  };
  for (const char* line : lines) {
    HttpResponseInfo info;
    http_response_init(&info);
    // Known values to detect a partial write. "HTTP/1.1 20" has a readable version but no valid
    // code; if the version were stored before the code was checked, it would read 11 here instead
    // of 10.
    info.status = 0;
    info.http_version = 10;
    compare_http_response(&info, line);
    EXPECT_EQ(info.status, 0) << line;
    EXPECT_EQ(info.http_version, 10) << line;
  }
}

// -------------------------------------------------------------------------
// Header lines

TEST(HeaderLine, LocationKey) {
  struct Case {
    const char* line;
    const char* location;  // after an earlier value "old"
  };
  const Case cases[] = {
      {"Location: /eSCL/ScanJobs/1", "/eSCL/ScanJobs/1"},
      {"LOCATION: http://Scanner/eSCL/ScanJobs/AbC", "http://Scanner/eSCL/ScanJobs/AbC"},
      // The value is taken without the blanks and tabs around it.
      {"location:  two blanks", "two blanks"},
      {"Location:/no/blank", "/no/blank"},
      {"Location:\t/tab/before", "/tab/before"},
      {"Location: /trailing \t", "/trailing"},
      {"Location : /blank/before", "old"},
      {"Content-Location: /other", "old"},
      {"Location: ", ""},
  };
  for (const Case& c : cases) {
    HttpResponseInfo info;
    http_response_init(&info);
    // The earlier value tells two outcomes apart: a line that is no Location field leaves "old" in
    // place, while a Location with an empty value overwrites it with an empty string. The lengths
    // are passed separately; 13 is that of "Location: old".
    compare_string(&info, "Location: old", 13);
    compare_string(&info, c.line, static_cast<int>(strlen(c.line)));
    EXPECT_STREQ(info.location, c.location) << c.line;
  }
}

// One byte past the longest Location accepted (255) is kept, so that the
// job can tell a longer one from one of exactly 255.
TEST(HeaderLine, LocationValueIsCutTo256Characters) {
  std::string value;
  // A repeating alphabet rather than one letter, so a value copied from the wrong offset fails as
  // well as one of the wrong length.
  for (int i = 0; i < 300; i++) value += static_cast<char>('A' + i % 26);
  std::string line = "Location: " + value;
  HttpResponseInfo info;
  http_response_init(&info);
  compare_string(&info, line.c_str(), static_cast<int>(line.size()));
  EXPECT_EQ(std::string(info.location), value.substr(0, 256));
}

// The last coding in the list decides and has to match as a whole word: "gzip, chunked" sets the
// flag, while "chunked, gzip" and "chunkedx" do not. A blank before the colon makes it another
// field name.
TEST(HeaderLine, TransferEncodingKey) {
  struct Case {
    const char* line;
    int32_t chunked;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked", 1},
      {"transfer-encoding:chunked", 1},
      {"TRANSFER-ENCODING: \t CHUNKED \t", 1},
      {"Transfer-Encoding: gzip, chunked", 1},
      {"Transfer-Encoding: gzip,Chunked", 1},
      {"Transfer-Encoding: chunked, gzip", 0},
      {"Transfer-Encoding: gzip", 0},
      {"Transfer-Encoding: chunkedx", 0},
      {"Transfer-Encoding:", 0},
      {"Transfer-Encoding : chunked", 0},
      {"X-Transfer-Encoding: chunked", 0},
      {"TE: chunked", 0},
  };
  for (const Case& c : cases) {
    HttpResponseInfo info;
    http_response_init(&info);
    compare_string(&info, c.line, static_cast<int>(strlen(c.line)));
    EXPECT_EQ(info.chunked, c.chunked) << c.line;
  }
}

TEST(HeaderLine, ContentLengthAndTheFraming) {
  struct Case {
    std::vector<const char*> lines;
    int framing;
    int64_t length;  // when the framing is kFramingLength
  };
  // The lines of a row are fed in order to one record. A broken value is not repaired by a later
  // good one: "12x" followed by "12" stays broken. The row of 23 digits exceeds what int64_t can
  // hold, which has at most 19.
  const Case cases[] = {
      {{}, kFramingClose, 0},
      {{"Content-Length: 42"}, kFramingLength, 42},
      {{"content-length:0"}, kFramingLength, 0},
      {{"Content-Length: \t 7 \t"}, kFramingLength, 7},
      {{"Content-Length: 7", "Content-Length: 7"}, kFramingLength, 7},
      {{"Content-Length: 7, 7"}, kFramingLength, 7},
      // Conflicting or malformed values leave the reply unframed and broken.
      {{"Content-Length: 7", "Content-Length: 8"}, kFramingBroken, 0},
      {{"Content-Length: 7, 8"}, kFramingBroken, 0},
      {{"Content-Length: 12x"}, kFramingBroken, 0},
      {{"Content-Length: +12"}, kFramingBroken, 0},
      {{"Content-Length: -1"}, kFramingBroken, 0},
      {{"Content-Length: 0x10"}, kFramingBroken, 0},
      {{"Content-Length:"}, kFramingBroken, 0},
      {{"Content-Length: 99999999999999999999999"}, kFramingBroken, 0},
      {{"Content-Length: 12x", "Content-Length: 12"}, kFramingBroken, 0},
      // A transfer coding decides over any Content-Length.
      {{"Content-Length: 5", "Transfer-Encoding: chunked"}, kFramingChunked, 0},
      {{"Content-Length: 5, 6", "Transfer-Encoding: chunked"}, kFramingChunked, 0},
      {{"Transfer-Encoding: gzip"}, kFramingClose, 0},
  };
  for (const Case& c : cases) {
    HttpResponseInfo info;
    http_response_init(&info);
    // The framing depends on the status as well as on the fields, so a code that allows a body is
    // set before asking.
    info.status = 200;
    std::string all;
    for (const char* line : c.lines) {
      compare_string(&info, line, static_cast<int>(strlen(line)));
      all += std::string(line) + "|";
    }
    EXPECT_EQ(http_framing(&info), c.framing) << all;
    // In the other framings the stored length has no meaning for the caller, so it is not
    // compared.
    if (c.framing == kFramingLength) {
      EXPECT_EQ(info.content_length, c.length) << all;
    }
  }
  // No field is given here. With status 200 the same empty record yields kFramingClose, so the
  // difference comes from the code alone: 204 and 304 replies carry no body.
  for (int32_t status : {204, 304}) {
    HttpResponseInfo info;
    http_response_init(&info);
    info.status = status;
    EXPECT_EQ(http_framing(&info), kFramingNone) << status;
  }
}

// A second field replaces the flag instead of adding to it, so a flag once set can go back to 0.
TEST(HeaderLine, LaterTransferEncodingDecides) {
  HttpResponseInfo info;
  http_response_init(&info);
  compare_string(&info, "Transfer-Encoding: chunked", 26);
  compare_string(&info, "Transfer-Encoding: identity", 27);
  EXPECT_EQ(info.chunked, 0);
}

// -------------------------------------------------------------------------
// The end of the header and the body prefix

TEST(HeaderEnd, BodyPrefixIsExactlyTheBytesAfterTheBlankLine) {
  // Ten bytes that begin with a zero byte and hold a second blank line. Treating the body as a C
  // string would lose it entirely, and searching for the last blank line would leave just "rest"
  // and the final byte.
  std::string body("\x00\r\n\r\nrest\x01", 10);
  std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n" + body;
  HttpResponseInfo info;
  http_response_init(&info);
  EXPECT_EQ(read_http_header(&info, reply.data(), static_cast<int>(reply.size())), 1);
  ASSERT_NE(info.body_prefix, nullptr);
  EXPECT_EQ(std::string(info.body_prefix, static_cast<size_t>(info.body_prefix_length)), body);
  http_response_release(&info);
  EXPECT_EQ(info.body_prefix, nullptr);
  EXPECT_EQ(info.body_prefix_length, 0);
}

TEST(HeaderEnd, BlockEndingWithTheBlankLineLeavesNoPrefix) {
  std::string reply = "HTTP/1.1 201 Created\r\nLocation: /j/1\r\n\r\n";
  HttpResponseInfo info;
  http_response_init(&info);
  EXPECT_EQ(read_http_header(&info, reply.data(), static_cast<int>(reply.size())), 1);
  // No body bytes means a null pointer, not a pointer to an empty string, so a caller has to test
  // it before use, as parse_blocks does.
  EXPECT_EQ(info.body_prefix, nullptr);
  EXPECT_EQ(info.body_prefix_length, 0);
  EXPECT_STREQ(info.location, "/j/1");
  http_response_release(&info);
}

TEST(HeaderEnd, BlankLineSplitInEveryWayEndsTheHeader) {
  // The blank line cut at each of its bytes, with the body in a third block.
  const std::string head = "HTTP/1.1 200 OK\r\nServer: x";
  // The first block ends with 0 to 3 bytes of the four that close the header, and the second
  // brings the remainder. With "\r\n\r", for example, the second block is a single LF.
  for (const char* tail_cut : {"", "\r", "\r\n", "\r\n\r"}) {
    std::string rest = std::string("\r\n\r\n").substr(strlen(tail_cut));
    // The second block stops at the blank line and leaves no prefix, so "body" comes entirely from
    // the block that is not fed to the parser.
    Parsed p = parse_blocks({head + tail_cut, rest, "body"});
    EXPECT_EQ(p.ended, 1) << "cut after \"" << strlen(tail_cut) << "\" bytes";
    EXPECT_EQ(p.body, "body");
  }
}

// Once the header has ended, a further call returns 1 again and ignores its block, even one that
// looks like a complete new reply. Those bytes do not become a prefix either, so the caller has to
// take later blocks as body itself.
TEST(HeaderEnd, CallsAfterTheEndChangeNothing) {
  std::string reply = "HTTP/1.1 201 Created\r\nLocation: /a\r\n\r\n";
  std::string later = "HTTP/1.1 404 x\r\nLocation: /b\r\n\r\n";
  HttpResponseInfo info;
  http_response_init(&info);
  ASSERT_EQ(read_http_header(&info, reply.data(), static_cast<int>(reply.size())), 1);
  EXPECT_EQ(read_http_header(&info, later.data(), static_cast<int>(later.size())), 1);
  EXPECT_EQ(info.status, 201);
  EXPECT_STREQ(info.location, "/a");
  EXPECT_EQ(info.body_prefix, nullptr);
  http_response_release(&info);
}

TEST(HeaderEnd, LoneCrAndLfAreText) {
  // "\r\r\n" ends a line whose text ends with a CR; "\n\r\n" is no blank line.
  std::string reply = "HTTP/1.1 201 Created\r\nLocation: /a\r\r\nX: y\n\r\nLocation: /b\r\n\r\nZ";
  // If "\n\r\n" ended the header, the location would still come from the first field and the body
  // would start at "Location: /b". Reading on lets the second Location replace the first and
  // leaves "Z" as the body.
  Parsed p = parse_whole(reply);
  EXPECT_EQ(p.ended, 1);
  EXPECT_EQ(p.location, "/b");
  EXPECT_EQ(p.body, "Z");
  EXPECT_EQ(parse_blocks(bytes_of(reply)), p);
}

// The first CR LF is taken as an empty status line, and only the second one ends the header. With
// a single CR LF, "body" is the start of an unfinished line and the header stays open.
TEST(HeaderEnd, EmptyFirstLineCountsAsALine) {
  EXPECT_EQ(parse_whole("\r\n\r\nbody").body, "body");
  EXPECT_EQ(parse_whole("\r\nbody").ended, 0);
}

// The status line takes effect as soon as it is complete, so the code and version are known even
// though the header never ends.
TEST(HeaderEnd, CloseRightAfterTheStatusLine) {
  Parsed p = parse_whole("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(p.ended, 0);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.http_version, 11);
}

}  // namespace
