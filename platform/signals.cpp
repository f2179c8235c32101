#include "platform/signals.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_sigint = 0;   // SIGINT seen, not yet taken
volatile sig_atomic_t g_end = 0;      // SIGTERM, SIGHUP or a request seen; never taken
volatile sig_atomic_t g_sigusr1 = 0;  // SIGUSR1 seen, not yet taken
int g_pipe[2] = {-1, -1};             // self-pipe: handlers write, waits read

void wake() {
  if (g_pipe[1] >= 0) {
    char byte = 1;
    // A full pipe already wakes the reader; a lost byte changes nothing.
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;
  }
}

void on_signal(int sig) {
  if (sig == SIGINT) g_sigint = 1;
  if (sig == SIGTERM || sig == SIGHUP) g_end = 1;
  if (sig == SIGUSR1) g_sigusr1 = 1;
  wake();
}

}  // namespace

int platform_signals_init() {
  if (g_pipe[0] < 0) {
    if (pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
      g_pipe[0] = g_pipe[1] = -1;
      return -1;
    }
  }
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
  return 0;
}

int platform_signal_fd() { return g_pipe[0]; }

void platform_signal_drain() {
  char buf[64];
  if (g_pipe[0] < 0) return;
  while (read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

int platform_take_break() {
  if (g_end) return 1;
  if (g_sigint) {
    g_sigint = 0;
    return 1;
  }
  return 0;
}

int platform_break_pending() { return (g_sigint || g_end) ? 1 : 0; }

int platform_interrupt_pending() { return g_sigint ? 1 : 0; }

void platform_interrupt_to_end() {
  if (!g_sigint) return;
  g_sigint = 0;
  g_end = 1;
}

void platform_request_end() {
  g_end = 1;
  wake();
}

int platform_end_requested() { return g_end ? 1 : 0; }

int platform_take_ctrl_d() {
  if (!g_sigusr1) return 0;
  g_sigusr1 = 0;
  return 1;
}
