// The file of one page while it arrives: created in the output directory
// without a name (or under a hidden one), written once, and given its name
// only when the page arrived whole.
//
//   1. Creating      page_file_open
//   2. Writing       page_file_write, page_file_reserve
//   3. Naming        page_file_link
//   4. Dropping      page_file_discard, page_file_close
//
// Naming never replaces anything: a name is taken when any directory entry
// of that name exists (a file of anyone's, a directory, a dangling link, a
// FIFO), and that entry is never followed, opened or changed.
#pragma once

#include <cstddef>

constexpr int kHiddenNameSize = 64;  // ".quillet-page-<pid>-<n>" + 1 for the NUL

// How the file gets its name, in the order the file system allows.
constexpr int kPageUnnamed = 0;     // O_TMPFILE, linked through /proc/self/fd
constexpr int kPageHiddenLink = 1;  // a hidden file, link()ed to its name (NFS)
constexpr int kPageHiddenMove = 2;  // a hidden file, renameat2(RENAME_NOREPLACE) (vfat, exFAT)

struct PageFile {
  int dir_fd;                     // the output directory, -1 when closed
  int fd;                         // the page's file, -1 when closed
  int method;                     // kPage* above
  int reserves;                   // 1: page_file_reserve allocates blocks here (ext4)
  char hidden[kHiddenNameSize];   // the hidden file's name, "" for an unnamed one
};

// Results of page_file_link.
constexpr int kLinkDone = 1;     // the page now has the name
constexpr int kLinkTaken = 0;    // an entry of that name exists: try the next name
constexpr int kLinkFailed = -1;  // the file system gives it no name at all

// Creates the page's file in the directory `dir` (a host path; a link to a
// directory is fine). 1 when made; 0 when the directory cannot take it
// (errno tells), with nothing left behind.
int page_file_open(PageFile* page, const char* dir);

// Writes `length` bytes at the file's end. false when they were not all
// written (a full disk).
bool page_file_write(PageFile* page, const char* data, size_t length);

// Allocates the file's blocks for the `length` bytes from `offset` before
// they are written, the file's size unchanged (fallocate KEEP_SIZE), on a
// file system that would otherwise reserve them block by block as the bytes
// come (ext4's delayed allocation); elsewhere nothing. A refusal is not
// reported (the writes say what fails) and ends the reservations of this
// file; errno is kept.
void page_file_reserve(PageFile* page, long long offset, long long length);

// Gives the whole page the name `name` (one path component) in its
// directory, atomically and only if no entry of that name exists.
int page_file_link(PageFile* page, const char* name);

// Closes the file and the directory after a kLinkDone.
void page_file_close(PageFile* page);

// Drops a page that is not to be kept: closes it and removes its hidden
// file, so nothing of it stays. Safe after page_file_close.
void page_file_discard(PageFile* page);
