#include "escl/xml.h"

#include <expat.h>

#include <cstring>
#include <strings.h>

namespace {

// ---------------------------------------------------------------------------
// Parsing, shared by both readers

// expat joins an element's namespace URI and its local name with this
// character. A URI cannot hold a space, and expat refuses a declaration
// whose URI holds the separator.
constexpr XML_Char kNsSeparator = ' ';

// The scope outside the document that binds `pwg` and `scan` to their
// standard URIs, for devices that use the prefixes without declaring them
// (expat refuses an unbound prefix). It goes after the XML declaration,
// which must stay first; the document's own declarations are inner and win.
constexpr char kWrapperStart[] =
    "<quillet xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\""
    " xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">";
constexpr char kWrapperEnd[] = "</quillet>";

constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";
constexpr size_t kUtf8MarkLength = sizeof kUtf8Mark - 1;
constexpr char kDeclarationStart[] = "<?xml";
constexpr size_t kDeclarationStartLength = sizeof kDeclarationStart - 1;

// The document goes to expat in pieces of at most this many bytes (its
// length argument is an int).
constexpr size_t kFeedPiece = 64 * 1024;

// The open elements of one reading.
struct Walk {
  XML_Parser parser;
  int depth;       // elements open now, the wrapper included
  int root_depth;  // depth of the document's root element: 2 inside the wrapper, else 1
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Counts an opened element. One nested deeper than kXmlMaxDepth in the
// document ends the reading, and the result is false.
bool walk_enter(Walk* walk) {
  walk->depth++;
  if (walk->depth - walk->root_depth + 1 > kXmlMaxDepth) {
    XML_StopParser(walk->parser, XML_FALSE);
    return false;
  }
  return true;
}

// Counts a closed element. The document ends with its root element: what
// follows is not XML, though the wrapper would let it through.
void walk_leave(Walk* walk) {
  if (walk->depth == walk->root_depth) XML_StopParser(walk->parser, XML_FALSE);
  walk->depth--;
}

// Whether the text lies inside the root element. Text outside it that is
// not white space (the only text XML allows there) ends the reading.
bool walk_text(Walk* walk, const XML_Char* bytes, int count) {
  if (walk->depth >= walk->root_depth) return true;
  for (int i = 0; i < count; i++) {
    if (!is_xml_space(bytes[i])) {
      XML_StopParser(walk->parser, XML_FALSE);
      return false;
    }
  }
  return false;
}

// Whether expat's element name ("uri local", or "local" for an element in
// no namespace) is (ns_uri, local); an empty ns_uri stands for no namespace.
bool name_is(const XML_Char* name, const char* ns_uri, const char* local) {
  const char* separator = strchr(name, kNsSeparator);
  if (separator == nullptr) return ns_uri[0] == '\0' && strcmp(name, local) == 0;
  size_t uri_length = static_cast<size_t>(separator - name);
  return uri_length == strlen(ns_uri) && memcmp(name, ns_uri, uri_length) == 0 &&
         strcmp(separator + 1, local) == 0;
}

// A document's text arrives in several callbacks (per line, around every
// entity, at piece boundaries). Text joins them into `bytes` of `size`
// bytes (size >= 1), leading white space skipped, cut once size - 1 bytes
// are held, always NUL-terminated.
struct Text {
  char* bytes;
  size_t size;  // bytes of `bytes`, the NUL included
  size_t used;  // bytes held, without the NUL
  bool full;    // a byte was dropped: the text is cut
};

void text_start(Text* text, char* bytes, size_t size) {
  text->bytes = bytes;
  text->size = size;
  text->used = 0;
  text->full = false;
  bytes[0] = '\0';
}

// Appends `count` bytes of expat's UTF-8 text. A cut backs off to the start
// of the first character that does not fit (expat never splits a character
// between callbacks).
void text_add(Text* text, const XML_Char* bytes, int count) {
  if (text->full || count <= 0) return;
  size_t n = static_cast<size_t>(count);
  if (text->used == 0) {
    while (n > 0 && is_xml_space(*bytes)) {
      bytes++;
      n--;
    }
  }
  size_t room = text->size - 1 - text->used;
  if (n > room) {
    n = room;
    while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) n--;
    text->full = true;
  }
  memcpy(text->bytes + text->used, bytes, n);
  text->used += n;
  text->bytes[text->used] = '\0';
}

// Drops the trailing white space once the element has ended.
void text_finish(Text* text) {
  while (text->used > 0 && is_xml_space(text->bytes[text->used - 1])) text->used--;
  text->bytes[text->used] = '\0';
}

// A document type declaration could declare entities that expand without
// bound; the reading stops at its first byte, so none is ever declared.
void XMLCALL on_doctype(void* parser, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
}

// Where the wrapper goes: after a UTF-8 byte-order mark and the XML
// declaration ("<?xml" and white space, up to the first "?>"), else at the
// start.
size_t declaration_end(const char* doc, size_t length) {
  size_t at = 0;
  if (length >= kUtf8MarkLength && memcmp(doc, kUtf8Mark, kUtf8MarkLength) == 0) {
    at = kUtf8MarkLength;
  }
  if (length - at <= kDeclarationStartLength ||
      memcmp(doc + at, kDeclarationStart, kDeclarationStartLength) != 0 ||
      !is_xml_space(doc[at + kDeclarationStartLength])) {
    return at;
  }
  for (size_t i = at + kDeclarationStartLength; i + 1 < length; i++) {
    if (doc[i] == '?' && doc[i + 1] == '>') return i + 2;
  }
  return at;
}

// Passes `length` bytes to the parser, not yet the end; false once the
// parser stopped or found the document broken.
bool feed(XML_Parser parser, const char* bytes, size_t length) {
  while (length > 0) {
    size_t piece = length < kFeedPiece ? length : kFeedPiece;
    if (XML_Parse(parser, bytes, static_cast<int>(piece), XML_FALSE) != XML_STATUS_OK) return false;
    bytes += piece;
    length -= piece;
  }
  return true;
}

// Parses the document with the reader's handlers; each handler gets the
// parser as its first argument and the reader's `job` from XML_GetUserData.
// The handlers keep what they read; how the parse ended does not matter.
// A UTF-16 document (a byte-order mark or a zero byte in its first two)
// cannot take the wrapper's bytes and is parsed as it is. False when the
// parser could not be made.
bool parse_document(Walk* walk, void* job, const char* doc, size_t length,
                    XML_StartElementHandler on_start, XML_EndElementHandler on_end,
                    XML_CharacterDataHandler on_text) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, kNsSeparator);
  if (parser == nullptr) return false;
  walk->parser = parser;
  walk->depth = 0;
  XML_UseParserAsHandlerArg(parser);
  XML_SetUserData(parser, job);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetStartDoctypeDeclHandler(parser, on_doctype);

  const unsigned char* first = reinterpret_cast<const unsigned char*>(doc);
  bool wide = length >= 2 && ((first[0] == 0xFE && first[1] == 0xFF) ||
                              (first[0] == 0xFF && first[1] == 0xFE) || first[0] == 0 ||
                              first[1] == 0);
  walk->root_depth = wide ? 1 : 2;
  size_t head = wide ? 0 : declaration_end(doc, length);
  bool going = feed(parser, doc, head);
  if (going && !wide) going = feed(parser, kWrapperStart, sizeof kWrapperStart - 1);
  if (going) going = feed(parser, doc + head, length - head);
  if (going && !wide) going = feed(parser, kWrapperEnd, sizeof kWrapperEnd - 1);
  if (going) XML_Parse(parser, nullptr, 0, XML_TRUE);
  XML_ParserFree(parser);
  return true;
}

