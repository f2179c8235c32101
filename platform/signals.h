// Break signals of the original platform, on Linux signals.
//
//   Ctrl-C break  <-  SIGINT
//   end request   <-  SIGTERM, SIGHUP (and platform_request_end)
//   Ctrl-D break  <-  SIGUSR1
//
// The handlers only note the signal and write one byte to a self-pipe, so
// that an event wait can sleep on the pipe's read end and wake at once.
// SIGINT is taken by the one loop that sees it. An end request asks the
// whole program to end at once: it stays pending for every loop, and the
// user-interface layer saves the settings and abandons the work in progress
// as soon as it sees one (a logout sends SIGHUP and SIGTERM).
#pragma once

// Installs the handlers and makes the self-pipe. Returns 0, or -1 when the
// pipe cannot be made. Safe to call more than once.
int platform_signals_init();

// The read end of the self-pipe (readable after any break), or -1.
int platform_signal_fd();

// Empties the self-pipe; the noted signals stay noted.
void platform_signal_drain();

// 1 when a Ctrl-C break or an end request is pending, else 0. Takes a
// pending SIGINT; an end request stays pending.
int platform_take_break();

// 1 when a Ctrl-C break or an end request is pending, without taking it.
int platform_break_pending();

// 1 when a SIGINT is pending (not yet taken), without taking it.
int platform_interrupt_pending();

// Turns a pending SIGINT into an end request, as the program treats Ctrl-C
// that arrives while a command of the main window runs.
void platform_interrupt_to_end();

// Asks the whole program to end, as SIGTERM does (the main window's close
// button during a command); wakes the event wait.
void platform_request_end();

// 1 once an end request (SIGTERM, SIGHUP or platform_request_end) was made.
int platform_end_requested();

// 1 when a Ctrl-D break (SIGUSR1) was pending; takes it.
int platform_take_ctrl_d();
