// eSCL client: the request texts, the status and identification questions,
// and the scan job with its page loop.
//
//   1. Request texts        write_http_scan_status ... write_http_get_document
//   2. Status, identity     get_escl_scanner_status, search_escl_scanner_capabilities,
//                           check_if_escl_scanner
//   3. Scan job             ScanRequest, ScanReport, escl_run_job,
//                           escl_refresh_capabilities, escl_check_offered,
//                           escl_scan, escl_pages_stored
//
// Every exchange is one connection, one request and one reply that ends at
// its framing; replies other than pages are held in memory (at most
// kReplyMaxBytes) and read from there.
#pragma once

#include <cstdint>

#include "escl/device.h"

constexpr int kRequestBufferSize = 4096;

// Identification results (besides the port that answered).
constexpr int kIdentifyNoConnection = -1;
constexpr int kIdentifyNone = 0;
constexpr int kIdentifyEscl10 = -2;  // an eSCL 1.0 capabilities document (kEscl10Text)

// What a face says of a service that answered with an eSCL 1.0 document
// (HP LaserJet Pro MFP M521dn, LaserJet 500 color MFP M570dn, Officejet
// 6600), in place of "Not a compatible scanner".
constexpr char kEscl10Text[] = "This scanner speaks eSCL 1.0, which Quillet cannot use";

// Scan job results.
constexpr int kScanNoConnection = 0;  // the job could not be posted (shown), or no format chosen
constexpr int kScanDone = 1;          // the page limit was reached (the job then deleted)
constexpr int kScanRefused = 2;       // the job reply was not 201 (after the retries); shown
constexpr int kScanEnded = 3;         // the scanner said it had no further page: the normal end
constexpr int kScanAbandoned = 4;     // abandoned at the user's request; the page in progress not stored
constexpr int kScanNotOffered = 5;    // the chosen format is not offered: shown, nothing sent
constexpr int kScanUnusableJob = 6;   // the job's Location is missing or unusable: shown
constexpr int kScanFailed = 7;        // a page failed and ended the job: shown with what was kept
constexpr int kScanBusy = 8;          // escl_run_job: the scanner is not idle ("Scanner is busy")
constexpr int kScanUnreached = 9;     // escl_run_job: no connection before the job (said)

// A scanner answers a NextDocument request with 503 while the page is still
// being scanned: the same request is repeated every kPageRetryDelayMs, for
// up to kPageBudgetMs in all for one page, as long as a slow scan may take.
constexpr int kPageRetryDelayMs = 1000;
constexpr int kPageBudgetMs = 5 * 60 * 1000;

// ---------------------------------------------------------------------------
// 1. Request texts. Each builder writes one complete request into `buffer`
// (kRequestBufferSize bytes, owned by the caller) from its first byte, ends
// it with a NUL and returns its length without the NUL. A request that does
// not fit gives 0 (the fields it is built from never make one that long).

// `root` is the service's eSCL root path ("/eSCL", the default, gives the
// same bytes as ever; "" the host's own root).

// "GET <root>/ScannerStatus", HTTP/1.0, Host and "Connection: Close".
int32_t write_http_scan_status(char* buffer, const char* host, const char* root = kDefaultRootPath);
// "GET <root>/ScannerCapabilities", HTTP/1.1, Host and "Connection: close".
int32_t write_http_scan_capabilities(char* buffer, const char* host,
                                     const char* root = kDefaultRootPath);
struct ScanRequest;
// "POST <root>/ScanJobs" to the scanner of the request's record (its Host
// per host_header, its version and root) with the ScanSettings body for the
// entries the job uses: the request's format, and its source, colour and
// resolution held against the record's caps (escl/dialect.h). 0 when the
// request has no format; `buffer` is then left as it was.
int32_t write_http_scan_job(char* buffer, const ScanRequest* ask);
// The scan-job request for the given values (compose_scan_settings' ranges;
// resolution in dpi), as write_http_scan_job composes it. 0 when one is out
// of range.
// `region`, when set, is sent as the body's pwg:ScanRegions.
int32_t compose_scan_job(char* buffer, const char* host, int32_t version_major,
                         int32_t version_minor, int format_index, int resolution_dpi,
                         int colour_index, int source_index, const char* root = kDefaultRootPath,
                         const ScanArea* region = nullptr);
