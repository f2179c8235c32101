// The rules for adding a scanner to the table, shared by the window's
// "Add Scanner" and the command line's `add`: the ten-scanner limit, the
// duplicate check, the record an identification starts from and the name it
// ends with, and the texts that say why a scanner was not added.
//
//   1. Texts            kScannerListFullText ... kNotCompatibleText
//   2. The table        scanner_table_find, scanner_table_has
//   3. A new record     scanner_record_prepare, scanner_record_service,
//                       scanner_settle_name, scanner_describe_unreached
#pragma once

#include <cstddef>

#include "escl/device.h"

// ---------------------------------------------------------------------------
// 1. Texts

// Said when a scanner is to be added while the table holds ten.
extern const char* const kScannerListFullText;
// Said when the scanner to be added is in the table already (the same
// scheme, address, port and root).
extern const char* const kScannerKnownText;
// Said when the typed text is not an address of a form the field takes.
extern const char* const kAddressUnusableText;
// Said when a typed address could not be connected; for a bare address a
// second line names what was tried: "Tried a.b.c.d on ports 80 and 443".
extern const char* const kNoConnectionText;
// Said when the service answered, but not as an eSCL scanner.
extern const char* const kNotCompatibleText;

// ---------------------------------------------------------------------------
// 2. The table (printers, settings.scanner_count: store/settings.h)

// The index of the first record of the table that is `service` (the same
// address, port and root; the same scheme, or a scheme still to be
// probed), or -1.
int scanner_table_find(const ScannerService* service);

// 1 when a record of the scanner table is `service` (scanner_table_find),
// else 0.
int scanner_table_has(const ScannerService* service);

// ---------------------------------------------------------------------------
// 3. A new record

// Gives `record` (all bytes zero) the service defaults that an
// identification leaves as they are: plain HTTP at "/eSCL".
void scanner_record_prepare(ScannerRecord* record);

// The service that an identified record names.
ScannerService scanner_record_service(const ScannerRecord* record);

// Makes the record's name safe: the scanner's own make and model, else
// `announced` (the name the network announced for it, "" for none), else
// the address. Identification writes the address as the name when the
// document has none.
void scanner_settle_name(ScannerRecord* record, const char* announced);

// Room for the longest such text: kNoConnectionText (31 bytes), a new
// line, "Tried ", the longest address text, " on ports 80 and 443", + 1 for
// the NUL.
constexpr size_t kUnreachedTextSize = 31 + 1 + 6 + (kServiceAddressSize - 1) + 20 + 1;

// The text for an identification that found no connection to `address`,
// typed in the form `form` (escl/address.h), into `out` (`size` bytes):
// kNoConnectionText, with "\nTried a.b.c.d on ports 80 and 443" for a bare
// address when it fits.
void scanner_describe_unreached(int form, const char* address, char* out, size_t size);
