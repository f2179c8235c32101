// The job directory of a document scan: its pages, stored whole as they
// arrive, in a private directory inside the output directory, so that a
// crash loses none of them and the next start can make their document.
//
//   1. Making it            job_dir_create
//   2. Storing pages        job_dir_add_page, job_dir_add_page_file
//   3. Letting it go        job_dir_close
//   4. What a crash left    job_dirs_find, job_dir_recover, job_dirs_sweep
//
// As in a Maildir: the directory is made under a temporary name
// (".quillet-new-<random>") with its manifest and its lock file, the lock
// taken, and only then renamed to ".quillet-job-<random>", so a recoverer
// never meets a half-made one. Each page is written into an unnamed file in
// it and linked under its arrival number ("0001.jpg", "0002.pdf") only when
// whole. The lock (flock on "lock") is held for as long as the job runs; a
// job directory whose lock is free belongs to no running instance. Once its
// document is linked, the directory is renamed to ".quillet-old-<random>"
// and emptied, so a crash while emptying never makes a second document.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/pagefile.h"

// Results beyond errno values (a positive result is an errno: strerror
// gives its text).
constexpr int kJobOk = 0;
constexpr int kJobLocked = -1;       // a running instance holds the directory
constexpr int kJobEmpty = -2;        // no pages: the directory was removed
constexpr int kJobBadManifest = -3;  // the manifest is missing or unreadable: left alone

// The kinds of page, as the data-format entries number them.
constexpr int kPagePdf = 0;   // ".pdf"
constexpr int kPageJpeg = 1;  // ".jpg"

constexpr const char* kJobPrefix = ".quillet-job-";

struct JobDir {
  std::string dir;   // the output directory (host path) the job directory is in
  std::string name;  // the job directory's name in it, ".quillet-job-<random>"
  std::string path;  // dir + "/" + name
  std::string stem;  // the document's name stem ("Scan" for Scan_0004.pdf)
  int resolution;    // the resolution sent to the scanner, dots per inch
  int format;        // the data format asked of the scanner (kPagePdf, kPageJpeg)
  int files;         // the highest page number stored; the next page is files + 1
  int dir_fd;        // the job directory, -1 when closed
  int lock_fd;       // its lock file, locked while open; -1 when closed
};

// ---------------------------------------------------------------------------
// 1. Making it

// Makes a job directory (mode 0700) in the output directory `dir` for a
// scan at `resolution` dpi of data format `format`, its document to be named
// from `stem` (one name component, no "/" or newline). kJobOk with *job
// open and locked; else an errno (EINVAL for a bad stem), nothing left behind.
int job_dir_create(const char* dir, int resolution, const char* stem, int format, JobDir* job);

// ---------------------------------------------------------------------------
// 2. Storing pages

// Stores `length` bytes of one whole page of kind `kind` as the next page:
// written into an unnamed file in the job directory, flushed to the disk,
// then linked under its number. kJobOk with job->files at its number; else
// an errno (ENOSPC), nothing of the page left behind.
int job_dir_add_page(JobDir* job, const void* data, size_t length, int kind);

// Stores a page written whole into `page`, which page_file_open made in
// job->path, as the next page (flushed, then linked under its number). The
// page is closed either way. kJobOk with job->files at its number; else an
// errno, the page discarded.
int job_dir_add_page_file(JobDir* job, PageFile* page, int kind);

// ---------------------------------------------------------------------------
// 3. Letting it go

// Closes the job directory's descriptors, which frees its lock. The
// directory stays as it is (removed only by a document write that linked
// its document). Safe on a closed one.
void job_dir_close(JobDir* job);

// ---------------------------------------------------------------------------
// 4. What a crash left

// Lists in *names (sorted) the job directories in `dir` whose lock no
// running instance holds, and changes nothing. kJobOk; else the errno of
// reading `dir`.
int job_dirs_find(const char* dir, std::vector<std::string>* names);

// Takes over the job directory `name` in `dir`: takes its lock without
// waiting and reads its manifest. kJobOk with *job open as job_dir_create
// leaves it (ready for document_write_start); kJobLocked when another
// instance holds it; kJobEmpty when it had no pages (it was removed);
// kJobBadManifest; or an errno. Only on kJobOk is *job open.
int job_dir_recover(const char* dir, const char* name, JobDir* job);

// Removes the half-made (".quillet-new-") and finished (".quillet-old-")
// directories in `dir` whose lock is free: they hold no page that counts.
// The number removed.
int job_dirs_sweep(const char* dir);

// ---------------------------------------------------------------------------
// Shared with the document writer

// The page files of the open job directory `dir_fd`, in page order, as
// names ("0001.jpg"). Names that are not pages are left out.
std::vector<std::string> job_dir_pages(int dir_fd);

// Renames the job directory `name` in `dir` to its finished name and removes
// it with everything in it. kJobOk; else an errno (the directory may stay).
int job_dir_remove(const char* dir, const char* name);
