#include "escl/scan.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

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
// The other three carry "Connection: close" right after their Host line:
// each exchange is one connection, and the scanner may free it at once.
// The eSCL root path is the first conversion ("/eSCL" by default).
constexpr const char kStatusFormat[] =
    "GET %s/ScannerStatus HTTP/1.0\r\nHost: %s\r\nConnection: Close\r\n\r\n";
constexpr const char kCapabilitiesFormat[] =
    "GET %s/ScannerCapabilities HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n";
constexpr const char kScanJobFormat[] =
    "POST %s/ScanJobs HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n"
    "Content-Type: text/xml\r\nContent-Length: %li\r\n\r\n%s";
constexpr const char kNextDocumentFormat[] =
    "GET %s/NextDocument HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nTE: chunked\r\n\r\n";

// ---------------------------------------------------------------------------
// ScanSettings pieces, joined in this order: head, intent, resolution,
// margins, format, tail. The namespace URIs are those of the eSCL standard.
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

// Per data-format entry: extended and plain format element, intent.
struct FormatPieces {
  const char* format_ext;
  const char* format_plain;
  const char* intent;
};
constexpr FormatPieces kFormatPieces[] = {
    {"<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>",
     "<scan:DocumentFormat>application/pdf</scan:DocumentFormat>",
     "<scan:Intent>Document</scan:Intent>"},
    {"<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>",
     "<scan:DocumentFormat>image/jpeg</scan:DocumentFormat>",
     "<scan:Intent>Photo</scan:Intent>"},
};
constexpr int kFormatPieceCount = sizeof kFormatPieces / sizeof kFormatPieces[0];

// Per resolution entry (0 to 4): the X and Y resolution elements.
constexpr const char* const kResolutionPieces[] = {
    "<scan:XResolution>100</scan:XResolution><scan:YResolution>100</scan:YResolution>",
    "<scan:XResolution>200</scan:XResolution><scan:YResolution>200</scan:YResolution>",
    "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>",
    "<scan:XResolution>600</scan:XResolution><scan:YResolution>600</scan:YResolution>",
    "<scan:XResolution>1200</scan:XResolution><scan:YResolution>1200</scan:YResolution>",
};
constexpr int kResolutionPieceCount = sizeof kResolutionPieces / sizeof kResolutionPieces[0];
constexpr int kDefaultResolutionPiece = 2;  // 300 dpi when the chooser has no entry

// The longest body is 586 bytes; the block leaves room to spare.
constexpr int kScanBodySize = 1024;

// Tags of the values the program reads from the scanners' documents.
constexpr const char kStateStart[] = "<pwg:State>";
constexpr const char kStateEnd[] = "</pwg:State>";
constexpr const char kMakeAndModelStart[] = "<pwg:MakeAndModel>";
constexpr const char kMakeAndModelEnd[] = "</pwg:MakeAndModel>";
constexpr const char kVersionStart[] = "<pwg:Version>";
constexpr const char kVersionEnd[] = "</pwg:Version>";

int page_retry_delay_ms = kPageRetryDelayMs;  // pause before asking again for a page
int page_budget_ms = kPageBudgetMs;           // time for one page's 503 answers in all

constexpr uint32_t kPortHttp = 80;
constexpr uint32_t kPortAlternate = 443;  // a bare address's second port: TLS, else plain

constexpr char kNoPage[] = "The scanner sent no page";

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

// Appends `piece` to `body` (holding `*length` bytes of kScanBodySize).
// false when it does not fit.
bool append_piece(char* body, int* length, const char* piece) {
  size_t n = strlen(piece);
  if (static_cast<size_t>(*length) + n >= static_cast<size_t>(kScanBodySize)) return false;
  memcpy(body + *length, piece, n);
  *length += static_cast<int>(n);
  body[*length] = '\0';
  return true;
}

// The root path of a record's service. A record without one (made before
// roots were stored, all zero) was found at the default root.
const char* record_root(const ScannerRecord* record) {
  return record->root[0] != '\0' ? record->root : kDefaultRootPath;
}

