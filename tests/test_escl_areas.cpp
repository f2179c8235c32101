// The part of the page a job scans: the sizes read from a capabilities
// document, the region a ScanSettings carries, a dragged area, and what a
// preview asks for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "escl/areas.h"
#include "escl/scan.h"

namespace {

// ---------------------------------------------------------------------------
// Sizes offered

std::string caps_document(const std::string& prefix, const std::string& platen, const std::string& adf) {
  const std::string p = prefix;
  // The platen text goes inside PlatenInputCaps, while the adf text follows the Platen element as
  // it stands, so a caller must bring its own Adf wrapper. The XML declaration at the start is 38
  // characters long, and the DOCTYPE case below cuts it off by that count, so a change to it must
  // be matched there.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + p + ":ScannerCapabilities xmlns:" + p +
         "=\"http://schemas.hp.com/imaging/escl/2011/05/03\"><" + p + ":Platen><" + p +
         ":PlatenInputCaps>" + platen + "</" + p + ":PlatenInputCaps></" + p + ":Platen>" + adf + "</" + p +
         ":ScannerCapabilities>";
}

// An empty argument still gives its element, only with no text inside. The "no maximum height"
// case rests on this: its MaxHeight is present but empty.
std::string sizes(const char* min_w, const char* max_w, const char* min_h, const char* max_h) {
  return std::string("<scan:MinWidth>") + min_w + "</scan:MinWidth><scan:MaxWidth>" + max_w +
         "</scan:MaxWidth><scan:MinHeight>" + min_h + "</scan:MinHeight><scan:MaxHeight>" + max_h +
         "</scan:MaxHeight>";
}

struct AreasCase {
  const char* what;
  std::string doc;
  // Expected both as the return value and in areas.known. Where it is 0, all three areas are
  // expected to be zero, even if some of the sizes were readable.
  int known;
  SourceArea platen, feeder, duplex;
};

TEST(Areas, SizesAreReadPerSourceByNamespace) {
  const std::string platen = sizes("16", "2550", "16", "3508");
  const std::string adf = "<scan:Adf><scan:AdfSimplexInputCaps>" + sizes("100", "2550", "100", "4200") +
                          "</scan:AdfSimplexInputCaps></scan:Adf>";
  std::string other_prefix = caps_document("e", "", "");
  std::string e_sizes = "<e:MinWidth>8</e:MinWidth><e:MaxWidth>2480</e:MaxWidth><e:MaxHeight>3508</e:MaxHeight>";
  // sizes() writes the scan prefix only, so the sizes for prefix e are put in by hand; replacing 0
  // characters inserts before the closing tag. MinHeight is left out, and the case expects it to
  // read as 0 while the source still counts.
  other_prefix.replace(other_prefix.find("</e:PlatenInputCaps>"), 0, e_sizes);
  const AreasCase cases[] = {
      {"flatbed and a one-sided feeder, which both sides share", caps_document("scan", platen, adf), 1,
       {16, 2550, 16, 3508}, {100, 2550, 100, 4200}, {100, 2550, 100, 4200}},
      {"a prefix of the device's own", other_prefix, 1, {8, 2480, 0, 3508}, {}, {}},
      {"the scan prefix undeclared",
       "<?xml version=\"1.0\"?><scan:ScannerCapabilities><scan:Platen><scan:PlatenInputCaps>" + platen +
           "</scan:PlatenInputCaps></scan:Platen></scan:ScannerCapabilities>",
       1, {16, 2550, 16, 3508}, {}, {}},
      {"no maximum height", caps_document("scan", sizes("16", "2550", "16", ""), ""), 0, {}, {}, {}},
      {"a value that is no number", caps_document("scan", sizes("16", "2550", "16", "35x8"), ""), 0, {}, {}, {}},
      {"a value beyond 65535", caps_document("scan", sizes("16", "2550", "16", "65536"), ""), 0, {}, {}, {}},
      {"sizes nested deeper are not the source's",
       caps_document("scan", "<scan:SettingProfiles>" + platen + "</scan:SettingProfiles>", ""), 0, {}, {}, {}},
      {"a DOCTYPE ends the reading",
       "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"2550\">]>" + caps_document("scan", platen, "").substr(38),
       0, {}, {}, {}},
      {"not XML", "MaxWidth 2550", 0, {}, {}, {}},
  };
  for (const AreasCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScanAreas areas;
    // The filler makes a field that the reader leaves untouched show up as 0xAB bytes, so the
    // zeros expected for a missing source or a refused document must really have been written.
    memset(&areas, 0xAB, sizeof areas);
    EXPECT_EQ(xml_read_areas(c.doc.data(), c.doc.size(), &areas), c.known);
    EXPECT_EQ(areas.known, c.known);
    // The order must follow the kSource indices, because s picks both the area read and the one
    // wanted.
    const SourceArea* want[] = {&c.platen, &c.feeder, &c.duplex};
    for (int s = 0; s < kSourceCount; s++) {
      EXPECT_EQ(memcmp(&areas.source[s], want[s], sizeof(SourceArea)), 0) << "source " << s;
    }
  }
}

// ---------------------------------------------------------------------------
// Region sent, as the job request carries it

const char kHeadEnd[] = "<pwg:Version>2.6</pwg:Version>";

// Height comes first here, as in the element, whereas a ScanArea is written as set, x, y, width,
// height. The dragged {1, 300, 600, 1417, 945} is therefore region(945, 1417, 300, 600).
std::string region(int height, int width, int x, int y) {
  return "<pwg:ScanRegions><pwg:ScanRegion><pwg:Height>" + std::to_string(height) +
         "</pwg:Height><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
         "<pwg:Width>" + std::to_string(width) + "</pwg:Width><pwg:XOffset>" + std::to_string(x) +
         "</pwg:XOffset><pwg:YOffset>" + std::to_string(y) + "</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>";
}

// The request for `record` from the flatbed or the feeder, JPEG at 300 dpi.
std::string job_request(ScannerRecord* record, int source) {
  ScanRequest ask{};
  ask.record = record;
  ask.format = 1;
  ask.resolution_dpi = 300;
  ask.source = source;
  char buffer[kRequestBufferSize];
  int32_t n = write_http_scan_job(buffer, &ask);
  // A result of zero or less becomes an empty string, so a failed write shows up as a mismatch and
  // the unfilled buffer is not read.
  return std::string(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

struct RegionCase {
  const char* what;
  bool areas_known;
  ScanArea dragged;
  int source;           // "Source" entry
  std::string sent;     // the region element, "" for none
};

TEST(Areas, TheJobSendsItsRegionRightAfterTheVersion) {
  // The size is settled before the position. A width of 3000 is cut to 2550, which leaves x only
  // 0, and a height of 1000 moves y from 3000 to 3508 - 1000 = 2508. In the next case 4 by 3 grows
  // to 16 by 16, so x moves from 2545 to 2550 - 16 = 2534, while y stays at 10 because it still
  // fits.
  const RegionCase cases[] = {
      {"sizes not known: the bytes of old", false, {1, 300, 300, 600, 600}, 0, ""},
      {"no area: the whole flatbed", true, {}, 0, region(3508, 2550, 0, 0)},
      {"a dragged area", true, {1, 300, 600, 1417, 945}, 0, region(945, 1417, 300, 600)},
      {"cut to the glass, moved onto it", true, {1, 2000, 3000, 3000, 1000}, 0, region(1000, 2550, 0, 2508)},
      {"widened to the minimums", true, {1, 2545, 10, 4, 3}, 0, region(16, 16, 2534, 10)},
      {"a feeder sends its own whole area", true, {1, 300, 600, 1417, 945}, 1, region(4200, 2480, 0, 0)},
      {"both sides as one side", true, {}, 2, region(4200, 2480, 0, 0)},
  };
  ScannerRecord plain{};
  snprintf(plain.address, sizeof plain.address, "10.0.0.9");
  plain.port = 80;
  plain.version_major = 2;
  plain.version_minor = 6;
  snprintf(plain.root, sizeof plain.root, "/eSCL");
  // These requests come from a record with no areas known and are the baseline: each expected
  // request is one of them with the region spliced in.
  const std::string old_flatbed = job_request(&plain, 0);
  const std::string old_feeder = job_request(&plain, 1);
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps areas and a dragged area from leaking into the next one.
    ScannerRecord record = plain;
    if (c.areas_known) {
      record.areas.known = 1;
      record.areas.source[kSourcePlaten] = SourceArea{16, 2550, 16, 3508};
      record.areas.source[kSourceFeeder] = SourceArea{0, 2480, 0, 4200};
      record.areas.source[kSourceDuplex] = SourceArea{0, 2480, 0, 4200};
    }
    record.area = c.dragged;
    std::string old = c.source == 0 ? old_flatbed : (c.source == 1 ? old_feeder : job_request(&plain, 2));
    std::string body = old.substr(old.find("\r\n\r\n") + 4);
    // The insertion point is the end of the version element, so a region sent anywhere else in the
    // body fails the comparison.
    size_t at = body.find(kHeadEnd) + strlen(kHeadEnd);
    body.insert(at, c.sent);
    // The inserted region lengthens the body, so the length is worked out again. The rebuilt head
    // ends right after it, which requires Content-Length to be the last header. With nothing to
    // insert, the result is the baseline unchanged.
    std::string head = old.substr(0, old.find("Content-Length: ")) +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_EQ(job_request(&record, c.source), head + body);
  }
  // A source that gives no maximum sends nothing, whatever the others give.
  ScannerRecord feeder_only = plain;
  // The areas count as known, but the flatbed's own entry is all zero. The flatbed job must then
  // match the baseline even though an area is set and the feeder has a maximum.
  feeder_only.areas.known = 1;
  feeder_only.areas.source[kSourceFeeder] = SourceArea{0, 2480, 0, 4200};
  feeder_only.area = ScanArea{1, 0, 0, 100, 100};
  EXPECT_EQ(job_request(&feeder_only, 0), old_flatbed);
}

// ---------------------------------------------------------------------------
// A dragged area

TEST(Areas, ARectangleOnThePreviewMapsOntoTheWholeFlatbed) {
  ScanAreas areas{};
  areas.known = 1;
  areas.source[kSourcePlaten] = SourceArea{16, 2550, 16, 3508};
  ScanArea a;
  // The corners are given bottom right first, so the function has to sort them. On 2550 by 3508, x
  // runs from 0.1 * 2550 = 255 to 0.5 * 2550 = 1275, and y from 0.25 * 3508 = 877 to 0.75 * 3508 =
  // 2631.
  ASSERT_EQ(area_from_fractions(&areas, 0.5, 0.75, 0.1, 0.25, &a), 1);
  EXPECT_EQ(a.set, 1);
  EXPECT_EQ(a.x, 255);
  EXPECT_EQ(a.y, 877);
  EXPECT_EQ(a.width, 1275 - 255);
  EXPECT_EQ(a.height, 2631 - 877);
  ASSERT_EQ(area_from_fractions(&areas, -1, -1, 2, 2, &a), 1) << "cut to the picture";
  EXPECT_EQ(a.width, 2550);
  EXPECT_EQ(a.height, 3508);
  // The variable still holds the area from the call before, so the check on set below shows that a
  // refusal clears it.
  EXPECT_EQ(area_from_fractions(&areas, 0.3, 0.1, 0.3, 0.9, &a), 0) << "no width";
  EXPECT_EQ(a.set, 0);
  ScanAreas none{};
  EXPECT_EQ(area_from_fractions(&none, 0.1, 0.1, 0.5, 0.5, &a), 0) << "no size of the glass";
  // 1417 by 945 300ths are 120 by 80 mm.
  EXPECT_EQ(area_millimetres(1417), 120);
  EXPECT_EQ(area_millimetres(945), 80);
  // 2550 * 25.4 / 300 is 215.9, so the result is rounded; cutting off the fraction would give 215.
  EXPECT_EQ(area_millimetres(2550), 216);
}

// ---------------------------------------------------------------------------
// The preview

struct PreviewCase {
  const char* what;
  std::vector<uint16_t> discrete;
  // All three at 0 stand for a scanner that lists no range.
  uint16_t min, max, step;
  uint8_t colours, formats;
  int dpi, format, colour;
};

TEST(Areas, ThePreviewAsksForTheLowestResolutionFrom75Up) {
  const uint8_t all_colours = kColourRgb24 | kColourGrayscale8 | kColourBlackAndWhite1;
  const uint8_t both = kFormatBitPdf | kFormatBitJpeg;
  // In the range from 50 in steps of 20, the values are 50, 70, 90, so 90 is the first to reach
  // 75. In steps of 25 from 10, the values 10, 35, 60 never reach it, and the highest one is
  // taken. Format 1 is JPEG and 0 is PDF; colour 0 is colour and 1 is grey.
  const PreviewCase cases[] = {
      {"discrete, none at 75", {100, 200, 300, 600}, 0, 0, 0, all_colours, both, 100, 1, 0},
      {"discrete with 75", {50, 75, 150}, 0, 0, 0, all_colours, both, 75, 1, 0},
      {"discrete below 75: the highest", {50, 60}, 0, 0, 0, all_colours, both, 60, 1, 0},
      {"a range: its minimum plus whole steps", {}, 50, 600, 20, all_colours, both, 90, 1, 0},
      {"a range from above 75", {}, 100, 1200, 1, all_colours, both, 100, 1, 0},
      {"a range whose steps stay below 75", {}, 10, 60, 25, all_colours, both, 60, 1, 0},
      {"a range and a list: the lower", {300}, 100, 1200, 100, all_colours, both, 100, 1, 0},
      {"no JPEG: PDF", {75}, 0, 0, 0, all_colours, kFormatBitPdf, 75, 0, 0},
      {"no colour: grey", {75}, 0, 0, 0, kColourGrayscale8 | kColourBlackAndWhite1, both, 75, 1, 1},
      {"nothing listed", {}, 0, 0, 0, 0, 0, 75, 1, 0},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScannerCaps caps{};
    caps.known = 1;
    SourceCaps& p = caps.source[kSourcePlaten];
    p.present = 1;
    p.colour_modes = c.colours;
    p.formats = c.formats;
    p.resolution_count = static_cast<uint8_t>(c.discrete.size());
    for (size_t i = 0; i < c.discrete.size(); i++) p.resolutions[i] = c.discrete[i];
    p.range_min = c.min;
    p.range_max = c.max;
    p.range_step = c.step;
    PreviewChoice choice;
    preview_choice(&caps, &choice);
    EXPECT_EQ(choice.dpi, c.dpi);
    EXPECT_EQ(choice.format, c.format);
    EXPECT_EQ(choice.colour, c.colour);
  }
  // With known left at 0 the choice must still be filled in, with the same values as for a scanner
  // that lists nothing.
  ScannerCaps unknown{};
  PreviewChoice choice;
  preview_choice(&unknown, &choice);
  EXPECT_EQ(choice.dpi, 75);
  EXPECT_EQ(choice.format, 1);
  EXPECT_EQ(choice.colour, 0);
}

}  // namespace
