// The job in the dialect of real devices: ScanSettings bytes, the path kept
// from a Location, the Host header, the choices against a scanner's
// capabilities, what a page is, and the rules for asking again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "escl/dialect.h"

namespace {

// ---------------------------------------------------------------------------
// ScanSettings body

const std::string kHead =
    "<?xml version=\"1.1\" encoding=\"UTF-8\"?>"
    "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
    "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.6</pwg:Version>";
const std::string kMargins =
    "<scan:RiskyLeftMargin>30</scan:RiskyLeftMargin><scan:RiskyRightMargin>0</scan:RiskyRightMargin>"
    "<scan:RiskyTopMargin>0</scan:RiskyTopMargin><scan:RiskyBottomMargin>0</scan:RiskyBottomMargin>";
const std::string kTail = "</scan:ScanSettings>";

// Both axes carry the same number, since a job has a single dpi value.
std::string resolution(const char* n) {
  return std::string("<scan:XResolution>") + n + "</scan:XResolution><scan:YResolution>" + n +
         "</scan:YResolution>";
}

// One body case: the scanner's version, the choices, and the pieces that
// must stand between head and margins and after them.
struct BodyCase {
  // The fields from here to source stand in the order in which compose_scan_settings takes them.
  int major, minor;
  int format, dpi, colour, source;
  const char* intent;
  const char* input_source;
  const char* dpi_text;
  const char* colour_mode;
  const char* duplex;
  const char* format_element;
  // Length in bytes without the terminator. It is written out as a number so that a slip in the
  // shared pieces, which would change the expected text too, is still noticed.
  size_t body_length;
};

// The format element depends on the version: 2.6 and 2.63 get scan:DocumentFormatExt, while 1.9,
// 2.0 and 3.0 get pwg:DocumentFormat. The longer name adds 4 characters to each of its two tags,
// hence 663 against 655 for the same choices. Format 0 goes with the Document intent and format 1
// with Photo. Source 2 is sent as Feeder plus a Duplex element, which source 1 does without.
const BodyCase kBodyCases[] = {
    // A version-2.0 device reads the plain element, in the pwg namespace.
    {2, 0, 0, 300, 0, 0, "<scan:Intent>Document</scan:Intent>",
     "<pwg:InputSource>Platen</pwg:InputSource>", "300", "<scan:ColorMode>RGB24</scan:ColorMode>",
     "", "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>", 655},
    {2, 6, 0, 300, 0, 0, "<scan:Intent>Document</scan:Intent>",
     "<pwg:InputSource>Platen</pwg:InputSource>", "300", "<scan:ColorMode>RGB24</scan:ColorMode>",
     "", "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>", 663},
    {2, 0, 1, 100, 1, 1, "<scan:Intent>Photo</scan:Intent>",
     "<pwg:InputSource>Feeder</pwg:InputSource>", "100",
     "<scan:ColorMode>Grayscale8</scan:ColorMode>", "",
     "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>", 652},
    {2, 6, 1, 600, 2, 2, "<scan:Intent>Photo</scan:Intent>",
     "<pwg:InputSource>Feeder</pwg:InputSource>", "600",
     "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>", "<scan:Duplex>true</scan:Duplex>",
     "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>", 695},
    {3, 0, 0, 1200, 1, 2, "<scan:Intent>Document</scan:Intent>",
     "<pwg:InputSource>Feeder</pwg:InputSource>", "1200",
     "<scan:ColorMode>Grayscale8</scan:ColorMode>", "<scan:Duplex>true</scan:Duplex>",
     "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>", 693},
    {1, 9, 1, 75, 2, 0, "<scan:Intent>Photo</scan:Intent>",
     "<pwg:InputSource>Platen</pwg:InputSource>", "75",
     "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>", "",
     "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>", 654},
    // The longest body.
    {2, 63, 0, 65535, 2, 2, "<scan:Intent>Document</scan:Intent>",
     "<pwg:InputSource>Feeder</pwg:InputSource>", "65535",
     "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>", "<scan:Duplex>true</scan:Duplex>",
     "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>", 707},
};

TEST(ScanSettings, BodyHoldsTheChoicesInTheirPlaces) {
  for (const BodyCase& c : kBodyCases) {
    SCOPED_TRACE(std::string(c.format_element) + " " + c.dpi_text + " " + c.colour_mode);
    char body[kScanSettingsBodySize];
    int32_t n = compose_scan_settings(body, sizeof body, c.major, c.minor, c.format, c.dpi,
                                      c.colour, c.source);
    // The order of the pieces is part of what is tested: the duplex element, empty unless both
    // sides are scanned, stands before the margins, and the format element comes last.
    std::string expected = kHead + c.intent + c.input_source + resolution(c.dpi_text) +
                           c.colour_mode + c.duplex + kMargins + c.format_element + kTail;
    // This has to stop the test on failure, because n is used below as a length and as an index.
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(body, static_cast<size_t>(n)), expected);
    // The terminator is written but not counted in n, so a buffer needs n + 1 bytes.
    EXPECT_EQ(body[n], '\0');
    EXPECT_EQ(static_cast<size_t>(n), c.body_length);
  }
}

