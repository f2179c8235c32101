#include "sim/sim_escl.h"

#include <QString>
#include <QXmlStreamReader>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "sim/sim_render.h"

namespace {

// Both platen limits are advertised by input_caps and used by read_settings to cut regions, so
// what is promised and what is done stay in step.
constexpr int kMaxWidth = 2550;    // platen width in 1/300 inch: 8.5 inch (Letter)
constexpr int kMaxHeight = 3508;   // platen height in 1/300 inch: 297 mm (A4)
// input_caps writes this value as the literal 16 in MinWidth and MinHeight; change all three
// together.
constexpr int kMinSize = 16;       // smallest region side in 1/300 inch
// Used when a request names no resolution, and as the Normal value of an advertised range that
// contains it.
constexpr int kDefaultResolution = 300;
// Only advertised; the number of sheets a feeder job scans comes from adf_sheets.
constexpr int kFeederCapacity = 50;                      // sheets, as office feeders hold
constexpr size_t kLongestLocation = 255;                 // the longest Location a client accepts
constexpr size_t kTextPageSize = 375;                    // AirSane's text body in place of a PDF
const char kBrokenIpv6Host[] = "fe80::217:c8ff:fe12:3456";  // no brackets, as Xerox B205/B215
// Also the limit of what can be reached: once a job is dropped from the list, requests for it get
// 404.
constexpr size_t kMaxJobsKept = 64;                      // jobs listed in the status document
constexpr size_t kCacheBytes = 512ull * 1024 * 1024;     // rendered pages kept for reuse
constexpr long long kMib = 1024 * 1024;

// dress() searches for this exact text, with a space before it, to remove the declarations, so
// documents must insert it unchanged.
const char kNamespaces[] =
    "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
    "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"";
const char kPwgNamespace[] = "http://www.pwg.org/schemas/2010/12/sm";

// A job starts in Processing and leaves it once, for Completed or Canceled; neither of those is
// left again.
enum class JobState { Processing, Completed, Canceled };

struct Job {
  int number = 0;
  std::string uuid;
  SimPage page;              // settings of its pages; `number` is set per page
  int pages_sent = 0;        // pages delivered so far
  int busy_given = 0;        // 503 replies given for the page now due
  JobState state = JobState::Processing;
  long long created = 0;     // monotonic seconds
  long long created_ms = 0;  // monotonic milliseconds
  int total = 0;             // pages this job gives
  int requests = 0;          // NextDocument requests so far
  bool feeder_empty = false; // a feeder job on an empty feeder
  bool text_pages = false;   // pages are a text body (a job without colour mode, AirSane)
  int later_given = 0;       // 404 replies given for the later page now due (--later-404)
};

struct EsclState {
  const SimOptions* options = nullptr;
  std::vector<Job> jobs;     // oldest first
  int jobs_made = 0;
  int pages_total = 0;       // pages delivered over all jobs
  int posts = 0;             // scan-job requests so far
  std::map<std::string, SimBytes> cache;
  std::deque<std::string> cache_order;
  size_t cache_bytes = 0;
  long long warm_from_ms = -1;  // the first status request (--warm-up), -1 before it
};
EsclState escl;

// The monotonic clock keeps ages correct when the wall clock is set during a run.
long long now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// The nanoseconds are cut, not rounded: 2 s and 345678901 ns give 2345.
long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The eSCL root below the host: "/eSCL", or "" for a service at "/".
std::string root_path() {
  // The option holds the root without its leading slash, so "eSCL" becomes "/eSCL".
  const std::string& root = escl.options->root;
  return root.empty() ? std::string() : "/" + root;
}

// Builds the addresses handed to clients and also matches incoming paths, so a job's address
// always leads back to it.
std::string jobs_path() { return root_path() + "/ScanJobs"; }

// 1 while a job is neither read to its end nor deleted.
bool processing() {
  for (const Job& job : escl.jobs) {
    if (job.state == JobState::Processing) return true;
  }
  return false;
}

// The comparison is exact, letter case included; read_settings therefore brings known format names
// to their listed spelling first.
bool offers(const std::vector<std::string>& list, const std::string& value) {
  for (const std::string& item : list) {
    if (item == value) return true;
  }
  return false;
}

// Works on one input character at a time, so the "&" of an entity just added is not escaped again:
// "A<B&C" gives "A&lt;B&amp;C".
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// `value` goes in as it stands. That allows nested elements, and it leaves the escaping of free
// text to the caller.
std::string element(const char* name, const std::string& value) {
  return std::string("<") + name + ">" + value + "</" + name + ">";
}

// The smallest and largest listed resolution.
void resolution_bounds(int& low, int& high) {
  // 0 stands for "none seen yet", so an empty list gives 0 and 0, while 300, 75, 600 gives 75 and
  // 600.
  low = high = 0;
  for (int r : escl.options->resolutions) {
    if (low == 0 || r < low) low = r;
    if (r > high) high = r;
  }
}

// In range mode every whole value between the bounds counts, as the advertised step of 1 says:
// with 75 and 600 listed, 301 is accepted there but refused in list mode.
bool resolution_offered(int dpi) {
  if (escl.options->resolution_range) {
    int low = 0, high = 0;
    resolution_bounds(low, high);
    return dpi >= low && dpi <= high;
  }
  for (int r : escl.options->resolutions) {
    if (r == dpi) return true;
  }
  return false;
}

// One input source's capabilities: size, the setting profile (colour
// modes, formats, resolutions of the options), intents.
std::string input_caps(const char* tag) {
  const SimOptions& o = *escl.options;
  std::string modes, formats, resolutions;
  for (const std::string& mode : o.color_modes) {
    modes += "\t\t\t\t\t\t" + element("scan:ColorMode", mode) + "\n";
  }
  for (const std::string& format : o.formats) {
    formats += "\t\t\t\t\t\t" + element("pwg:DocumentFormat", format) + "\n";
  }
  for (const std::string& format : o.formats) {
    formats += "\t\t\t\t\t\t" + element("scan:DocumentFormatExt", format) + "\n";
  }
  int min_resolution = 0, max_resolution = 0;
  resolution_bounds(min_resolution, max_resolution);
  if (o.resolution_range) {
    const int normal = resolution_offered(kDefaultResolution) ? kDefaultResolution : min_resolution;
    std::string range = element("scan:Min", std::to_string(min_resolution)) +
                        element("scan:Max", std::to_string(max_resolution)) +
                        element("scan:Normal", std::to_string(normal)) + element("scan:Step", "1");
    resolutions = "\t\t\t\t\t\t<scan:ResolutionRange>\n"
                  "\t\t\t\t\t\t\t" + element("scan:XResolutionRange", range) + "\n" +
                  "\t\t\t\t\t\t\t" + element("scan:YResolutionRange", range) + "\n" +
                  "\t\t\t\t\t\t</scan:ResolutionRange>\n";
  } else {
    resolutions = "\t\t\t\t\t\t<scan:DiscreteResolutions>\n";
    for (int r : o.resolutions) {
      resolutions += "\t\t\t\t\t\t\t<scan:DiscreteResolution>" +
                     element("scan:XResolution", std::to_string(r)) +
                     element("scan:YResolution", std::to_string(r)) +
                     "</scan:DiscreteResolution>\n";
    }
    resolutions += "\t\t\t\t\t\t</scan:DiscreteResolutions>\n";
  }
  const std::string t = std::string("\t\t") + "<scan:" + tag + ">\n";
  const std::string sizes =
      o.no_sizes ? std::string()
                 : "\t\t\t<scan:MinWidth>" + std::to_string(kMinSize) + "</scan:MinWidth>\n"
                   "\t\t\t<scan:MaxWidth>" + std::to_string(kMaxWidth) + "</scan:MaxWidth>\n"
                   "\t\t\t<scan:MinHeight>" + std::to_string(kMinSize) + "</scan:MinHeight>\n"
                   "\t\t\t<scan:MaxHeight>" + std::to_string(kMaxHeight) + "</scan:MaxHeight>\n";
  return t + sizes +
         "\t\t\t<scan:MaxScanRegions>1</scan:MaxScanRegions>\n"
         "\t\t\t<scan:SettingProfiles>\n"
         "\t\t\t\t<scan:SettingProfile>\n"
         "\t\t\t\t\t<scan:ColorModes>\n" + modes +
         "\t\t\t\t\t</scan:ColorModes>\n"
         "\t\t\t\t\t<scan:ContentTypes>\n"
         "\t\t\t\t\t\t<pwg:ContentType>Photo</pwg:ContentType>\n"
         "\t\t\t\t\t\t<pwg:ContentType>Text</pwg:ContentType>\n"
         "\t\t\t\t\t\t<pwg:ContentType>TextAndPhoto</pwg:ContentType>\n"
         "\t\t\t\t\t</scan:ContentTypes>\n"
         "\t\t\t\t\t<scan:DocumentFormats>\n" + formats +
         "\t\t\t\t\t</scan:DocumentFormats>\n"
         "\t\t\t\t\t<scan:SupportedResolutions>\n" +
         resolutions +
         "\t\t\t\t\t</scan:SupportedResolutions>\n"
         "\t\t\t\t\t<scan:ColorSpaces>\n"
         "\t\t\t\t\t\t<scan:ColorSpace>RGB</scan:ColorSpace>\n"
         "\t\t\t\t\t</scan:ColorSpaces>\n"
         "\t\t\t\t</scan:SettingProfile>\n"
         "\t\t\t</scan:SettingProfiles>\n"
         "\t\t\t<scan:SupportedIntents>\n"
         "\t\t\t\t<scan:Intent>Document</scan:Intent>\n"
         "\t\t\t\t<scan:Intent>TextAndGraphic</scan:Intent>\n"
         "\t\t\t\t<scan:Intent>Photo</scan:Intent>\n"
         "\t\t\t\t<scan:Intent>Preview</scan:Intent>\n"
         "\t\t\t</scan:SupportedIntents>\n"
         "\t\t\t<scan:MaxOpticalXResolution>" + std::to_string(max_resolution) +
         "</scan:MaxOpticalXResolution>\n"
         "\t\t\t<scan:MaxOpticalYResolution>" + std::to_string(max_resolution) +
         "</scan:MaxOpticalYResolution>\n"
         "\t\t\t<scan:RiskyLeftMargin>0</scan:RiskyLeftMargin>\n"
         "\t\t\t<scan:RiskyRightMargin>0</scan:RiskyRightMargin>\n"
         "\t\t\t<scan:RiskyTopMargin>0</scan:RiskyTopMargin>\n"
         "\t\t\t<scan:RiskyBottomMargin>0</scan:RiskyBottomMargin>\n"
         "\t\t</scan:" + tag + ">\n";
}

std::string capabilities_document() {
  const SimOptions& o = *escl.options;
  std::string adf;
  // A negative sheet count means a device without a feeder. 0 is an empty feeder, which is still
  // advertised.
  if (o.adf_sheets >= 0) {
    adf = "\t<scan:Adf>\n" + input_caps("AdfSimplexInputCaps") +
          (o.adf_duplex ? input_caps("AdfDuplexInputCaps") : std::string()) +
          "\t\t" + element("scan:FeederCapacity", std::to_string(kFeederCapacity)) + "\n" +
          "\t\t<scan:AdfOptions>\n"
          "\t\t\t<scan:AdfOption>DetectPaperLoaded</scan:AdfOption>\n" +
          (o.adf_duplex ? "\t\t\t<scan:AdfOption>Duplex</scan:AdfOption>\n" : "") +
          "\t\t</scan:AdfOptions>\n"
          "\t</scan:Adf>\n";
  }
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<scan:ScannerCapabilities " + kNamespaces + ">\n" +
         "\t" + element("pwg:Version", escape(o.version)) + "\n" +
         "\t" + element("pwg:MakeAndModel", escape(o.make_model)) + "\n" +
         "\t" + element("pwg:SerialNumber", escape(o.serial)) + "\n" +
         "\t<scan:UUID>a1b2c3d4-0000-4000-8000-000000000000</scan:UUID>\n"
         "\t<scan:Platen>\n" + input_caps("PlatenInputCaps") +
         "\t</scan:Platen>\n" + adf +
         "</scan:ScannerCapabilities>\n";
}

// The switch names every state; the return after it serves only a value outside the enumeration.
const char* job_state_text(JobState state) {
  switch (state) {
    case JobState::Processing: return "Processing";
    case JobState::Completed: return "Completed";
    case JobState::Canceled: return "Canceled";
  }
  return "Processing";
}

const char* job_reason_text(JobState state) {
  switch (state) {
    case JobState::Processing: return "JobScanning";
    case JobState::Completed: return "JobCompletedSuccessfully";
    case JobState::Canceled: return "JobCanceledByUser";
  }
  return "JobScanning";
}

// Whether the scanner still warms up (--warm-up): from the first status
// request on, as a device woken by it.
bool warming_up() {
  if (escl.options->warm_up_ms <= 0) return false;
  if (escl.warm_from_ms < 0) return false;
  return now_ms() - escl.warm_from_ms < escl.options->warm_up_ms;
}

// The pwg:State the status document gives.
std::string status_state() {
  const SimOptions& o = *escl.options;
  if (warming_up()) return "Testing";
  return o.one_job && processing() ? "Processing" : o.state;
}

std::string status_document() {
  const SimOptions& o = *escl.options;
  std::string jobs;
  long long now = now_seconds();
  // Newest job first, as scanners list them.
  for (auto it = escl.jobs.rbegin(); it != escl.jobs.rend(); ++it) {
    const Job& job = *it;
    int left = job.state == JobState::Processing ? job.total - job.pages_sent : 0;
    jobs += "\t\t<scan:JobInfo>\n"
            "\t\t\t" + element("pwg:JobUri", jobs_path() + "/" + job.uuid) + "\n" +
            "\t\t\t" + element("pwg:JobUuid", job.uuid) + "\n" +
            "\t\t\t" + element("scan:Age", std::to_string(now - job.created)) + "\n" +
            "\t\t\t" + element("pwg:ImagesCompleted", std::to_string(job.pages_sent)) + "\n" +
            "\t\t\t" + element("pwg:ImagesToTransfer", std::to_string(left > 0 ? 1 : 0)) + "\n" +
            "\t\t\t" + element("pwg:JobState", job_state_text(job.state)) + "\n" +
            "\t\t\t<pwg:JobStateReasons>\n"
            "\t\t\t\t" + element("pwg:JobStateReason", job_reason_text(job.state)) + "\n" +
            "\t\t\t</pwg:JobStateReasons>\n"
            "\t\t</scan:JobInfo>\n";
  }
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<scan:ScannerStatus " + kNamespaces + ">\n" +
         "\t" + element("pwg:Version", escape(o.version)) + "\n" +
         "\t" + element("pwg:State", escape(status_state())) + "\n" +
         (o.adf_sheets < 0 ? std::string()
                           : "\t" + element("scan:AdfState", !o.adf_state.empty() ? escape(o.adf_state)
                                                              : o.adf_sheets > 0   ? "ScannerAdfLoaded"
                                                                                   : "ScannerAdfEmpty") +
                                 "\n") +
         (jobs.empty() ? std::string("\t<scan:Jobs/>\n") : "\t<scan:Jobs>\n" + jobs + "\t</scan:Jobs>\n") +
         "</scan:ScannerStatus>\n";
}

// Folds only A to Z, so the result does not depend on the locale.
bool equal_nocase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // Both strings must end together, or "image/jp" would match "image/jpeg".
  return i == a.size() && b[i] == '\0';
}

