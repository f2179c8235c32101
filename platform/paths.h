// Volume paths of the original platform, resolved for Linux.
//
//   PROGDIR:x  ->  x in the directory that holds the running program
//   RAM:x      ->  x in the private RAM-disk directory (see below)
//   other      ->  used as it stands
//
// Volume names match in any letter case. The RAM-disk directory is
// $XDG_RUNTIME_DIR/quillet-ram, or /tmp/quillet-ram-<uid> without
// XDG_RUNTIME_DIR; it is created with mode 0700 and used only when it is a
// real directory owned by the user, so the fixed staging names never live
// where another user could plant a file or a link.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The host path that `path` stands for. Returns false (and leaves `out`
// empty) when the path names "RAM:" and the RAM-disk directory cannot be
// used, or "PROGDIR:" and the program's directory is unknown. A "RAM:T/..."
// path also has its T/ directory created on demand.
bool platform_resolve(const char* path, std::string& out);

// The RAM-disk directory, created if needed; empty when it cannot be used.
std::string platform_ram_dir();

// The directory that holds the running program (from /proc/self/exe), or
// the value set by platform_set_progdir; empty when unknown.
std::string platform_progdir();

// Tests point PROGDIR: at a private drawer with this; empty restores the
// default.
void platform_set_progdir(const std::string& dir);

// fopen/remove through platform_resolve: nullptr or -1 when the path cannot
// be resolved, as when the file itself cannot be opened.
FILE* platform_fopen(const char* path, const char* mode);
int platform_remove(const char* path);
