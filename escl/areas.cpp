#include "escl/areas.h"

#include <expat.h>

#include <cmath>
#include <cstring>

#include "escl/dialect.h"
#include "escl/xml.h"

namespace {

// ---------------------------------------------------------------------------
// Sizes offered

// expat joins an element's namespace URI and its local name with this
// character, which no URI holds.
constexpr XML_Char kNsSeparator = ' ';

// Binds `scan` to its standard URI outside the document, for a device that
// uses the prefix without declaring it; it goes after the XML declaration,
// and the document's own declarations win.
constexpr char kScopeStart[] = "<quillet xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">";
constexpr char kScopeEnd[] = "</quillet>";
constexpr int kRootDepth = 2;  // the document's root element, inside the scope

constexpr const char* kCapsElements[kSourceCount] = {"PlatenInputCaps", "AdfSimplexInputCaps",
                                                     "AdfDuplexInputCaps"};
// The size elements, in the order of SourceArea's fields.
constexpr const char* kSizeElements[] = {"MinWidth", "MaxWidth", "MinHeight", "MaxHeight"};
constexpr int kSizeCount = sizeof kSizeElements / sizeof kSizeElements[0];
constexpr size_t kValueSize = 16;  // a size's text, "65535" and white space, + 1 for the NUL

struct AreasJob {
  XML_Parser parser;
  int depth;                       // elements open, the scope included
  int source;                      // kSource* of the open caps element, -1 while none
  int source_depth;                // its depth
  int size;                        // the open size element's index in kSizeElements, -1 while none
  char value[kValueSize];          // its text so far
  size_t used;                     // bytes of `value`; kValueSize once it overflowed
  uint16_t read[kSourceCount][kSizeCount];  // the sizes of the caps elements read
};

// The local name of a name in the scan namespace, else nullptr.
const char* scan_local(const XML_Char* name) {
  size_t n = strlen(kNsScan);
  if (strncmp(name, kNsScan, n) != 0 || name[n] != kNsSeparator) return nullptr;
  return name + n + 1;
}

// A size: decimal digits only (white space around them), 1..65535; else 0.
uint16_t size_of(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') text++;
  uint32_t value = 0;
  const char* c = text;
  for (; *c >= '0' && *c <= '9'; c++) {
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    if (value > UINT16_MAX) return 0;
  }
  if (c == text) return 0;
  while (*c == ' ' || *c == '\t' || *c == '\r' || *c == '\n') c++;
  return *c == '\0' ? static_cast<uint16_t>(value) : 0;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  AreasJob* job = static_cast<AreasJob*>(data);
  job->depth++;
  if (job->depth - kRootDepth + 1 > kXmlMaxDepth) {
    XML_StopParser(job->parser, XML_FALSE);
    return;
  }
  const char* local = scan_local(name);
  if (local == nullptr) return;
  if (job->source < 0) {
    for (int s = 0; s < kSourceCount; s++) {
      if (strcmp(local, kCapsElements[s]) == 0) {
        job->source = s;
        job->source_depth = job->depth;
      }
    }
    return;
  }
  if (job->depth != job->source_depth + 1) return;
  for (int i = 0; i < kSizeCount; i++) {
    if (strcmp(local, kSizeElements[i]) == 0) {
      job->size = i;
      job->used = 0;
    }
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  AreasJob* job = static_cast<AreasJob*>(data);
  if (job->size >= 0 && job->depth == job->source_depth + 1) {
    job->value[job->used < kValueSize ? job->used : 0] = '\0';
    job->read[job->source][job->size] = job->used < kValueSize ? size_of(job->value) : 0;
    job->size = -1;
  } else if (job->source >= 0 && job->depth == job->source_depth) {
    job->source = -1;
  }
  // The document ends with its root element.
  if (job->depth == kRootDepth) XML_StopParser(job->parser, XML_FALSE);
  job->depth--;
}

void XMLCALL on_text(void* data, const XML_Char* bytes, int count) {
  AreasJob* job = static_cast<AreasJob*>(data);
  if (job->size < 0 || job->depth != job->source_depth + 1 || job->used >= kValueSize) return;
  size_t n = static_cast<size_t>(count);
  if (job->used + n >= kValueSize) {
    job->used = kValueSize;  // longer than any size
    return;
  }
  memcpy(job->value + job->used, bytes, n);
  job->used += n;
}

// No entity is ever declared: a DOCTYPE ends the reading where it stands.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  XML_StopParser(static_cast<AreasJob*>(data)->parser, XML_FALSE);
}

// Where the scope goes: after the XML declaration ("<?xml " up to "?>")
// and a byte-order mark before it, else at the start.
size_t declaration_end(const char* doc, size_t length) {
  size_t at = length >= 3 && memcmp(doc, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  if (length - at < 6 || memcmp(doc + at, "<?xml", 5) != 0) return at;
  for (size_t i = at + 5; i + 1 < length; i++) {
    if (doc[i] == '?' && doc[i + 1] == '>') return i + 2;
  }
  return at;
}

bool feed(XML_Parser parser, const char* bytes, size_t length) {
  constexpr size_t kPiece = 64 * 1024;  // expat takes an int length
  while (length > 0) {
    size_t piece = length < kPiece ? length : kPiece;
    if (XML_Parse(parser, bytes, static_cast<int>(piece), XML_FALSE) != XML_STATUS_OK) return false;
    bytes += piece;
    length -= piece;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Region sent

// `value` within low..high (a low above high counts as high).
int clamp(int value, int low, int high) {
  if (low > high) low = high;
  return value < low ? low : (value > high ? high : value);
}

double unit(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

}  // namespace

int xml_read_areas(const char* doc, size_t length, ScanAreas* areas) {
  if (areas == nullptr) return 0;
  memset(areas, 0, sizeof *areas);
  if (doc == nullptr) return 0;
  XML_Parser parser = XML_ParserCreateNS(nullptr, kNsSeparator);
  if (parser == nullptr) return 0;
  AreasJob job{};
  job.parser = parser;
  job.source = -1;
  job.size = -1;
  XML_SetUserData(parser, &job);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetStartDoctypeDeclHandler(parser, on_doctype);
  size_t head = declaration_end(doc, length);
  if (feed(parser, doc, head) && feed(parser, kScopeStart, sizeof kScopeStart - 1) &&
      feed(parser, doc + head, length - head) && feed(parser, kScopeEnd, sizeof kScopeEnd - 1)) {
    XML_Parse(parser, nullptr, 0, XML_TRUE);
  }
  XML_ParserFree(parser);

  uint16_t(&read)[kSourceCount][kSizeCount] = job.read;
  bool duplex_listed = false;
  for (uint16_t v : read[kSourceDuplex]) duplex_listed = duplex_listed || v != 0;
  if (!duplex_listed) memcpy(read[kSourceDuplex], read[kSourceFeeder], sizeof read[kSourceFeeder]);
  for (int s = 0; s < kSourceCount; s++) {
    SourceArea& a = areas->source[s];
    a = SourceArea{read[s][0], read[s][1], read[s][2], read[s][3]};
    if (a.max_width != 0 && a.max_height != 0) areas->known = 1;
  }
  if (areas->known == 0) memset(areas, 0, sizeof *areas);
  return areas->known;
}

int scan_region_for(const ScanAreas* areas, int source_index, const ScanArea* dragged, ScanArea* out) {
  *out = ScanArea{};
  int source = caps_source_for_entry(source_index);
  if (areas == nullptr || areas->known == 0 || source < 0) return 0;
  const SourceArea& a = areas->source[source];
  if (a.max_width == 0 || a.max_height == 0) return 0;
  out->set = 1;
  out->width = a.max_width;
  out->height = a.max_height;
  if (source != kSourcePlaten || dragged == nullptr || dragged->set == 0) return 1;
  int width = clamp(dragged->width, a.min_width, a.max_width);
  int height = clamp(dragged->height, a.min_height, a.max_height);
  out->width = static_cast<uint16_t>(width);
  out->height = static_cast<uint16_t>(height);
  out->x = static_cast<uint16_t>(clamp(dragged->x, 0, a.max_width - width));
  out->y = static_cast<uint16_t>(clamp(dragged->y, 0, a.max_height - height));
  return 1;
}

int area_from_fractions(const ScanAreas* areas, double x0, double y0, double x1, double y1,
                        ScanArea* out) {
  *out = ScanArea{};
  if (areas == nullptr || areas->known == 0) return 0;
  const SourceArea& a = areas->source[kSourcePlaten];
  if (a.max_width == 0 || a.max_height == 0) return 0;
  double left = unit(x0 < x1 ? x0 : x1), right = unit(x0 < x1 ? x1 : x0);
  double top = unit(y0 < y1 ? y0 : y1), bottom = unit(y0 < y1 ? y1 : y0);
  long x = std::lround(left * a.max_width), width = std::lround(right * a.max_width) - x;
  long y = std::lround(top * a.max_height), height = std::lround(bottom * a.max_height) - y;
  if (width <= 0 || height <= 0) return 0;
  *out = ScanArea{1, static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(width),
                  static_cast<uint16_t>(height)};
  return 1;
}

int area_millimetres(int three_hundredths) {
  return static_cast<int>(std::lround(three_hundredths * 25.4 / 300.0));
}

void preview_choice(const ScannerCaps* caps, PreviewChoice* choice) {
  constexpr int kEntryPdf = 0;
  constexpr int kEntryJpeg = 1;
  constexpr int kEntryFlatbed = 0;
  constexpr int kEntryColour = 0;
  choice->format = format_offered(caps, kEntryFlatbed, kEntryJpeg) == 1 ? kEntryJpeg : kEntryPdf;
  int colour = colour_entry_in_use(caps, kEntryFlatbed, kEntryColour);
  choice->colour = colour >= 0 ? colour : kEntryColour;
  choice->dpi = kPreviewDpi;
  if (caps == nullptr || caps->known == 0 || caps->source[kSourcePlaten].present == 0) return;
  const SourceCaps& c = caps->source[kSourcePlaten];
  int lowest = 0;   // the lowest offered from kPreviewDpi up, 0 while none
  int highest = 0;  // the highest offered
  auto offer = [&](int dpi) {
    if (dpi <= 0) return;
    if (dpi > highest) highest = dpi;
    if (dpi >= kPreviewDpi && (lowest == 0 || dpi < lowest)) lowest = dpi;
  };
  int count = c.resolution_count < kMaxResolutions ? c.resolution_count : kMaxResolutions;
  for (int i = 0; i < count; i++) offer(c.resolutions[i]);
  if (c.range_max > 0 && c.range_min <= c.range_max) {
    int step = c.range_step > 0 ? c.range_step : 1;
    int top = c.range_min + (c.range_max - c.range_min) / step * step;
    offer(top);
    // The first value on the step from the minimum that reaches kPreviewDpi.
    int up = c.range_min >= kPreviewDpi ? c.range_min
                                        : c.range_min + (kPreviewDpi - c.range_min + step - 1) / step * step;
    if (up <= top) offer(up);
  }
  if (lowest > 0) {
    choice->dpi = lowest;
  } else if (highest > 0) {
    choice->dpi = highest;
  }
}