template <typename Job>
Job* job_of(void* parser) {
  return static_cast<Job*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
}

// ---------------------------------------------------------------------------
// Element text

struct FindJob {
  Walk walk;
  const char* ns_uri;
  const char* local;
  Text text;
  int match_depth;  // depth of the first matching element while it is open, else 0
  bool done;        // the first matching element has ended
};

void XMLCALL on_find_start(void* parser, const XML_Char* name, const XML_Char**) {
  FindJob* job = job_of<FindJob>(parser);
  if (job->done || !walk_enter(&job->walk)) return;
  if (job->match_depth == 0 && job->walk.depth >= job->walk.root_depth &&
      name_is(name, job->ns_uri, job->local)) {
    job->match_depth = job->walk.depth;
  }
}

void XMLCALL on_find_end(void* parser, const XML_Char*) {
  FindJob* job = job_of<FindJob>(parser);
  if (!job->done && job->walk.depth == job->match_depth) {
    job->done = true;
    XML_StopParser(job->walk.parser, XML_FALSE);
  }
  walk_leave(&job->walk);
}

void XMLCALL on_find_text(void* parser, const XML_Char* bytes, int count) {
  FindJob* job = job_of<FindJob>(parser);
  if (!walk_text(&job->walk, bytes, count)) return;
  if (!job->done && job->match_depth != 0 && job->walk.depth == job->match_depth) {
    text_add(&job->text, bytes, count);
  }
}

