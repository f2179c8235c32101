#include "escl/scan.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/address.h"
#include "escl/dialect.h"
#include "escl/naming.h"
#include "escl/xml.h"
#include "net/conn.h"
#include "net/http.h"
#include "net/network.h"
#include "platform/idle.h"
#include "ui/gui.h"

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
constexpr char kStateElement[] = "State";                // pwg
constexpr char kMakeAndModelElement[] = "MakeAndModel";  // pwg
constexpr char kVersionElement[] = "Version";            // pwg
constexpr char kAdfStateElement[] = "AdfState";          // scan
constexpr char kAdfEmpty[] = "ScannerAdfEmpty";
constexpr size_t kValueSize = 64;  // the longest value read, 63 bytes + 1 for the NUL

int page_retry_delay_ms = kPageRetryDelayMs;  // pause before asking again for a page
int page_budget_ms = kPageBudgetMs;           // time for one page's 503 answers in all

constexpr uint32_t kPortHttp = 80;
constexpr uint32_t kPortAlternate = 443;  // a bare address's second port: TLS, else plain

constexpr char kNoPage[] = "The scanner sent no page";
constexpr char kFailedDocument[] = "Failed writing document";
constexpr char kJobRefused[] = "The scanner refused the scan job";
constexpr char kSettingsRefused[] = "The scanner refused these settings";
constexpr char kFeederEmpty[] = "The feeder is empty";
constexpr char kUnusableJob[] = "The scanner sent an unusable job address";

// A Stop while the job's POST is under way: the reply is still read for
// this long, so that the job's Location is learnt and the job deleted.
constexpr int kStopReadsJobReplyMs = 1000;

// Bytes read from a stored page to tell what it is: the longest signature.
constexpr size_t kPageHeadSize = 8;

// Module state of the scan job, for one job at a time.
int pages_stored = 0;                // pages the last job stored
void (*ui_idle_hook)() = nullptr;    // the hook that a job's own hook stands in front of
long long stop_seen_ms = -1;         // when a Stop came during the POST, -1 while none
long long delete_deadline_ms = 0;    // end of the DELETE's bound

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
  constexpr char kKeyChanged[] =
      "The scanner's certificate has changed. Remove the scanner and add it again if you trust it.";
  // A record stored as HTTPS is spoken to in TLS alone, never in plain HTTP
  // whatever fails. A record of an older settings file on port 443 is probed
  // at its first use as "Add Scanner" probes, and the table keeps what it
  // found, so that the settings file saved at exit has it.
  // A record stored as plain HTTP on port 443 is probed so too, once a run:
  // a scanner that speaks only TLS there now (after a firmware update) used
  // to get plain requests and read as busy. TLS found makes it HTTPS with
  // the key seen recorded; plain found keeps it plain for the rest of the
  // run. Nothing is ever probed down from HTTPS.
  bool reprobe = record->scheme == kSchemeHttp && static_cast<uint32_t>(record->port) == kPortAlternate &&
                 record->plain_this_run == 0;
  bool probe = record->scheme == kSchemeUnprobed || reprobe;
  int transport = kTransportPlain;
  if (record->scheme == kSchemeHttps) transport = kTransportTls;
  if (probe) transport = kTransportProbe;
  const unsigned char* pinned = record->has_fingerprint ? record->fingerprint : nullptr;
  // The connect is limited (10 s), so the first exchange's own connect is
  // the reachability test: no connection is opened without a request.
  int r = connect_service(conn, record->address, static_cast<uint32_t>(record->port), transport,
                          pinned);
  // Shown by every exchange refused so: a job ends on its first.
  if (r == kServiceKeyChanged) showInfoRequester(kKeyChanged);
  if (r == kServiceConnected && probe) {
    const ServiceLink* link = network_last_link();
    const int32_t probed = record->scheme;
    for (int i = 0; i < settings.scanner_count && i < kMaxScanners; i++) {
      ScannerRecord& stored = printers[i];
      if (stored.scheme != probed || stored.port != record->port ||
          strcmp(stored.address, record->address) != 0) {
        continue;
      }
      stored.scheme = link->tls ? kSchemeHttps : kSchemeHttp;
      stored.plain_this_run = link->tls ? 0 : 1;
      if (link->has_key) {
        memcpy(stored.fingerprint, link->key, kFingerprintSize);
        stored.has_fingerprint = 1;
      }
    }
  }
  return r == kServiceConnected ? 1 : 0;
}