// The element between `start_tag` and `end_tag` in a document held in
// memory, through the element reader (the value in its buffer, valid until
// its next call), or nullptr. *readable becomes false when the document
// cannot be opened for reading.
const char* read_element(const std::string& document, const char* start_tag, const char* end_tag,
                         bool* readable) {
  *readable = true;
  if (document.empty()) return nullptr;
  FILE* file = fmemopen(const_cast<char*>(document.data()), document.size(), "r");
  if (file == nullptr) {
    *readable = false;
    return nullptr;
  }
  const char* value = xml_read(file, static_cast<int32_t>(document.size()), start_tag, end_tag);
  fclose(file);
  return value;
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

// Reads make and model and version from the capabilities document into
// `record`; leaves them as they were when it cannot be read.
void read_identification(const char* host, const std::string& document, ScannerRecord* record) {
  bool readable = true;
  // Each value is copied before the next read clears the reader's buffer.
  const char* model = read_element(document, kMakeAndModelStart, kMakeAndModelEnd, &readable);
  if (!readable) return;
  copy_utf8_cut(record->name, sizeof record->name, model != nullptr ? model : host);

  const char* version = read_element(document, kVersionStart, kVersionEnd, &readable);
  if (version != nullptr) {
    record->version_major = decimal_at(version);
    // The minor part is read from the third character on ("2.63" gives 63,
    // "10.1" gives 0 because its third character is the point).
    record->version_minor = strlen(version) >= 3 ? decimal_at(version + 2) : 0;
  } else {
    record->version_major = 0;
    record->version_minor = 0;
  }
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
  int transport = kTransportPlain;
  if (record->scheme == kSchemeHttps) transport = kTransportTls;
  if (record->scheme == kSchemeUnprobed) transport = kTransportProbe;
  const unsigned char* pinned = record->has_fingerprint ? record->fingerprint : nullptr;
  // The connect is limited (10 s), so the first exchange's own connect is
  // the reachability test: no connection is opened without a request.
  int r = connect_service(conn, record->address, static_cast<uint32_t>(record->port), transport,
                          pinned);
  // Shown by every exchange refused so: a job ends on its first.
  if (r == kServiceKeyChanged) showInfoRequester(kKeyChanged);
  if (r == kServiceConnected && record->scheme == kSchemeUnprobed) {
    const ServiceLink* link = network_last_link();
    for (int i = 0; i < settings.scanner_count && i < kMaxScanners; i++) {
      ScannerRecord& stored = printers[i];
      if (stored.scheme != kSchemeUnprobed || stored.port != record->port ||
          strcmp(stored.address, record->address) != 0) {
        continue;
      }
      stored.scheme = link->tls ? kSchemeHttps : kSchemeHttp;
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
                         int32_t version_minor, int format_index, int resolution_index,
                         const char* root) {
  if (format_index == -1) return 0;

  const char* format = "";
  const char* intent = "";
  if (format_index >= 0 && format_index < kFormatPieceCount) {
    const FormatPieces& pieces = kFormatPieces[format_index];
    // Versions 2.1 and later within a major version above 1 take the
    // extended element; 2.0, 3.0 and 1.x the plain one.
    format = version_major > 1 && version_minor > 0 ? pieces.format_ext : pieces.format_plain;
    intent = pieces.intent;
  }

  const char* resolution = "";
  if (resolution_index == -1) {
    resolution = kResolutionPieces[kDefaultResolutionPiece];
  } else if (resolution_index >= 0 && resolution_index < kResolutionPieceCount) {
    resolution = kResolutionPieces[resolution_index];
  }

  char body[kScanBodySize];
  int body_length = 0;
  body[0] = '\0';
  if (!append_piece(body, &body_length, kSettingsHead) ||
      !append_piece(body, &body_length, intent) ||
      !append_piece(body, &body_length, resolution) ||
      !append_piece(body, &body_length, kSettingsMargins) ||
      !append_piece(body, &body_length, format) ||
      !append_piece(body, &body_length, kSettingsTail)) {
    return 0;
  }
  return print_request(buffer, kScanJobFormat, root, host, static_cast<long>(body_length), body);
}

int32_t write_http_scan_job(char* buffer, const char* host, int32_t version_major,
                            int32_t version_minor, const char* root) {
  int format_index = ui_chooser_get(objects[obj_format_chooser]);
  if (format_index == -1) return 0;
  int resolution_index = ui_chooser_get(objects[obj_resolution_chooser]);
  return compose_scan_job(buffer, host, version_major, version_minor, format_index,
                          resolution_index, root);
}

int32_t write_http_get_document(char* buffer, const char* host, const char* location) {
  return print_request(buffer, kNextDocumentFormat, location, host);
}

// ---------------------------------------------------------------------------
// 2. Status and identification

int get_escl_scanner_status(ScannerRecord* record) {
  char request[kRequestBufferSize];
  int32_t length = write_http_scan_status(request, record->address, record_root(record));
  if (length == 0) return 0;

  HttpResponseInfo info;
  http_response_init(&info);
  std::string body;
  bool connected = false;
  int received = exchange(record, request, length, &info, &body, &connected);
  http_response_release(&info);
  // A reply that did not arrive whole, or one larger than any status
  // document, counts as a document without a state.
  if (received != kReplyWhole) return 0;

  // Only the state element decides: scanners answer 503 with a valid
  // status document while they are busy. The document is held in memory,
  // so the message below now means that it could not be opened there.
  bool readable = true;
  const char* value = read_element(body, kStateStart, kStateEnd, &readable);
  if (!readable) {
    showInfoRequester("Failed reading Scanner Status");
    return 0;
  }
  if (value == nullptr) return 0;
  return strcmp(value, "Idle") == 0 ? 1 : 0;
}

int identify_service(const ScannerService* service, ScannerRecord* record) {
  char request[kRequestBufferSize];
  int32_t length = write_http_scan_capabilities(request, service->address, service->root);
  if (length == 0) return kIdentifyNone;

  HttpResponseInfo info;
  http_response_init(&info);
  std::string body;
  bool connected = false;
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
  int received = exchange(&target, request, length, &info, &body, &connected);
  int status = info.status;
  http_response_release(&info);
  if (!connected || received == kReplyAbandoned) return kIdentifyNoConnection;
  if (received == kExchangeSendFailed) return kIdentifyNone;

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

int32_t escl_scan(ScannerRecord* record) {
  char request[kRequestBufferSize];
  int32_t length = write_http_scan_job(request, record->address, record->version_major,
                                       record->version_minor, record_root(record));
  // No data format chosen: nothing would make sense to send, so the job
  // ends before any connection.
  if (length == 0) return kScanNoConnection;

  HttpResponseInfo info;
  http_response_init(&info);
  std::string body;
  bool connected = false;
  int received = exchange(record, request, length, &info, &body, &connected);
  if (received == kReplyAbandoned) {
    http_response_release(&info);
    return kScanAbandoned;
  }
  if (!connected || received == kExchangeSendFailed) {
    http_response_release(&info);
    return kScanNoConnection;
  }

  if (info.status != 201 || info.location[0] == '\0') {
    int32_t outcome = info.status != 201 ? kScanRefused : kScanDone;
    http_response_release(&info);
    return outcome;
  }
  length = write_http_get_document(request, record->address, info.location);
  http_response_release(&info);
  if (length == 0) return kScanEnded;

  int32_t result = kScanDone;
  for (int page = 0; page < kMaxPagesPerJob; page++) {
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
    int status = info.status;
    bool stored_whole = network_last_write_failed() == 0;
    http_response_release(&info);
    if (outcome == kPageAbandoned) return kScanAbandoned;
    if (outcome == kPageNoConnection) {
      showInfoRequester("Could not connect to scanner");
      return kScanNoConnection;
    }
    // The scanner never gave the page: every request was answered 503 for
    // the whole budget, or a request got no reply at all.
    if (budget_spent || (outcome == kPageReceived && status == 0)) {
      showInfoRequester(kNoPage);
      return kScanEnded;
    }
    if (outcome == kPageSendFailed || status != 200) {
      result = kScanEnded;
      break;
    }
    // A page that could not be written whole (the disk is full) ends the
    // job: the following pages would not fit either.
    if (!stored_whole) {
      result = kScanEnded;
      break;
    }
  }
  return result;
}

void escl_set_page_retry_delay_ms(int ms) { page_retry_delay_ms = ms > 0 ? ms : kPageRetryDelayMs; }

void escl_set_page_budget_ms(int ms) { page_budget_ms = ms > 0 ? ms : kPageBudgetMs; }
