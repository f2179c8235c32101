// The address field's text read as a service, the row text of a service,
// and names from the network made safe: tables of inputs and outcomes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "escl/address.h"
#include "app/settings.h"

namespace {

// Checks three functions against tables: text typed as an address becomes a service, a service
// becomes the text of its row, and a name from the network becomes one that can be shown. The
// first two are inverses, so each row text is parsed again and must give the service it came from.
// Outputs are filled with a pattern or sized exactly where a stray write, a missing terminator or
// a wrong limit would otherwise go unnoticed. No test depends on another, since the state is local
// or constant.
struct AddressCase {
  const char* text;
  int form;           // kAddress*
  int32_t scheme;
  const char* address;
  uint32_t port;
  const char* root;
};

// With its slash this is 63 bytes and must be accepted; the next constant has 64 and must be
// refused, so the pair pins the limit from both sides.
const std::string kLongPath = "/" + std::string(62, 'p');   // the longest root
const std::string kTooLongPath = "/" + std::string(63, 'p');

// Rows hold bare pointers, so composed URLs must be static: strings local to the call would be
// gone once the vector is returned. A URL without a path gets root "/eSCL", one with just "/" gets
// the empty root, and "//a//b//" is reduced to "/a/b".
std::vector<AddressCase> address_cases() {
  static const std::string long_url = "http://10.0.0.1" + kLongPath;
  static const std::string too_long_url = "http://10.0.0.1" + kTooLongPath;
  // 16 bytes up to the slash and 250 more make 266.
  static const std::string over_255 = "http://10.0.0.1/" + std::string(250, 'a');
  return {
      {"192.168.1.5", kAddressBare, kSchemeHttp, "192.168.1.5", 80, "/eSCL"},
      {"  192.168.1.5\t", kAddressBare, kSchemeHttp, "192.168.1.5", 80, "/eSCL"},
      {"0.0.0.0", kAddressBare, kSchemeHttp, "0.0.0.0", 80, "/eSCL"},
      {"192.168.1.5:8080", kAddressGiven, kSchemeHttp, "192.168.1.5", 8080, "/eSCL"},
      {"192.168.1.5:1", kAddressGiven, kSchemeHttp, "192.168.1.5", 1, "/eSCL"},
      {"192.168.1.5:65535", kAddressGiven, kSchemeHttp, "192.168.1.5", 65535, "/eSCL"},
      {"http://192.168.1.5", kAddressGiven, kSchemeHttp, "192.168.1.5", 80, "/eSCL"},
      {"HTTP://192.168.1.5:9095/eSCL", kAddressGiven, kSchemeHttp, "192.168.1.5", 9095, "/eSCL"},
      {"https://192.168.1.5", kAddressGiven, kSchemeHttps, "192.168.1.5", 443, "/eSCL"},
      {"https://192.168.1.5/eSCL", kAddressGiven, kSchemeHttps, "192.168.1.5", 443, "/eSCL"},
      {"HttpS://192.168.1.5:8443/eSCL/", kAddressGiven, kSchemeHttps, "192.168.1.5", 8443, "/eSCL"},
      {"http://192.168.1.5:8090/4509a320-00a0-008f-00b6-002507510eca", kAddressGiven, kSchemeHttp, "192.168.1.5",
       8090, "/4509a320-00a0-008f-00b6-002507510eca"},
      {"http://192.168.1.5//a//b//", kAddressGiven, kSchemeHttp, "192.168.1.5", 80, "/a/b"},
      {"http://192.168.1.5/", kAddressGiven, kSchemeHttp, "192.168.1.5", 80, ""},
      {long_url.c_str(), kAddressGiven, kSchemeHttp, "10.0.0.1", 80, kLongPath.c_str()},
      {too_long_url.c_str(), kAddressInvalid, 0, "", 0, ""},
      {over_255.c_str(), kAddressInvalid, 0, "", 0, ""},
      {"", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1.5.6", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1.256", kAddressInvalid, 0, "", 0, ""},
      {"192.168.01.5", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1.5:", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1.5:0", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1.5:65536", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1.5:080800", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1.5:+80", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1.5/eSCL", kAddressInvalid, 0, "", 0, ""},
      {"192.168.1.5:8080/eSCL", kAddressInvalid, 0, "", 0, ""},
      {"scanner.local", kAddressInvalid, 0, "", 0, ""},
      {"ftp://192.168.1.5", kAddressInvalid, 0, "", 0, ""},
      {"http:/192.168.1.5", kAddressInvalid, 0, "", 0, ""},
      {"http://192.168.1.5/e SCL", kAddressInvalid, 0, "", 0, ""},
      {"http://192.168.1.5/eSCL?x=1", kAddressInvalid, 0, "", 0, ""},
      {"http://192.168.1.5/eSCL#top", kAddressInvalid, 0, "", 0, ""},
      {"http://192.168.1.5/e\\SCL", kAddressInvalid, 0, "", 0, ""},
      {"http://192.168.1.5/\x7F", kAddressInvalid, 0, "", 0, ""},
      {"http://192.168.1.5/\xC3\xA9", kAddressInvalid, 0, "", 0, ""},
      {"http://[::1]/eSCL", kAddressInvalid, 0, "", 0, ""},
      {"http://user@192.168.1.5/", kAddressInvalid, 0, "", 0, ""},
  };
}

TEST(TypedAddress, EachFormReadsAsItsServiceAndAnythingElseIsRefused) {
  for (const AddressCase& c : address_cases()) {
    ScannerService s;
    // The pattern leaves no zero byte behind, so a field the parser forgets to set or to terminate
    // cannot pass by luck.
    memset(&s, 0x5A, sizeof s);
    ScannerService before = s;
    int form = parse_scanner_address(c.text, &s);
    EXPECT_EQ(form, c.form) << c.text;
    if (c.form == kAddressInvalid) {
      // Comparing the whole struct also catches a parser that stores the address first and refuses
      // the port afterwards.
      EXPECT_EQ(memcmp(&s, &before, sizeof s), 0) << "changed on refusal: " << c.text;
      // After a refusal the texts in s still hold the pattern without a terminator, so the string
      // comparisons below must not run.
      continue;
    }
    EXPECT_EQ(s.scheme, c.scheme) << c.text;
    EXPECT_STREQ(s.address, c.address) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_STREQ(s.root, c.root) << c.text;
  }
}

TEST(TypedAddress, RowTextsAreWhatAUserWouldTypeAndReadBackAsTheService) {
  struct RowCase {
    int32_t scheme;
    uint32_t port;
    const char* root;
    const char* text;
  };
  const RowCase cases[] = {
      {kSchemeHttp, 80, "/eSCL", "192.168.1.5"},
      {kSchemeHttp, 8080, "/eSCL", "192.168.1.5:8080"},
      {kSchemeHttp, 443, "/eSCL", "192.168.1.5:443"},
      {kSchemeHttps, 443, "/eSCL", "https://192.168.1.5/eSCL"},
      {kSchemeHttps, 8443, "/eSCL", "https://192.168.1.5:8443/eSCL"},
      {kSchemeHttp, 8090, "/4509a320", "http://192.168.1.5:8090/4509a320"},
      {kSchemeHttp, 80, "/scan", "http://192.168.1.5/scan"},
      {kSchemeHttp, 80, "", "http://192.168.1.5/"},
      {kSchemeHttps, 443, "", "https://192.168.1.5/"},
  };
  for (const RowCase& c : cases) {
    ScannerService s;
    memset(&s, 0, sizeof s);
    s.scheme = c.scheme;
    snprintf(s.address, sizeof s.address, "%s", "192.168.1.5");
    s.port = c.port;
    snprintf(s.root, sizeof s.root, "%s", c.root);
    char text[kServiceTextSize];
    // The result is the text's length without its terminator.
    EXPECT_EQ(format_service_text(&s, text, sizeof text), static_cast<int>(strlen(c.text))) << c.text;
    EXPECT_STREQ(text, c.text);
    ScannerService back;
    // back is uninitialised until a parse succeeds, so a refusal has to end the test before the
    // comparison.
    ASSERT_NE(parse_scanner_address(text, &back), kAddressInvalid) << text;
    EXPECT_EQ(same_service(&back, &s), 1) << text;
  }
  // The longest service fits; a buffer one byte short gives "".
  ScannerService longest;
  memset(&longest, 0, sizeof longest);
  longest.scheme = kSchemeHttps;
  snprintf(longest.address, sizeof longest.address, "%s", "255.255.255.255");
  longest.port = 65535;
  snprintf(longest.root, sizeof longest.root, "%s", kLongPath.c_str());
  char text[kServiceTextSize];
  int n = format_service_text(&longest, text, sizeof text);
  EXPECT_EQ(n, kServiceTextSize - 1);
  // All 92 characters would fit here but not the terminator; the function then gives the empty
  // text and 0 instead of a shortened address.
  char short_text[kServiceTextSize - 1];
  EXPECT_EQ(format_service_text(&longest, short_text, sizeof short_text), 0);
  EXPECT_STREQ(short_text, "");
}

TEST(SafeName, ControlAndBidiCharactersAndBadBytesCannotReachARow) {
  struct NameCase {
    const char* what;
    std::string raw;
    std::string expected;
  };
  const std::string forty_seven(47, 'n');
  const NameCase cases[] = {
      {"plain", "HP LaserJet MFP M426fdw", "HP LaserJet MFP M426fdw"},
      {"blanks around", "  \t Canon iR2625 \t ", "Canon iR2625"},
      {"new lines", "EPSON\nET-4750\r\nSeries", "EPSON ET-4750 Series"},
      {"a NUL inside", std::string("Brother\0MFC", 11), "Brother MFC"},
      {"right-to-left override", "Scanner \xE2\x80\xAE" "fdp.exe", "Scanner fdp.exe"},
      {"embeddings and isolates", "\xE2\x80\xAA" "a\xE2\x80\xAB" "b\xE2\x80\xAC" "c\xE2\x81\xA6" "d\xE2\x81\xA9",
       "a b c d"},
      {"marks", "x\xE2\x80\x8Ey\xE2\x80\x8Fz\xD8\x9C", "x y z"},
      {"line separator", "a\xE2\x80\xA8" "b", "a b"},
      {"C1 and DEL", "a\xC2\x85" "b\x7F" "c", "a b c"},
      {"escape sequence", "\x1B[31mRed", "[31mRed"},
      {"invalid bytes", "Kyocera \xFF\xFE TASKalfa", "Kyocera \xEF\xBF\xBD\xEF\xBF\xBD TASKalfa"},
      {"overlong slash", "a\xC0\xAF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"a surrogate", "a\xED\xA0\x80" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"cut sequence at the end", "abc\xE2\x82", "abc\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-8 kept", "Ricoh \xC3\x9C" "ber \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x96\xA8", 
       "Ricoh \xC3\x9C" "ber \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x96\xA8"},
      {"nothing but controls", "\n\r\t \xE2\x80\xAE", "10.0.0.7"},
      {"empty", "", "10.0.0.7"},
      {"47 bytes fit", forty_seven, forty_seven},
      {"48 bytes are cut", forty_seven + "x", forty_seven},
      {"cut before a character that does not fit whole", std::string(46, 'n') + "\xC3\x9C", std::string(46, 'n')},
      {"cut, then no blank at the end", std::string(46, 'n') + " xyz", std::string(46, 'n')},
      // Format characters and fillers that show as nothing.
      {"zero-width space", "Office\xE2\x80\x8BScanner", "Office Scanner"},
      {"byte order mark", "\xEF\xBB\xBF" "Epson", "Epson"},
      {"soft hyphen", "Epson\xC2\xAD" "WF", "Epson WF"},
      {"word joiner and invisible times", "a\xE2\x81\xA0" "b\xE2\x81\xA2" "c", "a b c"},
      {"tag characters", "Brother\xF3\xA0\x81\x81\xF3\xA0\x81\xBF", "Brother"},
      {"Arabic number sign", "\xD8\x80" "12", "12"},
      {"Hangul fillers", "a\xE1\x85\x9F" "b\xE1\x85\xA0" "c\xE3\x85\xA4" "d\xEF\xBE\xA0" "e", "a b c d e"},
      {"nothing but a filler", "\xE3\x85\xA4", "10.0.0.7"},
      // U+200C and U+200D between two letters shape Persian and Indic words.
      {"non-joiner in a Persian word", "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85",
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85"},
      {"joiner after a Devanagari virama", "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7",
       "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7"},
      {"joiners beside no letter", "\xE2\x80\x8D" "a\xE2\x80\x8C 1\xE2\x80\x8D" "2\xE2\x80\x8D", "a 1 2"},
      {"a joiner between two pictures", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
       "\xF0\x9F\x91\xA9 \xF0\x9F\x92\xBB"},
      {"two joiners in a row", "a\xE2\x80\x8C\xE2\x80\x8D" "b", "a b"},
      {"a joiner cut from its letter goes too", std::string(44, 'n') + "\xE2\x80\x8C" "b", std::string(44, 'n')},
  };
  for (const NameCase& c : cases) {
    char out[kNameSize];
    memset(out, 'Z', sizeof out);
    int n = safe_display_name(c.raw.data(), c.raw.size(), "10.0.0.7", out, sizeof out);
    EXPECT_EQ(std::string(out), c.expected) << c.what;
    EXPECT_EQ(n, static_cast<int>(strlen(out))) << c.what;
    EXPECT_LT(strlen(out), static_cast<size_t>(kNameSize)) << c.what;
    // Made safe once, a name stays as it is.
    char again[kNameSize];
    safe_display_name(out, strlen(out), "10.0.0.7", again, sizeof again);
    EXPECT_STREQ(again, out) << c.what;
  }
  // The fallback is made safe as well: an address text from a damaged
  // settings file is shown without its control characters.
  char out[kNameSize];
  safe_display_name("", 0, "10.0.\n0.7\xE2\x80\xAE", out, sizeof out);
  EXPECT_STREQ(out, "10.0. 0.7");
}

TEST(SafeName, AStoredNameKeepsItsInteriorBlanks) {
  struct StoredCase {
    const char* what;
    std::string raw;
    std::string expected;
  };
  const StoredCase cases[] = {
      {"runs of blanks inside", "  HP  LaserJet\t\tPro   ", "HP  LaserJet  Pro"},
      {"a run of replaced characters one blank", "a\xE2\x80\x8B\n" "b", "a b"},
      {"replaced characters beside blanks add none", "a \xE2\x80\x8B b", "a  b"},
      {"nothing but blanks", " \t ", "10.0.0.7"},
  };
  for (const StoredCase& c : cases) {
    char out[kNameSize];
    safe_stored_name(c.raw.data(), c.raw.size(), "10.0.0.7", out, sizeof out);
    EXPECT_EQ(std::string(out), c.expected) << c.what;
    char again[kNameSize];
    safe_stored_name(out, strlen(out), "10.0.0.7", again, sizeof again);
    EXPECT_STREQ(again, out) << c.what;
  }
}

}  // namespace
