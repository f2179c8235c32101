// The part of the page a job scans: the sizes each source offers, the
// region a ScanSettings carries, the flatbed area the user drags on a
// preview, and the settings of the preview itself.
//
//   1. Sizes offered     xml_read_areas
//   2. Region sent       scan_region_for
//   3. A dragged area    area_from_fractions, area_millimetres
//   4. The preview       preview_choice
//
// Sizes are in 300ths of an inch, as eSCL counts them. Pure functions over
// their arguments, but xml_read_areas, which parses with expat.
#pragma once

#include <cstddef>
#include <cstdint>

#include "escl/device.h"

// ---------------------------------------------------------------------------
// 1. Sizes offered

// Reads the scan:MinWidth, scan:MaxWidth, scan:MinHeight and scan:MaxHeight
// that are direct children of each caps element (scan:PlatenInputCaps,
// scan:AdfSimplexInputCaps, scan:AdfDuplexInputCaps) of a
// ScannerCapabilities document into `areas`, matched by namespace whatever
// prefix the device chose (`scan` stands for its standard URI when the
// document does not declare it). A value that is not 1..65535 in decimal
// digits counts as none. A feeder without duplex caps of its own gives both
// sides its one side's sizes. Returns 1 with areas->known = 1 when a source
// gave both maximums; else 0 with `areas` all zero. A DOCTYPE ends the
// reading where it stands, as does nesting deeper than kXmlMaxDepth.
int xml_read_areas(const char* doc, size_t length, ScanAreas* areas);

// ---------------------------------------------------------------------------
// 2. Region sent

// The region a job on the "Source" entry `source_index` (0 "Flatbed",
// 1 "Feeder", 2 "Feeder, both sides") sends, into `out` (out->set 1):
// for the flatbed the `dragged` area (nullptr or set 0: none) cut to the
// source's maximum width and height and widened to its minimums, its
// offsets moved in so that it stays on the glass; without a dragged area,
// and for a feeder, the source's whole area at offsets 0. 0 with out->set 0
// when `areas` is not known or the source gives no maximum: nothing is
// sent then.
int scan_region_for(const ScanAreas* areas, int source_index, const ScanArea* dragged, ScanArea* out);

// ---------------------------------------------------------------------------
// 3. A dragged area

// The flatbed area of a rectangle drawn on a preview of the whole flatbed,
// given as fractions of the picture's width and height (corners in any
// order, each cut to 0..1), into `out`: the same fractions of the
// platen's maximum width and height, rounded to whole 300ths. 0 with
// out->set 0 when the platen gives no maximum or the rectangle has no
// width or no height; else 1.
int area_from_fractions(const ScanAreas* areas, double x0, double y0, double x1, double y1,
                        ScanArea* out);

// A length in 300ths of an inch as whole millimetres, rounded.
int area_millimetres(int three_hundredths);

// ---------------------------------------------------------------------------
// 4. The preview

// What a preview sends for a scanner that offers `caps`, in JobChoice's
// entries (escl/scan.h): the flatbed; JPEG, or PDF when the flatbed lists
// formats without JPEG; colour, or the nearest colour entry offered; the
// lowest resolution offered from kPreviewDpi up (a discrete value, or a
// range's minimum plus whole steps), or the highest offered when none
// reaches it, kPreviewDpi when none is listed or caps are not known.
constexpr int kPreviewDpi = 75;
struct PreviewChoice {
  int format;  // data-format entry: 1 JPEG/Exif, 0 PDF
  int colour;  // "Colour" entry
  int dpi;
};
void preview_choice(const ScannerCaps* caps, PreviewChoice* choice);
