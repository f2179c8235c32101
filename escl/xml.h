// XML readers for the scanners' status and capabilities documents.
//
//   1. Element text      kNsScan, kNsPwg, xml_find
//   2. Capabilities      xml_read_caps
//
// Both parse the document as XML (expat, namespace processing)
// and match an element by its namespace URI and local name, whatever prefix
// a device chose. The prefixes `pwg` and `scan` are bound to their standard
// URIs in a scope outside the document, so a device that uses them without
// declaring them still parses; a document's own declarations take
// precedence. Reading ends with the root element; a DOCTYPE ends it where
// it stands (no entity is ever declared or expanded), as does nesting
// deeper than kXmlMaxDepth. Every value complete before the document ends
// or breaks counts. Both readers keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "escl/device.h"

// ---------------------------------------------------------------------------
// 1. Element text

constexpr char kNsScan[] = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr char kNsPwg[] = "http://www.pwg.org/schemas/2010/12/sm";

constexpr int kXmlMaxDepth = 64;  // open elements; eSCL documents nest about 10 deep

// The text of the first element named (ns_uri, local) in the `length` bytes
// of `doc` (no NUL needed), once its end tag was read: the character data
// directly inside it (entities decoded, not that of elements within it),
// without leading and trailing white space, in `out` as NUL-terminated
// UTF-8 of at most out_size - 1 bytes, a longer text cut at a character
// boundary. Returns 1; 0 when that element is missing, empty, not closed
// before the document ends or breaks, or out_size is 0 (`out` then holds
// ""). The first such element decides; reading stops there. An empty
// ns_uri names an element in no namespace.
int xml_find(const char* doc, size_t length, const char* ns_uri, const char* local, char* out,
             size_t out_size);

// ---------------------------------------------------------------------------
// 2. Capabilities

// Reads a ScannerCapabilities document into `caps`. Per input source
// (scan:PlatenInputCaps; scan:AdfSimplexInputCaps, scan:AdfDuplexInputCaps)
// the union over its scan:SettingProfile elements of the colour modes
// (scan:ColorMode), document formats (pwg:DocumentFormat and
// scan:DocumentFormatExt) and X resolutions: scan:DiscreteResolution's
// scan:XResolution (ascending, no repeats, the kMaxResolutions smallest) and
// scan:XResolutionRange (the widest Min..Max with the smallest Step).
// Values Quillet does not know are skipped. A source counts (present = 1)
// once its caps element was read to its end tag; the others stay zero.
// Returns 1 with caps->known = 1 when the root is scan:ScannerCapabilities
// and at least one source was read whole; else 0 with `caps` all zero.
int xml_read_caps(const char* doc, size_t length, ScannerCaps* caps);
