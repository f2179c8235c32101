// Output file naming.
#include "escl/naming.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "ui/gui.h"
#include "ui/toolkit.h"

char fullfilename[kFullFilenameSize];
int32_t filenum = 0;
int32_t chooser_value = -1;

namespace {

constexpr const char* kExtensions[kFormatCount] = {".pdf", ".jpg"};  // "PDF", "JPEG/Exif"

// The texts naming_begin read, for the names of the same page.
std::string page_dirname;   // "Save Directory" text
std::string page_filename;  // "Save Filename" text, the stem
std::string named_host;     // host path of the page last named, "" while none

// Composes the candidate for filenum into fullfilename. A directory text
// that ends with ":" is a volume and takes the stem directly; any other
// (an empty one too) gets a "/". false when the path does not fit.
bool compose(const std::string& dir, const std::string& stem, const char* extension) {
  int n;
  if (!dir.empty() && dir.back() == ':') {
    n = snprintf(fullfilename, sizeof fullfilename, "%s%s_%.4i%s", dir.c_str(), stem.c_str(),
                 static_cast<int>(filenum), extension);
  } else {
    n = snprintf(fullfilename, sizeof fullfilename, "%s/%s_%.4i%s", dir.c_str(), stem.c_str(),
                 static_cast<int>(filenum), extension);
  }
  return n >= 0 && n < static_cast<int>(sizeof fullfilename);
}

// Splits the host path of the candidate in fullfilename into its directory
// and its last component. false when it cannot be resolved or has no name.
bool split_candidate(std::string* dir, std::string* name) {
  std::string host;
  if (!platform_resolve(fullfilename, host)) return false;
  size_t slash = host.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = host;
  } else {
    *dir = slash == 0 ? "/" : host.substr(0, slash);
    *name = host.substr(slash + 1);
  }
  return !name->empty();
}

void clear_path() { memset(fullfilename, 0, sizeof fullfilename); }

}  // namespace

bool naming_begin(std::string* dir) {
  clear_path();
  named_host.clear();
  // Each text is copied at once: a field's text is valid only until the
  // next read of any control.
  page_dirname = ui_get_text(objects[obj_directory]);
  page_filename = ui_get_text(objects[obj_filename]);
  int chosen = ui_chooser_get(objects[obj_format_chooser]);
  if (chosen != -1) chooser_value = chosen;
  if (chooser_value < 0 || chooser_value >= kFormatCount) return false;
  std::string name;
  if (!compose(page_dirname, page_filename, kExtensions[chooser_value]) ||
      !split_candidate(dir, &name)) {
    // Too long for fullfilename, or a volume that cannot be used: no path,
    // so the page is not stored.
    clear_path();
    return false;
  }
  return true;
}

int naming_claim(PageFile* page) {
  if (chooser_value < 0 || chooser_value >= kFormatCount) return kLinkFailed;
  std::string first_dir;
  for (;;) {
    std::string dir;
    std::string name;
    if (!compose(page_dirname, page_filename, kExtensions[chooser_value]) ||
        !split_candidate(&dir, &name)) {
      clear_path();
      return kLinkFailed;
    }
    // The counter is in the last component, so every candidate lies in the
    // directory the page's file was made in.
    if (first_dir.empty()) first_dir = dir;
    if (dir != first_dir) {
      clear_path();
      return kLinkFailed;
    }
    // Taken means any entry of that name, whoever owns it and whatever it
    // is (a dangling link, a FIFO): the page moves on to the next number.
    int linked = page_file_link(page, name.c_str());
    if (linked == kLinkDone) {
      named_host = dir + "/" + name;
      return kLinkDone;
    }
    if (linked == kLinkFailed || filenum == INT32_MAX) {
      clear_path();
      return kLinkFailed;
    }
    filenum++;
  }
}

int naming_page_named() { return named_host.empty() ? 0 : 1; }

size_t naming_read_head(unsigned char* head, size_t size) {
  if (named_host.empty() || size == 0) return 0;
  int fd = open(named_host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, head + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got;
}

int naming_rename_as(int format_index) {
  if (named_host.empty() || format_index < 0 || format_index >= kFormatCount) return kLinkFailed;
  std::string old_host = named_host;
  std::string named_path = fullfilename;
  for (;;) {
    std::string dir;
    std::string name;
    if (!compose(page_dirname, page_filename, kExtensions[format_index]) ||
        !split_candidate(&dir, &name)) {
      // The old path came from fullfilename, so it fits back.
      memcpy(fullfilename, named_path.c_str(), named_path.size() + 1);
      return kLinkFailed;
    }
    std::string target = dir + "/" + name;
    // As for the first name, an existing entry of any kind is never
    // replaced: the page moves on to the next number instead.
    int moved = renameat2(AT_FDCWD, old_host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without the no-replace rename: a hard link fails on
      // an existing name just the same.
      moved = link(old_host.c_str(), target.c_str());
      if (moved == 0) unlink(old_host.c_str());
    }
    if (moved == 0) {
      named_host = target;
      return kLinkDone;
    }
    if (errno != EEXIST || filenum == INT32_MAX) {
      // The old path came from fullfilename, so it fits back.
      memcpy(fullfilename, named_path.c_str(), named_path.size() + 1);
      return kLinkFailed;
    }
    filenum++;
  }
}

void naming_remove_named() {
  if (!named_host.empty()) unlink(named_host.c_str());
  named_host.clear();
}

void naming_forget_named() { named_host.clear(); }
