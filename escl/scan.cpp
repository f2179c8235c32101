#include "escl/scan.h"

#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include "escl/address.h"
#include "escl/areas.h"
#include "doc/document.h"
#include "doc/jobdir.h"
#include "escl/dialect.h"
#include "escl/naming.h"
#include "escl/xml.h"
#include "net/conn.h"
#include "net/http.h"
#include "net/network.h"
#include "net/pagefile.h"
#include "net/race.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace {

// ---------------------------------------------------------------------------
// Request formats. The state request is the only HTTP/1.0 one.
//
// The others carry "Connection: close" right after their Host line: each
// exchange is one connection, and the scanner may free it at once. The
// eSCL root path (or the job's path) is the first conversion ("/eSCL" by
// default).
constexpr const char kStatusFormat[] =
    "GET %s/ScannerStatus HTTP/1.0\r\nHost: %s\r\nConnection: Close\r\n\r\n";
constexpr const char kCapabilitiesFormat[] =
    "GET %s/ScannerCapabilities HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n";
constexpr const char kScanJobFormat[] =
    "POST %s/ScanJobs HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n"
    "Content-Type: text/xml\r\nContent-Length: %li\r\n\r\n%s";
constexpr const char kNextDocumentFormat[] =
    "GET %s/NextDocument HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nTE: chunked\r\n\r\n";
constexpr const char kDeleteJobFormat[] =
    "DELETE %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n";

// The Host value: the dotted address, a ':' and a port of five digits, + 1
// for the NUL.
constexpr size_t kHostValueSize = kAddressSize + 6;

// What the program reads from the scanners' documents, by namespace.
constexpr char kMakeAndModelElement[] = "MakeAndModel";  // pwg
constexpr char kVersionElement[] = "Version";            // pwg
constexpr char kAdfEmpty[] = "ScannerAdfEmpty";
constexpr size_t kValueSize = 64;  // the longest value read, 63 bytes + 1 for the NUL

int page_retry_delay_ms = kPageRetryDelayMs;  // pause before asking again for a page
int page_budget_ms = kPageBudgetMs;           // time for one page's 503 answers in all

constexpr uint32_t kPortHttp = 80;
constexpr uint32_t kPortAlternate = 443;  // a bare address's second port: TLS, else plain
constexpr int kBarePorts = 2;             // the ports a bare address is tried on

constexpr char kNoPage[] = "The scanner sent no page";
constexpr char kFailedDocument[] = "Failed writing document";
constexpr char kFailedScanned[] = "Failed writing scanned document";  // shown with a newline after it
constexpr char kNoConnection[] = "Could not connect to scanner";
constexpr char kJobRefused[] = "The scanner refused the scan job";
constexpr char kSettingsRefused[] = "The scanner refused these settings";
constexpr char kFeederEmpty[] = "The feeder is empty";
constexpr char kUnusableJob[] = "The scanner sent an unusable job address";
constexpr char kFeederJammed[] = "The feeder is jammed";
constexpr char kWarmingUp[] = "Warming up...";
constexpr char kLocalhost[] = "localhost";

// A scanner that warms up (HP LaserJet MFP M630 reports pwg:State Testing
// meanwhile) is asked again this often, for at most this long in all.
constexpr int kWarmUpAskMs = 2000;
constexpr int kWarmUpBudgetMs = 60 * 1000;

// A 404 or 410 to a later page while the status document still lists the
// job as running (Brother MFC-L2710DW answers a page asked too soon so,
// also after the first one): the page is asked again after this pause, so
// many times at most. Only where the job says it runs: a fixed pause per
// page halved the throughput of a fast HP.
constexpr int kLaterPageRetryDelayMs = 1000;
constexpr int kLaterPageRetries = 5;

// A Stop during a page: the page connection is read (and what comes
// discarded) for at most this long after the DELETE, or until the scanner
// ends it. AirSane writes into a page connection closed before the DELETE
// and dies of SIGPIPE.
constexpr int kStopDrainMs = 1000;

// Redirects followed for one exchange at most (as the common eSCL client).
constexpr int kMaxRedirects = 8;
constexpr char kNoFlatbed[] = "The scanner has no flatbed";

// A preview's page in its private directory.
constexpr char kPreviewJpeg[] = "preview.jpg";
constexpr char kPreviewPdf[] = "preview.pdf";
constexpr char kPreviewDirPattern[] = "quillet-preview-XXXXXX";  // under RAM:T/

// A Stop while the job's POST is under way: the reply is still read for
// this long, so that the job's Location is learnt and the job deleted.
constexpr int kStopReadsJobReplyMs = 1000;

// Module state of the scan job, for one job at a time.
ScanReport* report = nullptr;        // the caller of the job running, nullptr while none
ScannerRecord* probe_target = nullptr;  // the caller's record that a probe's outcome is kept in
int pages_stored = 0;                // pages the last job stored
void (*ui_idle_hook)() = nullptr;    // the hook that a job's own hook stands in front of
long long stop_seen_ms = -1;         // when a Stop came during the POST, -1 while none
long long delete_deadline_ms = 0;    // end of the DELETE's bound

// Tells the job's caller, when a job runs; a question asked outside a job
// (identification) shows nothing.
void say(const char* text) {
  if (report != nullptr) report->message(text);
}

// The caller's turn at every slice of every wait: the core's own idle hook
// while a job runs.
void report_idle() {
  if (report != nullptr) report->idle();
}

constexpr char kKeyChanged[] =
    "The scanner's certificate has changed. Remove the scanner and add it again if you trust it.";

// After an exchange that did not connect: a peer that showed another key
// than the pinned one is said once, by the step of the job it refused.
// true when it was that.
bool said_key_changed() {
  if (network_last_connect() != kServiceKeyChanged) return false;
  say(kKeyChanged);
  return true;
}

// Prints `format` into the request buffer; the length, or 0 when it does
// not fit.
__attribute__((format(printf, 2, 3))) int32_t print_request(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, kRequestBufferSize, format, args);
  va_end(args);
  if (n < 0 || n >= kRequestBufferSize) {
    buffer[0] = '\0';
    return 0;
  }
  return n;
}

// The Host value for the record into `out` (kHostValueSize bytes): the port
// when it is not the scheme's default, and always for an Epson device,
// whose job Location breaks without it. The bare address when the value
// cannot be made.
void record_host(const ScannerRecord* record, char* out) {
  if (host_header(out, kHostValueSize, record->address, static_cast<uint32_t>(record->port),
                  record->scheme, record->name) > 0) {
    return;
  }
  size_t n = strnlen(record->address, kHostValueSize - 1);
  memcpy(out, record->address, n);
  out[n] = '\0';
}

