// XML readers for the scanners' status and capabilities documents.
//
//   1. Element text      kNsScan, kNsPwg, xml_find
//   2. Capabilities      xml_read_caps, xml_caps_escl_1_0
//   3. Status            StatusInfo, JobEntry, xml_read_status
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
// eSCL 1.0 (HP LaserJet Pro MFP M521dn, LaserJet 500 color MFP M570dn,
// Officejet 6600): a namespace of its own, which Quillet cannot speak.
constexpr char kNsScan10[] = "http://schemas.hp.com/imaging/escl/2011/02/08";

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
// Values Quillet does not know are skipped (scan:AutoColorDetection,
// application/octet-stream: no entry is offered for them). A
// scan:SettingProfile with ref="NAME" stands for the profile whose
// name="NAME" the document gives anywhere, before or after it (HP
// Photosmart C4760). Intents and content types are not read, in whichever
// namespace and element a device writes them. A source counts (present = 1)
// once its caps element was read to its end tag; the others stay zero.
// Returns 1 with caps->known = 1 when the root is scan:ScannerCapabilities
// and at least one source was read whole; else 0 with `caps` all zero.
int xml_read_caps(const char* doc, size_t length, ScannerCaps* caps);

// 1 when the root element of the document is ScannerCapabilities in the
// eSCL 1.0 namespace (kNsScan10); 0 otherwise.
int xml_caps_escl_1_0(const char* doc, size_t length);

// ---------------------------------------------------------------------------
// 3. Status

constexpr size_t kStatusValueSize = 64;  // the longest value kept, 63 bytes + 1 for the NUL

// A job's entry in the status document's scan:Jobs (a scan:JobInfo).
struct JobEntry {
  int found;                   // 1 when the document lists the job
  char state[kStatusValueSize];  // its pwg:JobState ("Processing", "Completed"), "" when none
  int images_to_transfer;      // its pwg:ImagesToTransfer, 0 when none
  int scanning;                // 1 when a pwg:JobStateReason says JobScanning
};

// What a status document says.
struct StatusInfo {
  char state[kStatusValueSize];      // pwg:State (a child of the root), "" when none
  char adf_state[kStatusValueSize];  // scan:AdfState, "" when none
  int warming_up;                    // 1: a scanner state reason outside scan:Jobs names warm-up
  JobEntry job;                      // the entry of the job asked for
};

// Reads a ScannerStatus document into `info` (all zero first): the state,
// the feeder's state, whether a pwg:StateReason, scan:ScannerStateReason
// or pwg:JobStateReason outside scan:Jobs names warm-up (any text holding
// "warm" in any letter case), and with `job_path` (else nullptr) the first
// scan:JobInfo whose pwg:JobUri, its path part, names that path, a
// trailing '/' ignored on both. Returns 1 when a state was read; else 0.
int xml_read_status(const char* doc, size_t length, const char* job_path, StatusInfo* info);