// "GET <location>/NextDocument" with Host and "TE: chunked".
int32_t write_http_get_document(char* buffer, const char* host, const char* location);
// "DELETE <path>" with Host and "Connection: close".
int32_t write_http_delete_job(char* buffer, const char* host, const char* path);

// ---------------------------------------------------------------------------
// 2. Status and identification

// 1 when the scanner at record's address, port and root reports the state
// "Idle" (pwg:State, by namespace) in its status document; 0 for any other
// state, none, a reply that did not arrive whole or was larger than
// kReplyMaxBytes, no exchange, or an abandoned one (network_abandoned()
// then 1). Shows nothing.
int get_escl_scanner_status(ScannerRecord* record);

// Identifies the service by GET <root>/ScannerCapabilities at its own
// address and port: an https service in TLS alone, a plain one on port 443
// probed (TLS first; plain HTTP when the handshake fails, no answer comes
// within 5 s, or the answer begins "HTTP/"), any other in plain HTTP.
// Returns the port (> 0) and fills record's name (make and model made safe
// by safe_display_name, at most 47 bytes; the address text when the
// document has none), address, port, version (0 and 0 when the document has
// none), caps (caps.known 0 when none could be read), scheme (what the
// connection spoke), root and, for TLS, the SHA-256 fingerprint of the
// scanner's key (has_fingerprint 1; else 0) and post_host (kPostHostLocalhost
// when the reply's Server header named HP_Compact_Server). A redirect to
// HTTPS at the scanner's own address is followed (exchange rules of the
// record below) and the service it reached is the one identified.
// kIdentifyEscl10 for an eSCL 1.0 document (record: address, port 0).
// kIdentifyNone when it answered
// without a whole status-200 reply (record: address, port 0);
// kIdentifyNoConnection without a connection (also when TLS failed where it
// was asked for), or abandoned (record untouched).
int identify_service(const ScannerService* service, ScannerRecord* record);

// Identifies `host` by its capabilities document on ports 80 and 443 at
// once (net/race.h): port 80 in plain HTTP, port 443 probed (TLS, else
// plain) as identify_service probes it, each with its own connection and
// the same request as identify_service sends. Port 80's answer is taken
// when it arrives whole with status 200 within the connect limit (10 s)
// from the start, else port 443's such answer; the other connection is
// closed then. Returns the port taken, with record filled as
// identify_service fills it; 0: no scanner (a port connected, none
// answered so), only address and port (0) are written; kIdentifyEscl10 as
// identify_service; -1: no connection to either port, or abandoned, record
// untouched.
int check_if_escl_scanner(const char* host, ScannerRecord* record);

// Every exchange of a record (status, job, pages) connects at the record's
// scheme, the connect and a TLS handshake limited to 10 s each: HTTPS in TLS
// alone, the key compared with the record's fingerprint when it has one (a
// different key refuses the exchange before its request and shows "The
// scanner's certificate has changed. Remove the scanner and add it again if
// you trust it."); an unprobed record (an older settings file's, port 443)
// is probed as identify_service probes, and the scheme and key found are
// stored in its entry of printers. A redirect (301, 302, 303, 307, 308) is
// followed up to 8 hops to the record's own numeric address at any port or
// scheme (method and body kept, 303 as GET); a host name, another host,
// HTTPS to plain or a ninth hop end the exchange ("The scanner sent an
// unusable job address" for the POST, "Could not connect to scanner" for
// the status). A plain request redirected to HTTPS moves the record there
// for good: HTTPS at the new port, the key taken on first use and pinned,
// stored through record_changed. Returns how the last exchange's connect
// went: kServiceConnected, kServiceUnreached (refused, no answer in time,
// TLS failed: nothing was sent), kServiceKeyChanged (the message was shown)
// or kServiceAbandoned (net/network.h).
int escl_last_connect_result();