// Keeps an absent value apart from a bad one: "" gives `fallback`, while "300dpi", "-5" and
// "2000000" give -1. Callers must treat -1 as a refusal, not as a number.
int parse_int(const std::string& text, int fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  // A value too large for long comes back as LONG_MAX, which the upper limit below turns into -1
  // as well.
  long v = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v < 0 || v > 1000000) return -1;
  return static_cast<int>(v);
}

// The text of the first element `local` in the namespace `uri`, matched by
// namespace as a strict device's XML parser does; empty when there is none
// or the document breaks before it.
std::string xml_value_ns(const std::string& document, const char* uri, const char* local) {
  // An XML 1.0 processor reads a document that declares another 1.x version
  // as 1.0 (XML 1.0, fifth edition, 2.8); QXmlStreamReader refuses it, so
  // the declaration's version="1.1" (as Quillet and others send) is read
  // as 1.0.
  std::string doc = document;
  const std::string declared = "<?xml version=\"1.1\"";
  // The text before the version number, up to and including the quote, is 15 characters long, so
  // exactly the 3 characters "1.1" are replaced and nothing after them moves.
  if (doc.compare(0, declared.size(), declared) == 0) doc.replace(15, 3, "1.0");
  QXmlStreamReader reader(QByteArray::fromStdString(doc));
  while (!reader.atEnd() && !reader.hasError()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) continue;
    // The prefix plays no part here: an element matches under any prefix bound to `uri`, and one
    // whose prefix is bound elsewhere does not.
    if (reader.namespaceUri() == QLatin1String(uri) && reader.name() == QLatin1String(local)) {
      // readElementText raises an error when it meets a child element, so an element with nested
      // markup gives an empty value. The first match decides; later ones are not tried.
      QString text = reader.readElementText();
      return reader.hasError() ? std::string() : text.trimmed().toStdString();
    }
  }
  return std::string();
}