// ---------------------------------------------------------------------------
// Capabilities

constexpr int kLeafSize = 32;  // longest value read, "application/pdf", + room + 1 for the NUL

// The values the capabilities reader takes from an element's text.
enum CapsLeaf {
  kLeafNone,
  kLeafColourMode,   // scan:ColorMode
  kLeafFormat,       // pwg:DocumentFormat, scan:DocumentFormatExt
  kLeafXResolution,  // scan:XResolution of a scan:DiscreteResolution
  kLeafRangeMin,     // scan:Min of a scan:XResolutionRange
  kLeafRangeMax,     // scan:Max
  kLeafRangeStep,    // scan:Step
  kLeafAdfOption,    // scan:AdfOption
};

struct SourceName {
  const char* local;  // caps element in the scan namespace
  int source;         // kSource*
};

constexpr SourceName kSourceNames[] = {
    {"PlatenInputCaps", kSourcePlaten},
    {"AdfSimplexInputCaps", kSourceFeeder},
    {"AdfDuplexInputCaps", kSourceDuplex},
};

struct ColourName {
  const char* name;
  uint8_t bit;
};

constexpr ColourName kColourNames[] = {
    {"RGB24", kColourRgb24},
    {"Grayscale8", kColourGrayscale8},
    {"BlackAndWhite1", kColourBlackAndWhite1},
};

struct FormatName {
  const char* type;  // media type, compared without letter case
  uint8_t bit;
};

constexpr FormatName kFormatNames[] = {
    {"application/pdf", kFormatBitPdf},
    {"image/jpeg", kFormatBitJpeg},
};

constexpr uint32_t kMaxDpi = UINT16_MAX;

constexpr int kMaxNamedProfiles = 16;  // profiles named for a ref="..." (devices name two or three)
constexpr int kProfileNameSize = 32;   // a profile's name, 31 bytes + 1 for the NUL

// A setting profile named by its name="..." attribute, for the sources
// that refer to it by ref="..." (HP Photosmart C4760).
struct NamedProfile {
  char name[kProfileNameSize];
  SourceCaps caps;  // what it lists; present 1 once read to its end tag
};

// A source's ref="..." to a named profile, resolved once the document has
// been read (the profile may be named after it).
struct ProfileRef {
  int source;  // kSource*
  char name[kProfileNameSize];
};

struct CapsJob {
  Walk walk;
  bool root_seen;        // the root element is scan:ScannerCapabilities
  int source;            // kSource* of the open caps element, or -1
  int source_depth;      // its depth
  SourceCaps open;       // what the open caps element listed so far
  int profile_depth;     // depth of the open scan:SettingProfile, else 0
  SourceCaps profile;    // what the open scan:SettingProfile listed so far
  char profile_name[kProfileNameSize];  // its name="...", "" when none
  NamedProfile named[kMaxNamedProfiles];
  int named_count;
  ProfileRef refs[kMaxNamedProfiles];
  int ref_count;
  int discrete_depth;    // depth of the open scan:DiscreteResolution, else 0
  int range_depth;       // depth of the open scan:XResolutionRange, else 0
  uint16_t range_min;    // the open range's values in dpi, 0 while unread
  uint16_t range_max;
  uint16_t range_step;
  bool adf_duplex;       // scan:AdfOption "Duplex" was listed
  int leaf;              // CapsLeaf of the open value element
  int leaf_depth;        // its depth
  char leaf_bytes[kLeafSize];
  Text leaf_text;
  SourceCaps read[kSourceCount];  // the sources read to their end tag
};

