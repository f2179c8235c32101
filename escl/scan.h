// eSCL client: the request texts, the status and identification questions,
// and the scan job with its page loop.
//
//   1. Request texts        write_http_scan_status ... write_http_get_document
//   2. Status, identity     get_escl_scanner_status, search_escl_scanner_capabilities,
//                           check_if_escl_scanner
//   3. Scan job             escl_scan
//
// Every exchange is one connection, one request and one reply read until
// the scanner closes the connection; replies are staged in the fixed files
// below before they are read.
#pragma once

#include <cstdint>

#include "app/settings.h"

constexpr int kRequestBufferSize = 4096;

// Staging files.
extern const char* const kStatusStagingPath;        // "RAM:T/scannerstatus_temp00023"
extern const char* const kCapabilitiesStagingPath;  // "RAM:T/scannercapabilities_temp00023"
extern const char* const kJobStagingPath;           // "RAM:T/scannerjob_temp00023"

// Identification results (besides the port that answered, 80 or 443).
constexpr int kIdentifyNoConnection = -1;
constexpr int kIdentifyNone = 0;

// Scan job results.
constexpr int kScanNoConnection = 0;  // no connection or failed job send, or no page connection
constexpr int kScanDone = 1;          // no Location in the job reply, or the page limit was reached
constexpr int kScanRefused = 2;       // the job reply was not 201
constexpr int kScanEnded = 3;         // a page reply other than 200, or a failed page send

constexpr int kMaxPagesPerJob = 10;   // NextDocument requests that may yield a page
// A scanner answers a NextDocument request with 503 while the page is still
// being scanned: the same request is repeated after a pause, this many
// requests at most for one page (one minute in all).
constexpr int kPageRequestsPerPage = 60;
constexpr int kPageRetryDelayMs = 1000;

// ---------------------------------------------------------------------------
// 1. Request texts. Each builder writes one complete request into `buffer`
// (kRequestBufferSize bytes, owned by the caller) from its first byte, ends
// it with a NUL and returns its length without the NUL. A request that does
// not fit gives 0 (the fields it is built from never make one that long).

// "GET /eSCL/ScannerStatus", HTTP/1.0, Host and "Connection: Close".
int32_t write_http_scan_status(char* buffer, const char* host);
// "GET /eSCL/ScannerCapabilities", HTTP/1.1, Host and "Connection: close".
int32_t write_http_scan_capabilities(char* buffer, const char* host);
// "POST /eSCL/ScanJobs" with the ScanSettings body for the current entries
// of the data-format and resolution choosers and the scanner's version.
// 0 when the data-format chooser has no current entry; `buffer` is then
// left as it was.
int32_t write_http_scan_job(char* buffer, const char* host, int32_t version_major, int32_t version_minor);
// The scan-job request for the given chooser entries (-1: no entry), as
// write_http_scan_job composes it from the choosers.
int32_t compose_scan_job(char* buffer, const char* host, int32_t version_major,
                         int32_t version_minor, int format_index, int resolution_index);
// "GET <location>/NextDocument" with Host and "TE: chunked".
int32_t write_http_get_document(char* buffer, const char* host, const char* location);

// ---------------------------------------------------------------------------
// 2. Status and identification

// 1 when the scanner at record's address and port reports the state "Idle"
// in its status document; 0 for any other state, none, or no exchange. The
// staging file is deleted once a state was read, and left when none was.
// Shows "Failed reading Scanner Status" when the staged reply cannot be read.
int get_escl_scanner_status(ScannerRecord* record);

// Fetches the capabilities document of host:port into
// kCapabilitiesStagingPath. 1 when the reply's status was 200; 0 for another
// status, none, or a failed send; -1 when no connection was made. The
// staging file is left for the caller.
int search_escl_scanner_capabilities(const char* host, uint32_t port);

// Identifies `host` by its capabilities document, first on port 80, then on
// 443. Returns the port that answered with 200, and fills record's name
// (make and model, at most 47 bytes, cut at a UTF-8 character boundary; the
// address text when the document has none), address, port and version (0
// and 0 when the document has none). 0: no scanner; only address and port
// (0) are written. -1: no connection to port 80; record is untouched. The
// staging file is gone afterwards except after -1.
int check_if_escl_scanner(const char* host, ScannerRecord* record);

// ---------------------------------------------------------------------------
// 3. Scan job

// Posts a scan job to the scanner of `record` and stores each of its pages
// (at most kMaxPagesPerJob) through receive_document. Returns one of the
// kScan* results above. Shows "Could not connect to scanner" when a page
// connection cannot be made; pages stored before stay.
int32_t escl_scan(ScannerRecord* record);

// For tests only: the pause between two requests for a page that is not
// ready yet, in milliseconds (a value of 0 or less restores
// kPageRetryDelayMs).
void escl_set_page_retry_delay_ms(int ms);