// One body written out whole, byte for byte.
TEST(ScanSettings, Version20GreyBothSidesByteForByte) {
  char body[kScanSettingsBodySize];
  // The expected text below is written without the shared constants, so a mistake in kHead,
  // kMargins or kTail cannot hide here. The choices are PDF, 300 dpi, grey and both sides.
  int32_t n = compose_scan_settings(body, sizeof body, 2, 0, 0, 300, 1, 2);
  EXPECT_STREQ(body,
               "<?xml version=\"1.1\" encoding=\"UTF-8\"?><scan:ScanSettings "
               "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
               "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.6</pwg:Version>"
               "<scan:Intent>Document</scan:Intent><pwg:InputSource>Feeder</pwg:InputSource>"
               "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
               "<scan:ColorMode>Grayscale8</scan:ColorMode><scan:Duplex>true</scan:Duplex>"
               "<scan:RiskyLeftMargin>30</scan:RiskyLeftMargin><scan:RiskyRightMargin>0</scan:RiskyRightMargin>"
               "<scan:RiskyTopMargin>0</scan:RiskyTopMargin><scan:RiskyBottomMargin>0</scan:RiskyBottomMargin>"
               "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat></scan:ScanSettings>");
  EXPECT_EQ(n, static_cast<int32_t>(strlen(body)));
}

struct RefusedBodyCase {
  const char* what;
  int format, dpi, colour, source;
  // The size handed to the function, which may be smaller than the real array.
  size_t size;
};

// A refusal returns 0 and leaves an empty string, so a caller that overlooks the result does not
// find part of a body in the block.
TEST(ScanSettings, ArgumentsOutsideTheChoosersOrAShortBlockGiveNothing) {
  // Each row has one bad argument and otherwise good ones, so it is clear which check refused it.
  // The last row offers 655 bytes for a body of 655 characters, which leaves no room for the
  // terminator.
  const RefusedBodyCase cases[] = {
      {"no format", -1, 300, 0, 0, kScanSettingsBodySize},
      {"format 2", 2, 300, 0, 0, kScanSettingsBodySize},
      {"colour 3", 0, 300, 3, 0, kScanSettingsBodySize},
      {"colour -1", 0, 300, -1, 0, kScanSettingsBodySize},
      {"source 3", 0, 300, 0, 3, kScanSettingsBodySize},
      {"source -1", 0, 300, 0, -1, kScanSettingsBodySize},
      {"dpi 0", 0, 0, 0, 0, kScanSettingsBodySize},
      {"dpi 65536", 0, 65536, 0, 0, kScanSettingsBodySize},
      {"block one byte short", 0, 300, 0, 0, 655},
  };
  for (const RefusedBodyCase& c : cases) {
    char body[kScanSettingsBodySize];
    // Without the filler, a zero byte that happened to be in the fresh array could pass for the
    // empty string that a refusal must write.
    memset(body, 'x', sizeof body);
    EXPECT_EQ(compose_scan_settings(body, c.size, 2, 0, c.format, c.dpi, c.colour, c.source), 0)
        << c.what;
    EXPECT_EQ(body[0], '\0') << c.what;
  }
  // One byte more than the refused size above, so the two checks together pin the limit from both
  // sides.
  char body[655 + 1];
  EXPECT_EQ(compose_scan_settings(body, sizeof body, 2, 0, 0, 300, 0, 0), 655) << "exactly fits";
}