// A resolution or range value: decimal digits only, 1..kMaxDpi; 0 when the
// text is anything else.
uint16_t dpi_of(const char* text) {
  uint32_t value = 0;
  if (text[0] == '\0') return 0;
  for (const char* c = text; *c != '\0'; c++) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    if (value > kMaxDpi) return 0;
  }
  return static_cast<uint16_t>(value);
}

// Inserts `dpi` into the ascending list without repeats; a full list keeps
// its kMaxResolutions smallest values.
void add_resolution(SourceCaps* caps, uint16_t dpi) {
  int at = 0;
  while (at < caps->resolution_count && caps->resolutions[at] < dpi) at++;
  if (at < caps->resolution_count && caps->resolutions[at] == dpi) return;
  if (at == kMaxResolutions) return;
  int last = caps->resolution_count < kMaxResolutions ? caps->resolution_count : kMaxResolutions - 1;
  for (int i = last; i > at; i--) caps->resolutions[i] = caps->resolutions[i - 1];
  caps->resolutions[at] = dpi;
  if (caps->resolution_count < kMaxResolutions) caps->resolution_count++;
}

// Widens the range of `caps` to hold min..max (min >= 1, max >= min), with
// the smaller step.
void add_range(SourceCaps* caps, uint16_t min, uint16_t max, uint16_t step) {
  if (caps->range_min == 0) {
    caps->range_min = min;
    caps->range_max = max;
    caps->range_step = step;
    return;
  }
  if (min < caps->range_min) caps->range_min = min;
  if (max > caps->range_max) caps->range_max = max;
  if (step < caps->range_step) caps->range_step = step;
}

// Adds everything `from` lists to `into`.
void merge_source(SourceCaps* into, const SourceCaps* from) {
  into->present = 1;
  into->colour_modes |= from->colour_modes;
  into->formats |= from->formats;
  for (int i = 0; i < from->resolution_count; i++) add_resolution(into, from->resolutions[i]);
  if (from->range_min != 0) add_range(into, from->range_min, from->range_max, from->range_step);
}

// Takes the value of the value element that just ended.
void take_leaf(CapsJob* job) {
  text_finish(&job->leaf_text);
  if (job->leaf_text.full) return;  // longer than any value Quillet knows
  const char* value = job->leaf_bytes;
  switch (job->leaf) {
    case kLeafColourMode:
      for (const ColourName& c : kColourNames) {
        if (strcmp(value, c.name) == 0) job->profile.colour_modes |= c.bit;
      }
      break;
    case kLeafFormat:
      for (const FormatName& f : kFormatNames) {
        if (strcasecmp(value, f.type) == 0) job->profile.formats |= f.bit;
      }
      break;
    case kLeafXResolution: {
      uint16_t dpi = dpi_of(value);
      if (dpi != 0) add_resolution(&job->profile, dpi);
      break;
    }
    case kLeafRangeMin:
      job->range_min = dpi_of(value);
      break;
    case kLeafRangeMax:
      job->range_max = dpi_of(value);
      break;
    case kLeafRangeStep:
      job->range_step = dpi_of(value);
      break;
    case kLeafAdfOption:
      if (strcmp(value, "Duplex") == 0) job->adf_duplex = true;
      break;
    default:
      break;
  }
}

void start_leaf(CapsJob* job, int leaf) {
  job->leaf = leaf;
  job->leaf_depth = job->walk.depth;
  text_start(&job->leaf_text, job->leaf_bytes, sizeof job->leaf_bytes);
}