// What a job asks for beyond the page itself.
struct JobAsk {
  // Left false when no source is named, which makes the job a platen scan.
  bool feeder = false;   // pwg:InputSource Feeder
  // Only set together with `feeder`; a Duplex element in a platen request is ignored.
  bool duplex = false;   // scan:Duplex true
  bool text_pages = false;  // no colour mode, and the device answers with text
};

// The document as the options dress it: other prefixes for the two
// namespaces, or no declarations at all.
std::string dress(std::string doc) {
  const SimOptions& o = *escl.options;
  // Each search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again and the loop ends.
  auto replace_all = [&doc](const std::string& from, const std::string& to) {
    for (size_t at = doc.find(from); at != std::string::npos; at = doc.find(from, at + to.size())) {
      doc.replace(at, from.size(), to);
    }
  };
  // Must come before the renaming below, since kNamespaces is spelled with the standard prefixes
  // and would no longer be found afterwards.
  if (o.xml_undeclared) replace_all(std::string(" ") + kNamespaces, "");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"scan", o.scan_prefix},
                                 std::pair<std::string, std::string>{"pwg", o.pwg_prefix}}) {
    if (from == to) continue;
    // Matching the bracket and the colon limits the change to tags: with "s" for scan,
    // "<scan:Jobs>" becomes "<s:Jobs>", and text between tags stays.
    replace_all("<" + from + ":", "<" + to + ":");
    replace_all("</" + from + ":", "</" + to + ":");
    replace_all("xmlns:" + from + "=", "xmlns:" + to + "=");
  }
  return doc;
}

