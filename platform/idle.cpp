#include "platform/idle.h"

namespace {
void (*g_idle_hook)() = nullptr;  // set by the user-interface layer
}

void platform_set_idle_hook(void (*hook)()) { g_idle_hook = hook; }

void platform_idle() {
  if (g_idle_hook != nullptr) g_idle_hook();
}
