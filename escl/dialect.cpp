// The scan job in the dialect of real eSCL devices.
#include "escl/dialect.h"

#include <cstdio>
#include <cstring>


namespace {

// ---------------------------------------------------------------------------
// ScanSettings pieces, joined in this order: head, intent, input source,
// resolution, colour mode, duplex, margins, format, tail. The namespace URIs
// are those of the eSCL standard.
constexpr const char kSettingsHead[] =
    "<?xml version=\"1.1\" encoding=\"UTF-8\"?>"
    "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
    " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
    "<pwg:Version>2.6</pwg:Version>";
static_assert(sizeof kSettingsHead - 1 == 196, "the ScanSettings head is 196 bytes");

constexpr const char kSettingsMargins[] =
    "<scan:RiskyLeftMargin>30</scan:RiskyLeftMargin>"
    "<scan:RiskyRightMargin>0</scan:RiskyRightMargin>"
    "<scan:RiskyTopMargin>0</scan:RiskyTopMargin>"
    "<scan:RiskyBottomMargin>0</scan:RiskyBottomMargin>";
static_assert(sizeof kSettingsMargins - 1 == 189, "the margins are 189 bytes");

constexpr const char kSettingsTail[] = "</scan:ScanSettings>";

// One region, in 300ths of an inch, right after the version as the common
// clients send it: height, units, width, offsets.
constexpr const char kRegionFormat[] =
    "<pwg:ScanRegions><pwg:ScanRegion><pwg:Height>%d</pwg:Height>"
    "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
    "<pwg:Width>%d</pwg:Width><pwg:XOffset>%d</pwg:XOffset><pwg:YOffset>%d</pwg:YOffset>"
    "</pwg:ScanRegion></pwg:ScanRegions>";

// Per data-format entry: extended and plain format element, intent. The
// plain element is in the pwg namespace: a strict version-2.0 device looks
// for pwg:DocumentFormat only and sends its default format (often JPEG) when
// it finds none.
struct FormatPieces {
  const char* format_ext;
  const char* format_plain;
  const char* intent;
};
constexpr FormatPieces kFormatPieces[] = {
    {"<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>",
     "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>",
     "<scan:Intent>Document</scan:Intent>"},
    {"<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>",
     "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>",
     "<scan:Intent>Photo</scan:Intent>"},
};
static_assert(sizeof kFormatPieces / sizeof kFormatPieces[0] == kFormatCount,
              "one set of pieces per data-format entry");

// The X and Y resolution elements, the same dpi in both.
constexpr const char kResolutionFormat[] =
    "<scan:XResolution>%d</scan:XResolution><scan:YResolution>%d</scan:YResolution>";
constexpr int kMaxResolutionDpi = 65535;  // the largest value a capabilities list can hold

// Per resolution chooser entry (0 to 4), and the value for no entry.
constexpr int kResolutionEntryDpi[] = {100, 200, 300, 600, 1200};
constexpr int kResolutionEntryDpiCount = sizeof kResolutionEntryDpi / sizeof kResolutionEntryDpi[0];
constexpr int kNoResolutionEntryDpi = 300;

// Per "Source" entry: the input source element. Both sides is the feeder
// with the duplex element after the colour mode.
constexpr const char* const kInputSourcePieces[] = {
    "<pwg:InputSource>Platen</pwg:InputSource>",
    "<pwg:InputSource>Feeder</pwg:InputSource>",
    "<pwg:InputSource>Feeder</pwg:InputSource>",
};
static_assert(sizeof kInputSourcePieces / sizeof kInputSourcePieces[0] == kInputSourceCount,
              "one input source per Source entry");
constexpr int kSourceEntryBothSides = 2;
constexpr const char kDuplexPiece[] = "<scan:Duplex>true</scan:Duplex>";

// Per "Colour" entry: the colour mode element.
constexpr const char* const kColourModePieces[] = {
    "<scan:ColorMode>RGB24</scan:ColorMode>",
    "<scan:ColorMode>Grayscale8</scan:ColorMode>",
    "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>",
};
static_assert(sizeof kColourModePieces / sizeof kColourModePieces[0] == kColourCount,
              "one colour mode per Colour entry");

// Capability bits per chooser entry, and the capabilities source per
// "Source" entry.
constexpr uint8_t kColourEntryBits[kColourCount] = {kColourRgb24, kColourGrayscale8,
                                                         kColourBlackAndWhite1};
constexpr int kFormatEntryPdf = 0;   // "PDF"
constexpr int kFormatEntryJpeg = 1;  // "JPEG/Exif"
constexpr uint8_t kFormatEntryBits[kFormatCount] = {kFormatBitPdf, kFormatBitJpeg};
constexpr int kSourceEntryCaps[kInputSourceCount] = {kSourcePlaten, kSourceFeeder, kSourceDuplex};

constexpr const char kFormatNotOfferedFormat[] = "The scanner does not offer %s";

// Page signatures.
constexpr unsigned char kPdfSignature[] = {'%', 'P', 'D', 'F', '-'};
constexpr unsigned char kJpegSignature[] = {0xFF, 0xD8, 0xFF};

constexpr uint32_t kDefaultPortHttp = 80;
constexpr uint32_t kDefaultPortHttps = 443;
// Epson devices build their job Location from the Host header and break it
// when the port is missing, so they get it also at the default port.
constexpr const char kPortAlwaysPrefix[] = "EPSON";

// Appends `piece` to `body` (holding `*length` bytes of `size`). false when
// it and its NUL do not fit.
bool append_piece(char* body, size_t size, size_t* length, const char* piece) {
  size_t n = strlen(piece);
  if (*length + n >= size) return false;
  memcpy(body + *length, piece, n);
  *length += n;
  body[*length] = '\0';
  return true;
}

// The mask of the first `count` entries.
uint32_t all_entries(int count) { return (1u << count) - 1u; }

// The capabilities of the source of a "Source" entry, or nullptr when caps
// are not read, the entry is not a source, or the document lists it not.
const SourceCaps* listed_source(const ScannerCaps* caps, int source_index) {
  if (caps == nullptr || caps->known == 0) return nullptr;
  int source = caps_source_for_entry(source_index);
  if (source < 0) return nullptr;
  const SourceCaps* listed = &caps->source[source];
  return listed->present != 0 ? listed : nullptr;
}

// The mask of the entries whose capability bit is in `bits`; all `count`
// entries when `bits` names none of them.
uint32_t entries_of_bits(uint8_t bits, const uint8_t* entry_bits, int count) {
  uint32_t mask = 0;
  for (int i = 0; i < count; i++) {
    if ((bits & entry_bits[i]) != 0) mask |= 1u << i;
  }
  return mask != 0 ? mask : all_entries(count);
}

// Keeps `candidate` in *best when it is nearer to `chosen` than *best, or as
// near and lower; *best of 0 holds nothing yet.
void keep_nearer(int chosen, int candidate, int* best) {
  if (candidate <= 0) return;
  if (*best == 0) {
    *best = candidate;
    return;
  }
  int distance = candidate > chosen ? candidate - chosen : chosen - candidate;
  int best_distance = *best > chosen ? *best - chosen : chosen - *best;
  if (distance < best_distance || (distance == best_distance && candidate < *best)) {
    *best = candidate;
  }
}

// true when `text` starts with `prefix`, ASCII letters compared in any case
// (whatever the locale: a model name or a URL scheme is ASCII).
bool starts_with_nocase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; text++, prefix++) {
    unsigned char t = static_cast<unsigned char>(*text);
    unsigned char p = static_cast<unsigned char>(*prefix);
    if (t >= 'a' && t <= 'z') t = static_cast<unsigned char>(t - 'a' + 'A');
    if (p >= 'a' && p <= 'z') p = static_cast<unsigned char>(p - 'a' + 'A');
    if (t != p) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. ScanSettings body

int32_t compose_scan_settings(char* body, size_t size, int32_t version_major,
                              int32_t version_minor, int format_index, int resolution_dpi,
                              int colour_index, int source_index, const ScanArea* region) {
  if (body == nullptr || size == 0) return 0;
  body[0] = '\0';
  if (format_index < 0 || format_index >= kFormatCount) return 0;
  if (colour_index < 0 || colour_index >= kColourCount) return 0;
  if (source_index < 0 || source_index >= kInputSourceCount) return 0;
  if (resolution_dpi <= 0 || resolution_dpi > kMaxResolutionDpi) return 0;

  const FormatPieces& pieces = kFormatPieces[format_index];
  // Versions 2.1 and later within a major version above 1 take the
  // extended element; 2.0, 3.0 and 1.x the plain one.
  const char* format = version_major > 1 && version_minor > 0 ? pieces.format_ext
                                                              : pieces.format_plain;

  // Two numbers of at most five digits and the four tags: 84 bytes + 1.
  char resolution[96];
  int n = snprintf(resolution, sizeof resolution, kResolutionFormat, resolution_dpi,
                   resolution_dpi);
  if (n < 0 || static_cast<size_t>(n) >= sizeof resolution) return 0;

  // Four numbers of at most five digits and the tags: 267 bytes + 1.
  char area[288] = "";
  if (region != nullptr && region->set != 0) {
    n = snprintf(area, sizeof area, kRegionFormat, region->height, region->width, region->x,
                 region->y);
    if (n < 0 || static_cast<size_t>(n) >= sizeof area) return 0;
  }

  const char* duplex = source_index == kSourceEntryBothSides ? kDuplexPiece : "";
  size_t length = 0;
  if (!append_piece(body, size, &length, kSettingsHead) ||
      !append_piece(body, size, &length, area) ||
      !append_piece(body, size, &length, pieces.intent) ||
      !append_piece(body, size, &length, kInputSourcePieces[source_index]) ||
      !append_piece(body, size, &length, resolution) ||
      !append_piece(body, size, &length, kColourModePieces[colour_index]) ||
      !append_piece(body, size, &length, duplex) ||
      !append_piece(body, size, &length, kSettingsMargins) ||
      !append_piece(body, size, &length, format) ||
      !append_piece(body, size, &length, kSettingsTail)) {
    body[0] = '\0';
    return 0;
  }
  return static_cast<int32_t>(length);
}

int resolution_dpi_for_entry(int resolution_index) {
  if (resolution_index == -1) return kNoResolutionEntryDpi;
  if (resolution_index < 0 || resolution_index >= kResolutionEntryDpiCount) return 0;
  return kResolutionEntryDpi[resolution_index];
}

// ---------------------------------------------------------------------------
// 2. Job address
//
// Location = path / scheme "://" authority [path]
// scheme   = "http" / "https" (any letter case)
// authority: up to the first '/', a bracketed host ("[...]") skipped whole
//
// Requests go to the scanner's known address, so only the path is kept:
// Xerox B205/B215 send an absolute URL with a broken IPv6 host, others one
// with a host and port that need not be reachable. Some HP devices end the
// path with '/' ("/eSCL/ScanJobs/2/"), which would give "//NextDocument".

int32_t job_path_from_location(char* path, size_t size, const char* location) {
  if (path == nullptr || size == 0) return kJobPathNoRoom;
  path[0] = '\0';
  if (location == nullptr) return kJobPathUnusable;

  size_t length = strnlen(location, kMaxLocationLength + 1);
  if (length > static_cast<size_t>(kMaxLocationLength)) return kJobPathUnusable;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(location[i]);
    // A control character or space would end or split the request line.
    if (c <= 0x20 || c == 0x7F) return kJobPathUnusable;
  }

  const char* start = location;
  if (location[0] != '/') {
    const char* after_scheme = nullptr;
    if (starts_with_nocase(location, "http://")) {
      after_scheme = location + strlen("http://");
    } else if (starts_with_nocase(location, "https://")) {
      after_scheme = location + strlen("https://");
    } else {
      return kJobPathUnusable;
    }
    const char* authority_end = after_scheme;
    if (*authority_end == '[') {
      const char* close = strchr(authority_end, ']');
      // An unclosed bracket is a broken host too: its path still starts at
      // the first '/', which no IPv6 address contains.
      if (close != nullptr) authority_end = close;
    }
    start = strchr(authority_end, '/');
    if (start == nullptr) return kJobPathUnusable;
  }

  size_t path_length = strlen(start);
  if (path_length > 0 && start[path_length - 1] == '/') path_length--;
  if (path_length == 0) return kJobPathUnusable;
  if (path_length >= size) return kJobPathNoRoom;
  memcpy(path, start, path_length);
  path[path_length] = '\0';
  return static_cast<int32_t>(path_length);
}

