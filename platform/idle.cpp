#include "platform/idle.h"

namespace {
void (*g_idle_hook)() = nullptr;  // set by the user-interface layer
int g_abort_requested = 0;        // 1: abandon the exchange in progress
}

void platform_set_idle_hook(void (*hook)()) { g_idle_hook = hook; }

void (*platform_idle_hook())() { return g_idle_hook; }

void platform_idle() {
  if (g_idle_hook != nullptr) g_idle_hook();
}

void platform_request_abort() { g_abort_requested = 1; }
void platform_clear_abort() { g_abort_requested = 0; }
int platform_abort_requested() { return g_abort_requested; }
