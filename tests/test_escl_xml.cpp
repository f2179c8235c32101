// The XML readers over real documents: status and capabilities documents
// in the structure and the dialects that scanners send, and the edge cases
// of the namespace-aware readers over in-memory documents (prefixes, broken and cut documents, bounds,
// entities).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "escl/xml.h"

namespace {

std::string fixture(const char* name) { return std::string(QUILLET_TEST_DATA) + "/escl/" + name; }

// ---------------------------------------------------------------------------
// Element text by namespace over in-memory documents

std::string read_fixture(const char* name) {
  std::string bytes;
  FILE* file = fopen(fixture(name).c_str(), "rb");
  if (file == nullptr) return bytes;
  char block[4096];
  size_t got;
  while ((got = fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
  fclose(file);
  return bytes;
}

// The document in a heap block of exactly its length, without a NUL after
// it, so that a read past its end is an address-sanitizer finding.
std::vector<char> exact(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

struct Found {
  int result;
  std::string value;
};

Found find(const std::string& text, const char* ns_uri, const char* local, size_t out_size = 64) {
  std::vector<char> doc = exact(text);
  std::vector<char> out(out_size + 1, 'x');  // one guard byte after the given size
  Found found;
  found.result = xml_find(doc.data(), doc.size(), ns_uri, local, out.data(), out_size);
  if (out_size > 0) found.value.assign(out.data(), strnlen(out.data(), out_size));
  EXPECT_EQ(out[out_size], 'x') << "wrote past out_size";
  return found;
}

constexpr size_t kValueSize = 64;  // a value buffer as the scan job uses, 63 bytes + 1 for the NUL
constexpr char kNsOther[] = "http://example.com/not-pwg";

struct FindCase {
  const char* file;
  const char* ns_uri;
  const char* local;
  size_t out_size;
  const char* expected;  // nullptr: none
};

const FindCase kFindCases[] = {
    {"status_idle.xml", kNsPwg, "State", 64, "Idle"},
    {"status_idle.xml", kNsPwg, "Version", 64, "2.63"},
    {"status_idle.xml", kNsPwg, "JobUri", 64, "/eSCL/ScanJobs/7f2c9a61-3be0-4d52-9c1e-0a4d8e2f6b13"},
    {"status_idle.xml", kNsScan, "AdfState", 64, "ScannerAdfEmpty"},
    {"status_idle.xml", kNsPwg, "Missing", 64, nullptr},
    // The right local name in another namespace is another element.
    {"status_idle.xml", kNsScan, "State", 64, nullptr},
    {"status_idle.xml", kNsPwg, "STATE", 64, nullptr},
    {"status_processing.xml", kNsPwg, "State", 64, "Processing"},
    {"status_processing.xml", kNsPwg, "JobState", 64, "Processing"},
    // Only the element's own text counts, not that of the elements in it.
    {"status_processing.xml", kNsPwg, "JobStateReasons", 64, nullptr},
    {"status_processing.xml", kNsPwg, "JobStateReason", 64, "JobScanning"},
    // Prefixes are the document's choice.
    {"status_other_prefix.xml", kNsPwg, "State", 64, "Idle"},
    {"status_other_prefix.xml", kNsPwg, "Version", 64, "2.63"},
    {"status_default_ns.xml", kNsPwg, "State", 64, "Processing"},
    {"status_default_ns.xml", kNsScan, "AdfState", 64, "ScannerAdfLoaded"},
    {"status_pwg_default_ns.xml", kNsPwg, "State", 64, "Idle"},
    {"status_pwg_default_ns.xml", kNsScan, "AdfState", 64, "ScannerAdfEmpty"},
    // White space inside a tag is XML.
    {"status_space_in_tag.xml", kNsPwg, "State", 64, "Idle"},
    // Undeclared pwg and scan prefixes stand for the standard namespaces,
    // after an XML declaration, a byte-order mark, or with neither.
    {"status_undeclared.xml", kNsPwg, "State", 64, "Idle"},
    {"status_undeclared.xml", kNsScan, "AdfState", 64, "ScannerAdfEmpty"},
    {"status_undeclared_pwg.xml", kNsPwg, "State", 64, "Stopped"},
    {"status_undeclared_bom.xml", kNsPwg, "State", 64, "Idle"},
    {"status_no_declaration.xml", kNsPwg, "State", 64, "Testing"},
    // A document's own binding of a prefix holds over the standard one.
    {"status_other_pwg_uri.xml", kNsPwg, "State", 64, nullptr},
    {"status_other_pwg_uri.xml", kNsOther, "State", 64, "Idle"},
    {"status_wrong_namespace_first.xml", kNsPwg, "State", 64, "Idle"},
    {"status_wrong_namespace_first.xml", kNsScan, "State", 64, "Testing"},
    {"status_wrong_namespace_first.xml", "", "State", 64, "Down"},
    // A value closed before the document breaks or ends counts; one after
    // the break, or cut by the end, does not.
    {"status_cut_after.xml", kNsPwg, "State", 64, "Idle"},
    {"status_cut_after.xml", kNsScan, "AdfState", 64, nullptr},
    {"status_cut_before.xml", kNsPwg, "Version", 64, "2.63"},
    {"status_cut_before.xml", kNsPwg, "State", 64, nullptr},
    {"status_broken_before.xml", kNsPwg, "Version", 64, "2.63"},
    {"status_broken_before.xml", kNsPwg, "State", 64, nullptr},
    // Text before the root element's start tag is not XML.
    {"status_end_tag_only.xml", kNsPwg, "State", 64, nullptr},
    {"status_end_tag_only_long.xml", kNsPwg, "State", 64, nullptr},
    // Empty values are none; the first element decides.
    {"status_empty_state.xml", kNsPwg, "State", 64, nullptr},
    {"status_self_closed_state.xml", kNsPwg, "State", 64, nullptr},
    {"empty.xml", kNsPwg, "State", 64, nullptr},
    // Text is joined across lines, entities, character references,
    // comments and CDATA, and trimmed at both ends.
    {"status_spaced_value.xml", kNsPwg, "State", 64, "Idle"},
    {"status_spaced_value.xml", kNsPwg, "MakeAndModel", 64,
     "Quillet & Sons\u2019 ScanStation\u00a05"},
    {"status_spaced_value.xml", kNsScan, "Note", 64, "a <b> & c"},
    // Long values are cut to out_size - 1 bytes at a character boundary.
    {"status_value_63.xml", kNsPwg, "State", 64,
     "Sixty-three bytes of scanner state text, counted to the byte..!"},
    {"status_value_100.xml", kNsPwg, "State", 64,
     "A state value that is far longer than the element reader's buff"},
    {"status_utf8_long.xml", kNsPwg, "MakeAndModel", 64,
     "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"
     "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"},
    {"status_utf8_long.xml", kNsPwg, "MakeAndModel", 3, "\u00e4"},
    {"status_utf8_long.xml", kNsPwg, "MakeAndModel", 2, nullptr},
    {"status_utf8_long.xml", kNsPwg, "MakeAndModel", 1, nullptr},
    {"status_utf8_long.xml", kNsPwg, "MakeAndModel", 0, nullptr},
    {"status_utf8_long.xml", kNsPwg, "State", 64,
     "I\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"
     "\u20ac\u20ac\u20ac\u20ac\u20ac"},
    {"status_utf8_long.xml", kNsPwg, "State", 62,
     "I\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"
     "\u20ac\u20ac\u20ac\u20ac\u20ac"},
    // No document type declaration is read, so no entity expands; an entity
    // that was never declared breaks the document where it stands.
    {"status_doctype_entity.xml", kNsPwg, "State", 64, nullptr},
    {"status_billion_laughs.xml", kNsPwg, "State", 64, nullptr},
    {"status_undefined_entity.xml", kNsPwg, "Version", 64, "2.63"},
    {"status_undefined_entity.xml", kNsPwg, "State", 64, nullptr},
    // Other encodings come back as UTF-8.
    {"status_latin1.xml", kNsPwg, "MakeAndModel", 64, "Quillet Gr\u00f6\u00dfe A3"},
    {"status_utf16.xml", kNsPwg, "State", 64, "Idle"},
    // The first element decides, however many later ones there are.
    {"capabilities.xml", kNsPwg, "Version", 64, "2.63"},
    {"capabilities.xml", kNsPwg, "MakeAndModel", 64, "Quillet Flatbed 2400"},
    {"capabilities_model_first.xml", kNsPwg, "Version", 64, "2.1"},
    {"capabilities_model_first.xml", kNsPwg, "MakeAndModel", 64, "Quillet Sheetfeed 10"},
    {"caps_other_prefixes.xml", kNsPwg, "MakeAndModel", 64, "Quillet Sheetfeed 60"},
    {"caps_undeclared.xml", kNsPwg, "Version", 64, "2.5"},
};

class XmlFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(XmlFind, GivesTheFirstMatchingElementsText) {
  const FindCase& c = GetParam();
  std::string text = read_fixture(c.file);
  ASSERT_TRUE(!text.empty() || strcmp(c.file, "empty.xml") == 0) << c.file;
  Found found = find(text, c.ns_uri, c.local, c.out_size);
  if (c.expected == nullptr) {
    EXPECT_EQ(found.result, 0) << c.file << " " << c.local << " gave \"" << found.value << "\"";
    EXPECT_EQ(found.value, "") << c.file << " " << c.local;
  } else {
    EXPECT_EQ(found.result, 1) << c.file << " " << c.local;
    EXPECT_EQ(found.value, c.expected) << c.file << " " << c.local;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XmlFind, ::testing::ValuesIn(kFindCases));

std::string status_with(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<scan:ScannerStatus xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
         "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">" +
         inner + "</scan:ScannerStatus>\n";
}

// Only `length` bytes are the document, whatever follows them in memory.
TEST(XmlFindBounds, ReadsOnlyTheGivenLength) {
  std::string text = read_fixture("status_idle.xml");
  size_t end_tag = text.find("</pwg:State>");
  ASSERT_NE(end_tag, std::string::npos);
  char out[kValueSize];
  EXPECT_EQ(xml_find(text.data(), end_tag, kNsPwg, "State", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(xml_find(text.data(), end_tag + strlen("</pwg:State>"), kNsPwg, "State", out, sizeof out), 1);
  EXPECT_STREQ(out, "Idle");
  EXPECT_EQ(xml_find(nullptr, 0, kNsPwg, "State", out, sizeof out), 0);
  EXPECT_EQ(xml_find(nullptr, 10, kNsPwg, "State", out, sizeof out), 0);
}

// The scope that binds the undeclared prefixes is not part of the
// document: no element outside the root element is read, nor text before it.
TEST(XmlFindBounds, NothingOutsideTheRootElementCounts) {
  const std::string state = "<pwg:State>Idle</pwg:State>";
  EXPECT_EQ(find(status_with(state), kNsPwg, "State").value, "Idle");
  EXPECT_EQ(find("<scan:ScannerStatus/>" + state, kNsPwg, "State").result, 0);
  EXPECT_EQ(find("<scan:ScannerStatus></scan:ScannerStatus>\n" + state, kNsPwg, "State").result, 0);
  EXPECT_EQ(find("Idle<scan:ScannerStatus>" + state + "</scan:ScannerStatus>", kNsPwg, "State").result,
            0);
  EXPECT_EQ(find(" \n<scan:ScannerStatus>" + state + "</scan:ScannerStatus>", kNsPwg, "State").value,
            "Idle");
  EXPECT_EQ(find(status_with("text"), "", "quillet").result, 0);
}

// A miss leaves an empty text, never an earlier value.
TEST(XmlFindBounds, AMissLeavesAnEmptyText) {
  std::string text = read_fixture("status_idle.xml");
  char out[kValueSize];
  memset(out, 'x', sizeof out);
  EXPECT_EQ(xml_find(text.data(), text.size(), kNsPwg, "Missing", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

// A huge value made of many pieces of text (every entity is a callback of
// its own) is joined and cut; so is one behind megabytes of white space.
TEST(XmlFindBounds, AHugeValueIsJoinedAndCut) {
  std::string pieces;
  for (int i = 0; i < 200000; i++) pieces += "ab&amp;";
  Found found = find(status_with("<pwg:State>" + pieces + "</pwg:State>"), kNsPwg, "State");
  EXPECT_EQ(found.result, 1);
  std::string expected;
  while (expected.size() < 63) expected += "ab&";
  expected.resize(63);
  EXPECT_EQ(found.value, expected);

  found = find(status_with("<pwg:State>" + std::string(4 << 20, ' ') + "Idle \n</pwg:State>"), kNsPwg,
               "State");
  EXPECT_EQ(found.result, 1);
  EXPECT_EQ(found.value, "Idle");
}

// A value far into a long document is found; one below the nesting limit
// is not, and a value before deep nesting still counts.
TEST(XmlFindBounds, LongAndDeepDocuments) {
  std::string filler;
  for (int i = 0; i < 20000; i++) filler += "<scan:Filler>" + std::to_string(i) + "</scan:Filler>\n";
  Found found = find(status_with(filler + "<pwg:State>Idle</pwg:State>"), kNsPwg, "State");
  EXPECT_EQ(found.result, 1);
  EXPECT_EQ(found.value, "Idle");

  std::string open, close;
  for (int i = 0; i < 100000; i++) {
    open += "<scan:Level>";
    close += "</scan:Level>";
  }
  std::string deep = status_with("<pwg:Version>2.63</pwg:Version>" + open +
                                 "<pwg:State>Idle</pwg:State>" + close);
  EXPECT_EQ(find(deep, kNsPwg, "Version").value, "2.63");
  EXPECT_EQ(find(deep, kNsPwg, "State").result, 0);

  std::string shallow_open, shallow_close;
  for (int i = 0; i < kXmlMaxDepth - 2; i++) {
    shallow_open += "<scan:Level>";
    shallow_close += "</scan:Level>";
  }
  std::string shallow = status_with(shallow_open + "<pwg:State>Idle</pwg:State>" + shallow_close);
  EXPECT_EQ(find(shallow, kNsPwg, "State").value, "Idle");
}

// ---------------------------------------------------------------------------
// Capabilities

struct ExpectSource {
  uint8_t present;
  uint8_t colour_modes;
  uint8_t formats;
  std::vector<uint16_t> resolutions;
  uint16_t range_min, range_max, range_step;
};

struct CapsCase {
  const char* file;
  int result;
  ExpectSource platen, feeder, duplex;
};

constexpr uint8_t kAllColours = kColourRgb24 | kColourGrayscale8 | kColourBlackAndWhite1;
constexpr uint8_t kBothFormats = kFormatBitPdf | kFormatBitJpeg;
const ExpectSource kAbsent = {0, 0, 0, {}, 0, 0, 0};

const CapsCase kCapsCases[] = {
    // Two profiles: their union, in ascending order without repeats.
    {"caps_flatbed.xml", 1, {1, kAllColours, kBothFormats, {75, 150, 300, 600}, 0, 0, 0}, kAbsent, kAbsent},
    {"caps_platen_adf_duplex.xml",
     1,
     {1, kAllColours, kBothFormats, {100, 200, 300, 600, 1200}, 0, 0, 0},
     {1, kColourRgb24 | kColourGrayscale8, kBothFormats, {150, 300, 600}, 0, 0, 0},
     {1, kColourGrayscale8, kFormatBitPdf, {150, 300}, 0, 0, 0}},
    {"caps_grey_only.xml", 1,
     {1, kColourGrayscale8 | kColourBlackAndWhite1, kBothFormats, {100, 200, 300}, 0, 0, 0}, kAbsent, kAbsent},
    // RGB48 and PNG are not Quillet's.
    {"caps_jpeg_only.xml", 1,
     {1, kColourRgb24 | kColourGrayscale8, kFormatBitJpeg, {150, 300, 600}, 0, 0, 0}, kAbsent, kAbsent},
    // Two ranges, 75..1200 by 25 and 50..600 by 50: the widest, the finer step.
    {"caps_resolution_range.xml", 1, {1, kColourRgb24 | kColourGrayscale8, kBothFormats, {}, 50, 1200, 25},
     kAbsent, kAbsent},
    // Duplex named among the feeder's options: both sides as one side.
    {"caps_other_prefixes.xml",
     1,
     {1, kColourRgb24 | kColourGrayscale8, kBothFormats, {300, 600}, 0, 0, 0},
     {1, kColourRgb24, kFormatBitPdf, {200, 300}, 0, 0, 0},
     {1, kColourRgb24, kFormatBitPdf, {200, 300}, 0, 0, 0}},
    {"caps_undeclared.xml",
     1,
     {1, kColourRgb24, kFormatBitJpeg, {300}, 0, 0, 0},
     {1, kColourGrayscale8, kFormatBitPdf, {300}, 0, 0, 0},
     kAbsent},
    {"capabilities.xml", 1, {1, kAllColours, kBothFormats, {100, 200, 300, 600}, 0, 0, 0}, kAbsent, kAbsent},
    // As devices write them (the simulator's --caps-style): scan:SupportedIntent
    // and a root start tag over lines (Kyocera); scan:ContentType, a comment
    // before the root and no declaration (Canon); AutoColorDetection and
    // application/octet-stream, which offer no entry (Brother DS-940DW); one
    // profile shared by ref="p1" (HP Photosmart C4760).
    {"caps_kyocera.xml", 1, {1, kColourRgb24 | kColourGrayscale8, kBothFormats, {150, 300}, 0, 0, 0},
     kAbsent, kAbsent},
    {"caps_canon.xml", 1, {1, kColourRgb24 | kColourGrayscale8, kBothFormats, {150, 300}, 0, 0, 0},
     kAbsent, kAbsent},
    {"caps_brother.xml", 1, {1, kColourRgb24 | kColourGrayscale8, kBothFormats, {150, 300}, 0, 0, 0},
     kAbsent, kAbsent},
    {"caps_hp_ref.xml", 1, {1, kColourRgb24 | kColourGrayscale8, kBothFormats, {150, 300}, 0, 0, 0},
     kAbsent, kAbsent},
    // eSCL 1.0: another namespace, nothing Quillet can use.
    {"caps_escl_1_0.xml", 0, kAbsent, kAbsent, kAbsent},
    // Not capabilities documents.
    {"status_idle.xml", 0, kAbsent, kAbsent, kAbsent},
    {"status_undeclared.xml", 0, kAbsent, kAbsent, kAbsent},
    {"empty.xml", 0, kAbsent, kAbsent, kAbsent},
};

void expect_source(const SourceCaps& got, const ExpectSource& want, const std::string& where) {
  EXPECT_EQ(got.present, want.present) << where;
  EXPECT_EQ(got.colour_modes, want.colour_modes) << where;
  EXPECT_EQ(got.formats, want.formats) << where;
  std::vector<uint16_t> resolutions(got.resolutions, got.resolutions + got.resolution_count);
  EXPECT_EQ(resolutions, want.resolutions) << where;
  for (int i = got.resolution_count; i < kMaxResolutions; i++) EXPECT_EQ(got.resolutions[i], 0) << where;
  EXPECT_EQ(got.range_min, want.range_min) << where;
  EXPECT_EQ(got.range_max, want.range_max) << where;
  EXPECT_EQ(got.range_step, want.range_step) << where;
}

int read_caps(const std::string& text, ScannerCaps* caps) {
  std::vector<char> doc = exact(text);
  memset(caps, 0xAB, sizeof *caps);  // every byte must be written
  return xml_read_caps(doc.data(), doc.size(), caps);
}

class XmlReadCaps : public ::testing::TestWithParam<CapsCase> {};

TEST_P(XmlReadCaps, ListsWhatEachSourceOffers) {
  const CapsCase& c = GetParam();
  ScannerCaps caps;
  EXPECT_EQ(read_caps(read_fixture(c.file), &caps), c.result) << c.file;
  EXPECT_EQ(caps.known, c.result) << c.file;
  expect_source(caps.source[kSourcePlaten], c.platen, std::string(c.file) + " platen");
  expect_source(caps.source[kSourceFeeder], c.feeder, std::string(c.file) + " feeder");
  expect_source(caps.source[kSourceDuplex], c.duplex, std::string(c.file) + " duplex");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XmlReadCaps, ::testing::ValuesIn(kCapsCases));

// A document cut inside the feeder's caps keeps the platen read whole and
// no part of the feeder; one cut inside the first source gives nothing.
TEST(XmlReadCapsCut, KeepsTheSourcesReadToTheirEnd) {
  std::string text = read_fixture("caps_platen_adf_duplex.xml");
  size_t in_feeder = text.find("</scan:ColorModes>", text.find("<scan:AdfSimplexInputCaps>"));
  ASSERT_NE(in_feeder, std::string::npos);
  ScannerCaps caps;
  EXPECT_EQ(read_caps(text.substr(0, in_feeder), &caps), 1);
  EXPECT_EQ(caps.known, 1);
  expect_source(caps.source[kSourcePlaten],
                {1, kAllColours, kBothFormats, {100, 200, 300, 600, 1200}, 0, 0, 0}, "platen");
  expect_source(caps.source[kSourceFeeder], kAbsent, "feeder");
  expect_source(caps.source[kSourceDuplex], kAbsent, "duplex");

  size_t in_platen = text.find("</scan:SettingProfile>");
  ASSERT_NE(in_platen, std::string::npos);
  EXPECT_EQ(read_caps(text.substr(0, in_platen), &caps), 0);
  ScannerCaps zero{};
  EXPECT_EQ(memcmp(&caps, &zero, sizeof caps), 0);
}

// Resolutions: numbers only, 1..65535, white space around them trimmed; a
// long list keeps its smallest values.
TEST(XmlReadCapsResolutions, KeepsTheSmallestValidValues) {
  std::string list;
  auto add = [&list](const std::string& x) {
    list += "<scan:DiscreteResolution><scan:XResolution>" + x +
            "</scan:XResolution><scan:YResolution>" + x + "</scan:YResolution></scan:DiscreteResolution>";
  };
  for (int dpi = 2000; dpi >= 100; dpi -= 100) add(std::to_string(dpi));
  for (const char* bad : {"0", "abc", "70000", "-5", "3OO", "", "12 34"}) add(bad);
  add(" 150\n");
  add("300");
  std::string text =
      "<scan:ScannerCapabilities><scan:Platen><scan:PlatenInputCaps><scan:SettingProfiles>"
      "<scan:SettingProfile><scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode></scan:ColorModes>"
      "<scan:SupportedResolutions><scan:DiscreteResolutions>" +
      list +
      "</scan:DiscreteResolutions></scan:SupportedResolutions></scan:SettingProfile>"
      "</scan:SettingProfiles></scan:PlatenInputCaps></scan:Platen></scan:ScannerCapabilities>";
  ScannerCaps caps;
  ASSERT_EQ(read_caps(text, &caps), 1);
  std::vector<uint16_t> want = {100, 150, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300,
                                1400, 1500};
  ASSERT_EQ(want.size(), static_cast<size_t>(kMaxResolutions));
  expect_source(caps.source[kSourcePlaten], {1, kColourRgb24, 0, want, 0, 0, 0}, "platen");
}

}  // namespace

// A profile named after the source that refers to it, one never named, and
// the named one shared by two sources.
TEST(XmlReadCapsRefs, ProfilesAreResolvedWhereverTheyAreNamed) {
  const std::string profile =
      "<scan:ColorModes><scan:ColorMode>Grayscale8</scan:ColorMode></scan:ColorModes>"
      "<scan:DocumentFormats><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat></scan:DocumentFormats>";
  std::string doc =
      "<scan:ScannerCapabilities><scan:Platen><scan:PlatenInputCaps><scan:SettingProfiles>"
      "<scan:SettingProfile ref=\"later\"/><scan:SettingProfile ref=\"nowhere\"/>"
      "</scan:SettingProfiles></scan:PlatenInputCaps></scan:Platen>"
      "<scan:Adf><scan:AdfSimplexInputCaps><scan:SettingProfiles><scan:SettingProfile ref=\"later\"/>"
      "</scan:SettingProfiles></scan:AdfSimplexInputCaps></scan:Adf>"
      "<scan:SettingProfiles><scan:SettingProfile name=\"later\">" + profile +
      "</scan:SettingProfile></scan:SettingProfiles></scan:ScannerCapabilities>";
  ScannerCaps caps;
  ASSERT_EQ(read_caps(doc, &caps), 1);
  expect_source(caps.source[kSourcePlaten], {1, kColourGrayscale8, kFormatBitJpeg, {}, 0, 0, 0}, "platen");
  expect_source(caps.source[kSourceFeeder], {1, kColourGrayscale8, kFormatBitJpeg, {}, 0, 0, 0}, "feeder");
}

TEST(XmlCapsEscl10, OnlyARootInTheOldNamespaceCounts) {
  for (const char* file : {"caps_escl_1_0.xml", "capabilities.xml", "status_idle.xml", "empty.xml"}) {
    SCOPED_TRACE(file);
    std::vector<char> doc = exact(read_fixture(file));
    EXPECT_EQ(xml_caps_escl_1_0(doc.data(), doc.size()), std::string(file) == "caps_escl_1_0.xml");
  }
}

// ---------------------------------------------------------------------------
// Status

struct StatusCase {
  const char* what;
  std::string inner;  // the elements inside scan:ScannerStatus
  const char* job;    // the job asked for, or nullptr
  StatusInfo want;
};

const std::string kJobInfo =
    "<scan:Jobs><scan:JobInfo><pwg:JobUri>/eSCL/ScanJobs/7</pwg:JobUri>"
    "<pwg:ImagesToTransfer>1</pwg:ImagesToTransfer><pwg:JobState>Processing</pwg:JobState>"
    "<pwg:JobStateReasons><pwg:JobStateReason>JobScanning</pwg:JobStateReason></pwg:JobStateReasons>"
    "</scan:JobInfo><scan:JobInfo><pwg:JobUri>http://10.0.0.1/eSCL/ScanJobs/6/</pwg:JobUri>"
    "<pwg:JobState>Completed</pwg:JobState></scan:JobInfo></scan:Jobs>";

const StatusCase kStatusCases[] = {
    {"idle with a loaded feeder",
     "<pwg:State>Idle</pwg:State><scan:AdfState>ScannerAdfLoaded</scan:AdfState>", nullptr,
     {"Idle", "ScannerAdfLoaded", 0, {}}},
    {"warming up (HP LaserJet MFP M630)", "<pwg:State>Testing</pwg:State>", nullptr, {"Testing", "", 0, {}}},
    {"processing, a warm-up reason",
     "<pwg:State>Processing</pwg:State><scan:ScannerStateReasons><scan:ScannerStateReason>"
     "WarmingUp</scan:ScannerStateReason></scan:ScannerStateReasons>",
     nullptr, {"Processing", "", 1, {}}},
    {"a job's reason is not the scanner's",
     "<pwg:State>Processing</pwg:State>" + kJobInfo, nullptr, {"Processing", "", 0, {}}},
    {"the job running, by its path", "<pwg:State>Processing</pwg:State>" + kJobInfo, "/eSCL/ScanJobs/7/",
     {"Processing", "", 0, {1, "Processing", 1, 1}}},
    {"a completed job, by an absolute URI with a slash", "<pwg:State>Idle</pwg:State>" + kJobInfo,
     "/eSCL/ScanJobs/6", {"Idle", "", 0, {1, "Completed", 0, 0}}},
    {"no entry for the job", "<pwg:State>Idle</pwg:State>" + kJobInfo, "/eSCL/ScanJobs/8",
     {"Idle", "", 0, {}}},
};

TEST(XmlReadStatus, ReadsStateFeederWarmUpAndTheJobsEntry) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.what);
    std::vector<char> doc = exact(
        "<scan:ScannerStatus xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
        "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">" + c.inner + "</scan:ScannerStatus>");
    StatusInfo got;
    EXPECT_EQ(xml_read_status(doc.data(), doc.size(), c.job, &got), 1);
    EXPECT_STREQ(got.state, c.want.state);
    EXPECT_STREQ(got.adf_state, c.want.adf_state);
    EXPECT_EQ(got.warming_up, c.want.warming_up);
    EXPECT_EQ(got.job.found, c.want.job.found);
    EXPECT_STREQ(got.job.state, c.want.job.state);
    EXPECT_EQ(got.job.images_to_transfer, c.want.job.images_to_transfer);
    EXPECT_EQ(got.job.scanning, c.want.job.scanning);
  }
}