// ---------------------------------------------------------------------------
// 3. Host header

int32_t host_header(char* out, size_t size, const char* address, uint32_t port, int32_t scheme,
                    const char* make_and_model) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (address == nullptr) return 0;
  uint32_t default_port = scheme == kSchemeHttps ? kDefaultPortHttps : kDefaultPortHttp;
  bool port_always =
      make_and_model != nullptr && starts_with_nocase(make_and_model, kPortAlwaysPrefix);
  int n;
  if (port != default_port || port_always) {
    n = snprintf(out, size, "%s:%u", address, static_cast<unsigned>(port));
  } else {
    n = snprintf(out, size, "%s", address);
  }
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return 0;
  }
  return n;
}

// ---------------------------------------------------------------------------
// 4. Choices against what the scanner offers

int caps_source_for_entry(int source_index) {
  if (source_index < 0 || source_index >= kInputSourceCount) return -1;
  return kSourceEntryCaps[source_index];
}

uint32_t source_entries_available(const ScannerCaps* caps) {
  if (caps == nullptr || caps->known == 0) return all_entries(kInputSourceCount);
  uint32_t mask = 0;
  for (int i = 0; i < kInputSourceCount; i++) {
    if (caps->source[kSourceEntryCaps[i]].present != 0) mask |= 1u << i;
  }
  return mask != 0 ? mask : all_entries(kInputSourceCount);
}