// Copies `text` into `out` of `out_size` bytes, cut at a character boundary
// of UTF-8 text when it is too long, and always NUL-terminated.
void copy_utf8_cut(char* out, size_t out_size, const char* text) {
  size_t n = strlen(text);
  if (n >= out_size) {
    n = out_size - 1;
    // Back up over continuation bytes (10xxxxxx) so that no character is
    // left half.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  }
  memcpy(out, text, n);
  out[n] = '\0';
}

// A decimal number at the start of `text`: leading white space skipped, an
// optional sign, digits up to the first other character; 0 without digits.
int32_t decimal_at(const char* text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Reads make and model, version and capabilities from the capabilities
// document into `record`. Elements are matched by namespace, whatever
// prefix the device uses. The name is made safe for display (control and
// direction characters replaced); an empty one becomes `host`.
void read_identification(const char* host, const std::string& document, ScannerRecord* record) {
  char value[kNameSize * 4];  // the make and model before it is made safe; "" when none
  xml_find(document.data(), document.size(), kNsPwg, kMakeAndModelElement, value, sizeof value);
  safe_display_name(value, strlen(value), host, record->name, sizeof record->name);

  char version[kValueSize];
  if (xml_find(document.data(), document.size(), kNsPwg, kVersionElement, version,
               sizeof version) == 1) {
    record->version_major = decimal_at(version);
    // The minor part is read from the third character on ("2.63" gives 63,
    // "10.1" gives 0 because its third character is the point).
    record->version_minor = strlen(version) >= 3 ? decimal_at(version + 2) : 0;
  } else {
    record->version_major = 0;
    record->version_minor = 0;
  }

  // What the scanner offers per source, for the choosers and the job; all
  // zero (not known) when the document lists no source.
  xml_read_caps(document.data(), document.size(), &record->caps);
  xml_read_areas(document.data(), document.size(), &record->areas);
}

// Sleeps `ms` milliseconds in slices, letting the window repaint between.
// false when an abandon was requested during a turn.
bool pause_ms(int ms) {
  long long end = conn_now_ms() + ms;
  for (;;) {
    long long left = end - conn_now_ms();
    if (left <= 0) return true;
    struct timespec wait = {0, (left < kIdleSliceMs ? left : kIdleSliceMs) * 1000000L};
    nanosleep(&wait, nullptr);
    if (conn_idle_now()) return false;
  }
}

constexpr int kExchangeSendFailed = -3;  // beside receive_reply's results

// Opens a connection to the record's service: its address and port, at its
// scheme. 1 when connected; 0 when not (network_abandoned() tells a Stop).
int open_connection(Connection* conn, const ScannerRecord* record) {
  static_assert(kFingerprintSize == kTlsKeySha256Size, "a fingerprint is a TLS key's SHA-256");
  // A record stored as HTTPS is spoken to in TLS alone, never in plain HTTP
  // whatever fails. A record of an older settings file on port 443 is probed
  // at its first use as "Add Scanner" probes, and the caller's record keeps
  // what it found, so that the settings file saved at exit has it.
  // A record stored as plain HTTP on port 443 is probed so too, once a run:
  // a scanner that speaks only TLS there now (after a firmware update) used
  // to get plain requests and read as busy. TLS found makes it HTTPS with
  // the key seen recorded; plain found keeps it plain for the rest of the
  // run. Nothing is ever probed down from HTTPS.
  bool reprobe = record->scheme == kSchemeHttp &&
                 static_cast<uint32_t>(record->port) == kPortAlternate && record->plain_this_run == 0;
  bool probe = record->scheme == kSchemeUnprobed || reprobe;
  int transport = kTransportPlain;
  if (record->scheme == kSchemeHttps) transport = kTransportTls;
  if (probe) transport = kTransportProbe;
  const unsigned char* pinned = record->has_fingerprint ? record->fingerprint : nullptr;
  // The connect is limited (10 s), so the first exchange's own connect is
  // the reachability test: no connection is opened without a request.
  int r = connect_service(conn, record->address, static_cast<uint32_t>(record->port), transport,
                          pinned);
  ScannerRecord* stored = probe_target;
  if (r == kServiceConnected && probe && stored != nullptr && stored->scheme == record->scheme &&
      stored->port == record->port && strcmp(stored->address, record->address) == 0) {
    const ServiceLink* link = network_last_link();
    stored->scheme = link->tls ? kSchemeHttps : kSchemeHttp;
    stored->plain_this_run = link->tls ? 0 : 1;
    if (link->has_key) {
      memcpy(stored->fingerprint, link->key, kFingerprintSize);
      stored->has_fingerprint = 1;
    }
    if (report != nullptr) report->record_changed();
  }
  return r == kServiceConnected ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Redirects

constexpr int kExchangeRedirectRefused = -4;  // a redirect that is not followed (see exchange)

// Where the last exchange's final request went (its last hop), for the
// identification of a service that redirected it.
int32_t last_hop_scheme = kSchemeHttp;
uint32_t last_hop_port = 0;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect points.
struct RedirectTarget {
  int32_t scheme;            // kSchemeHttp or kSchemeHttps
  uint32_t port;             // 1..65535
  char path[kJobPathSize];   // the request target, from its '/'
};

// The target of a redirect's Location for a request that went to `at`: a
// path ("/...") stays at its scheme and port; an absolute http:// or
// https:// URL must name at's own numeric address (a host name is refused,
// and "localhost" is the scanner's own address only for a record whose
// POST carries Host: localhost, as the HP office MFPs build their
// redirects from that Host), at any port. HTTPS is never left for plain
// HTTP. false when it is not followed.
bool redirect_target(const ScannerRecord* at, const char* location, RedirectTarget* out) {
  out->scheme = at->scheme == kSchemeHttps ? kSchemeHttps : kSchemeHttp;
  out->port = static_cast<uint32_t>(at->port);
  const char* path = location;
  if (location[0] != '/') {
    const char* rest = nullptr;
    if (strncasecmp(location, "http://", 7) == 0) {
      out->scheme = kSchemeHttp;
      rest = location + 7;
    } else if (strncasecmp(location, "https://", 8) == 0) {
      out->scheme = kSchemeHttps;
      rest = location + 8;
    } else {
      return false;
    }
    out->port = out->scheme == kSchemeHttps ? 443 : 80;
    size_t authority = strcspn(rest, "/?#");
    char host[kHostValueSize];
    if (authority == 0 || authority >= sizeof host) return false;
    memcpy(host, rest, authority);
    host[authority] = '\0';
    char* colon = strchr(host, ':');
    if (colon != nullptr) {
      *colon = '\0';
      char* end = nullptr;
      long port = strtol(colon + 1, &end, 10);
      if (end == colon + 1 || *end != '\0' || port < 1 || port > 65535) return false;
      out->port = static_cast<uint32_t>(port);
    }
    struct in_addr numeric;
    bool own = inet_pton(AF_INET, host, &numeric) == 1 && strcmp(host, at->address) == 0;
    bool localhost = strcasecmp(host, kLocalhost) == 0 && at->post_host == kPostHostLocalhost;
    if (!own && !localhost) return false;
    path = rest + authority;
    if (path[0] != '/') path = "/";
  }
  if (at->scheme == kSchemeHttps && out->scheme != kSchemeHttps) return false;
  size_t n = strlen(path);
  if (n >= sizeof out->path) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c <= ' ' || c == 0x7F) return false;
  }
  memcpy(out->path, path, n + 1);
  return true;
}

// The request `request` sent again to `path` with `host` as its Host (a
// Host "localhost" stays so); as GET without its body for a 303. The
// method and body are kept for 301 and 302 too, as the common eSCL client
// keeps them (curl and browsers turn them into GET). false when the
// request is not one Quillet wrote.
bool redirect_request(const std::string& request, const char* path, const char* host, bool to_get,
                      std::string* out) {
  size_t line_end = request.find("\r\n");
  size_t head_end = request.find("\r\n\r\n");
  size_t space = request.find(' ');
  if (line_end == std::string::npos || head_end == std::string::npos || space > line_end) return false;
  size_t version = request.rfind(' ', line_end);
  if (version == std::string::npos || version <= space) return false;
  *out = to_get ? std::string("GET") : request.substr(0, space);
  *out += ' ';
  *out += path;
  out->append(request, version, line_end + 2 - version);
  for (size_t at = line_end + 2; at < head_end + 2;) {
    size_t end = request.find("\r\n", at);
    std::string line = request.substr(at, end - at);
    at = end + 2;
    if (strncasecmp(line.c_str(), "Host:", 5) == 0) {
      if (line != std::string("Host: ") + kLocalhost) line = std::string("Host: ") + host;
    } else if (to_get && (strncasecmp(line.c_str(), "Content-Type:", 13) == 0 ||
                          strncasecmp(line.c_str(), "Content-Length:", 15) == 0)) {
      continue;
    }
    *out += line;
    *out += "\r\n";
  }
  *out += "\r\n";
  if (!to_get) out->append(request, head_end + 4, std::string::npos);
  return true;
}

// A redirect from plain HTTP to HTTPS of the scanner's own address (HP
// Color LaserJet MFP M477fdw set to "forced https", Canon MF260 for its
// scan jobs, Canon D570 for DELETE) moves the caller's record there for
// every later request: HTTPS at the new port, the key seen now taken on
// first use and pinned from then on, and the record stored. `at` pins it
// too for the rest of the exchange.
void keep_upgrade(ScannerRecord* at) {
  const ServiceLink* link = network_last_link();
  if (!link->tls) return;
  at->has_fingerprint = link->has_key;
  if (link->has_key) memcpy(at->fingerprint, link->key, kFingerprintSize);
  ScannerRecord* stored = probe_target;
  if (stored == nullptr || strcmp(stored->address, at->address) != 0 || stored->scheme == kSchemeHttps) {
    return;
  }
  stored->scheme = kSchemeHttps;
  stored->port = at->port;
  stored->plain_this_run = 0;
  stored->has_fingerprint = at->has_fingerprint;
  memcpy(stored->fingerprint, at->fingerprint, kFingerprintSize);
  if (report != nullptr) report->record_changed();
}

// One exchange of a request and a reply held in memory: kReplyWhole and the
// others of receive_reply, or kExchangeSendFailed; `*connected` false when
// no connection was made (kReplyCut, or kReplyAbandoned). A redirect (301,
// 302, 303, 307, 308) is followed on a new connection, up to
// kMaxRedirects hops, as redirect_target allows; kExchangeRedirectRefused
// for one that is not followed (`info` then holds the redirect).
int exchange(const ScannerRecord* record, const char* request, int32_t length,
             HttpResponseInfo* info, std::string* body, bool* connected) {
  ScannerRecord at = *record;
  std::string hop(request, static_cast<size_t>(length));
  bool upgraded = false;  // this hop went from plain HTTP to HTTPS
  for (int hops = 0;; hops++) {
    last_hop_scheme = at.scheme;
    last_hop_port = static_cast<uint32_t>(at.port);
    Connection conn;
    *connected = open_connection(&conn, &at) == 1;
    if (!*connected) return network_abandoned() ? kReplyAbandoned : kReplyCut;
    if (upgraded) keep_upgrade(&at);
    if (send_message(&conn, hop.data(), static_cast<int32_t>(hop.size())) != 1) {
      return network_abandoned() ? kReplyAbandoned : kExchangeSendFailed;
    }
    int received = receive_reply(&conn, info, body);
    if (received == kReplyAbandoned || !is_redirect(info->status)) return received;
    RedirectTarget target;
    if (hops == kMaxRedirects || !redirect_target(&at, info->location, &target)) {
      return kExchangeRedirectRefused;
    }
    upgraded = at.scheme != kSchemeHttps && target.scheme == kSchemeHttps;
    if (upgraded) at.has_fingerprint = 0;
    at.scheme = target.scheme;
    at.port = static_cast<int32_t>(target.port);
    char host[kHostValueSize];
    record_host(&at, host);
    std::string next;
    if (!redirect_request(hop, target.path, host, info->status == 303, &next)) {
      return kExchangeRedirectRefused;
    }
    hop = next;
    http_response_release(info);
    http_response_init(info);
  }
}

// Outcomes of one NextDocument exchange.
constexpr int kPageNoConnection = 0;
constexpr int kPageSendFailed = -1;
constexpr int kPageReceived = 1;   // a reply (or none) was received: see the document's result
constexpr int kPageAbandoned = -2;

// Sends the NextDocument request on `conn` (closed) and receives its reply
// into a new unnamed file in `dir`; `*document` gets receive_document's
// result. `conn` is closed on return but after kPageAbandoned during the
// reply: the caller deletes the job before it closes the page connection.
int request_page(const ScannerRecord* record, const char* request, int32_t length,
                 HttpResponseInfo* info, const char* dir, PageFile* page, PageArrival* arrival,
                 int* document, Connection* page_conn) {
  *document = kDocumentOtherStatus;
  Connection& conn = *page_conn;
  // The parser's state from the previous page must not carry over; a fresh
  // record also sets status to 0, so that a request without any reply
  // never stands for an earlier page.
  http_response_release(info);
  http_response_init(info);
  if (open_connection(&conn, record) != 1) {
    return network_abandoned() ? kPageAbandoned : kPageNoConnection;
  }
  if (send_message(&conn, request, length) != 1) {
    return network_abandoned() ? kPageAbandoned : kPageSendFailed;
  }
  *document = receive_document(&conn, info, dir, page, arrival, true);
  return *document == kDocumentAbandoned ? kPageAbandoned : kPageReceived;
}

// ---------------------------------------------------------------------------
// The job's choices

// The entries asked for, held against what the record's scanner offers: an
// entry it does not list gives way to the first one it does, a resolution
// it does not list to the nearest one it does.
void job_choice(const ScanRequest* request, JobChoice* choice) {
  const ScannerRecord* record = request->record;
  choice->format = request->format >= 0 && request->format < kFormatCount ? request->format : -1;
  int chosen_source =
      request->source >= 0 && request->source < kInputSourceCount ? request->source : 0;
  int chosen_colour = request->colour >= 0 && request->colour < kColourCount ? request->colour : 0;
  choice->source = source_entry_in_use(&record->caps, chosen_source);
  if (choice->source < 0) choice->source = 0;
  choice->colour = colour_entry_in_use(&record->caps, choice->source, chosen_colour);
  if (choice->colour < 0) choice->colour = 0;
  // No resolution asked for is sent as no chooser entry is: 300 dpi.
  int dpi = request->resolution_dpi > 0 ? request->resolution_dpi : resolution_dpi_for_entry(-1);
  choice->dpi = resolution_to_send(&record->caps, choice->source, dpi);
  scan_region_for(&record->areas, choice->source, &record->area, &choice->region);
}

// true when the job's format is offered (or none is chosen); otherwise the
// message naming it is shown.
bool format_offered_or_say(const ScannerRecord* record, const JobChoice* choice) {
  if (choice->format < 0 || format_offered(&record->caps, choice->source, choice->format) == 1) {
    return true;
  }
  char message[kValueSize];
  if (format_not_offered_message(message, sizeof message, choice->format) > 0) say(message);
  return false;
}

// ---------------------------------------------------------------------------
// Status and capabilities documents

// Asks for the status document into `status` (xml_read_status, with the
// entry of the job at `job_path` when it is not nullptr): its pwg:State is
// the first in the document, as it always was. The exchange's result
// (kReplyWhole when the document arrived).
int read_status(const ScannerRecord* record, const char* job_path, StatusInfo* status) {
  *status = StatusInfo{};
  char host[kHostValueSize];
  record_host(record, host);
  char request[kRequestBufferSize];
  int32_t length = write_http_scan_status(request, host, record->root);
  if (length == 0) return kReplyCut;

  HttpResponseInfo info;
  http_response_init(&info);
  std::string body;
  bool connected = false;
  int received = exchange(record, request, length, &info, &body, &connected);
  http_response_release(&info);
  if (received != kReplyWhole) return received;
  xml_read_status(body.data(), body.size(), job_path, status);
  xml_find(body.data(), body.size(), kNsPwg, "State", status->state, sizeof status->state);
  return received;
}

// Asks the record's service for its capabilities document, with `host` as
// the Host value. The exchange's result (kReplyWhole when the document
// arrived, or kExchangeSendFailed, also when no request could be made);
// the reply's status in `*status`, whether its Server header named
// HP_Compact_Server in `*server_compact`, `*connected` as exchange() sets it.
int fetch_capabilities(const ScannerRecord* record, const char* host, std::string* body,
                       bool* connected, int* status, int32_t* server_compact) {
  *status = 0;
  *server_compact = 0;
  *connected = false;
  char request[kRequestBufferSize];
  int32_t length = write_http_scan_capabilities(request, host, record->root);
  if (length == 0) return kExchangeSendFailed;
  HttpResponseInfo info;
  http_response_init(&info);
  int received = exchange(record, request, length, &info, body, connected);
  *status = info.status;
  *server_compact = info.server_compact;
  http_response_release(&info);
  return received;
}

// ---------------------------------------------------------------------------
// Deleting a job, and Stop during the POST

// Stands in front of the window's hook while the job's POST is under way:
// a Stop is held back for kStopReadsJobReplyMs, so that the 201 and its
// Location can still arrive and the job be deleted; after that the abandon
// goes through.
void post_hook() {
  if (ui_idle_hook != nullptr) ui_idle_hook();
  if (platform_abort_requested() == 0) return;
  long long now = conn_now_ms();
  if (stop_seen_ms < 0) stop_seen_ms = now;
  if (now - stop_seen_ms < kStopReadsJobReplyMs) platform_clear_abort();
}

// Stands in place of the window's hook during a DELETE: the bound ends it
// as an abandon would. The window is not served for those few turns.
void delete_hook() {
  if (conn_now_ms() >= delete_deadline_ms) platform_request_abort();
}

// Sends DELETE <path> for a job Quillet abandons before the scanner said
// its last page was sent, so that the device does not stay "Processing"
// until its own time-out. Best effort: connect, send and the reply (a
// redirect followed) within kJobDeleteBoundMs, nothing shown. The abandon flag
// of a Stop (`stopped`) is held back meanwhile and stands again afterwards.
void delete_job(const ScannerRecord* record, const char* path, bool stopped) {
  // A peer that showed another key is not the scanner: it gets nothing, and
  // the refusal it earned has been shown already.
  if (network_last_connect() == kServiceKeyChanged) return;
  char host[kHostValueSize];
  record_host(record, host);
  char request[kRequestBufferSize];
  int32_t length = write_http_delete_job(request, host, path);
  if (length == 0) return;
  void (*window_hook)() = platform_idle_hook();
  delete_deadline_ms = conn_now_ms() + kJobDeleteBoundMs;
  platform_clear_abort();
  platform_set_idle_hook(delete_hook);
  // The reply is read within the bound, so that a redirect is followed
  // (Canon D570 answers DELETE with a 301 to its HTTPS address, and a plain
  // DELETE does nothing there).
  HttpResponseInfo info;
  http_response_init(&info);
  std::string body;
  bool connected = false;
  exchange(record, request, length, &info, &body, &connected);
  http_response_release(&info);
  platform_set_idle_hook(window_hook);
  if (stopped) {
    platform_request_abort();
  } else {
    platform_clear_abort();
  }
}

// The window's hook in front of which drain_hook stands, and the drain's end.
void (*drain_window_hook)() = nullptr;
long long drain_deadline_ms = 0;

// Stands in front of the window's hook while a stopped page connection is
// read: the window keeps its turns, and the bound ends it as an abandon.
void drain_hook() {
  if (drain_window_hook != nullptr) drain_window_hook();
  if (conn_now_ms() >= drain_deadline_ms) platform_request_abort();
}

// A Stop during a page (`page_conn` still open, the abandon requested):
// the DELETE goes first, on its own connection, and the page connection
// is then read, and what comes discarded, until the scanner ends it or
// kStopDrainMs have passed; only then is it closed. AirSane writes into a
// page connection closed before the DELETE and dies of the SIGPIPE. The
// abandon stands again afterwards.
void stop_during_page(const ScannerRecord* record, const char* path, Connection* page_conn) {
  delete_job(record, path, true);
  if (page_conn->fd < 0) return;
  platform_clear_abort();
  drain_window_hook = platform_idle_hook();
  drain_deadline_ms = conn_now_ms() + kStopDrainMs;
  platform_set_idle_hook(drain_hook);
  char block[kReceiveBlock];
  for (;;) {
    int n = conn_recv(page_conn, block, sizeof block);
    if (n > 0) continue;
    if (n != kIoWantRead && n != kIoWantWrite) break;  // the scanner ended it, or it failed
    if (conn_wait(page_conn, n == kIoWantRead ? POLLIN : POLLOUT, drain_deadline_ms) != kWaitReady) {
      break;
    }
  }
  platform_set_idle_hook(drain_window_hook);
  conn_close(page_conn);
  platform_request_abort();
}

// The job's path from the Location of its 201 into `path` (kJobPathSize
// bytes). false when it is missing or unusable. A Location that fills what
// the header parser keeps (kLocationSize - 1 bytes, it may have been cut) is
// longer than any accepted one.
bool job_path(const char* location, char* path) {
  if (strnlen(location, kLocationSize) >= static_cast<size_t>(kLocationSize - 1)) return false;
  return job_path_from_location(path, kJobPathSize, location) > 0;
}

// ---------------------------------------------------------------------------
// What the status document says before and during a job

// The feeder states that end a feeder job before its POST with "The feeder
// reports a problem (<state>)".
constexpr const char* const kAdfProblems[] = {
    "ScannerAdfMispick",           "ScannerAdfHatchOpen",
    "ScannerAdfDuplexPageTooShort", "ScannerAdfDuplexPageTooLong",
    "ScannerAdfMultipickDetected", "ScannerAdfInputTrayFailed",
    "ScannerAdfInputTrayOverloaded",
};

// Whether the feeder's state (scan:AdfState of the status document read
// before the job) refuses a feeder job, with the message in `out` (`size`
// bytes). Xerox WorkCentre 3345 and Canon MF410 raise a paper jam when a
// job is posted to an empty feeder, so the job is not posted. Loaded,
// Processing (Kyocera says so of an empty feeder; its POST then tells),
// none or another state: the job goes on.
bool feeder_refuses(const char* adf_state, char* out, size_t size) {
  if (strcmp(adf_state, kAdfEmpty) == 0) {
    snprintf(out, size, "%s", kFeederEmpty);
    return true;
  }
  if (strcmp(adf_state, "ScannerAdfJam") == 0) {
    snprintf(out, size, "%s", kFeederJammed);
    return true;
  }
  for (const char* problem : kAdfProblems) {
    if (strcmp(adf_state, problem) == 0) {
      int n = snprintf(out, size, "The feeder reports a problem (%s)", problem);
      return n > 0 && static_cast<size_t>(n) < size;
    }
  }
  return false;
}

// Whether the status says the scanner warms up: pwg:State Testing (HP
// LaserJet MFP M630), or Processing with a warm-up reason.
bool warming_up(const StatusInfo* status) {
  return strcmp(status->state, "Testing") == 0 ||
         (strcmp(status->state, "Processing") == 0 && status->warming_up != 0);
}

// After a 404 or 410 to a later page: whether the status document's entry
// for the job at `path` says it still runs (Processing with images left,
// or JobScanning). Brother MFC-L2710DW answers a page asked too soon so.
bool job_still_runs(const ScannerRecord* record, const char* path) {
  StatusInfo status;
  if (read_status(record, path, &status) != kReplyWhole || status.job.found == 0) return false;
  return strcmp(status.job.state, "Processing") == 0 &&
         (status.job.images_to_transfer > 0 || status.job.scanning != 0);
}

// The Host of the record's POST to ScanJobs: "localhost" for a record so
// marked, else `host`.
const char* post_host(const ScannerRecord* record, const char* host) {
  return record->post_host == kPostHostLocalhost ? kLocalhost : host;
}

// ---------------------------------------------------------------------------
// The caller of a job

// Makes `caller` the job's caller and `record` the record a probe's outcome
// is kept in, and the caller's idle() the core's idle hook, until the
// scope ends; an outer job's stay in place (a step within a job keeps
// them). Without a caller (a question asked outside a job) the idle hook
// stays as it is.
class JobGuard {
 public:
  JobGuard(ScanReport* caller, ScannerRecord* record) : outer_(report != nullptr) {
    if (outer_) return;
    report = caller;
    probe_target = record;
    if (caller == nullptr) return;  // a question outside a job: the hook stays
    window_hook_ = platform_idle_hook();
    platform_set_idle_hook(report_idle);
  }
  ~JobGuard() {
    if (outer_) return;
    if (report != nullptr) platform_set_idle_hook(window_hook_);
    report = nullptr;
    probe_target = nullptr;
  }
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;

 private:
  bool outer_;                      // a job was running already
  void (*window_hook_)() = nullptr;  // the hook in place before the job
};

// ---------------------------------------------------------------------------
// How a job ends

// The job in progress: where its pages go, what it has kept, and the one
// message of its end, said once the pages kept are where they stay (for a
// document, once it is written).
struct JobEnd {
  std::string dir;         // the host directory of the pages (of the document)
  int stored;              // pages stored so far (a scanner's PDF counts as its pages)
  ScanReport* caller;      // told of each page stored
  JobDir* pages;           // the job directory of a document scan, nullptr for loose files
  bool failed;             // the job ended on a failure: `first` and `what` say it
  std::string first;       // the failure's own first line, "" for none
  std::string what;        // what happened, "" for nothing more
  std::string document;    // the document's host path once written, else ""
  int document_error;      // why the document could not be written (kDoc* or errno), 0 for none
  bool preview = false;    // a preview: one page, kept in `dir` as preview.jpg or preview.pdf
};

// What was kept, as the end of a message says it, into `out`.
void kept_text(const JobEnd* job, char* out, size_t size) {
  if (job->pages != nullptr && job->stored > 0 && job->document.empty()) {
    // The document could not be written: the pages stay in the job
    // directory, which the next start makes into it (not a page it cannot
    // read, which would fail again).
    std::string kept = platform_display_path(job->pages->path);
    const char* plural = job->stored == 1 ? "page is" : "pages are";
    if (job->document_error == kDocBadPage) {
      snprintf(out, size, "%d %s kept in %s.", job->stored, plural, kept.c_str());
    } else {
      snprintf(out, size, "%d %s kept in %s; Quillet makes them into a document at its next start.",
               job->stored, plural, kept.c_str());
    }
    return;
  }
  std::string shown = platform_display_path(job->document.empty() ? job->dir : job->document);
  if (job->stored == 0) {
    snprintf(out, size, "No page was stored.");
  } else if (job->stored == 1) {
    snprintf(out, size, "Page 1 was stored in %s.", shown.c_str());
  } else {
    snprintf(out, size, "Pages 1 to %d were stored in %s.", job->stored, shown.c_str());
  }
}

// Takes the one message of a job that ended on a failure: the failure's
// own first line (`first`, without a closing newline; nullptr for none),
// then on a line of its own `what` (may be empty) and what was kept. It is
// said at the job's end (say_job_end_now), when what was kept is known.
void say_job_end(JobEnd* job, const char* first, const char* what) {
  job->failed = true;
  job->first = first != nullptr ? first : "";
  job->what = what;
}

void say_job_end_now(const JobEnd* job) {
  char kept[2 * kSavePathSize];
  kept_text(job, kept, sizeof kept);
  std::string text;
  if (!job->first.empty()) {
    text = job->first;
    text += '\n';
  }
  if (!job->what.empty()) {
    text += job->what;
    text += ' ';
  }
  text += kept;
  say(text.c_str());
}

// The reason a page could not be stored in the job's directory.
void say_unstorable(JobEnd* job, const char* first, int error) {
  char what[2 * kSavePathSize];
  snprintf(what, sizeof what, "Cannot store pages in %s: %s.",
           platform_display_path(job->dir).c_str(), strerror(error != 0 ? error : EIO));
  say_job_end(job, first, what);
}

// The pages a stored page file counts as: a scanner's PDF as many as it has
// (Brother MFC-L2710DW sends a feeder's whole batch as one PDF), any other
// page one.
int pages_in(const std::string& path, int kind) {
  if (kind != kPagePdf) return 1;
  int n = pdf_page_count(path.c_str());
  return n > 1 ? n : 1;
}

// Stores the page that arrived whole in `page` after its type check, from
// its first bytes and before it has any name: a page of the other format
// keeps its bytes as that format (a device that ignores the format element
// sends its default one); anything else (AirSane answered 200 with a short
// text in place of a PDF) is dropped. Loose pages are named as files of
// their own; a document's pages are linked into its job directory. true
// when stored; otherwise the job's message has been taken.
bool name_page(JobEnd* job, PageFile* page, const PageArrival* arrival, int format_index) {
  int kind = sniff_page(arrival->head, arrival->head_length, format_index);
  if (kind != kPageKeep && kind != kPageOtherFormat) {
    page_file_discard(page);
    char what[kValueSize];
    snprintf(what, sizeof what, "Page %d from the scanner is neither PDF nor JPEG.", job->stored + 1);
    say_job_end(job, kFailedDocument, what);
    return false;
  }
  int extension = kind == kPageKeep ? format_index : (format_index == 0 ? 1 : 0);
  std::string path;
  if (job->preview) {
    // Its own private directory: no counter, no name of anyone's to meet.
    const char* name = extension == kPagePdf ? kPreviewPdf : kPreviewJpeg;
    if (page_file_link(page, name) != kLinkDone) {
      int error = errno;
      page_file_discard(page);
      say_unstorable(job, kFailedScanned, error);
      return false;
    }
    page_file_close(page);
    job->stored = 1;
    job->caller->page_stored((job->dir + "/" + name).c_str(), 1);
    return true;
  }
  if (job->pages != nullptr) {
    int stored = job_dir_add_page_file(job->pages, page, extension);
    if (stored != kJobOk) {
      say_unstorable(job, kFailedDocument, stored);
      return false;
    }
    char name[32];
    snprintf(name, sizeof name, "/%04d%s", job->pages->files, extension == kPagePdf ? ".pdf" : ".jpg");
    path = job->pages->path + name;
  } else {
    errno = 0;
    if (naming_claim(page, extension) != kLinkDone) {
      int error = errno;
      page_file_discard(page);
      say_unstorable(job, kFailedScanned, error);
      return false;
    }
    page_file_close(page);
    path = naming_claimed_host();
  }
  job->stored += pages_in(path, extension);
  pages_stored = job->stored;
  job->caller->page_stored(path.c_str(), job->stored);
  return true;
}

// Takes the message of a document that could not be written (`done`, a
// kDoc* failure or an errno, not kDocCancelled): the scanner's page it
// could not read, or why its file could not be made; what was kept then
// names the job directory.
void say_document_failed(JobEnd* job, int done, const DocResult& written) {
  job->document_error = done;
  char what[2 * kSavePathSize];
  if (done == kDocBadPage) {
    snprintf(what, sizeof what, "The scanner's page file %s cannot be read as PDF (%s).",
             written.page.c_str(), written.detail.c_str());
  } else {
    snprintf(what, sizeof what, "Cannot store pages in %s: %s.", platform_display_path(job->dir).c_str(),
             done > 0 ? strerror(done) : "no free name is left");
  }
  say_job_end(job, kFailedDocument, what);
}

// Writes the document of the job directory `pages`, named from filenum on,
// on its worker while the caller keeps turning every slice; a request to
// end the program abandons it (the job directory stays for the next
// start). The write's result (kDocOk with filenum at the document's
// number), *result filled.
int write_document(JobDir* pages, DocResult* result) {
  DocWrite* write = document_write_start(pages, filenum);
  if (write == nullptr) {
    int error = errno != 0 ? errno : EAGAIN;
    *result = DocResult{};
    result->result = error;
    return error;
  }
  int done;
  while ((done = document_write_poll(write, result)) == kDocRunning) {
    // The window turns first: the end of the job before the write has
    // already taken a part of its slice.
    conn_idle_now();
    if (platform_end_requested() == 1) {
      done = document_write_cancel(write, result);
      break;
    }
    struct timespec slice = {0, kIdleSliceMs * 1000000L};
    nanosleep(&slice, nullptr);
  }
  document_write_end(write);
  if (done == kDocOk) filenum = result->number;
  return done;
}

// The end of a job: a document scan's pages become its document (also
// after a Stop or a failure), then the job's one message is said.
int32_t finish_job(JobEnd* job, int32_t result) {
  if (job->pages != nullptr) {
    if (job->stored == 0) {
      // Nothing came: the job directory goes as it came.
      job_dir_close(job->pages);
      job_dir_remove(job->dir.c_str(), job->pages->name.c_str());
    } else {
      DocResult written;
      int done = write_document(job->pages, &written);
      if (done == kDocOk) {
        job->document = written.path;
        job->stored = written.pages;
        pages_stored = job->stored;
        job->caller->document_stored(written.path.c_str(), written.pages);
      } else if (done == kDocCancelled) {
        // The program is ending: the job directory waits for its next
        // start, and nothing more is said.
        job_dir_close(job->pages);
        return result;
      } else if (job->failed) {
        job->document_error = done;
      } else {
        // The scan went well; its document is what failed.
        say_document_failed(job, done, written);
        result = kScanFailed;
      }
      job_dir_close(job->pages);
    }
  }
  if (job->failed) say_job_end_now(job);
  return result;
}

int32_t scan_pages(const ScanRequest* ask, const JobChoice* chosen, JobEnd* job_end,
                   const StatusInfo* seen);

// The service asked as a record of its own, so that it is reached as every
// later exchange reaches the stored scanner, into `target`, and its Host
// value into `host` (kHostValueSize bytes). A typed https:// URL or an
// _uscans service is TLS without a probe. Port 443 speaks TLS on real
// devices, so any other service there is probed: TLS first, plain HTTP
// when the server does not speak it.
void identification_target(const ScannerService* service, ScannerRecord* target, char* host) {
  constexpr uint32_t kPortTls = 443;
  target->scheme = kSchemeHttp;
  if (service->port == kPortTls) target->scheme = kSchemeUnprobed;
  if (service->scheme == kSchemeHttps) target->scheme = kSchemeHttps;
  copy_utf8_cut(target->address, sizeof target->address, service->address);
  target->port = static_cast<int32_t>(service->port);
  copy_utf8_cut(target->root, sizeof target->root, service->root);
  // Host carries the port when it is not the scheme's default; a service
  // on 443 still to be probed is taken for TLS there, as devices speak it.
  ScannerRecord host_of = *target;
  if (host_of.scheme == kSchemeUnprobed) host_of.scheme = kSchemeHttps;
  record_host(&host_of, host);
}

// Fills `record` from the whole status-200 capabilities `body` of
// `service`, which the connection `link` carried: the identification, the
// scheme spoken and for TLS the key to trust from now on, the root, the
// Host of its POST (`server_compact`: the reply named HP_Compact_Server).
// The service's port; kIdentifyNone for a port out of range,
// kIdentifyEscl10 for an eSCL 1.0 document.
int read_identified(const ScannerService* service, const std::string& body, const ServiceLink* link,
                    int32_t server_compact, ScannerRecord* record) {
  if (service->port == 0 || service->port > 0xffff) return kIdentifyNone;
  if (xml_caps_escl_1_0(body.data(), body.size()) == 1) return kIdentifyEscl10;
  record->post_host = server_compact ? kPostHostLocalhost : kPostHostOwn;
  read_identification(service->address, body, record);
  record->scheme = link->tls ? kSchemeHttps : kSchemeHttp;
  record->has_fingerprint = link->tls && link->has_key ? 1 : 0;
  memset(record->fingerprint, 0, sizeof record->fingerprint);
  if (record->has_fingerprint) memcpy(record->fingerprint, link->key, kFingerprintSize);
  copy_utf8_cut(record->root, sizeof record->root, service->root);
  return static_cast<int>(service->port);
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. Request texts

int32_t write_http_scan_status(char* buffer, const char* host, const char* root) {
  return print_request(buffer, kStatusFormat, root, host);
}

int32_t write_http_scan_capabilities(char* buffer, const char* host, const char* root) {
  return print_request(buffer, kCapabilitiesFormat, root, host);
}

int32_t compose_scan_job(char* buffer, const char* host, int32_t version_major,
                         int32_t version_minor, int format_index, int resolution_dpi,
                         int colour_index, int source_index, const char* root,
                         const ScanArea* region) {
  char body[kScanSettingsBodySize];
  int32_t body_length =
      compose_scan_settings(body, sizeof body, version_major, version_minor, format_index,
                            resolution_dpi, colour_index, source_index, region);
  if (body_length == 0) return 0;
  return print_request(buffer, kScanJobFormat, root, host, static_cast<long>(body_length), body);
}

int32_t write_http_scan_job(char* buffer, const ScanRequest* ask) {
  JobChoice choice;
  job_choice(ask, &choice);
  if (choice.format == -1) return 0;
  const ScannerRecord* record = ask->record;
  char host[kHostValueSize];
  record_host(record, host);
  return compose_scan_job(buffer, post_host(record, host), record->version_major,
                          record->version_minor, choice.format, choice.dpi, choice.colour,
                          choice.source, record->root, &choice.region);
}

int32_t write_http_get_document(char* buffer, const char* host, const char* location) {
  return print_request(buffer, kNextDocumentFormat, location, host);
}

int32_t write_http_delete_job(char* buffer, const char* host, const char* path) {
  return print_request(buffer, kDeleteJobFormat, path, host);
}

// ---------------------------------------------------------------------------
// 2. Status and identification

int get_escl_scanner_status(ScannerRecord* record) {
  JobGuard guard(report, record);
  // Only the state element decides: scanners answer 503 with a valid
  // status document while they are busy. A reply that did not arrive whole,
  // or one larger than any status document, counts as one without a state.
  // The document is read from memory, so nothing can fail to open: the old
  // "Failed reading Scanner Status" has no cause left.
  StatusInfo status;
  if (read_status(record, nullptr, &status) != kReplyWhole) return 0;
  return strcmp(status.state, "Idle") == 0 ? 1 : 0;
}

int identify_service(const ScannerService* service, ScannerRecord* record) {
  ScannerRecord target{};
  char host[kHostValueSize];
  identification_target(service, &target, host);
  std::string body;
  bool connected = false;
  int status = 0;
  int32_t compact = 0;
  int received = fetch_capabilities(&target, host, &body, &connected, &status, &compact);
  if (received == kExchangeSendFailed) return kIdentifyNone;
  if (!connected || received == kReplyAbandoned) return kIdentifyNoConnection;

  // A capabilities reply that did not arrive whole, or one larger than any
  // capabilities document, is not a scanner's. A service that redirected
  // the request to HTTPS is the service it was redirected to.
  int result = kIdentifyNone;
  if (status == 200 && received == kReplyWhole) {
    ScannerService reached = *service;
    reached.scheme = last_hop_scheme;
    reached.port = last_hop_port;
    result = read_identified(&reached, body, network_last_link(), compact, record);
  }
  copy_utf8_cut(record->address, sizeof record->address, service->address);
  record->port = result > 0 ? result : 0;
  return result;
}

int check_if_escl_scanner(const char* host, ScannerRecord* record) {
  // Both ports at once: port 80 in plain HTTP, port 443 probed (TLS first,
  // else plain) as identify_service probes it, so that a silent host costs
  // one connect limit, not two. Port 80 keeps the precedence: its whole 200
  // is taken when it comes within the connect limit of the start, even
  // after port 443 has answered.
  ScannerService services[kBarePorts];
  ScannerRecord targets[kBarePorts];
  char hosts[kBarePorts][kHostValueSize];
  char requests[kBarePorts][kRequestBufferSize];
  RaceRequest race[kBarePorts];
  const uint32_t ports[kBarePorts] = {kPortHttp, kPortAlternate};
  for (int i = 0; i < kBarePorts; i++) {
    services[i] = ScannerService{};
    services[i].scheme = kSchemeHttp;
    copy_utf8_cut(services[i].address, sizeof services[i].address, host);
    copy_utf8_cut(services[i].root, sizeof services[i].root, kDefaultRootPath);
    services[i].port = ports[i];
    targets[i] = ScannerRecord{};
    identification_target(&services[i], &targets[i], hosts[i]);
    int32_t length = write_http_scan_capabilities(requests[i], hosts[i], targets[i].root);
    race[i] = RaceRequest{targets[i].address, ports[i],
                          targets[i].scheme == kSchemeUnprobed ? kTransportProbe : kTransportPlain,
                          requests[i], length};
  }
  RaceOutcome outcomes[kBarePorts];
  int taken = kRaceNoneAccepted;
  // A request that cannot be composed is one that could not be sent.
  if (race[0].length > 0 && race[1].length > 0) {
    taken = race_exchanges(&race[0], &race[1], network_connect_limit_ms(), outcomes);
    if (taken == kRaceAbandoned) return kIdentifyNoConnection;
    if (taken < 0 && outcomes[0].reached == 0 && outcomes[1].reached == 0) return kIdentifyNoConnection;
  }
  int result = kIdentifyNone;
  if (taken >= 0) {
    result = read_identified(&services[taken], outcomes[taken].body, &outcomes[taken].link,
                             outcomes[taken].server_compact, record);
  }
  copy_utf8_cut(record->address, sizeof record->address, host);
  record->port = result > 0 ? result : 0;
  return result;
}

int escl_last_connect_result() { return network_last_connect(); }

// ---------------------------------------------------------------------------
// 3. Scan job

int escl_refresh_capabilities(ScannerRecord* record) {
  if (record->caps.known != 0 && record->post_host != kPostHostUnasked) return 1;
  JobGuard guard(report, record);
  char host[kHostValueSize];
  record_host(record, host);
  std::string body;
  bool connected = false;
  int status = 0;
  int32_t compact = 0;
  int received = fetch_capabilities(record, host, &body, &connected, &status, &compact);
  if (received != kReplyWhole || status != 200) return 0;
  record->post_host = compact ? kPostHostLocalhost : kPostHostOwn;
  if (record->caps.known != 0) return 1;
  ScannerCaps caps{};
  if (xml_read_caps(body.data(), body.size(), &caps) != 1) return 0;
  record->caps = caps;
  xml_read_areas(body.data(), body.size(), &record->areas);
  return 1;
}

int escl_check_offered(const ScanRequest* ask, ScanReport* caller) {
  JobGuard guard(caller, ask->record);
  JobChoice choice;
  job_choice(ask, &choice);
  return format_offered_or_say(ask->record, &choice) ? 1 : 0;
}

namespace {

// escl_scan with the status document that the job read before it
// (`seen`, nullptr when none was read): a feeder job is refused before its
// POST as the feeder's state says.
int32_t scan_job(const ScanRequest* ask, ScanReport* caller, const StatusInfo* seen) {
  ScannerRecord* record = ask->record;
  pages_stored = 0;
  JobChoice choice;
  job_choice(ask, &choice);
  // No data format chosen: nothing would make sense to send, so the job
  // ends before any connection.
  if (choice.format == -1) return kScanNoConnection;
  // A format the scanner does not offer is said before anything is sent.
  if (!format_offered_or_say(record, &choice)) return kScanNotOffered;
  // Where the pages go is known before the scanner is asked for anything.
  JobEnd job{std::string(), 0, caller, nullptr, false, "", "", "", 0};
  if (!naming_begin(ask->directory, ask->stem, choice.format, &job.dir)) {
    say("Failed writing scanned document\n");
    return kScanFailed;
  }
  // A document scan keeps its pages in a job directory of its own until
  // the document is written, so that a crash loses none of them.
  JobDir pages;
  if (ask->pages_mode == kPagesDocument) {
    int made = job_dir_create(job.dir.c_str(), choice.dpi, ask->stem, choice.format, &pages);
    if (made != kJobOk) {
      say_unstorable(&job, kFailedScanned, made);
      say_job_end_now(&job);
      return kScanFailed;
    }
    job.pages = &pages;
  }
  return finish_job(&job, scan_pages(ask, &choice, &job, seen));
}

// The job of escl_scan once its pages have a place: the POST, then every
// page. One of the kScan* results; a failure's message is taken into `job`.
int32_t scan_pages(const ScanRequest* ask, const JobChoice* chosen, JobEnd* job_end,
                   const StatusInfo* seen) {
  ScannerRecord* record = ask->record;
  const JobChoice& choice = *chosen;
  JobEnd& job = *job_end;
  char host[kHostValueSize];
  record_host(record, host);
  char request[kRequestBufferSize];
  int32_t length = compose_scan_job(request, post_host(record, host), record->version_major,
                                    record->version_minor, choice.format, choice.dpi,
                                    choice.colour, choice.source, record->root, &choice.region);
  if (length == 0) return kScanNoConnection;
  bool feeder = caps_source_for_entry(choice.source) != kSourcePlaten;
  if (feeder && seen != nullptr) {
    char refused[kValueSize * 2];
    if (feeder_refuses(seen->adf_state, refused, sizeof refused)) {
      say(refused);
      return kScanRefused;
    }
  }

  HttpResponseInfo info;
  int status = 0;
  char location[kLocationSize];
  bool stopped = false;
  for (int retries = 0;; retries++) {
    http_response_init(&info);
    std::string body;
    bool connected = false;
    ui_idle_hook = platform_idle_hook();
    stop_seen_ms = -1;
    platform_set_idle_hook(post_hook);
    int received = exchange(record, request, length, &info, &body, &connected);
    platform_set_idle_hook(ui_idle_hook);
    stopped = stop_seen_ms >= 0;
    status = info.status;
    memcpy(location, info.location, sizeof location);
    location[kLocationSize - 1] = '\0';
    http_response_release(&info);
    if (stopped) break;
    if (received == kReplyAbandoned) return kScanAbandoned;
    if (received == kExchangeRedirectRefused) {
      say(kUnusableJob);
      return kScanUnusableJob;
    }
    // A reply whose status line and header arrived whole counts, even when
    // the connection then ends without a body or TLS close_notify (Kyocera
    // ECOSYS M6526cdn drops its TLS connection right after the header of
    // its 201): a 201 needs no body.
    if (!connected || received == kExchangeSendFailed) {
      // The status answered, so a job that cannot be posted is said (it
      // used to return to "Idle" without a word); a changed key has said
      // so already.
      if (!said_key_changed()) say(kNoConnection);
      return kScanNoConnection;
    }
    // A 503 to the POST: the device is warming up or busy; it is asked
    // again after a pause, as the common clients do.
    if (job_post_ask_again(status, retries) == 0) break;
    if (!pause_ms(kJobBusyRetryDelayMs)) return kScanAbandoned;
  }

  char path[kJobPathSize];
  if (stopped) {
    // Stop during the POST: a job the scanner made meanwhile is deleted, so
    // that it does not stay "Processing".
    if (status == 201 && job_path(location, path)) delete_job(record, path, true);
    platform_request_abort();
    return kScanAbandoned;
  }
  // A refused job is said (it used to end silently, the status line back at
  // "Idle" as if all went well). A device answers 409 to settings it does
  // not support, and to a feeder job when its feeder is empty.
  if (status != 201) {
    if (status == 409) {
      say(feeder ? kFeederEmpty : kSettingsRefused);
    } else {
      say(kJobRefused);
    }
    return kScanRefused;
  }
  // Only the Location's path is used; requests go to the scanner's known
  // address. A missing Location is as unusable as a broken one (it used to
  // end the job silently).
  if (!job_path(location, path)) {
    say(kUnusableJob);
    return kScanUnusableJob;
  }
  long long created_ms = conn_now_ms();
  // A redirect of the POST to HTTPS has moved the record (the same bytes
  // as before for every other scanner).
  record_host(record, host);
  length = write_http_get_document(request, host, path);
  if (length == 0) {
    delete_job(record, path, false);
    return kScanEnded;
  }

  // A feeder is read until the scanner says there is no further page; the
  // flatbed keeps its old limit of ten. Every way a page can fail ends the
  // job with one message that says what was kept, and the job is deleted on
  // the scanner: a page that is not stored is never skipped over, so the
  // pages kept are always the first ones and in order (failures used to be
  // said once per page while the job went on).
  int limit = job.preview ? 1 : page_limit_for_source(choice.source);
  int pages_sent = 0;  // replies with status 200
  int early_retries = 0;
  int later_retries = 0;  // for the page now due
  long ms_first_answer = -1;
  auto fail = [&](const char* first, const char* what) {
    say_job_end(&job, first, what);
    delete_job(record, path, false);
    return kScanFailed;
  };
  for (;;) {
    pages_stored = job.stored;
    if (pages_sent >= limit) {
      // The scanner may hold further pages, which are not requested: the
      // job is deleted (it used to be left "Processing").
      delete_job(record, path, false);
      return kScanDone;
    }
    int outcome = kPageReceived;
    int document = kDocumentOtherStatus;
    PageFile page;
    PageArrival arrival;
    Connection page_conn;
    conn_init(&page_conn);
    // A 503 means the page is still being scanned, not that the job has
    // ended: ask again on a fresh connection after a pause, for as long as
    // a slow scan may take in all (a budget of time, no longer of requests).
    long long budget_end = conn_now_ms() + page_budget_ms;
    bool budget_spent = false;
    for (;;) {
      outcome = request_page(record, request, length, &info,
                             job.pages != nullptr ? job.pages->path.c_str() : job.dir.c_str(), &page,
                             &arrival, &document, &page_conn);
      if (outcome != kPageReceived || info.status != 503) break;
      if (conn_now_ms() + page_retry_delay_ms > budget_end) {
        budget_spent = true;
        break;
      }
      if (!pause_ms(page_retry_delay_ms)) {
        outcome = kPageAbandoned;
        break;
      }
    }
    int page_status = info.status;
    http_response_release(&info);
    if (outcome == kPageAbandoned) {
      stop_during_page(record, path, &page_conn);
      return kScanAbandoned;
    }
    if (outcome == kPageNoConnection || outcome == kPageSendFailed) {
      // A changed key has its own message, and its peer gets no DELETE.
      if (said_key_changed()) return kScanFailed;
      return fail(kNoConnection, "");
    }
    // The scanner never gave the page: every request was answered 503 for
    // the whole budget, or a request got no reply at all.
    if (budget_spent || page_status == 0) return fail(kNoPage, "");
    if (ms_first_answer < 0) ms_first_answer = static_cast<long>(conn_now_ms() - created_ms);
    char what[kValueSize * 2];
    if (document == kDocumentCut) {
      snprintf(what, sizeof what, "The scanner stopped sending page %d.", job.stored + 1);
      return fail(kFailedDocument, what);
    }
    if (document == kDocumentUnstorable) {
      // The file could not even be made: the directory cannot take it (it
      // has gone, is full of entries, read-only); else a write failed.
      say_unstorable(&job, arrival.made ? kFailedDocument : kFailedScanned, arrival.error);
      delete_job(record, path, false);
      return kScanFailed;
    }
    if (page_status != 200) {
      if (page_status == 404 || page_status == 410) {
        // After the first page this is the scanner's way to say there are
        // no more: the normal end, unless its status document says the job
        // still runs (Brother MFC-L2710DW, a page asked too soon).
        if (pages_sent > 0) {
          if (later_retries < kLaterPageRetries && job_still_runs(record, path)) {
            later_retries++;
            if (!pause_ms(kLaterPageRetryDelayMs)) {
              delete_job(record, path, true);
              return kScanAbandoned;
            }
            continue;
          }
          return kScanEnded;
        }
        // A feeder job whose first page is refused: an empty feeder says so
        // in the status document (scan:AdfState), asked once.
        StatusInfo status;
        if (feeder && early_retries == 0 && read_status(record, nullptr, &status) == kReplyWhole &&
            strcmp(status.adf_state, kAdfEmpty) == 0) {
          say(kFeederEmpty);
          delete_job(record, path, false);
          return kScanFailed;
        }
        // Asked too soon after the job was made (Brother MFC-L2710DW), or
        // "try again" (Xerox B205/B215): the same page once more.
        if (first_page_ask_again(page_status, pages_sent, ms_first_answer, early_retries) == 1) {
          early_retries++;
          if (!pause_ms(kEarlyPageRetryDelayMs)) {
            delete_job(record, path, true);
            return kScanAbandoned;
          }
          continue;
        }
        return fail(kNoPage, "");
      }
      // Any other status ends the scan as an error of the scanner's (it
      // used to end the job silently, as if it had been the last page).
      snprintf(what, sizeof what, "The scanner ended the scan with an error (HTTP %d).",
               page_status);
      return fail(pages_sent == 0 ? kNoPage : nullptr, what);
    }
    pages_sent++;
    later_retries = 0;
    if (!name_page(&job, &page, &arrival, choice.format)) {
      pages_stored = job.stored;
      delete_job(record, path, false);
      return kScanFailed;
    }
  }
}

}  // namespace

int32_t escl_scan(const ScanRequest* ask, ScanReport* caller) {
  JobGuard guard(caller, ask->record);
  return scan_job(ask, caller, nullptr);
}

namespace {

// escl_run_job's steps around the job `scan`, for `record`: the
// capabilities of a scanner without them (and then `offered`, which says
// why not when the job cannot be had), the status (warm-up waited for),
// then `scan` with the status document read under "Scanning", and "Idle"
// at the end.
template <typename Offered, typename Scan>
int32_t run_steps(ScannerRecord* record, ScanReport* caller, Offered offered, Scan scan) {
  caller->status("Connecting...");
  // After a Stop every step below returns at once; its failure is the
  // user's own wish, not a fault to report.
  auto unreached = [&]() {
    if (!said_key_changed() && platform_abort_requested() == 0 &&
        network_last_connect() == kServiceUnreached) {
      say("Could not connect to Scanner");
    }
  };
  auto end = [&](int32_t r) {
    caller->status("Idle");
    return r;
  };
  if (record->caps.known == 0 || record->post_host == kPostHostUnasked) {
    // A scanner added while it was offline, or from an older settings
    // file: what it offers (and the Server its reply names) is read now
    // and kept, and the chosen format is held against it before any job is
    // sent.
    if (escl_refresh_capabilities(record) == 1) {
      caller->record_changed();
    } else if (network_last_connect() != kServiceConnected) {
      unreached();
      return end(platform_abort_requested() ? kScanAbandoned : kScanUnreached);
    }
    if (platform_abort_requested()) return end(kScanAbandoned);
    if (!offered()) return end(kScanNotOffered);
  }
  StatusInfo status;
  int received = read_status(record, nullptr, &status);
  // Warming up is waited for, the status asked again meanwhile; Stop ends
  // the wait.
  long long warm_end = conn_now_ms() + kWarmUpBudgetMs;
  while (received == kReplyWhole && warming_up(&status) &&
         conn_now_ms() + kWarmUpAskMs <= warm_end) {
    caller->status(kWarmingUp);
    if (!pause_ms(kWarmUpAskMs)) return end(kScanAbandoned);
    received = read_status(record, nullptr, &status);
  }
  if (received != kReplyWhole || strcmp(status.state, "Idle") != 0) {
    if (platform_abort_requested()) return end(kScanAbandoned);
    if (received == kExchangeRedirectRefused) {
      say(kNoConnection);
      return end(kScanUnreached);
    }
    if (network_last_connect() != kServiceConnected) {
      unreached();
      return end(kScanUnreached);
    }
    say("Scanner is busy");
    return end(kScanBusy);
  }
  caller->status("Scanning");
  return end(scan(&status));
}

// true when the record's scanner has a flatbed (or its caps are not
// known); else says that it has none.
bool flatbed_or_say(const ScannerRecord* record) {
  if (record->caps.known == 0 || record->caps.source[kSourcePlaten].present != 0) return true;
  say(kNoFlatbed);
  return false;
}

// The preview's job: one flatbed page into a private directory, shown by
// the caller and removed with the directory.
int32_t preview_scan(ScannerRecord* record, ScanReport* caller) {
  PreviewChoice preview;
  preview_choice(&record->caps, &preview);
  JobChoice choice{preview.format, 0, preview.colour, preview.dpi, ScanArea{}};
  scan_region_for(&record->areas, 0, nullptr, &choice.region);
  std::string dir;
  if (!platform_resolve("RAM:T/", dir)) {
    say("Failed writing scanned document\nThe RAM disk cannot be used.");
    return kScanFailed;
  }
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += kPreviewDirPattern;
  if (mkdtemp(dir.data()) == nullptr) {
    char text[2 * kSavePathSize];
    snprintf(text, sizeof text, "Failed writing scanned document\nCannot store pages in %s: %s.",
             platform_display_path(dir.substr(0, dir.rfind('/'))).c_str(), strerror(errno));
    say(text);
    return kScanFailed;
  }
  JobEnd job{dir, 0, caller, nullptr, false, "", "", "", 0, true};
  ScanRequest ask{};
  ask.record = record;
  int kept = pages_stored;  // a preview is not a scan: the last scan's count stands
  int32_t result = finish_job(&job, scan_pages(&ask, &choice, &job, nullptr));
  pages_stored = kept;
  for (const char* name : {kPreviewJpeg, kPreviewPdf}) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
  return result;
}

}  // namespace

int32_t escl_run_job(const ScanRequest* ask, ScanReport* caller) {
  JobGuard guard(caller, ask->record);
  return run_steps(
      ask->record, caller, [&]() { return escl_check_offered(ask, caller) != 0; },
      [&](const StatusInfo* seen) { return scan_job(ask, caller, seen); });
}

int32_t escl_preview(ScannerRecord* record, ScanReport* caller) {
  JobGuard guard(caller, record);
  if (!flatbed_or_say(record)) return kScanNotOffered;
  return run_steps(
      record, caller, [&]() { return flatbed_or_say(record); },
      [&](const StatusInfo*) { return preview_scan(record, caller); });
}

int escl_recover_documents(const char* dir, ScanReport* caller) {
  JobGuard guard(caller, nullptr);
  job_dirs_sweep(dir);
  std::vector<std::string> names;
  if (job_dirs_find(dir, &names) != kJobOk) return 0;
  int made = 0;
  for (const std::string& name : names) {
    JobDir pages;
    // Another instance's (its lock held), one without pages (removed) and
    // one that cannot be read are left as they are, without a word.
    if (job_dir_recover(dir, name.c_str(), &pages) != kJobOk) continue;
    DocResult written;
    int done = write_document(&pages, &written);
    job_dir_close(&pages);
    if (done == kDocCancelled) break;
    if (done != kDocOk) {
      // Said as a scan's document that could not be written is.
      JobEnd job{dir, written.pages, caller, &pages, false, "", "", "", 0};
      say_document_failed(&job, done, written);
      say_job_end_now(&job);
      continue;
    }
    made++;
    char text[2 * kSavePathSize];
    snprintf(text, sizeof text, "Recovered %d %s of an unfinished scan as %s", written.pages,
             written.pages == 1 ? "page" : "pages", platform_display_path(written.path).c_str());
    caller->document_stored(written.path.c_str(), written.pages);
    say(text);
  }
  return made;
}

int escl_pages_stored() { return pages_stored; }

void escl_job_choice(const ScanRequest* ask, JobChoice* choice) { job_choice(ask, choice); }

void escl_set_page_retry_delay_ms(int ms) { page_retry_delay_ms = ms > 0 ? ms : kPageRetryDelayMs; }

void escl_set_page_budget_ms(int ms) { page_budget_ms = ms > 0 ? ms : kPageBudgetMs; }
