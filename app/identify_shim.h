// Identifying one service at its own scheme, port and root path. The
// transport's implementation lives with the eSCL client; until it is there,
// identify_shim.cpp stands in for it with the identification of today.
#pragma once

#include "app/settings.h"
#include "escl/device.h"

// Identifies the eSCL scanner of `service` and fills `record` as
// check_if_escl_scanner does, with the service's scheme and root. Returns
// the port (> 0) when identified, 0 when something answered that is not a
// scanner, -1 when no connection was made.
int identify_service(const ScannerService* service, ScannerRecord* record);
