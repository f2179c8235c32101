// Volume paths of the original platform, resolved for Linux.
//
//   PROGDIR:x  ->  x in the directory that holds the running program
//   RAM:x      ->  x in the private RAM-disk directory (see below)
//   ~ and ~/x  ->  the home directory, and x in it
//   other      ->  used as it stands
//
// Volume names match in any letter case. The RAM-disk directory is
// $XDG_RUNTIME_DIR/quillet-ram, or /tmp/quillet-ram-<uid> without
// XDG_RUNTIME_DIR; it is created with mode 0700 and used only when it is a
// real directory owned by the user, so the fixed staging names never live
// where another user could plant a file or a link. When /tmp/quillet-ram-<uid>
// is not such a directory (another user made it first), a fresh private
// directory /tmp/quillet-ram-<uid>.XXXXXX (mkdtemp) is the RAM disk for the
// rest of the run, said once on the error stream, and removed at exit when
// nothing was left in it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The host path that `path` stands for. Returns false (and leaves `out`
// empty) when the path names "RAM:" and the RAM-disk directory cannot be
// used, "PROGDIR:" and the program's directory is unknown, or "~" and the
// home directory is unknown. A "RAM:T/..."
// path also has its T/ directory created on demand.
bool platform_resolve(const char* path, std::string& out);

// The RAM-disk directory, created if needed; empty when it cannot be used.
std::string platform_ram_dir();

// Without XDG_RUNTIME_DIR in the environment, the toolkit warns at every
// start. This makes the private directory /tmp/quillet-runtime-<uid> (0700,
// ours, not a link), or when another user took that name a fresh one
// (mkdtemp, said once on the error stream, removed at exit when empty), and
// sets XDG_RUNTIME_DIR to it for the rest of the run; the RAM disk stays
// where it was (/tmp/quillet-ram-<uid>). Returns 1 when XDG_RUNTIME_DIR is
// set afterwards, 0 when no such directory can be had.
int platform_ensure_runtime_dir();

// The home directory ($HOME, else the password database's entry), or empty.
std::string platform_home_dir();

// `host` (a host path) for showing: the home directory at its start shown
// as "~" ("/home/u/Scans" -> "~/Scans"); anything else as it stands.
std::string platform_display_path(const std::string& host);

// Why a directory cannot take files: an errno value, or this one for a
// RAM-disk directory that is a link, belongs to another user or is open to
// others.
constexpr int kDirNotPrivate = -1;

// Checks that the program path `path` names a directory in which files can
// be made: it must exist, be a directory, and take a new file (a probe file
// is made and removed again, so read-only mounts and access lists count).
// Returns 0 when usable, else kDirNotPrivate or an errno value. `host` gets
// the host path checked (the RAM-disk directory's path for "RAM:", even
// when it cannot be used).
int platform_check_directory(const char* path, std::string& host);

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