// ---------------------------------------------------------------------------
// 3. Scan job

// How a job stores its pages: the "Pages" entries.
constexpr int kPagesFiles = 0;     // "One file per page": Scan_0000.pdf, Scan_0001.jpg, ...
constexpr int kPagesDocument = 1;  // "One PDF document": all pages of the scan in Scan_0004.pdf

// What a job is asked for, built by its caller from the window's choosers
// or the command line's options.
struct ScanRequest {
  ScannerRecord* record;          // the scanner; what a probe finds and caps read are kept in it
  int format;                     // data-format entry (0 PDF, 1 JPEG/Exif); -1: none, nothing is sent
  int resolution_dpi;             // wanted; the nearest the source offers is sent (0: 300)
  int colour;                     // "Colour" entry wanted; the nearest offered is used
  int source;                     // "Source" entry wanted; the first offered when it is not
  char directory[kSavePathSize];  // where the pages go, a program path ("RAM:", "~/Scans")
  char stem[kSavePathSize];       // the pages' file name stem ("Scan")
  int pages_mode;                 // kPagesFiles or kPagesDocument
};

// How a job reports to its caller (the window, the command line). Every
// call comes from the job's own thread, while the job runs.
class ScanReport {
 public:
  virtual ~ScanReport() = default;
  // The status line's text: "Connecting...", "Scanning", and "Idle" at the
  // end of escl_run_job.
  virtual void status(const char* text) = 0;
  // One message for the user: its whole text, lines split by "\n".
  virtual void message(const char* text) = 0;
  // A page stored whole under `path` (a host path), `pages` stored so far
  // (a scanner's PDF counts as its pages). A document scan's page files are
  // in its job directory until the document is written.
  virtual void page_stored(const char* path, int pages) = 0;
  // A document scan's document written under `path` (a host path), of
  // `pages` pages: the pages reported before are in it now.
  virtual void document_stored(const char* /*path*/, int /*pages*/) {}
  // The record's kept state changed (a probe's scheme and key, capabilities
  // read): the caller stores it.
  virtual void record_changed() {}
  // A turn of the caller's loop, at every slice of every wait; a Stop is
  // asked for by platform_request_abort (the window's Stop, a signal), which
  // the core polls after each turn.
  virtual void idle() {}
};

// The whole job as Scan runs it, after the output was checked: the
// capabilities of a scanner without them (read under "Connecting...", kept
// in the record, and the format held against them), the status (anything
// but "Idle" is "Scanner is busy"), then escl_scan under "Scanning", and
// "Idle" at the end. A status of warm-up (pwg:State Testing, or Processing
// with a warm-up reason) is asked again every 2 s for up to 60 s under
// "Warming up...". A feeder job is refused before its POST by the feeder's
// scan:AdfState in that status document: "The feeder is empty", "The
// feeder is jammed", "The feeder reports a problem (ScannerAdfMispick)"
// and so for the other problem states. No connection is opened without a request on it: the
// first exchange's own connect, limited to 10 s, is the reachability test
// ("Could not connect to Scanner", or the changed key). One of the kScan*
// results; nothing is said after a Stop.
int32_t escl_run_job(const ScanRequest* ask, ScanReport* caller);

// For a scanner without stored caps (caps.known 0), or whose POST Host is
// not known yet (an older settings file's record): reads them by GET
// <root>/ScannerCapabilities into record->caps (kept when known) and
// record->post_host (the caller stores the record). 1 when both are known
// afterwards; 0 when they could not be read (every entry then stays
// available) or the exchange was abandoned.
// Shows nothing.
int escl_refresh_capabilities(ScannerRecord* record);

// 1 when the data format asked for is offered by the source the job uses on
// the request's scanner (or no format is asked for, or caps are not known);
// otherwise says "The scanner does not offer PDF" (the format's label) to
// `caller` and returns 0. Sends nothing: the command calls it before any
// request.
int escl_check_offered(const ScanRequest* ask, ScanReport* caller);

