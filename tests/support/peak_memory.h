// The process's own peak resident memory, for tests that bound what a piece
// of work may hold.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// VmHWM of /proc/self/status in KiB, or -1.
inline long vm_hwm_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  }
  fclose(f);
  return kib;
}
