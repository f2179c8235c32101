// Output file naming: the directory and the name stem a job was given (the
// window's "Save Directory" and "Save Filename"), an underscore, a counter of
// at least four digits and the data format's extension; never the name of
// an existing entry.
//
//   1. The page's directory   naming_begin
//   2. The page's name        naming_claim
//   3. Before a job           naming_check_output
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