// Reads the ScanSettings into `page`. Returns 0 with the HTTP status in
// `status` when the settings ask for something this scanner cannot do.
int read_settings(const std::string& body, SimPage& page, JobAsk& ask, int& status) {
  // `status` is written only on failure, and `page` may then be partly filled, so the caller must
  // drop it. A body that is no settings document gives 400; a setting this device does not offer
  // gives 409.
  const SimOptions& o = *escl.options;
  // A plain text search, so the root element is recognised under any prefix.
  if (body.find("ScanSettings") == std::string::npos) {
    status = 400;
    return 0;
  }
  std::string format;
  if (o.strict_format) {
    // A version-2.0 device knows only pwg:DocumentFormat; a scan: element
    // of that name or scan:DocumentFormatExt is not its format element.
    format = xml_value_ns(body, kPwgNamespace, "DocumentFormat");
  } else {
    // The extended element names the format when a client sends both.
    format = sim_xml_value(body, "DocumentFormatExt");
    if (format.empty()) format = sim_xml_value(body, "DocumentFormat");
  }
  // A device that finds no format element sends its default: JPEG.
  if (format.empty() || equal_nocase(format, "image/jpeg")) {
    // The fixed spelling written here is what the exact comparison in offers() needs, so
    // "IMAGE/JPEG" is accepted too.
    page.pdf = false;
    format = "image/jpeg";
  } else if (equal_nocase(format, "application/pdf")) {
    page.pdf = true;
    format = "application/pdf";
  }
  // The default is checked as well: a device that offers only PDF refuses a request without a
  // format. Unknown formats arrive here unchanged.
  if (!offers(o.formats, format)) {
    status = 409;
    return 0;
  }
  // -2 marks an absent element, distinct from the -1 that parse_int gives for a malformed one. A
  // malformed value is not replaced by a default.
  int x = parse_int(sim_xml_value(body, "XResolution"), -2);
  int y = parse_int(sim_xml_value(body, "YResolution"), -2);
  // An absent axis copies the other. X is settled first so that Y can copy it: only Y=600 gives
  // 600 by 600, only X=200 gives 200 by 200, and neither gives 300 by 300.
  if (x == -2) x = y == -2 ? kDefaultResolution : y;
  if (y == -2) y = x;
  if (!resolution_offered(x) || !resolution_offered(y)) {
    status = 409;
    return 0;
  }
  // The request is checked before actual_resolution replaces it, so a client can ask for 600, be
  // accepted, and receive a page made at 300.
  page.xdpi = x;
  page.ydpi = y;
  // Devices that list a resolution they do not scan at.
  if (o.actual_resolution > 0) page.xdpi = page.ydpi = o.actual_resolution;
  // Without a colour mode the device uses its first one, or grey as some
  // devices do, or (AirSane) answers with a text in place of the page.
  std::string mode = sim_xml_value(body, "ColorMode");
  // The list of colour modes must not be empty here, as its first entry is taken.
  if (mode.empty()) {
    mode = o.color_modes.front();
    // Grey is chosen only when the device lists it; otherwise the first mode stands.
    if (o.no_color == SimNoColor::Gray && offers(o.color_modes, "Grayscale8")) mode = "Grayscale8";
    ask.text_pages = o.no_color == SimNoColor::Text;
  }
  if (!offers(o.color_modes, mode)) {
    status = 409;
    return 0;
  }
  // Every mode except RGB24 is rendered without colour, so BlackAndWhite1 sets both `gray` and
  // `bw`.
  page.gray = mode != "RGB24";
  page.bw = mode == "BlackAndWhite1";
  std::string source = sim_xml_value(body, "InputSource");
  std::string duplex = sim_xml_value(body, "Duplex");
  ask.feeder = source == "Feeder";
  ask.duplex = ask.feeder && (duplex == "true" || duplex == "1");
  if (!source.empty() && source != "Platen" && source != "Feeder") {
    status = 409;
    return 0;
  }
  // A feeder with 0 sheets passes this test; post_job decides what an empty feeder answers.
  if ((ask.feeder && o.adf_sheets < 0) || (ask.duplex && !o.adf_duplex)) {
    status = 409;
    return 0;
  }
  // Sizes and offsets are in 1/300 inch whatever the scan resolution. An absent size means the
  // whole platen.
  int width = parse_int(sim_xml_value(body, "Width"), kMaxWidth);
  int height = parse_int(sim_xml_value(body, "Height"), kMaxHeight);
  int left = parse_int(sim_xml_value(body, "XOffset"), 0);
  int top = parse_int(sim_xml_value(body, "YOffset"), 0);
  if (width < 0 || height < 0 || left < 0 || top < 0) {
    status = 409;
    return 0;
  }
  // A region that reaches past the platen is cut at its edge.
  if (left > kMaxWidth - kMinSize) left = kMaxWidth - kMinSize;
  // The offsets are limited before the sizes, which leaves at least kMinSize beyond them: a
  // YOffset of 4000 becomes 3492, and the height is then cut to 16.
  if (top > kMaxHeight - kMinSize) top = kMaxHeight - kMinSize;
  // With a left offset of 1000, a width of 2000 becomes 1550.
  if (width > kMaxWidth - left) width = kMaxWidth - left;
  if (height > kMaxHeight - top) height = kMaxHeight - top;
  // Raising a tiny size cannot cross the platen's edge, since the offsets left this much room. The
  // offsets themselves are not passed on; only the size reaches the page.
  page.width = width < kMinSize ? kMinSize : width;
  page.height = height < kMinSize ? kMinSize : height;
  return 1;
}

