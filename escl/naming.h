// Output file naming: the directory and the name stem from the main
// window's fields, an underscore, a counter of at least four digits and the
// data format's extension; never the name of an existing entry.
//
//   1. The page's directory   naming_begin
//   2. The page's name        naming_claim
//
// A name is claimed atomically when the page has arrived whole: the first
// number from filenum on whose name no directory entry holds, the next on
// EEXIST. Nothing that exists is followed, opened or replaced.
#pragma once

#include <cstdint>
#include <string>

#include "net/pagefile.h"

constexpr int kFullFilenameSize = 512;  // 511 characters + 1 for the NUL

// Module state, for the whole run of the program.
extern char fullfilename[kFullFilenameSize];  // the path last composed (program path)
extern int32_t filenum;                       // page counter, never reset while running
extern int32_t chooser_value;                 // last data-format entry read, -1 while none

// Reads the "Save Directory" and "Save Filename" fields and the data-format
// chooser for the page that is arriving, and gives the host directory its
// file belongs in (`dir`). false when no data format has been read yet, or
// the path does not fit into fullfilename or cannot be resolved.
bool naming_begin(std::string* dir);

// Gives `page` (created in naming_begin's directory) the first free name
// from filenum on, composed from what naming_begin read. kLinkDone with the
// program path in fullfilename and filenum at its number; kLinkFailed when
// no name can be given (the counter ran out, the path does not fit, or the
// file system links nothing).
int naming_claim(PageFile* page);
