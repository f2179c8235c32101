// Output file naming: directory, stem, counter of at least four digits and
// the data format's extension, never an existing file.
#pragma once

#include <cstdint>

constexpr int kFullFilenameSize = 512;  // 511 characters + 1 for the NUL

extern char fullfilename[kFullFilenameSize];
extern int32_t filenum;
extern int32_t chooser_value;

// The next free output path (fullfilename), or nullptr when no data format
// has been read or the path does not fit.
const char* write_filename();
