// Where a scanner is, as text: the typed address, the found list's row text
// for a service, and the names that come from the network made safe.
//
//   1. Typed addresses   parse_scanner_address, normalise_root_path
//   2. Row text          format_service_text, format_service_url, same_service
//   3. Safe names        safe_display_name, safe_stored_name
//
// Pure functions: no state, no toolkit, no network.
#pragma once

#include <cstddef>

#include "escl/device.h"

// ---------------------------------------------------------------------------
// 1. Typed addresses

constexpr int kTypedAddressMax = 255;  // the address field's longest text

// Results of parse_scanner_address.
constexpr int kAddressInvalid = 0;
constexpr int kAddressBare = 1;   // "a.b.c.d": ports 80 and 443 at once, 80 preferred (the identification decides)
constexpr int kAddressGiven = 2;  // a port or a URL: that service and no other

// Reads `text` (NUL-terminated, blanks around it ignored) as one of
//   a.b.c.d    a.b.c.d:port    http://a.b.c.d[:port][/path]    https://a.b.c.d[:port][/path]
// into `service`: numeric IPv4 only (no leading zeros), port 1..65535
// (default 80 for a bare address and http, 443 for https), the scheme's
// letters in any case. The path becomes the root: one leading '/', runs of
// '/' made one, no trailing '/' ("/" alone is the host's own root, ""); at
// most kRootPathSize - 1 bytes of printable ASCII without blanks, '?', '#'
// or '\'; no path gives "/eSCL". Returns kAddressBare or kAddressGiven, or
// kAddressInvalid for anything else (then `service` is left as it was).
int parse_scanner_address(const char* text, ScannerService* service);

// Writes the root for the `length` bytes of `path` (with or without its
// leading '/'; a TXT "rs" value reads "eSCL") into `root` of `size` bytes,
// by the rules above: "eSCL" and "/eSCL/" give "/eSCL", "" and "/" give "".
// 1, or 0 when a byte is not allowed or the root does not fit.
int normalise_root_path(const char* path, size_t length, char* root, size_t size);

// ---------------------------------------------------------------------------
// 2. Row text

// Room for the longest row: "https://255.255.255.255:65535" and a root of
// kRootPathSize - 1 bytes, + 1 for the NUL.
constexpr int kServiceTextSize = 29 + kRootPathSize;

// Writes what a user would type for `service` into `out` (NUL-terminated):
// the address alone for plain HTTP on port 80 at "/eSCL"; "a.b.c.d:port"
// for plain HTTP at "/eSCL" on another port; otherwise the URL
// "scheme://a.b.c.d[:port]root" with the port left out when it is the
// scheme's own ("/" for the host's root). parse_scanner_address reads the
// text back as the same service. Returns its length, or 0 when it does not
// fit into `size` bytes (then `out` holds "").
int format_service_text(const ScannerService* service, char* out, size_t size);

// The URL of `service` into `out`: "scheme://a.b.c.d[:port]root", the
// port left out when it is the scheme's own, "/" for the host's root
// (a scheme other than HTTPS is written as HTTP). Its length, or 0 when it
// does not fit into `size` bytes (then `out` holds "").
int format_service_url(const ScannerService* service, char* out, size_t size);

// 1 when `a` and `b` are the same service: scheme, address, port and root
// alike (a root compared byte for byte), else 0.
int same_service(const ScannerService* a, const ScannerService* b);

// ---------------------------------------------------------------------------
// 3. Safe names

// Makes `length` bytes of a name from the network (a TXT "ty" value, a make
// and model; NULs allowed) fit for display and storage in `out` of `size`
// bytes (the record's name: kNameSize): control characters (C0, DEL, C1),
// the line and paragraph separators, every format character (Unicode
// general category Cf: the bidirectional marks, embeddings, overrides and
// isolates, U+00AD, U+200B, U+2060, U+FEFF, the tag characters...; U+200C
// and U+200D only where they do not stand between two letters) and the
// Hangul fillers U+115F, U+1160, U+3164 and U+FFA0 become a space, so that
// words stay apart, no text is reordered or split into lines, and no
// invisible character can make two names look the same; a byte that is not
// part of well-formed UTF-8 becomes U+FFFD, which shows that something was
// lost. Runs of blanks become one space; blanks at both ends go. The result
// is cut at a character boundary to fit (a joiner cut from its letter goes
// too). When nothing is left, `fallback` (the address text), made safe the
// same way, is used. Making a result safe again changes nothing. Returns
// the length written.
int safe_display_name(const char* name, size_t length, const char* fallback, char* out, size_t size);

// The same for a name read back from the settings file, whose interior
// blanks are kept as they were stored: each blank (space or tab) stays one
// space, a run of replaced characters becomes one space unless a blank
// stands beside it, and only the blanks at both ends go.
int safe_stored_name(const char* name, size_t length, const char* fallback, char* out, size_t size);