// An element inside an open scan:SettingProfile.
void start_profile_element(CapsJob* job, const XML_Char* name) {
  int depth = job->walk.depth;
  if (name_is(name, kNsScan, "ColorMode")) {
    start_leaf(job, kLeafColourMode);
  } else if (name_is(name, kNsPwg, "DocumentFormat") || name_is(name, kNsScan, "DocumentFormatExt")) {
    start_leaf(job, kLeafFormat);
  } else if (name_is(name, kNsScan, "DiscreteResolution")) {
    job->discrete_depth = depth;
  } else if (job->discrete_depth != 0 && name_is(name, kNsScan, "XResolution")) {
    start_leaf(job, kLeafXResolution);
  } else if (name_is(name, kNsScan, "XResolutionRange")) {
    job->range_depth = depth;
    job->range_min = 0;
    job->range_max = 0;
    job->range_step = 0;
  } else if (job->range_depth != 0 && name_is(name, kNsScan, "Min")) {
    start_leaf(job, kLeafRangeMin);
  } else if (job->range_depth != 0 && name_is(name, kNsScan, "Max")) {
    start_leaf(job, kLeafRangeMax);
  } else if (job->range_depth != 0 && name_is(name, kNsScan, "Step")) {
    start_leaf(job, kLeafRangeStep);
  }
}

// The value of the attribute `local` (in no namespace) among expat's
// name/value pairs, or nullptr.
const XML_Char* attribute(const XML_Char** attributes, const char* local) {
  for (int i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
    if (strcmp(attributes[i], local) == 0) return attributes[i + 1];
  }
  return nullptr;
}

// Copies an attribute value into a profile name; false when it is empty or
// longer than any name kept.
bool take_profile_name(char* out, const XML_Char* value) {
  if (value == nullptr) return false;
  size_t n = strlen(value);
  if (n == 0 || n >= static_cast<size_t>(kProfileNameSize)) return false;
  memcpy(out, value, n + 1);
  return true;
}

// A scan:SettingProfile opens: in a source, or outside one as a profile
// named for the sources' references. A reference (ref="...", no content of
// its own) is kept for the end of the document.
void start_profile(CapsJob* job, const XML_Char** attributes) {
  const XML_Char* ref = attribute(attributes, "ref");
  if (ref != nullptr) {
    if (job->source >= 0 && job->ref_count < kMaxNamedProfiles &&
        take_profile_name(job->refs[job->ref_count].name, ref)) {
      job->refs[job->ref_count].source = job->source;
      job->ref_count++;
    }
  }
  job->profile_depth = job->walk.depth;
  memset(&job->profile, 0, sizeof job->profile);
  if (!take_profile_name(job->profile_name, attribute(attributes, "name"))) job->profile_name[0] = '\0';
}

// The open scan:SettingProfile ended: what it listed goes to the open
// source, and under its name to the named profiles.
void end_profile(CapsJob* job) {
  job->profile_depth = 0;
  if (job->source >= 0) merge_source(&job->open, &job->profile);
  if (job->profile_name[0] != '\0' && job->named_count < kMaxNamedProfiles) {
    NamedProfile* named = &job->named[job->named_count++];
    memcpy(named->name, job->profile_name, sizeof named->name);
    named->caps = SourceCaps{};
    merge_source(&named->caps, &job->profile);
  }
}

// Adds each named profile that a source refers to to that source (a
// source read to its end tag; a name never defined adds nothing).
void resolve_profile_refs(CapsJob* job) {
  for (int r = 0; r < job->ref_count; r++) {
    const ProfileRef* ref = &job->refs[r];
    if (!job->read[ref->source].present) continue;
    for (int n = 0; n < job->named_count; n++) {
      if (strcmp(job->named[n].name, ref->name) == 0) {
        merge_source(&job->read[ref->source], &job->named[n].caps);
        break;
      }
    }
  }
}