TEST(ScanSettings, ResolutionEntriesGiveTheirDpi) {
  // Entry -1, where nothing is chosen, counts as 300 dpi. Other numbers outside 0 to 4 give 0, a
  // value that compose_scan_settings refuses in turn.
  const int cases[][2] = {{0, 100}, {1, 200}, {2, 300}, {3, 600}, {4, 1200}, {-1, 300},
                          {5, 0},   {-2, 0}};
  for (const auto& c : cases) EXPECT_EQ(resolution_dpi_for_entry(c[0]), c[1]) << c[0];
}

// ---------------------------------------------------------------------------
// Location

struct LocationCase {
  const char* location;
  // The length is that of the path kept, without the terminator and after a closing slash has been
  // dropped.
  int32_t result;      // the length, or kJobPathUnusable
  const char* path;    // "" when unusable
};

TEST(Location, OnlyThePathIsKept) {
  // The fixed part "/eSCL/ScanJobs/" has 15 characters, so this string is one over
  // kMaxLocationLength and the next is exactly at it. Both are named variables because the cases
  // hold bare pointers into them, which must stay valid until the loop is done.
  const std::string too_long = "/eSCL/ScanJobs/" + std::string(kMaxLocationLength - 15 + 1, 'a');
  const std::string longest = "/eSCL/ScanJobs/" + std::string(kMaxLocationLength - 15, 'a');
  // Just one closing slash goes, so "2//" keeps a slash. For a URL the path starts at the first
  // slash after the host, which is why colons and an unclosed bracket in an IPv6 host do no harm.
  // The scheme may be in capitals, but ftp or a path without a leading slash is refused. So is a
  // space, a control character or 0x7F, as the path would otherwise break up the request line. A
  // bare "/" leaves nothing to keep.
  const LocationCase cases[] = {
      {"/eSCL/ScanJobs/7f2c9a61", 23, "/eSCL/ScanJobs/7f2c9a61"},
      // Some HP devices end the path with a slash.
      {"/eSCL/ScanJobs/2/", 16, "/eSCL/ScanJobs/2"},
      {"/eSCL/ScanJobs/2//", 17, "/eSCL/ScanJobs/2/"},
      {"http://192.168.1.5:8080/eSCL/ScanJobs/42", 17, "/eSCL/ScanJobs/42"},
      {"http://192.168.1.5/eSCL/ScanJobs/42/", 17, "/eSCL/ScanJobs/42"},
      {"HTTPS://printer.local:443/eSCL/ScanJobs/9", 16, "/eSCL/ScanJobs/9"},
      // Xerox B205/B215: an absolute URL with an IPv6 host, bracketed or not.
      {"http://[fe80::a00:27ff:fe4e:66a1%25eth0]:80/eSCL/ScanJobs/1001", 19,
       "/eSCL/ScanJobs/1001"},
      {"http://fe80::a00:27ff:fe4e:66a1:80/eSCL/ScanJobs/1001", 19, "/eSCL/ScanJobs/1001"},
      {"http://[fe80::1/eSCL/ScanJobs/5", 16, "/eSCL/ScanJobs/5"},
      {"/", kJobPathUnusable, ""},
      {"", kJobPathUnusable, ""},
      {"http://192.168.1.5:8080", kJobPathUnusable, ""},
      {"http://192.168.1.5:8080/", kJobPathUnusable, ""},
      {"eSCL/ScanJobs/1", kJobPathUnusable, ""},
      {"ftp://192.168.1.5/eSCL/ScanJobs/1", kJobPathUnusable, ""},
      {"/eSCL/ScanJobs/1 HTTP/1.1", kJobPathUnusable, ""},
      {"/eSCL/ScanJobs/1\r\nX-Injected: 1", kJobPathUnusable, ""},
      {"/eSCL/ScanJobs/1\t", kJobPathUnusable, ""},
      {"/eSCL/Scan\x7FJobs/1", kJobPathUnusable, ""},
      {too_long.c_str(), kJobPathUnusable, ""},
      {longest.c_str(), kMaxLocationLength, longest.c_str()},
  };
  for (const LocationCase& c : cases) {
    char path[kJobPathSize];
    // The filler proves that an unusable location writes an empty string and does not just leave
    // the block alone.
    memset(path, 'x', sizeof path);
    EXPECT_EQ(job_path_from_location(path, sizeof path, c.location), c.result) << c.location;
    EXPECT_STREQ(path, c.path) << c.location;
  }
}