uint32_t colour_entries_available(const ScannerCaps* caps, int source_index) {
  const SourceCaps* listed = listed_source(caps, source_index);
  if (listed == nullptr) return all_entries(kColourCount);
  return entries_of_bits(listed->colour_modes, kColourEntryBits, kColourCount);
}

uint32_t format_entries_available(const ScannerCaps* caps, int source_index) {
  const SourceCaps* listed = listed_source(caps, source_index);
  if (listed == nullptr) return all_entries(kFormatCount);
  return entries_of_bits(listed->formats, kFormatEntryBits, kFormatCount);
}

int entry_in_use(uint32_t available, int chosen, int count) {
  if (chosen >= 0 && chosen < count && (available & (1u << chosen)) != 0) return chosen;
  for (int i = 0; i < count; i++) {
    if ((available & (1u << i)) != 0) return i;
  }
  return -1;
}

int source_entry_in_use(const ScannerCaps* caps, int chosen_source) {
  return entry_in_use(source_entries_available(caps), chosen_source, kInputSourceCount);
}

int colour_entry_in_use(const ScannerCaps* caps, int source_in_use, int chosen_colour) {
  // A colour the scanner lacks gives way to the nearest it has: black and
  // white to grey before colour (a page of text stays a small grey page,
  // not a colour one), grey to colour before black and white (nothing of
  // the page is lost), colour to grey.
  static constexpr int kNearest[kColourCount][kColourCount] = {
      {0, 1, 2},  // Colour: Grey, then Black and White
      {1, 0, 2},  // Grey: Colour, then Black and White
      {2, 1, 0},  // Black and White: Grey, then Colour
  };
  uint32_t available = colour_entries_available(caps, source_in_use);
  if (chosen_colour < 0 || chosen_colour >= kColourCount) {
    return entry_in_use(available, chosen_colour, kColourCount);
  }
  for (int entry : kNearest[chosen_colour]) {
    if ((available >> entry) & 1u) return entry;
  }
  return -1;
}