// Runs one scan job for `ask` and stores each of its pages, telling `caller`
// (receive_document, then its type check and its name), and returns one of
// the kScan* results. Before anything is sent, a format the source does not
// offer ends it as escl_check_offered says. The POST is asked again on 503,
// the first page on an early 404 or 410 (escl/dialect.h); a feeder job
// fetches up to kFeederPageLimit pages, the flatbed kFlatbedPageLimit. Only
// a 404 or 410 after the first page (or the limit) ends it quietly, unless
// the status document's scan:Jobs entry for the job says it still runs
// (Processing with images left, or JobScanning): the page is then asked
// again after 1 s, up to 5 times. Any
// page that cannot be had or stored (no connection, no reply, cut, of
// neither format, another status, a file that cannot be made, written or
// named) ends the job at once with one message: its first line the
// failure's own text ("Could not connect to scanner", "The scanner sent no
// page", "Failed writing document", "Failed writing scanned document"),
// then what happened and what was kept ("Pages 1 to 2 were stored in
// ~/Scans."); no further page is asked for. A job abandoned before the
// scanner's last page is deleted on the scanner, best effort within
// kJobDeleteBoundMs; a Stop during a page sends the DELETE first and keeps
// the page connection open, read and discarded, until the scanner ends it
// or 1 s has passed. The POST carries Host: localhost for a record so
// marked (post_host). Other messages: "The scanner refused the scan job",
// "The scanner refused these settings" (409), "The feeder is empty", "The
// scanner sent an unusable job address", "Could not connect to scanner"
// (the POST). Nothing is shown when abandoned.
int32_t escl_scan(const ScanRequest* ask, ScanReport* caller);

// Makes the document of every unfinished document scan found in the host
// directory `dir` (its job directory left by a crash, with a manifest and
// no running instance holding its lock), named from filenum on, written
// while `caller` keeps turning; one message each: "Recovered 7 pages of an
// unfinished scan as ~/Scans/Scan_0004.pdf", or why it could not be made
// and where its pages are kept. Job directories without pages, half-made
// or finished ones are removed without a word; another instance's are left
// alone. The number of documents made.
int escl_recover_documents(const char* dir, ScanReport* caller);

// Preview, as the window's Preview runs it: escl_run_job's steps (the
// capabilities of a scanner without them, the status, "Scanning", "Idle"
// at the end, the same messages) for one flatbed page of `record` at
// preview_choice's settings (escl/areas.h) with the platen's whole area as
// its region. No output directory is checked and no file counter is used:
// the page arrives in a private directory of its own under RAM:T/ (made
// 0700), is handed to caller->page_stored(path, 1), and is removed with
// its directory before the call returns. The job is deleted after the
// page. One of the kScan* results (kScanDone when the page was shown);
// a scanner whose capabilities list no flatbed is said ("The scanner has
// no flatbed") with kScanNotOffered.
int32_t escl_preview(ScannerRecord* record, ScanReport* caller);

// The pages the last escl_scan stored (0 before any).
int escl_pages_stored();

// The entries a job for `ask` uses, held against what its record's scanner
// offers (as write_http_scan_job sends them): an entry it does not list
// gives way to the nearest one it does, a resolution it does not list to
// the nearest one it does. The region is scan_region_for's (escl/areas.h)
// for the source in use and the record's dragged area.
struct JobChoice {
  int format;      // data-format entry, -1 while the chooser has none
  int source;      // "Source" entry in use
  int colour;      // "Colour" entry in use
  int dpi;         // the resolution sent
  ScanArea region; // the pwg:ScanRegion sent, region.set 0 for none
};
void escl_job_choice(const ScanRequest* ask, JobChoice* choice);

// For tests only, in milliseconds (0 or less restores the default): the
// pause between two requests for a page that is not ready yet, and the
// budget of those requests for one page.
void escl_set_page_retry_delay_ms(int ms);
void escl_set_page_budget_ms(int ms);