TEST(Location, APathThatDoesNotFitIsNoRoomNotUnusable) {
  // Room for seven characters and the terminator.
  char path[8];
  // A location that is sound but too long for this block has its own result, so a caller can tell
  // a small buffer from a bad answer by the scanner.
  EXPECT_EQ(job_path_from_location(path, sizeof path, "/eSCL/ScanJobs/1"), kJobPathNoRoom);
  EXPECT_STREQ(path, "");
  // The text has eight characters, one too many, but the room is judged after the closing slash is
  // dropped, which leaves seven.
  EXPECT_EQ(job_path_from_location(path, sizeof path, "/eSCL/1/"), 7) << "the slash dropped fits";
  EXPECT_STREQ(path, "/eSCL/1");
}

// ---------------------------------------------------------------------------
// Host header

struct HostCase {
  const char* address;
  uint32_t port;
  int32_t scheme;
  const char* model;
  const char* expected;
};

TEST(HostHeader, PortOnlyWhenNotTheDefaultExceptForEpson) {
  // The default port belongs to the scheme: 443 is left out over https but written over http, and
  // 80 the other way round. A model that starts with Epson, in any mix of case tested here, gets
  // its port written even when it is the default. The name has to be whole and at the start, so
  // "EPSO" and "Canon EPSON-like" follow the common rule, as do an empty and a null model.
  const HostCase cases[] = {
      {"192.168.1.5", 80, kSchemeHttp, "HP OfficeJet Pro 9010", "192.168.1.5"},
      {"192.168.1.5", 443, kSchemeHttps, "HP OfficeJet Pro 9010", "192.168.1.5"},
      {"192.168.1.5", 443, kSchemeHttp, "HP OfficeJet Pro 9010", "192.168.1.5:443"},
      {"192.168.1.5", 80, kSchemeHttps, "HP OfficeJet Pro 9010", "192.168.1.5:80"},
      {"192.168.1.5", 8080, kSchemeHttp, "HP OfficeJet Pro 9010", "192.168.1.5:8080"},
      {"192.168.1.5", 9095, kSchemeHttps, "Kyocera ECOSYS M2540dn", "192.168.1.5:9095"},
      {"10.0.0.7", 80, kSchemeHttp, "EPSON ET-2750 Series", "10.0.0.7:80"},
      {"10.0.0.7", 80, kSchemeHttp, "Epson XP-4100", "10.0.0.7:80"},
      {"10.0.0.7", 80, kSchemeHttp, "epson WF-2830", "10.0.0.7:80"},
      {"10.0.0.7", 443, kSchemeHttps, "EPSON ET-2750 Series", "10.0.0.7:443"},
      {"10.0.0.7", 8080, kSchemeHttp, "Epson XP-4100", "10.0.0.7:8080"},
      {"10.0.0.7", 80, kSchemeHttp, "EPSO", "10.0.0.7"},
      {"10.0.0.7", 80, kSchemeHttp, "Canon EPSON-like", "10.0.0.7"},
      {"10.0.0.7", 80, kSchemeHttp, "", "10.0.0.7"},
      {"10.0.0.7", 80, kSchemeHttp, nullptr, "10.0.0.7"},
      {"255.255.255.255", 65535, kSchemeHttps, "EPSON", "255.255.255.255:65535"},
  };
  for (const HostCase& c : cases) {
    char out[64];
    int32_t n = host_header(out, sizeof out, c.address, c.port, c.scheme, c.model);
    // The model may be null, and a null char pointer must not be streamed into the message.
    EXPECT_STREQ(out, c.expected) << c.address << " " << c.port << " " << (c.model ? c.model : "-");
    EXPECT_EQ(n, static_cast<int32_t>(strlen(c.expected)));
  }
}