int resolution_to_send(const ScannerCaps* caps, int source_in_use, int chosen_dpi) {
  const SourceCaps* listed = listed_source(caps, source_in_use);
  if (listed == nullptr) return chosen_dpi;

  int best = 0;
  int count = listed->resolution_count < kMaxResolutions ? listed->resolution_count
                                                         : kMaxResolutions;
  for (int i = 0; i < count; i++) {
    if (listed->resolutions[i] == chosen_dpi) return chosen_dpi;
    keep_nearer(chosen_dpi, listed->resolutions[i], &best);
  }

  int low = listed->range_min;
  int high = listed->range_max;
  int step = listed->range_step > 0 ? listed->range_step : 1;
  if (high > 0 && low <= high) {
    // The last value on the step within the range, and the on-step values
    // on both sides of the chosen one.
    int top = low + (high - low) / step * step;
    if (chosen_dpi <= low) {
      keep_nearer(chosen_dpi, low, &best);
    } else if (chosen_dpi >= top) {
      keep_nearer(chosen_dpi, top, &best);
    } else {
      int below = low + (chosen_dpi - low) / step * step;
      if (below == chosen_dpi) return chosen_dpi;
      keep_nearer(chosen_dpi, below, &best);
      keep_nearer(chosen_dpi, below + step, &best);
    }
  }
  return best > 0 ? best : chosen_dpi;
}