// The pointer leads into the job list and is void once post_job adds or drops a job, so use it
// only within the request that looked it up.
Job* find_job(const std::string& uuid) {
  for (Job& job : escl.jobs) {
    if (job.uuid == uuid) return &job;
  }
  return nullptr;
}

// 1 when a Host header value names a port: a colon after the host (after
// the closing bracket of an IPv6 literal).
bool host_has_port(const std::string* host) {
  if (host == nullptr) return false;
  // Starting at the bracket skips the colons of the address itself: "[fe80::1]" has no port, while
  // "[fe80::1]:8080" and "scanner:80" have one.
  size_t bracket = host->rfind(']');
  return host->find(':', bracket == std::string::npos ? 0 : bracket) != std::string::npos;
}

// The Location of a new job, in the form the options choose. `host` is the
// request's Host header (nullptr when it had none).
std::string job_location(const SimPlace& place, const std::string* host_header,
                         const std::string& uuid) {
  const SimOptions& o = *escl.options;
  std::string path = jobs_path() + "/" + uuid;
  // A colon in the local address marks it as IPv6, which needs brackets inside a URL.
  bool v6 = place.local_host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + place.local_host + "]" : place.local_host;
  std::string host_port = host + ":" + std::to_string(place.local_port);
  const bool tls = place.listen != nullptr && place.listen->tls;
  const std::string scheme = tls ? "https://" : "http://";
  const int default_port = tls ? 443 : 80;
  // Ends where the UUID should follow, so the client is told of a job it cannot address, although
  // the job exists.
  const std::string broken = scheme + host_port + jobs_path() + "/";
  // Devices that break when the client adds the default port.
  if (o.default_port_breaks && host_header != nullptr) {
    // Finds the port as host_has_port does, then compares it as text: over plain HTTP,
    // "scanner:80" gets the broken Location and "scanner:8080" does not.
    size_t bracket = host_header->rfind(']');
    size_t colon = host_header->find(':', bracket == std::string::npos ? 0 : bracket);
    if (colon != std::string::npos && host_header->substr(colon + 1) == std::to_string(default_port)) {
      return broken;
    }
  }
  // Epson devices build the Location from the Host header and break it
  // when the header has no port, even the default one.
  if (o.epson) {
    if (!host_has_port(host_header)) return broken;
  }
  switch (o.job_reply) {
    case SimJobReply::Absolute:
      // Leaves out the scheme's default port, unlike the slash form below, which always names the
      // port.
      return scheme + (place.local_port != default_port ? host_port : host) + path;
    // A client that appends "/NextDocument" to this sends a double slash, which sim_escl_handle
    // folds into one.
    case SimJobReply::Slash: return path + "/";
    case SimJobReply::AbsoluteSlash: return scheme + host_port + path + "/";
    case SimJobReply::Space: return path + " x";
    case SimJobReply::Control: return path + "\tx";
    case SimJobReply::Longest:
    case SimJobReply::Long: {
      // Padded with slashes, which this simulator reads as one, so that
      // the job stays reachable at the padded address.
      size_t length = o.job_reply == SimJobReply::Longest ? kLongestLocation : kLongestLocation + 1;
      // With the root "eSCL" the path has 51 characters, so 204 slashes bring it to 255, and Long
      // adds one more. A path that already has the full length still gets one slash.
      return path + std::string(length > path.size() ? length - path.size() : 1, '/');
    }
    case SimJobReply::BrokenIpv6:
      return scheme + kBrokenIpv6Host + ":" + std::to_string(place.local_port) + path;
    // Busy and NoLocation do not get this far, because post_job returns before it asks for a
    // Location.
    default: return path;
  }
}

// The Location header line for `value`, with the blanks around the value
// that the options choose (HTTP allows any run of blanks and tabs there).
std::string location_header(const std::string& value) {
  switch (escl.options->job_reply) {
    case SimJobReply::NoBlank: return "Location:" + value + "\r\n";
    case SimJobReply::TwoBlanks: return "Location:  " + value + "  \r\n";
    case SimJobReply::Tab: return "Location:\t" + value + "\t\r\n";
    default: return "Location: " + value + "\r\n";
  }
}

