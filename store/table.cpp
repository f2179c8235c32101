// The rules for adding a scanner to the table.
#include "store/table.h"

#include <cstdio>
#include <cstring>

#include "escl/address.h"
#include "store/settings.h"

// Matches a service against the live records in printers and takes a new record from its defaults
// to a displayable name. A zeroed record gets its scheme and root from scanner_record_prepare, is
// filled in by an identification, and scanner_settle_name then settles its name.
// scanner_record_service turns such a record into the form that scanner_table_find compares.
// Nothing here changes the table or settings.
const char* const kScannerListFullText = "The scanner list is full. Remove a scanner first.";
const char* const kScannerKnownText = "This scanner is already in the list.";
const char* const kAddressUnusableText =
    "Not a scanner address. Type a.b.c.d, a.b.c.d:port or a URL such as https://a.b.c.d/eSCL";
const char* const kNoConnectionText = "Could not connect to IP address";
const char* const kNotCompatibleText = "Not a compatible scanner";

namespace {

// Copies `text` into a fixed field, cut to fit; the field always ends with
// a NUL.
void copy_text(char* field, size_t size, const char* text) {
  int n = snprintf(field, size, "%s", text);
  if (n < 0) field[0] = '\0';
}

}  // namespace

int scanner_table_find(const ScannerService* service) {
  for (int i = 0; i < settings.scanner_count && i < kMaxScanners; i++) {
    const ScannerRecord& known = printers[i];
    // An unprobed record matches a service of either scheme, but an unprobed service matches only
    // an unprobed record.
    bool scheme = known.scheme == service->scheme || known.scheme == kSchemeUnprobed;
    if (scheme && static_cast<uint32_t>(known.port) == service->port &&
        strncmp(known.address, service->address, sizeof known.address) == 0 &&
        strncmp(known.root, service->root, sizeof known.root) == 0) {
      return i;
    }
  }
  return -1;
}

int scanner_table_has(const ScannerService* service) { return scanner_table_find(service) >= 0 ? 1 : 0; }

void scanner_record_prepare(ScannerRecord* record) {
  record->scheme = kSchemeHttp;
  copy_text(record->root, sizeof record->root, kDefaultRootPath);
}

ScannerService scanner_record_service(const ScannerRecord* record) {
  ScannerService service;
  memset(&service, 0, sizeof service);
  service.scheme = record->scheme;
  copy_text(service.address, sizeof service.address, record->address);
  service.port = static_cast<uint32_t>(record->port);
  copy_text(service.root, sizeof service.root, record->root);
  return service;
}

void scanner_settle_name(ScannerRecord* record, const char* announced) {
  char raw[kNameSize];
  // Work on a copy, since safe_display_name reads this text while it fills record->name.
  copy_text(raw, sizeof raw, record->name);
  bool none = raw[0] == '\0' || strcmp(raw, record->address) == 0;
  const char* fallback = announced[0] != '\0' ? announced : record->address;
  if (none) copy_text(raw, sizeof raw, fallback);
  safe_display_name(raw, strlen(raw), record->address, record->name, sizeof record->name);
}

void scanner_describe_unreached(int form, const char* address, char* out, size_t size) {
  if (form == kAddressBare) {
    int n = snprintf(out, size, "%s\nTried %s on ports 80 and 443", kNoConnectionText, address);
    // snprintf returns the length the whole text needs, so n >= size means it was cut. For a
    // 7-character address that is 31 + 1 + 6 + 7 + 20 = 65, which needs 66 bytes; in less room the
    // single line below overwrites the cut text.
    if (n > 0 && static_cast<size_t>(n) < size) return;
  }
  copy_text(out, size, kNoConnectionText);
}
