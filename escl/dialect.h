// The scan job in the dialect that real eSCL devices speak: the
// ScanSettings body, the path kept from a job's Location, the Host header,
// the choices held against what a scanner offers, what a stored page really
// is, and the rules for asking again.
//
//   1. ScanSettings body    compose_scan_settings, resolution_dpi_for_entry
//   2. Job address          job_path_from_location
//   3. Host header          host_header
//   4. Choices              source_entries_available ... format_not_offered_message
//   5. Page content         sniff_page
//   6. Asking again         kJob* / kEarlyPage* constants, job_post_ask_again,
//                           first_page_ask_again, page_limit_for_source
//
// Pure functions over their arguments: no state, no I/O, no toolkit call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "escl/device.h"

// ---------------------------------------------------------------------------
// 1. ScanSettings body

// The longest body (extended PDF element, a five-digit resolution, feeder,
// "BlackAndWhite1", both sides, a region of five-digit numbers) is 974
// bytes; the block leaves room to spare.
constexpr size_t kScanSettingsBodySize = 1024;

// The body of POST /eSCL/ScanJobs, in this order: head (version 2.6), the
// region (when `region` is not nullptr and is set: pwg:ScanRegions with one
// pwg:ScanRegion of pwg:Height, pwg:ContentRegionUnits
// "escl:ThreeHundredthsOfInches", pwg:Width, pwg:XOffset, pwg:YOffset), intent,
// input source, X and Y resolution, colour mode, duplex (both sides only),
// margins, format element, tail. The format element is
// scan:DocumentFormatExt for a scanner of version major > 1 with minor > 0,
// pwg:DocumentFormat otherwise. format_index 0 "PDF", 1 "JPEG/Exif";
// colour_index 0 "Colour", 1 "Grey", 2 "Black and White"; source_index
// 0 "Flatbed", 1 "Feeder", 2 "Feeder, both sides"; resolution_dpi 1..65535.
// Writes `body` (`size` bytes, owned by the caller) NUL-terminated and
// returns the length without the NUL (the Content-Length); 0 when an
// argument is outside those ranges or the body does not fit, and then body
// holds "" (when size > 0).
int32_t compose_scan_settings(char* body, size_t size, int32_t version_major,
                              int32_t version_minor, int format_index, int resolution_dpi,
                              int colour_index, int source_index,
                              const ScanArea* region = nullptr);

// The dots per inch of a resolution chooser entry: 0..3 give 100, 200, 300,
// 600, 4 gives 1200, -1 (no current entry) 300. 0 for any other index.
int resolution_dpi_for_entry(int resolution_index);

// ---------------------------------------------------------------------------
// 2. Job address

constexpr int kMaxLocationLength = 255;        // longest Location accepted, bytes
constexpr size_t kJobPathSize = 256;           // kMaxLocationLength + 1 for the NUL
constexpr int32_t kJobPathUnusable = -1;       // "The scanner sent an unusable job address"
constexpr int32_t kJobPathNoRoom = -2;         // `size` too small for the path

// The path that requests for a job go to, from the Location of its 201
// reply: for "http://" or "https://" (any letter case) the scheme and the
// host with its port, a bracketed IPv6 host included, are dropped; then one
// trailing '/' is dropped. Writes `path` (`size` bytes, kJobPathSize always
// fits) NUL-terminated and returns its length (> 0). kJobPathUnusable, and
// path holds "", for a Location with a control character, DEL or space,
// longer than kMaxLocationLength bytes, neither a path ("/...") nor such an
// absolute URL, or with an empty path; kJobPathNoRoom when it does not fit.
int32_t job_path_from_location(char* path, size_t size, const char* location);

// ---------------------------------------------------------------------------
// 3. Host header

// The value of the Host header (no "Host: ", no CRLF) for a scanner at the
// dotted IPv4 `address` and `port`, spoken to with `scheme` (kSchemeHttps
// has the default port 443, any other scheme 80): the bare address at the
// default port, "address:port" otherwise, and "address:port" also at the
// default port when make_and_model (nullptr counts as "") begins with
// "EPSON" in any letter case. Writes `out` (`size` bytes) NUL-terminated and
// returns the length; 0 when it does not fit (out then holds "").
int32_t host_header(char* out, size_t size, const char* address, uint32_t port, int32_t scheme,
                    const char* make_and_model);

// ---------------------------------------------------------------------------
// 4. Choices against what the scanner offers
//
// Availability is a mask over a chooser's entries: bit i set when entry i
// can be used. Caps not read yet (caps.known 0) make every entry available,
// and so does an empty list: a source that names no colour mode or no
// format, or a document that names no source, says nothing against any.
// The colour and format lists are those of the source in use (see
// source_entry_in_use), so they change with the source.

// The capabilities source of a "Source" entry: 0 kSourcePlaten,
// 1 kSourceFeeder, 2 kSourceDuplex; -1 for any other entry.
int caps_source_for_entry(int source_index);