void post_job(const SimRequest& request, const SimPlace& place, SimReply& reply) {
  const SimOptions& o = *escl.options;
  escl.posts++;
  // Warming up or busy: the first requests are refused.
  if (o.job_reply == SimJobReply::Busy || escl.posts <= o.busy_posts || (o.one_job && processing()) ||
      warming_up()) {
    reply.status = 503;
    return;
  }
  // HP's office MFPs refuse the job unless its Host is localhost.
  const std::string* host = sim_request_header(request, "host");
  if (o.hp_compact && (host == nullptr || *host != "localhost")) {
    reply.status = 400;
    return;
  }
  Job job;
  job.page.make_model = o.make_model;
  job.page.count = o.pages;
  job.page.target_size = o.page_size_mib * kMib;
  JobAsk ask;
  int status = 0;
  if (!read_settings(request.body, job.page, ask, status)) {
    reply.status = status;
    return;
  }
  job.total = o.pages;
  job.text_pages = ask.text_pages;
  if (ask.feeder) {
    job.total = o.adf_sheets * (ask.duplex ? 2 : 1);
    job.page.count = job.total;
    job.page.batch = o.batch_pdf && job.page.pdf;
    if (job.total == 0) {
      if (o.adf_empty == SimAdfEmpty::Conflict) {
        reply.status = 409;
        return;
      }
      job.feeder_empty = true;
    }
  }
  reply.status = 201;
  if (o.job_reply == SimJobReply::NoLocation) return;  // no job can be reached
  job.number = ++escl.jobs_made;
  job.uuid = sim_job_uuid(job.number);
  job.created = now_seconds();
  job.created_ms = now_ms();
  // HP's office MFPs build the Location from the Host: localhost.
  std::string location = o.hp_compact ? "http://localhost" + jobs_path() + "/" + job.uuid
                                       : job_location(place, host, job.uuid);
  reply.extra_headers = location_header(location);
  reply.reset_after_head = o.cut_after_201;
  escl.jobs.push_back(job);
  if (escl.jobs.size() > kMaxJobsKept) escl.jobs.erase(escl.jobs.begin());
}

SimBytes page_bytes(const SimPage& page) {
  char key[160];
  int n = snprintf(key, sizeof key, "%d/%d/%d/%d/%d/%d/%d/%d/%d/%lld/%d", page.pdf, page.gray,
                   page.bw, page.xdpi, page.ydpi, page.width, page.height, page.number, page.count,
                   page.target_size, page.batch);
  if (n < 0 || n >= static_cast<int>(sizeof key)) return nullptr;
  auto found = escl.cache.find(key);
  if (found != escl.cache.end()) return found->second;
  auto bytes = std::make_shared<const std::vector<unsigned char>>(sim_render_page(page));
  if (bytes->empty()) return nullptr;
  escl.cache[key] = bytes;
  escl.cache_order.push_back(key);
  escl.cache_bytes += bytes->size();
  while (escl.cache_bytes > kCacheBytes && escl.cache_order.size() > 1) {
    auto oldest = escl.cache.find(escl.cache_order.front());
    escl.cache_bytes -= oldest->second->size();
    escl.cache.erase(oldest);
    escl.cache_order.pop_front();
  }
  return bytes;
}

void save_page(const Job& job, int number, const SimBytes& bytes) {
  const std::string& dir = escl.options->save_pages_dir;
  if (dir.empty()) return;
  // The result is ignored because the directory usually exists already; a real failure shows when
  // the file is opened.
  mkdir(dir.c_str(), 0755);
  // Page 3 of job 2 becomes "job2-page3.jpg", or ".pdf" for a PDF job.
  std::string path = dir + "/job" + std::to_string(job.number) + "-page" + std::to_string(number) +
                     (job.page.pdf ? ".pdf" : ".jpg");
  FILE* f = fopen(path.c_str(), "wb");
  // A copy that cannot be written is only reported; the client still gets its page.
  if (f == nullptr) {
    fprintf(stderr, "quillet-scanner-sim: cannot write %s\n", path.c_str());
    return;
  }
  if (fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size()) {
    fprintf(stderr, "quillet-scanner-sim: cannot write %s\n", path.c_str());
  }
  fclose(f);
}

void next_document(Job& job, SimReply& reply) {
  const SimOptions& o = *escl.options;
  job.requests++;
  // Asked too soon after the job was made, before its first page
  // (Brother MFC-L2710DW: 404; Xerox B205/B215: 404 or 410).
  bool early = job.pages_sent == 0 && job.state == JobState::Processing &&
               (now_ms() - job.created_ms < o.early_ms || job.requests <= o.early_requests);
  if (early) {
    reply.status = o.early_status;
    return;
  }
  if (job.state != JobState::Processing || job.pages_sent >= job.total) {
    if (job.state == JobState::Processing) job.state = JobState::Completed;
    reply.status = 404;
    return;
  }
  // A scanner that fails after some pages of the job.
  if (job.pages_sent == o.page_error_after) {
    reply.status = o.page_error_status;
    return;
  }
  // A later page asked too soon while the job runs (Brother MFC-L2710DW).
  if (job.pages_sent > 0 && job.later_given < o.later_404) {
    job.later_given++;
    reply.status = 404;
    return;
  }
  // The page is still being scanned.
  if (job.busy_given < o.busy_before_page) {
    job.busy_given++;
    reply.status = 503;
    return;
  }
  SimPage page = job.page;
  page.number = job.pages_sent + 1;
  if (job.text_pages) {
    // AirSane without a colour mode: 200 with a short text, not the page.
    job.pages_sent++;
    if (job.pages_sent >= job.total) job.state = JobState::Completed;
    std::string text = "Quillet scanner simulator: no colour mode was given, so no page " +
                       std::to_string(page.number) + " could be made.\n";
    text.resize(kTextPageSize, '.');
    text.back() = '\n';
    reply.status = 200;
    reply.content_type = "text/plain";
    reply.body = text;
    reply.hold_ms = o.hold_page_ms;
    return;
  }
  SimBytes bytes = page_bytes(page);
  if (!bytes) {
    reply.status = 500;
    return;
  }
  job.busy_given = 0;
  job.later_given = 0;
  // A batch holds every page of the job: the next request gets 404.
  job.pages_sent = page.batch ? job.total : job.pages_sent + 1;
  if (job.pages_sent >= job.total) job.state = JobState::Completed;
  save_page(job, page.number, bytes);
  reply.status = 200;
  reply.content_type = page.pdf ? "application/pdf" : "image/jpeg";
  reply.page = bytes;
  reply.cut_mid_page = o.close_mid_page == page.number;
  reply.hold_ms = o.hold_page_ms;
  reply.job = job.uuid;
  escl.pages_total++;
  if (o.refuse_after_pages > 0 && escl.pages_total == o.refuse_after_pages) {
    sim_http_stop_listening();
  }
}

