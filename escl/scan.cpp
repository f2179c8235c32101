#include "escl/scan.h"

#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "escl/xml.h"
#include "net/http.h"
#include "net/network.h"
#include "platform/idle.h"
#include "platform/paths.h"
#include "ui/gui.h"

const char* const kStatusStagingPath = "RAM:T/scannerstatus_temp00023";
const char* const kCapabilitiesStagingPath = "RAM:T/scannercapabilities_temp00023";
const char* const kJobStagingPath = "RAM:T/scannerjob_temp00023";

namespace {

// ---------------------------------------------------------------------------
// Request formats. The state request is the only HTTP/1.0 one.
//
// The other three carry "Connection: close" right after their Host line:
// every reply is read until the scanner closes the connection, and an
// HTTP/1.1 scanner keeps it open unless the client asks it to close, so
// without the header each exchange would last until the scanner's idle
// time-out.
constexpr const char kStatusFormat[] =
    "GET /eSCL/ScannerStatus HTTP/1.0\r\nHost: %s\r\nConnection: Close\r\n\r\n";
constexpr const char kCapabilitiesFormat[] =
    "GET /eSCL/ScannerCapabilities HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n";
constexpr const char kScanJobFormat[] =
    "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n"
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

constexpr uint32_t kPortHttp = 80;
constexpr uint32_t kPortAlternate = 443;  // tried with the same plain request, no TLS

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

// The size of an open file in bytes, at most INT32_MAX; 0 when unknown.
int32_t file_size(FILE* file) {
  if (fseek(file, 0, SEEK_END) != 0) return 0;
  long size = ftell(file);
  if (size < 0) return 0;
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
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

// Reads make and model and version from the staged capabilities document
// into `record`; leaves them as they were when the file cannot be opened.
void read_identification(const char* host, ScannerRecord* record) {
  FILE* file = platform_fopen(kCapabilitiesStagingPath, "rb");
  if (file == nullptr) return;
  int32_t size = file_size(file);

  // Each value is copied before the next read clears the reader's buffer.
  const char* model = xml_read(file, size, kMakeAndModelStart, kMakeAndModelEnd);
  copy_utf8_cut(record->name, sizeof record->name, model != nullptr ? model : host);

  const char* version = xml_read(file, size, kVersionStart, kVersionEnd);
  if (version != nullptr) {
    record->version_major = decimal_at(version);
    // The minor part is read from the third character on ("2.63" gives 63,
    // "10.1" gives 0 because its third character is the point).
    record->version_minor = strlen(version) >= 3 ? decimal_at(version + 2) : 0;
  } else {
    record->version_major = 0;
    record->version_minor = 0;
  }
  fclose(file);
}

// Sleeps `ms` milliseconds in slices, letting the window repaint between.
void pause_ms(int ms) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (elapsed >= ms) return;
    long slice = ms - elapsed < kIdleSliceMs ? ms - elapsed : kIdleSliceMs;
    struct timespec wait = {slice / 1000, (slice % 1000) * 1000000L};
    nanosleep(&wait, nullptr);
    platform_idle();
  }
}

