// The identification of today behind the interface of a service: asks the
// service's address on port 80, then 443, whatever port the service names,
// and copies the service's scheme and root into the record.

#include "app/identify_shim.h"

#include <cstdio>

#include "escl/scan.h"

int identify_service(const ScannerService* service, ScannerRecord* record) {
  int result = check_if_escl_scanner(service->address, record);
  if (result > 0) {
    record->scheme = service->scheme;
    int n = snprintf(record->root, sizeof record->root, "%s", service->root);
    if (n < 0 || static_cast<size_t>(n) >= sizeof record->root) record->root[0] = '\0';
  }
  return result;
}
