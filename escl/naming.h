// Output file naming: the directory and the name stem a job was given (the
// window's "Save Directory" and "Save Filename"), an underscore, a counter of
// at least four digits and the data format's extension; never the name of
// an existing entry.
//
//   1. The page's directory   naming_begin
//   2. The page's name        naming_claim
//   3. Before a job           naming_check_output, describe_directory_problem,
//                             naming_check_destination
//
// A name is claimed atomically when the page has arrived whole: the first
// number from filenum on whose name no directory entry holds, the next on
// EEXIST. Nothing that exists is followed, opened or replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/pagefile.h"

constexpr int kFullFilenameSize = 512;  // 511 characters + 1 for the NUL

// Module state, for the whole run of the program.
extern char fullfilename[kFullFilenameSize];  // the path last composed (program path)
extern int32_t filenum;                       // page counter, never reset while running

// Takes the directory (a program path: "RAM:", "~/Scans", "/x") and the
// file stem of a job's pages, composes the first candidate for the
// data-format entry `format_index` into fullfilename, and gives the host
// directory the files belong in (`dir`). false when the format is none of
// the entries, or the path does not fit into fullfilename or cannot be
// resolved.
bool naming_begin(const char* directory, const char* stem, int format_index, std::string* dir);

// Gives `page` (created in naming_begin's directory) the first free name
// from filenum on, composed from what naming_begin took, with the extension
// of the data-format entry `format_index` (0 ".pdf", 1 ".jpg"). kLinkDone
// with the program path in fullfilename, the host path in
// naming_claimed_host() and filenum at its number; kLinkFailed when no name
// can be given (the counter ran out, the path does not fit: errno
// ENAMETOOLONG, or the file system links nothing: errno says why).
int naming_claim(PageFile* page, int format_index);

// The host path of the name the last naming_claim gave, "" after a failed
// one or before any.
const std::string& naming_claimed_host();

// Checks the names a job will make before anything is sent: the stem
// `stem` has no "/", is not "." or "..", has no control characters, and
// the longest name of a job of `page_limit` pages from filenum on fits the
// name limit of `host_dir` (pathconf, in bytes) and, with the directory
// field's text `field`, the path buffer. 1 when usable; else 0 with the
// problem said in `message` (`size` bytes), e.g. "The file name cannot
// contain \"/\"" or "The file name is too long for /home/u/Scans".
int naming_check_output(const char* field, const char* host_dir, const char* stem,
                        int format_index, int page_limit, char* message, size_t size);

// The message for a directory text `field` that cannot take pages, for the
// problem that platform_check_directory reported and the host path it
// checked, written into `out` (`size` bytes, NUL-terminated): "Cannot
// store pages in /home/u/Scans: Permission denied" ("RAM: (/run/...)" for
// the RAM disk). 0 when it did not fit (then `out` holds a cut text).
int describe_directory_problem(const char* field, const char* host, int problem, char* out,
                               int size);

// Everything Scan checks of the output before anything is sent: a stem at
// all ("Enter a file name for the pages in \"Save Filename\""), the
// directory text `field` (platform_check_directory, said as
// describe_directory_problem says it) and the names (naming_check_output).
// 1 when usable, with the directory's host path in `host` (without a
// closing '/'); else 0 with the problem said in `message` (`size` bytes).
int naming_check_destination(const char* field, const char* stem, int format_index, int page_limit,
                             std::string& host, char* message, int size);