TEST(HostHeader, AValueThatDoesNotFitGivesNothing) {
  // The address alone, 11 characters, would fit here, but with ":8080" the value has 16. The
  // function must give nothing at all, as a Host value without its port would name another
  // endpoint.
  char out[14];
  EXPECT_EQ(host_header(out, sizeof out, "192.168.1.5", 8080, kSchemeHttp, "HP"), 0);
  EXPECT_STREQ(out, "");
  // 16 characters and the terminator, the smallest block that works.
  char exact[17];
  EXPECT_EQ(host_header(exact, sizeof exact, "192.168.1.5", 8080, kSchemeHttp, "HP"), 16);
}

// ---------------------------------------------------------------------------
// Choices against capabilities

// A source with the given lists.
SourceCaps source(uint8_t colours, uint8_t formats, std::initializer_list<uint16_t> dpis,
                  uint16_t range_min = 0, uint16_t range_max = 0, uint16_t range_step = 0) {
  SourceCaps s{};
  s.present = 1;
  s.colour_modes = colours;
  s.formats = formats;
  // The count serves as the next free index and starts at 0 because s is zeroed. Nothing checks
  // the length of the list against the array, so callers must keep their lists short enough.
  for (uint16_t d : dpis) s.resolutions[s.resolution_count++] = d;
  s.range_min = range_min;
  s.range_max = range_max;
  s.range_step = range_step;
  return s;
}

constexpr uint8_t kAllColours = kColourRgb24 | kColourGrayscale8 | kColourBlackAndWhite1;
constexpr uint8_t kBothFormats = kFormatBitPdf | kFormatBitJpeg;

ScannerCaps caps_of(SourceCaps platen, SourceCaps feeder = {}, SourceCaps duplex = {}) {
  ScannerCaps caps{};
  // Set even when all the sources are empty. This makes caps_of({}) a document that was read but
  // lists no source, as opposed to ScannerCaps{}, which was not read. A source left out of the
  // call is zeroed and so not present.
  caps.known = 1;
  caps.source[kSourcePlaten] = platen;
  caps.source[kSourceFeeder] = feeder;
  caps.source[kSourceDuplex] = duplex;
  return caps;
}

// One choice case: the caps, the choices, and what the job uses.
struct ChoiceCase {
  const char* what;
  ScannerCaps caps;
  // The order here is source, colour, format, dpi, which differs from BodyCase. All but dpi are
  // chooser entries.
  int source, colour, format, dpi;  // the user's choices
  // Bit n stands for entry n. For sources, 1 is the flatbed, 2 the feeder and 4 both sides, so 3
  // means flatbed and feeder. A colours value of 6 means grey and black and white, and a formats
  // value of 2 means JPEG only.
  uint32_t sources, colours, formats;  // available masks
  // What is left after the fallbacks. format_ok is a yes or no, since a format is not swapped for
  // another.
  int source_used, colour_used, dpi_sent, format_ok;
};