// One NextDocument exchange for the page: connect, send, receive and store.
// Returns 0 when no connection could be made, -1 when the send failed, 1
// when a reply was received (its status in `info`).
int request_page(const ScannerRecord* record, const char* request, int32_t length,
                 HttpResponseInfo* info) {
  int sock = connect_printer(record->address, static_cast<uint32_t>(record->port));
  if (sock < 0) return 0;
  // The parser's state from the previous page must not carry over; a fresh
  // record also sets status to 0 as receive_document expects.
  http_response_release(info);
  http_response_init(info);
  if (send_message(sock, request, length) != 1) return -1;
  receive_document(sock, info);
  close(sock);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. Request texts

int32_t write_http_scan_status(char* buffer, const char* host) {
  return print_request(buffer, kStatusFormat, host);
}

int32_t write_http_scan_capabilities(char* buffer, const char* host) {
  return print_request(buffer, kCapabilitiesFormat, host);
}

int32_t compose_scan_job(char* buffer, const char* host, int32_t version_major,
                         int32_t version_minor, int format_index, int resolution_index) {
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
  return print_request(buffer, kScanJobFormat, host, static_cast<long>(body_length), body);
}

int32_t write_http_scan_job(char* buffer, const char* host, int32_t version_major, int32_t version_minor) {
  int format_index = ui_chooser_get(objects[obj_format_chooser]);
  if (format_index == -1) return 0;
  int resolution_index = ui_chooser_get(objects[obj_resolution_chooser]);
  return compose_scan_job(buffer, host, version_major, version_minor, format_index,
                          resolution_index);
}

int32_t write_http_get_document(char* buffer, const char* host, const char* location) {
  return print_request(buffer, kNextDocumentFormat, location, host);
}

// ---------------------------------------------------------------------------
// 2. Status and identification

int get_escl_scanner_status(ScannerRecord* record) {
  char request[kRequestBufferSize];
  int32_t length = write_http_scan_status(request, record->address);
  if (length == 0) return 0;

  int sock = connect_printer(record->address, static_cast<uint32_t>(record->port));
  if (sock < 0) return 0;
  if (send_message(sock, request, length) != 1) return 0;
  HttpResponseInfo info;
  http_response_init(&info);
  receive_message(sock, &info, kStatusStagingPath);
  close(sock);
  http_response_release(&info);

  // Only the state element decides: scanners answer 503 with a valid
  // status document while they are busy.
  FILE* file = platform_fopen(kStatusStagingPath, "rb");
  if (file == nullptr) {
    showInfoRequester("Failed reading Scanner Status");
    return 0;
  }
  const char* value = xml_read(file, file_size(file), kStateStart, kStateEnd);
  fclose(file);
  if (value == nullptr) return 0;  // the staging file stays; the next request replaces it
  int result = strcmp(value, "Idle") == 0 ? 1 : 0;
  platform_remove(kStatusStagingPath);
  return result;
}

int search_escl_scanner_capabilities(const char* host, uint32_t port) {
  char request[kRequestBufferSize];
  int32_t length = write_http_scan_capabilities(request, host);
  if (length == 0) return 0;

  int sock = connect_printer(host, port);
  if (sock < 0) return -1;
  if (send_message(sock, request, length) != 1) return 0;
  HttpResponseInfo info;
  http_response_init(&info);
  receive_message(sock, &info, kCapabilitiesStagingPath);
  close(sock);
  int status = info.status;
  http_response_release(&info);
  return status == 200 ? 1 : 0;
}

int check_if_escl_scanner(const char* host, ScannerRecord* record) {
  int result = kIdentifyNone;
  int found = search_escl_scanner_capabilities(host, kPortHttp);
  if (found == -1) return kIdentifyNoConnection;
  if (found == 1) {
    result = static_cast<int>(kPortHttp);
  } else if (search_escl_scanner_capabilities(host, kPortAlternate) == 1) {
    result = static_cast<int>(kPortAlternate);
  }
  if (result != kIdentifyNone) read_identification(host, record);

  copy_utf8_cut(record->address, sizeof record->address, host);
  record->port = result;
  platform_remove(kCapabilitiesStagingPath);
  return result;
}

// ---------------------------------------------------------------------------
// 3. Scan job

int32_t escl_scan(ScannerRecord* record) {
  char request[kRequestBufferSize];
  int32_t length = write_http_scan_job(request, record->address, record->version_major,
                                       record->version_minor);
  // No data format chosen: nothing would make sense to send, so the job
  // ends before any connection.
  if (length == 0) return kScanNoConnection;

  int sock = connect_printer(record->address, static_cast<uint32_t>(record->port));
  if (sock < 0) return kScanNoConnection;
  if (send_message(sock, request, length) != 1) return kScanNoConnection;
  HttpResponseInfo info;
  http_response_init(&info);
  receive_message(sock, &info, kJobStagingPath);
  platform_remove(kJobStagingPath);
  close(sock);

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
    int outcome = 0;
    // A 503 means the page is still being scanned, not that the job has
    // ended: ask again on a fresh connection after a pause.
    for (int attempt = 0; attempt < kPageRequestsPerPage; attempt++) {
      if (attempt > 0) pause_ms(page_retry_delay_ms);
      outcome = request_page(record, request, length, &info);
      if (outcome != 1 || info.status != 503) break;
    }
    if (outcome == 0) {
      http_response_release(&info);
      showInfoRequester("Could not connect to scanner");
      return kScanNoConnection;
    }
    int status = info.status;
    bool stored_whole = network_last_write_failed() == 0;
    http_response_release(&info);
    if (outcome == -1 || status != 200) {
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
