// Output file naming: the directory and the name stem from the main
// window's fields, an underscore, a counter of at least four digits and the
// data format's extension; never the name of an existing entry.
//
//   1. The page's directory   naming_begin
//   2. The page's name        naming_claim
//   3. The page once named    naming_page_named, naming_read_head,
//                             naming_rename_as, naming_remove_named,
//                             naming_forget_named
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

// ---------------------------------------------------------------------------
// 3. The page once named: the scan job checks what a stored page really is.

// 1 when the last naming_claim since naming_begin gave the page its name
// (in fullfilename), else 0.
int naming_page_named();

// Reads at most `size` bytes from the start of the page last named into
// `head` (the file is opened without following a link). The count; 0 when
// none is named or it cannot be read.
size_t naming_read_head(unsigned char* head, size_t size);

// Gives the page last named the first free name with the extension of the
// data-format entry `format_index` (0 ".pdf", 1 ".jpg"), from filenum on,
// by a rename that never replaces an entry. kLinkDone with fullfilename and
// filenum at the new name; kLinkFailed when no name can be given (the page
// then keeps its old name).
int naming_rename_as(int format_index);

// Removes the page last named; afterwards none is named.
void naming_remove_named();

// Forgets the page last named without touching it: called before each page
// request, so that a reply that names no page never stands for an earlier
// one.
void naming_forget_named();