TEST(Choices, TheJobUsesWhatTheScannerOffers) {
  const SourceCaps full = source(kAllColours, kBothFormats, {100, 200, 300, 600});
  // In the range from 100 in steps of 150, 650 lies between 550 and 700 and goes to 700, the
  // closer one. From 50 in steps of 100, 200 is equally far from 150 and 250, and the lower wins.
  // From 75 in steps of 50 the last value not above 1190 is 75 + 22 * 50 = 1175. With both a list
  // and a range, the nearest value of either is taken: for 600, the range's 300 beats the list's
  // 1200.
  const ChoiceCase cases[] = {
      {"caps not read: every entry, the choices as made", ScannerCaps{}, 2, 2, 1, 600, 7, 7, 3, 2,
       2, 600, 1},
      {"all offered", caps_of(full, full, full), 1, 1, 0, 200, 7, 7, 3, 1, 1, 200, 1},
      {"no feeder: Feeder falls back to Flatbed", caps_of(full), 1, 0, 0, 300, 1, 7, 3, 0, 0, 300,
       1},
      {"feeder, no duplex: both sides falls back to Flatbed", caps_of(full, full), 2, 0, 0, 300, 3,
       7, 3, 0, 0, 300, 1},
      {"feeder only: Flatbed falls back to Feeder", caps_of({}, full), 0, 0, 0, 300, 2, 7, 3, 1, 0,
       300, 1},
      {"no colour: Colour falls back to Grey",
       caps_of(source(kColourGrayscale8 | kColourBlackAndWhite1, kBothFormats, {300})), 0, 0, 0,
       300, 1, 6, 3, 0, 1, 300, 1},
      {"black and white only", caps_of(source(kColourBlackAndWhite1, kBothFormats, {300})), 0, 1, 0,
       300, 1, 4, 3, 0, 2, 300, 1},
      {"no black and white: Grey before Colour",
       caps_of(source(kColourRgb24 | kColourGrayscale8, kBothFormats, {300})), 0, 2, 0, 300, 1, 3,
       3, 0, 1, 300, 1},
      {"no black and white, no grey: Colour", caps_of(source(kColourRgb24, kBothFormats, {300})), 0,
       2, 0, 300, 1, 1, 3, 0, 0, 300, 1},
      {"no grey: Colour before Black and White",
       caps_of(source(kColourRgb24 | kColourBlackAndWhite1, kBothFormats, {300})), 0, 1, 0, 300, 1,
       5, 3, 0, 0, 300, 1},
      {"no colour, no grey: Black and White", caps_of(source(kColourBlackAndWhite1, kBothFormats, {300})),
       0, 0, 0, 300, 1, 4, 3, 0, 2, 300, 1},
      {"colours of the source in use: the feeder has no colour",
       caps_of(full, source(kColourGrayscale8, kBothFormats, {300})), 1, 0, 0, 300, 3, 2, 3, 1, 1,
       300, 1},
      {"600 on a 300-only source sends 300",
       caps_of(source(kAllColours, kBothFormats, {300})), 0, 0, 0, 600, 1, 7, 3, 0, 0, 300, 1},
      {"nearest of several", caps_of(source(kAllColours, kBothFormats, {150, 300, 1200})), 0, 0, 0,
       600, 1, 7, 3, 0, 0, 300, 1},
      {"a tie takes the lower value", caps_of(source(kAllColours, kBothFormats, {100, 300})), 0, 0,
       0, 200, 1, 7, 3, 0, 0, 100, 1},
      {"range on its step: the value itself",
       caps_of(source(kAllColours, kBothFormats, {}, 75, 1200, 25)), 0, 0, 0, 600, 1, 7, 3, 0, 0,
       600, 1},
      {"range off its step: the nearest on it",
       caps_of(source(kAllColours, kBothFormats, {}, 100, 1200, 150)), 0, 0, 0, 650, 1, 7, 3, 0, 0,
       700, 1},
      {"range off its step, tie: the lower",
       caps_of(source(kAllColours, kBothFormats, {}, 50, 1200, 100)), 0, 0, 0, 200, 1, 7, 3, 0, 0,
       150, 1},
      {"above the range: its last value on the step",
       caps_of(source(kAllColours, kBothFormats, {}, 75, 1190, 50)), 0, 0, 0, 1200, 1, 7, 3, 0, 0,
       1175, 1},
      {"below the range: its minimum", caps_of(source(kAllColours, kBothFormats, {}, 150, 600, 150)),
       0, 0, 0, 100, 1, 7, 3, 0, 0, 150, 1},
      {"range with step 0 counts as step 1",
       caps_of(source(kAllColours, kBothFormats, {}, 100, 400, 0)), 0, 0, 0, 333, 1, 7, 3, 0, 0,
       333, 1},
      {"discrete and range together", caps_of(source(kAllColours, kBothFormats, {1200}, 100, 300, 100)),
       0, 0, 0, 600, 1, 7, 3, 0, 0, 300, 1},
      {"JPEG-only: PDF not offered", caps_of(source(kAllColours, kFormatBitJpeg, {300})), 0, 0, 0,
       300, 1, 7, 2, 0, 0, 300, 0},
      {"JPEG-only: JPEG offered", caps_of(source(kAllColours, kFormatBitJpeg, {300})), 0, 0, 1, 300,
       1, 7, 2, 0, 0, 300, 1},
      {"PDF only on the feeder in use", caps_of(full, source(kAllColours, kFormatBitPdf, {300})), 1,
       0, 1, 300, 3, 7, 1, 1, 0, 300, 0},
      {"empty lists say nothing against an entry",
       caps_of(source(0, 0, {})), 0, 2, 1, 600, 1, 7, 3, 0, 2, 600, 1},
      {"a document without sources says nothing against one", caps_of({}), 2, 1, 0, 600, 7, 7, 3,
       2, 1, 600, 1},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(source_entries_available(&c.caps), c.sources);
    // The source is settled first, because the colours, formats and resolutions depend on it. The
    // calls below take this entry and not the user's choice; otherwise a job that fell back to the
    // flatbed would be checked against a feeder it does not use.
    int source_used = source_entry_in_use(&c.caps, c.source);
    EXPECT_EQ(source_used, c.source_used);
    EXPECT_EQ(colour_entries_available(&c.caps, source_used), c.colours);
    EXPECT_EQ(format_entries_available(&c.caps, source_used), c.formats);
    // Colour has its own order of fallback: colour goes to grey and then black and white, grey to
    // colour and then black and white, and black and white to grey and then colour.
    EXPECT_EQ(colour_entry_in_use(&c.caps, source_used, c.colour), c.colour_used);
    EXPECT_EQ(resolution_to_send(&c.caps, source_used, c.dpi), c.dpi_sent);
    EXPECT_EQ(format_offered(&c.caps, source_used, c.format), c.format_ok);
  }
}