void image_info(const Job& job, SimReply& reply) {
  SimPage page = job.page;
  // Converts 1/300 inch to pixels, rounding down: 2550 at 600 dpi is 5100, at 75 dpi 637. The
  // product is formed in long long so that it cannot overflow int.
  int width = static_cast<int>((static_cast<long long>(page.width) * page.xdpi) / 300);
  int height = static_cast<int>((static_cast<long long>(page.height) * page.ydpi) / 300);
  std::string path = jobs_path() + "/" + job.uuid;
  reply.content_type = "text/xml";
  reply.body = dress(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
               "<scan:ScanImageInfo " + kNamespaces + ">\n" +
               "\t" + element("pwg:JobUri", path) + "\n" +
               "\t" + element("pwg:JobUuid", job.uuid) + "\n" +
               "\t" + element("scan:ActualWidth", std::to_string(width)) + "\n" +
               "\t" + element("scan:ActualHeight", std::to_string(height)) + "\n" +
               "\t" + element("scan:ActualBytesPerLine",
                               std::to_string(page.bw ? (width + 7) / 8 : width * (page.gray ? 1 : 3))) + "\n" +
               "</scan:ScanImageInfo>\n");
}

// Replaces every `from` in `doc` by `to`.
void replace_all(std::string& doc, const std::string& from, const std::string& to) {
  for (size_t at = doc.find(from); at != std::string::npos; at = doc.find(from, at + to.size())) {
    doc.replace(at, from.size(), to);
  }
}

// The capabilities document as the devices of --caps-style write it.
std::string styled(std::string doc) {
  const std::string root = "<scan:ScannerCapabilities ";
  switch (escl.options->caps_style) {
    case SimCapsStyle::Plain:
      break;
    case SimCapsStyle::Kyocera:
      // Kyocera M5521cdn, M2040dn: SupportedIntent, the root over lines.
      replace_all(doc, "<scan:Intent>", "<scan:SupportedIntent>");
      replace_all(doc, "</scan:Intent>", "</scan:SupportedIntent>");
      replace_all(doc, root, "<scan:ScannerCapabilities\n\t");
      replace_all(doc, "\" xmlns:pwg=", "\"\n\txmlns:pwg=");
      break;
    case SimCapsStyle::Canon: {
      // Canon MF628Cw: scan:ContentType; Canon TS7450: a comment before
      // the root and no declaration.
      replace_all(doc, "<pwg:ContentType>", "<scan:ContentType>");
      replace_all(doc, "</pwg:ContentType>", "</scan:ContentType>");
      size_t end = doc.find("?>\n");
      if (doc.compare(0, 5, "<?xml") == 0 && end != std::string::npos) doc.erase(0, end + 3);
      doc = "<!-- Canon eSCL capabilities -->\n" + doc;
      break;
    }
    case SimCapsStyle::Brother:
      // Brother DS-940DW: a colour mode and a format no client knows.
      replace_all(doc, "<scan:ColorModes>\n",
                  "<scan:ColorModes>\n\t\t\t\t\t\t<scan:ColorMode>AutoColorDetection</scan:ColorMode>\n");
      replace_all(doc, "<scan:DocumentFormats>\n",
                  "<scan:DocumentFormats>\n\t\t\t\t\t\t<pwg:DocumentFormat>application/octet-stream"
                  "</pwg:DocumentFormat>\n");
      break;
    case SimCapsStyle::HpRef: {
      // HP Photosmart C4760: one profile named p1, referred to by ref.
      size_t a = doc.find("<scan:SettingProfile>");
      size_t b = doc.find("</scan:SettingProfile>");
      if (a == std::string::npos || b == std::string::npos) break;
      std::string profile = doc.substr(a, b + 22 - a);
      replace_all(doc, profile, "<scan:SettingProfile ref=\"p1\"/>");
      std::string named = profile;
      named.replace(0, 21, "<scan:SettingProfile name=\"p1\">");
      size_t platen = doc.find("\t<scan:Platen>");
      if (platen != std::string::npos) {
        doc.insert(platen, "\t<scan:SettingProfiles>" + named + "</scan:SettingProfiles>\n");
      }
      break;
    }
    case SimCapsStyle::Escl1:
      // HP LaserJet Pro MFP M521dn, Officejet 6600: eSCL 1.0.
      replace_all(doc, "http://schemas.hp.com/imaging/escl/2011/05/03",
                  "http://schemas.hp.com/imaging/escl/2011/02/08");
      break;
  }
  return doc;
}