void XMLCALL on_caps_start(void* parser, const XML_Char* name, const XML_Char** attributes) {
  CapsJob* job = job_of<CapsJob>(parser);
  if (!walk_enter(&job->walk)) return;
  int depth = job->walk.depth;
  if (depth < job->walk.root_depth || job->leaf != kLeafNone) return;
  if (depth == job->walk.root_depth) {
    job->root_seen = name_is(name, kNsScan, "ScannerCapabilities");
    if (!job->root_seen) XML_StopParser(job->walk.parser, XML_FALSE);
    return;
  }
  if (job->profile_depth == 0 && name_is(name, kNsScan, "SettingProfile")) {
    start_profile(job, attributes);
    return;
  }
  if (job->source < 0 && job->profile_depth == 0) {
    for (const SourceName& s : kSourceNames) {
      if (name_is(name, kNsScan, s.local)) {
        job->source = s.source;
        job->source_depth = depth;
        memset(&job->open, 0, sizeof job->open);
        return;
      }
    }
    if (name_is(name, kNsScan, "AdfOption")) start_leaf(job, kLeafAdfOption);
    return;
  }
  if (job->profile_depth != 0) start_profile_element(job, name);
}

void XMLCALL on_caps_end(void* parser, const XML_Char*) {
  CapsJob* job = job_of<CapsJob>(parser);
  int depth = job->walk.depth;
  walk_leave(&job->walk);
  if (job->leaf != kLeafNone) {
    if (depth == job->leaf_depth) {
      take_leaf(job);
      job->leaf = kLeafNone;
    }
    return;
  }
  if (depth == job->range_depth) {
    job->range_depth = 0;
    // A range without a step allows every value in it.
    uint16_t step = job->range_step != 0 ? job->range_step : 1;
    if (job->range_min != 0 && job->range_max >= job->range_min) {
      add_range(&job->profile, job->range_min, job->range_max, step);
    }
  } else if (depth == job->discrete_depth) {
    job->discrete_depth = 0;
  } else if (depth == job->profile_depth) {
    end_profile(job);
  } else if (job->source >= 0 && depth == job->source_depth) {
    merge_source(&job->read[job->source], &job->open);
    job->source = -1;
  }
}

void XMLCALL on_caps_text(void* parser, const XML_Char* bytes, int count) {
  CapsJob* job = job_of<CapsJob>(parser);
  if (!walk_text(&job->walk, bytes, count)) return;
  if (job->leaf != kLeafNone && job->walk.depth == job->leaf_depth) {
    text_add(&job->leaf_text, bytes, count);
  }
}

}  // namespace

int xml_find(const char* doc, size_t length, const char* ns_uri, const char* local, char* out,
             size_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  out[0] = '\0';
  if ((doc == nullptr && length > 0) || ns_uri == nullptr || local == nullptr) return 0;
  FindJob job{};
  job.ns_uri = ns_uri;
  job.local = local;
  text_start(&job.text, out, out_size);
  if (!parse_document(&job.walk, &job, doc, length, on_find_start, on_find_end, on_find_text) ||
      !job.done) {
    out[0] = '\0';
    return 0;
  }
  text_finish(&job.text);
  return job.text.used > 0 ? 1 : 0;
}

int xml_read_caps(const char* doc, size_t length, ScannerCaps* caps) {
  if (caps == nullptr) return 0;
  memset(caps, 0, sizeof *caps);
  if (doc == nullptr && length > 0) return 0;
  CapsJob job{};
  job.source = -1;
  if (!parse_document(&job.walk, &job, doc, length, on_caps_start, on_caps_end, on_caps_text) ||
      !job.root_seen) {
    return 0;
  }
  resolve_profile_refs(&job);
  // A device may name Duplex among its scan:AdfOptions and list no duplex
  // caps of its own: both sides then offer what one side does.
  if (job.adf_duplex && job.read[kSourceFeeder].present && !job.read[kSourceDuplex].present) {
    job.read[kSourceDuplex] = job.read[kSourceFeeder];
  }
  bool any = false;
  for (int i = 0; i < kSourceCount; i++) {
    if (job.read[i].present) any = true;
  }
  if (!any) return 0;
  caps->known = 1;
  for (int i = 0; i < kSourceCount; i++) caps->source[i] = job.read[i];
  return 1;
}

// ---------------------------------------------------------------------------
// The root element