TEST(Choices, EntryInUseAndSources) {
  EXPECT_EQ(entry_in_use(0b101, 2, 3), 2);
  // Entry 1 is missing from 0b101, so entry 0 is used. The last argument is the number of entries,
  // and -1 comes back when none of them is available.
  EXPECT_EQ(entry_in_use(0b101, 1, 3), 0);
  EXPECT_EQ(entry_in_use(0b100, 0, 3), 2);
  EXPECT_EQ(entry_in_use(0b100, -1, 3), 2);
  EXPECT_EQ(entry_in_use(0, 0, 3), -1);
  EXPECT_EQ(entry_in_use(0b1000, 3, 3), -1) << "bits beyond the entries do not count";
  EXPECT_EQ(caps_source_for_entry(0), kSourcePlaten);
  EXPECT_EQ(caps_source_for_entry(1), kSourceFeeder);
  EXPECT_EQ(caps_source_for_entry(2), kSourceDuplex);
  // No source matches an entry outside the chooser. The -1 must not be used as an index into the
  // sources.
  EXPECT_EQ(caps_source_for_entry(3), -1);
  EXPECT_EQ(caps_source_for_entry(-1), -1);
  // Even without capabilities, where nothing speaks against a format, an entry that the chooser
  // does not have is refused.
  EXPECT_EQ(format_offered(nullptr, 0, 2), 0);
  EXPECT_EQ(format_offered(nullptr, 0, -1), 0);
}

TEST(Choices, FormatMessageNamesTheChoosersEntry) {
  char out[64];
  EXPECT_EQ(format_not_offered_message(out, sizeof out, 0), 30);
  EXPECT_STREQ(out, "The scanner does not offer PDF");
  EXPECT_GT(format_not_offered_message(out, sizeof out, 1), 0);
  EXPECT_STREQ(out, "The scanner does not offer JPEG/Exif");
  EXPECT_EQ(format_not_offered_message(out, sizeof out, 2), 0);
  EXPECT_STREQ(out, "");
  // The PDF message has 30 characters, so this block lacks the one byte for the terminator, and
  // the message is dropped whole instead of cut.
  char small[30];
  EXPECT_EQ(format_not_offered_message(small, sizeof small, 0), 0);
  EXPECT_STREQ(small, "");
}

// ---------------------------------------------------------------------------
// Page content

struct SniffCase {
  const char* what;
  // A std::string, so that the length goes along with the bytes and the short signatures can be
  // given at an exact size.
  std::string head;
  int format;
  int verdict;
};