// A plain request that --redirect sends to the first TLS listener, with
// the same target; true when `reply` is that redirect.
bool redirect(const SimRequest& request, const SimPlace& place, const std::string& path,
              SimReply& reply) {
  const SimOptions& o = *escl.options;
  if (o.redirect == SimRedirect::None || place.listen == nullptr || place.listen->tls) return false;
  bool post = request.method == "POST" && path == jobs_path();
  bool remove = request.method == "DELETE";
  if ((o.redirect == SimRedirect::Jobs && !post) || (o.redirect == SimRedirect::Delete && !remove)) {
    return false;
  }
  for (const SimListen& listen : o.listens) {
    if (!listen.tls || listen.port == 0) continue;
    reply.status = o.redirect_status;
    reply.extra_headers = "Location: https://" + place.local_host + ":" + std::to_string(listen.port) +
                          request.target + "\r\n";
    return true;
  }
  return false;
}

// HTTP requires a 405 reply to name the permitted methods in Allow.
void method_not_allowed(SimReply& reply, const char* allowed) {
  reply.status = 405;
  reply.extra_headers = std::string("Allow: ") + allowed + "\r\n";
}

}  // namespace

// The number is padded to 12 digits, so job 7 ends in "000000000007" and the text has the 36
// characters of a UUID. The same number gives the same UUID in every run.
std::string sim_job_uuid(int number) {
  char text[40];
  int n = snprintf(text, sizeof text, "a1b2c3d4-0001-4000-8000-%012d", number);
  if (n < 0 || n >= static_cast<int>(sizeof text)) return std::string();
  return text;
}

// A text scan rather than a parser: it ignores namespaces, does not decode entities and tolerates
// documents that are not well formed. The first element with the local name decides, even when its
// value is blank. xml_value_ns is the strict counterpart.
std::string sim_xml_value(const std::string& document, const char* name) {
  size_t at = 0;
  const std::string wanted = name;
  while ((at = document.find('<', at)) != std::string::npos) {
    size_t end = document.find('>', at);
    if (end == std::string::npos) return std::string();
    std::string tag = document.substr(at + 1, end - at - 1);
    // Moves on before the tests below, so that each `continue` makes progress.
    at = end + 1;
    // Closing tags, declarations and comments hold no value; a self-closing element such as
    // "<Width/>" is treated as absent.
    if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag[0] == '!' || tag.back() == '/') continue;
    size_t space = tag.find_first_of(" \t\r\n");
    // Cuts off the attributes first, so that a colon inside one is not taken for the end of the
    // prefix.
    if (space != std::string::npos) tag.resize(space);
    size_t colon = tag.find(':');
    std::string local = colon == std::string::npos ? tag : tag.substr(colon + 1);
    if (local != wanted) continue;
    // The value ends at the next tag of any kind, so an element with children gives only the text
    // before the first child.
    size_t close = document.find('<', at);
    std::string value = document.substr(at, close == std::string::npos ? std::string::npos : close - at);
    size_t a = value.find_first_not_of(" \t\r\n");
    size_t b = value.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
  }
  return std::string();
}

// Keeps a pointer, not a copy, so `options` must outlive all request handling.
void sim_escl_init(const SimOptions& options) { escl.options = &options; }

bool sim_escl_job_canceled(const std::string& uuid) {
  Job* job = find_job(uuid);
  return job != nullptr && job->state == JobState::Canceled;
}

void sim_escl_handle(const SimRequest& request, const SimPlace& place, SimReply& reply) {
  const SimOptions& o = *escl.options;
  // Clients that join a location ending in "/" with "/NextDocument" send
  // "//"; scanners accept that, so repeated slashes count as one.
  std::string path;
  for (char c : request.path) {
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path += c;
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const bool get = request.method == "GET";
  if (redirect(request, place, path, reply)) return;

  const std::string root = root_path();
  if (path == root + "/ScannerCapabilities") {
    if (!get) return method_not_allowed(reply, "GET");
    int status = place.listen != nullptr && place.listen->caps_status != 0 ? place.listen->caps_status
                                                                          : o.caps_status;
    reply.status = status;
    if (status == 200) {
      reply.content_type = o.caps_style == SimCapsStyle::Canon ? std::string() : "text/xml";
      reply.body = styled(dress(capabilities_document()));
    }
    return;
  }
  if (path == root + "/ScannerStatus") {
    if (!get) return method_not_allowed(reply, "GET");
    if (escl.warm_from_ms < 0) escl.warm_from_ms = now_ms();
    reply.status = o.status_code;
    if (!o.status_empty) {
      reply.content_type = "text/xml";
      reply.body = dress(status_document());
    }
    return;
  }
  const std::string jobs = jobs_path();
  if (path == jobs) {
    if (request.method != "POST") return method_not_allowed(reply, "POST");
    return post_job(request, place, reply);
  }
  const std::string prefix = jobs + "/";
  if (path.compare(0, prefix.size(), prefix) == 0) {
    std::string rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string uuid = rest.substr(0, slash);
    std::string what = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    Job* job = find_job(uuid);
    if (what.empty()) {
      if (request.method != "DELETE") return method_not_allowed(reply, "DELETE");
      if (job == nullptr) {
        reply.status = 404;
        return;
      }
      if (job->state == JobState::Processing) job->state = JobState::Canceled;
      if (o.airsane_stop) sim_http_end_held_pages(job->uuid);
      reply.status = 200;
      return;
    }
    if (what == "NextDocument" || what == "ScanImageInfo") {
      if (!get) return method_not_allowed(reply, "GET");
      if (job == nullptr) {
        reply.status = 404;
        return;
      }
      if (what == "NextDocument") return next_document(*job, reply);
      return image_info(*job, reply);
    }
  }
  reply.status = 404;
}