// One exchange of a request and a reply held in memory: kReplyWhole and the
// others of receive_reply, or kExchangeSendFailed; `*connected` false when
// no connection was made (kReplyCut, or kReplyAbandoned).
int exchange(const ScannerRecord* record, const char* request, int32_t length,
             HttpResponseInfo* info, std::string* body, bool* connected) {
  Connection conn;
  *connected = open_connection(&conn, record) == 1;
  if (!*connected) return network_abandoned() ? kReplyAbandoned : kReplyCut;
  if (send_message(&conn, request, length) != 1) {
    return network_abandoned() ? kReplyAbandoned : kExchangeSendFailed;
  }
  return receive_reply(&conn, info, body);
}

// Outcomes of one NextDocument exchange.
constexpr int kPageNoConnection = 0;
constexpr int kPageSendFailed = -1;
constexpr int kPageReceived = 1;   // a reply (or none) was received: see info
constexpr int kPageAbandoned = -2;

int request_page(const ScannerRecord* record, const char* request, int32_t length,
                 HttpResponseInfo* info) {
  // Only a page stored by this request may be checked afterwards.
  naming_forget_named();
  Connection conn;
  if (open_connection(&conn, record) != 1) {
    return network_abandoned() ? kPageAbandoned : kPageNoConnection;
  }
  // The parser's state from the previous page must not carry over; a fresh
  // record also sets status to 0 as receive_document expects.
  http_response_release(info);
  http_response_init(info);
  if (send_message(&conn, request, length) != 1) {
    return network_abandoned() ? kPageAbandoned : kPageSendFailed;
  }
  receive_document(&conn, info);
  return network_abandoned() ? kPageAbandoned : kPageReceived;
}

// ---------------------------------------------------------------------------
// The job's choices

// The entries a job uses.
struct JobChoice {
  int format;  // data-format entry, -1 while the chooser has none
  int source;  // "Source" entry in use
  int colour;  // "Colour" entry in use
  int dpi;     // the resolution sent
};

// The chooser's current entry, or `fallback` (the saved choice) while the
// chooser does not exist or has no entry.
int chooser_or(int slot, int fallback, int count) {
  if (objects[slot] != nullptr) {
    int chosen = ui_chooser_get(objects[slot]);
    if (chosen >= 0 && chosen < count) return chosen;
  }
  return fallback >= 0 && fallback < count ? fallback : 0;
}

// The entries chosen, held against what the record's scanner offers: an
// entry it does not list gives way to the first one it does, a resolution
// it does not list to the nearest one it does.
void job_choice(const ScannerRecord* record, JobChoice* choice) {
  choice->format = ui_chooser_get(objects[obj_format_chooser]);
  int chosen_source = chooser_or(obj_source_chooser, settings.source_index, kInputSourceCount);
  int chosen_colour = chooser_or(obj_colour_chooser, settings.colour_index, kColourCount);
  choice->source = source_entry_in_use(&record->caps, chosen_source);
  if (choice->source < 0) choice->source = 0;
  choice->colour = colour_entry_in_use(&record->caps, choice->source, chosen_colour);
  if (choice->colour < 0) choice->colour = 0;
  int dpi = resolution_dpi_for_entry(ui_chooser_get(objects[obj_resolution_chooser]));
  // An entry outside the chooser's four (it has no other) is sent as no
  // entry is: 300 dpi.
  if (dpi == 0) dpi = resolution_dpi_for_entry(-1);
  choice->dpi = resolution_to_send(&record->caps, choice->source, dpi);
}

