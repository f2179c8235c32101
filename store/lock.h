// The lock that keeps the window and quillet-scan from overwriting each
// other's scanner table: a lock file beside the settings file
// ("Quillet.settings.lock"), locked with flock. The window holds it shared
// for as long as it runs (it reads the file at start and writes it at its
// end); quillet-scan's add and remove hold it exclusive from before they
// read the file until they have written it. The settings file itself is
// replaced by a rename at every save, so it cannot carry the lock.
#pragma once

// Kinds of lock.
constexpr int kLockShared = 0;     // the window: others may read, none may change the table
constexpr int kLockExclusive = 1;  // a change of the table by the command line

// Results of settings_lock.
constexpr int kLockTaken = 1;
constexpr int kLockBusy = 0;     // another process holds a lock that excludes this one
constexpr int kLockFailed = -1;  // the lock file cannot be opened (errno says why)

// The lock file's host path for the settings file `settings_path` (a
// program path; nullptr: kSettingsPath): its host path and ".lock"; empty
// when the path cannot be resolved.
const char* settings_lock_path(const char* settings_path);

// Takes the lock of kind `kind` on the settings file `settings_path`,
// creating the lock file when it is missing (mode 0644); without `wait` it
// returns kLockBusy at once when another process holds one that excludes
// it, with `wait` it waits for it. The lock is held until settings_unlock
// or the end of the process (its descriptor is closed on exec). One lock at
// a time: a second call first lets the first go.
int settings_lock(const char* settings_path, int kind, bool wait);

// Lets the lock go (nothing when none is held).
void settings_unlock();

// The window's lock for its whole run on the default settings file: taken
// shared; while a quillet-scan holds it exclusive (an add or a remove under
// way) one line on the error stream says so and the start waits for it.
// Without a lock file (a drawer that cannot be written) it runs without.
void settings_hold_for_window();