namespace {

struct RootJob {
  Walk walk;
  bool old_escl;  // the root is ScannerCapabilities in the eSCL 1.0 namespace
};

void XMLCALL on_root_start(void* parser, const XML_Char* name, const XML_Char**) {
  RootJob* job = job_of<RootJob>(parser);
  if (!walk_enter(&job->walk)) return;
  if (job->walk.depth < job->walk.root_depth) return;
  job->old_escl = name_is(name, kNsScan10, "ScannerCapabilities");
  XML_StopParser(job->walk.parser, XML_FALSE);
}

void XMLCALL on_root_end(void* parser, const XML_Char*) { walk_leave(&job_of<RootJob>(parser)->walk); }

void XMLCALL on_root_text(void* parser, const XML_Char* bytes, int count) {
  walk_text(&job_of<RootJob>(parser)->walk, bytes, count);
}

// ---------------------------------------------------------------------------
// Status documents

// The scanner's own state reasons (outside scan:Jobs) that say it warms up.
bool names_warm_up(const char* reason) {
  for (const char* c = reason; *c != '\0'; c++) {
    if (strncasecmp(c, "warm", 4) == 0) return true;
  }
  return false;
}

struct StatusJob {
  Walk walk;
  StatusInfo* info;
  const char* job_path;    // the job whose entry is wanted, or nullptr
  size_t job_path_length;  // without a trailing '/'
  int jobs_depth;          // depth of the open scan:Jobs, else 0
  int entry_depth;         // depth of the open scan:JobInfo, else 0
  int leaf;                // kStatusLeaf* of the open value element
  int leaf_depth;
  char leaf_bytes[kLeafSize * 8];  // a pwg:JobUri: a job path of up to 255 bytes + 1 for the NUL
  Text leaf_text;
  JobEntry entry;          // the open scan:JobInfo's values
  bool entry_matches;      // its pwg:JobUri names the job
};

enum StatusLeaf {
  kStatusLeafNone,
  kStatusLeafState,        // pwg:State
  kStatusLeafAdf,          // scan:AdfState
  kStatusLeafReason,       // pwg:StateReason, scan:ScannerStateReason, pwg:JobStateReason outside a job
  kStatusLeafJobUri,       // pwg:JobUri of a scan:JobInfo
  kStatusLeafJobState,     // pwg:JobState
  kStatusLeafJobReason,    // pwg:JobStateReason of a scan:JobInfo
  kStatusLeafJobImages,    // pwg:ImagesToTransfer
};

// Whether a pwg:JobUri names the job's path: its path part (an absolute
// URI's scheme and host dropped) equal to it, one trailing '/' ignored.
bool uri_names_job(const char* uri, const char* path, size_t path_length) {
  const char* at = uri;
  const char* scheme_end = strstr(uri, "://");
  if (scheme_end != nullptr) {
    at = strchr(scheme_end + 3, '/');
    if (at == nullptr) return false;
  }
  size_t n = strlen(at);
  if (n > 1 && at[n - 1] == '/') n--;
  return n == path_length && memcmp(at, path, n) == 0;
}

// Copies a value into a kStatusValueSize field; a longer one is no value
// Quillet knows and is kept as "".
void keep_value(char* out, const char* value) {
  size_t n = strlen(value);
  if (n >= kStatusValueSize) n = 0;
  memcpy(out, value, n);
  out[n] = '\0';
}

void start_status_leaf(StatusJob* job, int leaf) {
  job->leaf = leaf;
  job->leaf_depth = job->walk.depth;
  text_start(&job->leaf_text, job->leaf_bytes, sizeof job->leaf_bytes);
}

void XMLCALL on_status_start(void* parser, const XML_Char* name, const XML_Char**) {
  StatusJob* job = job_of<StatusJob>(parser);
  if (!walk_enter(&job->walk)) return;
  int depth = job->walk.depth;
  if (depth <= job->walk.root_depth || job->leaf != kStatusLeafNone) return;
  if (job->entry_depth != 0) {
    if (name_is(name, kNsPwg, "JobUri")) start_status_leaf(job, kStatusLeafJobUri);
    else if (name_is(name, kNsPwg, "JobState")) start_status_leaf(job, kStatusLeafJobState);
    else if (name_is(name, kNsPwg, "JobStateReason")) start_status_leaf(job, kStatusLeafJobReason);
    else if (name_is(name, kNsPwg, "ImagesToTransfer")) start_status_leaf(job, kStatusLeafJobImages);
    return;
  }
  if (job->jobs_depth != 0) {
    if (name_is(name, kNsScan, "JobInfo")) {
      job->entry_depth = depth;
      job->entry = JobEntry{};
      job->entry_matches = false;
    }
    return;
  }
  if (name_is(name, kNsScan, "Jobs")) {
    job->jobs_depth = depth;
  } else if (depth == job->walk.root_depth + 1 && name_is(name, kNsPwg, "State")) {
    start_status_leaf(job, kStatusLeafState);
  } else if (name_is(name, kNsScan, "AdfState")) {
    start_status_leaf(job, kStatusLeafAdf);
  } else if (name_is(name, kNsPwg, "StateReason") || name_is(name, kNsScan, "ScannerStateReason") ||
             name_is(name, kNsPwg, "JobStateReason")) {
    start_status_leaf(job, kStatusLeafReason);
  }
}

void take_status_leaf(StatusJob* job) {
  text_finish(&job->leaf_text);
  const char* value = job->leaf_bytes;
  StatusInfo* info = job->info;
  switch (job->leaf) {
    case kStatusLeafState:
      if (info->state[0] == '\0') keep_value(info->state, value);
      break;
    case kStatusLeafAdf:
      if (info->adf_state[0] == '\0') keep_value(info->adf_state, value);
      break;
    case kStatusLeafReason:
      if (names_warm_up(value)) info->warming_up = 1;
      break;
    case kStatusLeafJobUri:
      job->entry_matches = job->job_path != nullptr &&
                           uri_names_job(value, job->job_path, job->job_path_length);
      break;
    case kStatusLeafJobState:
      keep_value(job->entry.state, value);
      break;
    case kStatusLeafJobReason:
      if (strcmp(value, "JobScanning") == 0) job->entry.scanning = 1;
      break;
    case kStatusLeafJobImages: {
      uint16_t images = dpi_of(value);  // digits only, up to 65535
      job->entry.images_to_transfer = images;
      break;
    }
    default:
      break;
  }
}

void XMLCALL on_status_end(void* parser, const XML_Char*) {
  StatusJob* job = job_of<StatusJob>(parser);
  int depth = job->walk.depth;
  walk_leave(&job->walk);
  if (job->leaf != kStatusLeafNone) {
    if (depth == job->leaf_depth) {
      take_status_leaf(job);
      job->leaf = kStatusLeafNone;
    }
    return;
  }
  if (depth == job->entry_depth) {
    job->entry_depth = 0;
    if (job->entry_matches && !job->info->job.found) {
      job->info->job = job->entry;
      job->info->job.found = 1;
    }
  } else if (depth == job->jobs_depth) {
    job->jobs_depth = 0;
  }
}

void XMLCALL on_status_text(void* parser, const XML_Char* bytes, int count) {
  StatusJob* job = job_of<StatusJob>(parser);
  if (!walk_text(&job->walk, bytes, count)) return;
  if (job->leaf != kStatusLeafNone && job->walk.depth == job->leaf_depth) {
    text_add(&job->leaf_text, bytes, count);
  }
}

}  // namespace

int xml_caps_escl_1_0(const char* doc, size_t length) {
  if (doc == nullptr) return 0;
  RootJob job{};
  if (!parse_document(&job.walk, &job, doc, length, on_root_start, on_root_end, on_root_text)) return 0;
  return job.old_escl ? 1 : 0;
}

int xml_read_status(const char* doc, size_t length, const char* job_path, StatusInfo* info) {
  if (info == nullptr) return 0;
  *info = StatusInfo{};
  if (doc == nullptr) return 0;
  StatusJob job{};
  job.info = info;
  job.job_path = job_path;
  if (job_path != nullptr) {
    job.job_path_length = strlen(job_path);
    if (job.job_path_length > 1 && job_path[job.job_path_length - 1] == '/') job.job_path_length--;
  }
  if (!parse_document(&job.walk, &job, doc, length, on_status_start, on_status_end, on_status_text)) {
    return 0;
  }
  return info->state[0] != '\0' ? 1 : 0;
}
