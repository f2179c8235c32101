// Break signals of the original platform, on Linux signals.
//
//   Ctrl-C break  <-  SIGINT, and SIGTERM
//   Ctrl-D break  <-  SIGUSR1
//
// The handlers only note the signal and write one byte to a self-pipe, so
// that an event wait can sleep on the pipe's read end and wake at once.
// SIGINT is taken by the one loop that sees it; SIGTERM asks the whole
// program to end, so it stays pending for every outer loop as well.
#pragma once

// Installs the handlers and makes the self-pipe. Returns 0, or -1 when the
// pipe cannot be made. Safe to call more than once.
int platform_signals_init();

// The read end of the self-pipe (readable after any break), or -1.
int platform_signal_fd();

// Empties the self-pipe; the noted signals stay noted.
void platform_signal_drain();

// 1 when a Ctrl-C break (SIGINT or SIGTERM) is pending, else 0. Takes a
// pending SIGINT; a pending SIGTERM stays pending.
int platform_take_break();

// 1 when a Ctrl-C break is pending, without taking it.
int platform_break_pending();

// 1 when SIGTERM has been received in this run.
int platform_end_requested();

// 1 when a Ctrl-D break (SIGUSR1) was pending; takes it.
int platform_take_ctrl_d();
