#include "platform/idle.h"

#include <ctime>

namespace {
void (*g_idle_hook)() = nullptr;  // set by the user-interface layer
int g_abort_requested = 0;        // 1: abandon the exchange in progress
long long g_turned_ms = -1;       // monotonic ms of the last turn, -1 before the first

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
}  // namespace

void platform_set_idle_hook(void (*hook)()) { g_idle_hook = hook; }

void (*platform_idle_hook())() { return g_idle_hook; }

void platform_idle() {
  if (g_idle_hook != nullptr) g_idle_hook();
  platform_note_turn();
}

void platform_note_turn() { g_turned_ms = now_ms(); }

long long platform_since_turn_ms() {
  if (g_turned_ms < 0) return 1LL << 40;
  return now_ms() - g_turned_ms;
}

void platform_request_abort() { g_abort_requested = 1; }
void platform_clear_abort() { g_abort_requested = 0; }
int platform_abort_requested() { return g_abort_requested; }