// Masks of the available entries of the "Source", "Colour" and data-format
// choosers for `caps`; colour and format for the "Source" entry
// `source_index` (one outside 0..2 counts as caps not read).
uint32_t source_entries_available(const ScannerCaps* caps);
uint32_t colour_entries_available(const ScannerCaps* caps, int source_index);
uint32_t format_entries_available(const ScannerCaps* caps, int source_index);

// The entry a job uses: `chosen` when its bit is set in `available`, else
// the lowest available entry below `count` (the chooser's entry count,
// kInputSourceCount, kColourCount or kFormatCount of escl/device.h); -1 when none
// is.
int entry_in_use(uint32_t available, int chosen, int count);
// The "Source" and "Colour" entries the job uses: the source by
// entry_in_use over its mask; the colour over the source in use, the
// chosen one or the nearest available: "Black and White" gives way to
// "Grey", then "Colour"; "Grey" to "Colour", then "Black and White";
// "Colour" to "Grey", then "Black and White" (an entry outside the three as
// entry_in_use says).
int source_entry_in_use(const ScannerCaps* caps, int chosen_source);
int colour_entry_in_use(const ScannerCaps* caps, int source_in_use, int chosen_colour);

// The resolution the job sends, in dpi, for the "Source" entry in use:
// `chosen_dpi` when the source lists it (a discrete value, or a value of its
// range on the range's step from its minimum; a step of 0 counts as 1), or
// when it lists none or caps are not read; otherwise the nearest listed
// value, the lower of two equally near ones (a device may announce a high
// resolution it cannot scan, and the lower one is the smaller scan).
int resolution_to_send(const ScannerCaps* caps, int source_in_use, int chosen_dpi);

// 1 when the source in use offers the data format `format_index` (its bit in
// format_entries_available), 0 when not or for an index outside 0..1.
int format_offered(const ScannerCaps* caps, int source_in_use, int format_index);

// The message for a chosen format that the source does not offer, with the
// data-format chooser's own label, so that it names the entry the user sees
// and has to change: "The scanner does not offer PDF", "The scanner does not
// offer JPEG/Exif". Writes `out` (`size` bytes) NUL-terminated and returns
// the length; 0 for an index outside 0..1 or when it does not fit.
int32_t format_not_offered_message(char* out, size_t size, int format_index);

// ---------------------------------------------------------------------------
// 5. Page content

constexpr int kPageKeep = 0;         // the requested format: store as named
constexpr int kPageOtherFormat = 1;  // the other format: store with its extension
constexpr int kPageNotStored = -1;   // neither: "Failed writing document"

// What a page is by its first `length` bytes `head` against the requested
// data format (0 PDF "%PDF-", 1 JPEG FF D8 FF). kPageNotStored for content
// that is neither, fewer bytes than the signature, or another index.
int sniff_page(const unsigned char* head, size_t length, int format_index);

// ---------------------------------------------------------------------------
// 6. Asking again

// A 503 to POST /eSCL/ScanJobs: the device is warming up or busy with
// another job; the common clients ask again after a pause, ten times.
constexpr int kJobBusyRetries = 10;
constexpr int kJobBusyRetryDelayMs = 1000;

// A 404 or 410 to the first NextDocument, before any page and within 3 s of
// the job's 201: Brother MFC-L2710DW answers 404 when the first page is
// asked for too soon, Xerox B205/B215 answer 404/410 for "try again".
// Later, or after a page, it is the usual end of the job.
constexpr int kEarlyPageWindowMs = 3000;
constexpr int kEarlyPageRetries = 5;
constexpr int kEarlyPageRetryDelayMs = 1000;

// DELETE <job path> when a job is abandoned before its last page: best
// effort, connect and send within this bound, the reply not awaited.
constexpr int kJobDeleteBoundMs = 500;

// Pages one job may fetch: a feeder is read until the scanner says there is
// no further page, up to a stack's worth; the flatbed keeps its old limit.
constexpr int kFeederPageLimit = 500;
constexpr int kFlatbedPageLimit = 10;

// 1 when a POST answered with `status` after `retries_done` repeats is to
// be sent again after kJobBusyRetryDelayMs; 0 otherwise.
int job_post_ask_again(int status, int retries_done);

// 1 when a NextDocument answered with `status` is to be asked again after
// kEarlyPageRetryDelayMs: 404 or 410, no page stored yet, the job's first
// NextDocument answered within kEarlyPageWindowMs of its 201
// (`ms_first_answer`, measured once, at that first answer, so the repeats
// are not cut short by their own pauses), fewer than kEarlyPageRetries
// repeats so far; 0 otherwise.
int first_page_ask_again(int status, int pages_stored, long ms_first_answer, int retries_done);

// The page limit of a job on the "Source" entry in use: kFlatbedPageLimit
// for 0 "Flatbed" (and any entry outside 0..2), kFeederPageLimit for the
// feeder, one side or both.
int page_limit_for_source(int source_in_use);