TEST(Sniff, APageIsWhatItSays) {
  const std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  const std::string jpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF";
  // Three outcomes are told apart. The signature asked for is kept, the signature of the other
  // format is reported as such, and anything else is not stored, such as an error text sent in
  // place of a page. A signature must be complete and in the right case. With a format other than
  // 0 or 1 the page is not stored, even when its bytes are a good PDF or JPEG.
  const SniffCase cases[] = {
      {"PDF asked, PDF sent", pdf, 0, kPageKeep},
      {"JPEG asked, JPEG sent", jpeg, 1, kPageKeep},
      {"EXIF JPEG", std::string("\xFF\xD8\xFF\xE1", 4), 1, kPageKeep},
      {"PDF asked, JPEG sent", jpeg, 0, kPageOtherFormat},
      {"JPEG asked, PDF sent", pdf, 1, kPageOtherFormat},
      {"a text in place of a PDF", "<html><body>Internal error</body></html>", 0, kPageNotStored},
      {"a text in place of a JPEG", "Not available", 1, kPageNotStored},
      {"empty", "", 0, kPageNotStored},
      {"PDF signature cut short", "%PDF", 0, kPageNotStored},
      {"JPEG signature cut short", std::string("\xFF\xD8", 2), 1, kPageNotStored},
      {"PNG", "\x89PNG\r\n\x1A\n", 1, kPageNotStored},
      {"lower-case pdf", "%pdf-1.4", 0, kPageNotStored},
      {"no format", pdf, -1, kPageNotStored},
      {"format 2", jpeg, 2, kPageNotStored},
  };
  for (const SniffCase& c : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.head.data());
    EXPECT_EQ(sniff_page(bytes, c.head.size(), c.format), c.verdict) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Asking again

TEST(AskAgain, PostBusyTenTimes) {
  // Each row is the status, the number of repeats so far and the answer. Counts 0 to 9 allow
  // another try and 10 does not, which makes ten repeats after the first request. Of the statuses
  // listed only 503 is asked again; 409 and 500 are not.
  const int cases[][3] = {{503, 0, 1}, {503, 9, 1}, {503, 10, 0}, {409, 0, 0},
                          {500, 0, 0}, {201, 0, 0}, {404, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(job_post_ask_again(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

struct EarlyCase {
  // pages is the number of pages the job has already delivered. Once it is above 0, a missing page
  // is not asked for again.
  int status, pages;
  long ms;
  int retries, again;
};

TEST(AskAgain, EarlyMissingFirstPage) {
  // The limits are tested on both sides: 3000 ms still counts as early and 3001 does not, and a
  // retry count of 4 allows one more while 5 does not. All conditions must hold together, so a 404
  // at 500 ms is still refused after five retries. A negative time is refused, and statuses other
  // than 404 and 410 are left alone.
  const EarlyCase cases[] = {
      {404, 0, 0, 0, 1},    {410, 0, 2999, 0, 1}, {404, 0, 3000, 4, 1}, {404, 0, 3001, 0, 0},
      {404, 0, 500, 5, 0},  {404, 1, 100, 0, 0},  {410, 3, 100, 0, 0},  {409, 0, 100, 0, 0},
      {503, 0, 100, 0, 0},  {200, 0, 100, 0, 0},  {404, 0, -1, 0, 0},
  };
  for (const EarlyCase& c : cases) {
    EXPECT_EQ(first_page_ask_again(c.status, c.pages, c.ms, c.retries), c.again)
        << c.status << " pages " << c.pages << " ms " << c.ms << " retries " << c.retries;
  }
}

TEST(AskAgain, PageLimitBySource) {
  EXPECT_EQ(page_limit_for_source(0), kFlatbedPageLimit);
  EXPECT_EQ(page_limit_for_source(1), kFeederPageLimit);
  EXPECT_EQ(page_limit_for_source(2), kFeederPageLimit);
  // Entry -1, with no source chosen, gets the flatbed's limit, the lower of the two.
  EXPECT_EQ(page_limit_for_source(-1), kFlatbedPageLimit);
  // The checks above compare names only and would pass with other numbers, so the values are
  // pinned here.
  EXPECT_EQ(kFeederPageLimit, 500);
  EXPECT_EQ(kFlatbedPageLimit, 10);
}

}  // namespace
