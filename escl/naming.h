// Output file naming: the directory and the name stem from the main
// window's fields, an underscore, a counter of at least four digits and the
// data format's extension; never the name of an existing file.
#pragma once

#include <cstdint>

constexpr int kFullFilenameSize = 512;  // 511 characters + 1 for the NUL

// Module state, for the whole run of the program.
extern char fullfilename[kFullFilenameSize];  // the path last composed
extern int32_t filenum;                       // page counter, never reset while running
extern int32_t chooser_value;                 // last data-format entry read, -1 while none

// The output path for the next page, from the current texts of the "Save
// Directory" and "Save Filename" fields and the data-format chooser, with
// the lowest counter from filenum on whose file does not exist. Returns
// fullfilename (valid until the next call), or nullptr when no data format
// has been read yet or the path would not fit into fullfilename.
const char* write_filename();
