// A hook through which long waits below the user interface let the toolkit
// deliver input and paint, without those layers knowing the toolkit.
//
// The network code waits in short slices and calls platform_idle() between
// them; the user-interface layer installs the hook. Input that arrives
// meanwhile is only queued by the toolkit layer, never acted upon, so no
// command ever runs inside another.
#pragma once

// Longest slice, in milliseconds, that a wait may sleep between two calls
// of platform_idle(): one frame of a 60 Hz display, so that the window
// repaints smoothly, Stop is felt at once and the desktop never marks it as
// not responding.
constexpr int kIdleSliceMs = 16;

// Installs `hook` (nullptr removes it).
void platform_set_idle_hook(void (*hook)());
// The hook installed now, or nullptr: for work that stands in front of it
// for a while and then puts it back.
void (*platform_idle_hook())();

// Runs the hook, if one is installed; a turn of the window (below).
void platform_idle();

// When the window last turned: platform_idle(), or the toolkit's own event
// loop, which notes each of its turns here. A slice counts from the last
// turn, so a command started from the event loop does not turn it again
// before kIdleSliceMs have passed.
void platform_note_turn();
// Milliseconds since the last turn (monotonic clock); large before the first.
long long platform_since_turn_ms();

// Abandoning the work in progress. The user-interface layer sets the flag
// (Stop, Escape, or a signal that ends the program) from inside the idle
// hook; every wait below it checks the flag after each platform_idle() and,
// when it is set, abandons its exchange at once and reports that. The
// command that started the work clears it when it begins and ends.
void platform_request_abort();
void platform_clear_abort();
// 1 while an abandon is requested, else 0.
int platform_abort_requested();