// true when the job's format is offered (or none is chosen); otherwise the
// message naming it is shown.
bool format_offered_or_say(const ScannerRecord* record, const JobChoice* choice) {
  if (choice->format < 0 || format_offered(&record->caps, choice->source, choice->format) == 1) {
    return true;
  }
  char message[kValueSize];
  if (format_not_offered_message(message, sizeof message, choice->format) > 0) {
    showInfoRequester(message);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Status and capabilities documents

// Asks for the status document: its pwg:State in `state` (kValueSize
// bytes, "" when none) and whether its scan:AdfState says the feeder is
// empty. The exchange's result (kReplyWhole when the document arrived).
int read_status(const ScannerRecord* record, char* state, bool* adf_empty) {
  state[0] = '\0';
  *adf_empty = false;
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
  xml_find(body.data(), body.size(), kNsPwg, kStateElement, state, kValueSize);
  char adf[kValueSize];
  if (xml_find(body.data(), body.size(), kNsScan, kAdfStateElement, adf, sizeof adf) == 1) {
    *adf_empty = strcmp(adf, kAdfEmpty) == 0;
  }
  return received;
}

// Asks the record's service for its capabilities document, with `host` as
// the Host value. The exchange's result (kReplyWhole when the document
// arrived, or kExchangeSendFailed, also when no request could be made);
// the reply's status in `*status`, `*connected` as exchange() sets it.
int fetch_capabilities(const ScannerRecord* record, const char* host, std::string* body,
                       bool* connected, int* status) {
  *status = 0;
  *connected = false;
  char request[kRequestBufferSize];
  int32_t length = write_http_scan_capabilities(request, host, record->root);
  if (length == 0) return kExchangeSendFailed;
  HttpResponseInfo info;
  http_response_init(&info);
  int received = exchange(record, request, length, &info, body, connected);
  *status = info.status;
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
// until its own time-out. Best effort: connect and send within
// kJobDeleteBoundMs, the reply not awaited, nothing shown. The abandon flag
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
  Connection conn;
  if (open_connection(&conn, record) == 1 && send_message(&conn, request, length) == 1) {
    conn_close(&conn);
  }
  platform_set_idle_hook(window_hook);
  if (stopped) {
    platform_request_abort();
  } else {
    platform_clear_abort();
  }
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
// Pages

// Checks the page just named against the requested data format
// (`format_index`) by its first bytes. A page of the other format keeps its
// bytes and gets that format's extension under a name still free (a device
// that ignores the format element sends its default one); anything else
// (AirSane answered 200 with a short text in place of a PDF) is removed
// with "Failed writing document". true when the page stays.
bool keep_page_as_it_is(int format_index) {
  unsigned char head[kPageHeadSize];
  size_t n = naming_read_head(head, sizeof head);
  int kind = sniff_page(head, n, format_index);
  if (kind == kPageKeep) return true;
  if (kind == kPageOtherFormat) {
    // When no free name can be given the page stays under the one it has:
    // its bytes are never lost.
    naming_rename_as(format_index == 0 ? 1 : 0);
    return true;
  }
  naming_remove_named();
  showInfoRequester(kFailedDocument);
  return false;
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
                         int colour_index, int source_index, const char* root) {
  char body[kScanSettingsBodySize];
  int32_t body_length =
      compose_scan_settings(body, sizeof body, version_major, version_minor, format_index,
                            resolution_dpi, colour_index, source_index);
  if (body_length == 0) return 0;
  return print_request(buffer, kScanJobFormat, root, host, static_cast<long>(body_length), body);
}

int32_t write_http_scan_job(char* buffer, const ScannerRecord* record) {
  JobChoice choice;
  job_choice(record, &choice);
  if (choice.format == -1) return 0;
  char host[kHostValueSize];
  record_host(record, host);
  return compose_scan_job(buffer, host, record->version_major, record->version_minor,
                          choice.format, choice.dpi, choice.colour, choice.source,
                          record->root);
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
  // Only the state element decides: scanners answer 503 with a valid
  // status document while they are busy. A reply that did not arrive whole,
  // or one larger than any status document, counts as one without a state.
  // The document is read from memory, so nothing can fail to open: the old
  // "Failed reading Scanner Status" has no cause left.
  char state[kValueSize];
  bool adf_empty = false;
  if (read_status(record, state, &adf_empty) != kReplyWhole) return 0;
  return strcmp(state, "Idle") == 0 ? 1 : 0;
}

int identify_service(const ScannerService* service, ScannerRecord* record) {
  // The service is asked as a record of its own, so that it is reached as
  // every later exchange reaches the stored scanner.
  ScannerRecord target{};
  // A typed https:// URL or an _uscans service is TLS without a probe. Port
  // 443 speaks TLS on real devices, so any other service there is probed:
  // TLS first, plain HTTP when the server does not speak it.
  constexpr uint32_t kPortTls = 443;
  target.scheme = kSchemeHttp;
  if (service->port == kPortTls) target.scheme = kSchemeUnprobed;
  if (service->scheme == kSchemeHttps) target.scheme = kSchemeHttps;
  copy_utf8_cut(target.address, sizeof target.address, service->address);
  target.port = static_cast<int32_t>(service->port);
  copy_utf8_cut(target.root, sizeof target.root, service->root);
  // Host carries the port when it is not the scheme's default; a service
  // on 443 still to be probed is taken for TLS there, as devices speak it.
  ScannerRecord host_of = target;
  if (host_of.scheme == kSchemeUnprobed) host_of.scheme = kSchemeHttps;
  char host[kHostValueSize];
  record_host(&host_of, host);
  std::string body;
  bool connected = false;
  int status = 0;
  int received = fetch_capabilities(&target, host, &body, &connected, &status);
  if (received == kExchangeSendFailed) return kIdentifyNone;
  if (!connected || received == kReplyAbandoned) return kIdentifyNoConnection;

  // A capabilities reply that did not arrive whole, or one larger than any
  // capabilities document, is not a scanner's.
  int result = kIdentifyNone;
  if (status == 200 && received == kReplyWhole && service->port > 0 && service->port <= 0xffff) {
    result = static_cast<int>(service->port);
    read_identification(service->address, body, record);
    // What the connection spoke, and for TLS the key to trust from now on.
    const ServiceLink* link = network_last_link();
    record->scheme = link->tls ? kSchemeHttps : kSchemeHttp;
    record->has_fingerprint = link->tls && link->has_key ? 1 : 0;
    memset(record->fingerprint, 0, sizeof record->fingerprint);
    if (record->has_fingerprint) memcpy(record->fingerprint, link->key, kFingerprintSize);
    copy_utf8_cut(record->root, sizeof record->root, service->root);
  }
  copy_utf8_cut(record->address, sizeof record->address, service->address);
  record->port = result;
  return result;
}

int check_if_escl_scanner(const char* host, ScannerRecord* record) {
  ScannerService service{};
  service.scheme = kSchemeHttp;
  copy_utf8_cut(service.address, sizeof service.address, host);
  copy_utf8_cut(service.root, sizeof service.root, kDefaultRootPath);
  service.port = kPortHttp;
  int result = identify_service(&service, record);
  if (result > 0 || (result == kIdentifyNoConnection && network_abandoned())) return result;
  // Port 80 refused, stayed silent or is no scanner: port 443, which
  // identify_service probes (TLS first, else plain), instead of giving up.
  bool port_80_reached = result != kIdentifyNoConnection;
  service.port = kPortAlternate;
  result = identify_service(&service, record);
  if (result != kIdentifyNoConnection || network_abandoned()) return result;
  if (!port_80_reached) return kIdentifyNoConnection;
  // A connection refused on port 443 after an answer on port 80 is no
  // scanner, not a missing one.
  copy_utf8_cut(record->address, sizeof record->address, host);
  record->port = kIdentifyNone;
  return kIdentifyNone;
}

int escl_last_connect_result() { return network_last_connect(); }

// ---------------------------------------------------------------------------
// 3. Scan job

int escl_refresh_capabilities(ScannerRecord* record) {
  if (record->caps.known != 0) return 1;
  char host[kHostValueSize];
  record_host(record, host);
  std::string body;
  bool connected = false;
  int status = 0;
  int received = fetch_capabilities(record, host, &body, &connected, &status);
  if (received != kReplyWhole || status != 200) return 0;
  ScannerCaps caps{};
  if (xml_read_caps(body.data(), body.size(), &caps) != 1) return 0;
  record->caps = caps;
  return 1;
}

int escl_check_offered(const ScannerRecord* record) {
  JobChoice choice;
  job_choice(record, &choice);
  return format_offered_or_say(record, &choice) ? 1 : 0;
}

int32_t escl_scan(ScannerRecord* record) {
  pages_stored = 0;
  JobChoice choice;
  job_choice(record, &choice);
  // No data format chosen: nothing would make sense to send, so the job
  // ends before any connection.
  if (choice.format == -1) return kScanNoConnection;
  // A format the scanner does not offer is said before anything is sent.
  if (!format_offered_or_say(record, &choice)) return kScanNotOffered;

  char host[kHostValueSize];
  record_host(record, host);
  char request[kRequestBufferSize];
  int32_t length = compose_scan_job(request, host, record->version_major, record->version_minor,
                                    choice.format, choice.dpi, choice.colour, choice.source,
                                    record->root);
  if (length == 0) return kScanNoConnection;
  bool feeder = caps_source_for_entry(choice.source) != kSourcePlaten;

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
    if (!connected || received == kExchangeSendFailed) return kScanNoConnection;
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
      showInfoRequester(feeder ? kFeederEmpty : kSettingsRefused);
    } else {
      showInfoRequester(kJobRefused);
    }
    return kScanRefused;
  }
  // Only the Location's path is used; requests go to the scanner's known
  // address. A missing Location is as unusable as a broken one (it used to
  // end the job silently).
  if (!job_path(location, path)) {
    showInfoRequester(kUnusableJob);
    return kScanUnusableJob;
  }
  long long created_ms = conn_now_ms();
  length = write_http_get_document(request, host, path);
  if (length == 0) {
    delete_job(record, path, false);
    return kScanEnded;
  }

  // A feeder is read until the scanner says there is no further page; the
  // flatbed keeps its old limit of ten.
  int limit = page_limit_for_source(choice.source);
  int pages_sent = 0;  // replies with status 200
  int early_retries = 0;
  long ms_first_answer = -1;
  for (;;) {
    if (pages_sent >= limit) {
      // The scanner may hold further pages, which are not requested: the
      // job is deleted (it used to be left "Processing").
      delete_job(record, path, false);
      return kScanDone;
    }
    int outcome = kPageReceived;
    // A 503 means the page is still being scanned, not that the job has
    // ended: ask again on a fresh connection after a pause, for as long as
    // a slow scan may take in all (a budget of time, no longer of requests).
    long long budget_end = conn_now_ms() + page_budget_ms;
    bool budget_spent = false;
    for (;;) {
      outcome = request_page(record, request, length, &info);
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
    bool stored_whole = network_last_write_failed() == 0;
    http_response_release(&info);
    if (outcome == kPageAbandoned) {
      delete_job(record, path, true);
      return kScanAbandoned;
    }
    if (outcome == kPageNoConnection) {
      // A changed key has its own message, shown by the connect.
      if (network_last_connect() != kServiceKeyChanged) {
        showInfoRequester("Could not connect to scanner");
      }
      delete_job(record, path, false);
      return kScanNoConnection;
    }
    // The scanner never gave the page: every request was answered 503 for
    // the whole budget, or a request got no reply at all.
    if (budget_spent || (outcome == kPageReceived && page_status == 0)) {
      showInfoRequester(kNoPage);
      delete_job(record, path, false);
      return kScanEnded;
    }
    if (outcome == kPageSendFailed) break;
    if (ms_first_answer < 0) ms_first_answer = static_cast<long>(conn_now_ms() - created_ms);
    if (page_status != 200) {
      if (pages_sent == 0 && (page_status == 404 || page_status == 410)) {
        // A feeder job whose first page is refused: an empty feeder says so
        // in the status document (scan:AdfState), asked once.
        char state[kValueSize];
        bool adf_empty = false;
        if (feeder && early_retries == 0 && read_status(record, state, &adf_empty) == kReplyWhole &&
            adf_empty) {
          showInfoRequester(kFeederEmpty);
          delete_job(record, path, false);
          return kScanEnded;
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
      }
      break;
    }
    pages_sent++;
    if (naming_page_named() == 1 && keep_page_as_it_is(chooser_value)) pages_stored++;
    // A page that could not be written whole (the disk is full) ends the
    // job: the following pages would not fit either.
    if (!stored_whole) {
      delete_job(record, path, false);
      return kScanEnded;
    }
  }
  // A job that ends without any page says so (it used to end silently).
  if (pages_sent == 0) showInfoRequester(kNoPage);
  return kScanEnded;
}

int escl_pages_stored() { return pages_stored; }

void escl_set_page_retry_delay_ms(int ms) { page_retry_delay_ms = ms > 0 ? ms : kPageRetryDelayMs; }

void escl_set_page_budget_ms(int ms) { page_budget_ms = ms > 0 ? ms : kPageBudgetMs; }