int format_offered(const ScannerCaps* caps, int source_in_use, int format_index) {
  if (format_index < 0 || format_index >= kFormatCount) return 0;
  return (format_entries_available(caps, source_in_use) & (1u << format_index)) != 0 ? 1 : 0;
}

int32_t format_not_offered_message(char* out, size_t size, int format_index) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (format_index < 0 || format_index >= kFormatCount) return 0;
  int n = snprintf(out, size, kFormatNotOfferedFormat, output_dataformat[format_index]);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return 0;
  }
  return n;
}

// ---------------------------------------------------------------------------
// 5. Page content
//
// AirSane answered 200 with a 375-byte text body in place of a PDF; a
// device that ignores the format element sends its default one.

int sniff_page(const unsigned char* head, size_t length, int format_index) {
  if (head == nullptr || format_index < 0 || format_index >= kFormatCount) {
    return kPageNotStored;
  }
  bool pdf =
      length >= sizeof kPdfSignature && memcmp(head, kPdfSignature, sizeof kPdfSignature) == 0;
  bool jpeg =
      length >= sizeof kJpegSignature && memcmp(head, kJpegSignature, sizeof kJpegSignature) == 0;
  if (!pdf && !jpeg) return kPageNotStored;
  int is_format = pdf ? kFormatEntryPdf : kFormatEntryJpeg;
  return is_format == format_index ? kPageKeep : kPageOtherFormat;
}

// ---------------------------------------------------------------------------
// 6. Asking again

int job_post_ask_again(int status, int retries_done) {
  return status == 503 && retries_done < kJobBusyRetries ? 1 : 0;
}

int first_page_ask_again(int status, int pages_stored, long ms_first_answer, int retries_done) {
  if (status != 404 && status != 410) return 0;
  if (pages_stored != 0) return 0;
  if (ms_first_answer < 0 || ms_first_answer > kEarlyPageWindowMs) return 0;
  return retries_done < kEarlyPageRetries ? 1 : 0;
}

int page_limit_for_source(int source_in_use) {
  int source = caps_source_for_entry(source_in_use);
  return source == kSourceFeeder || source == kSourceDuplex ? kFeederPageLimit : kFlatbedPageLimit;
}
