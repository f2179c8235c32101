// A hook through which long waits below the user interface let the toolkit
// deliver input and paint, without those layers knowing the toolkit.
//
// The network code waits in short slices and calls platform_idle() between
// them; the user-interface layer installs the hook. Input that arrives
// meanwhile is only queued by the toolkit layer, never acted upon, so no
// command ever runs inside another.
#pragma once

// Longest slice, in milliseconds, that a wait may sleep between two calls
// of platform_idle(): short enough that the window repaints smoothly and the
// desktop never marks it as not responding.
constexpr int kIdleSliceMs = 50;

// Installs `hook` (nullptr removes it).
void platform_set_idle_hook(void (*hook)());

// Runs the hook, if one is installed.
void platform_idle();
