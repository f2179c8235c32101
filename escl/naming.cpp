// Output file naming.
#include "escl/naming.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "escl/device.h"
#include "platform/paths.h"

char fullfilename[kFullFilenameSize];
int32_t filenum = 0;

namespace {

constexpr const char* kExtensions[kFormatCount] = {".pdf", ".jpg"};  // "PDF", "JPEG/Exif"

// The texts naming_begin read, for the names of the same page.
std::string page_dirname;   // "Save Directory" text
std::string page_filename;  // "Save Filename" text, the stem
std::string claimed_host;   // host path of the name last claimed, "" while none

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

bool naming_begin(const char* directory, const char* stem, int format_index, std::string* dir) {
  clear_path();
  claimed_host.clear();
  page_dirname = directory;
  page_filename = stem;
  if (format_index < 0 || format_index >= kFormatCount) return false;
  std::string name;
  if (!compose(page_dirname, page_filename, kExtensions[format_index]) ||
      !split_candidate(dir, &name)) {
    // Too long for fullfilename, or a volume that cannot be used: no path,
    // so the page is not stored.
    clear_path();
    return false;
  }
  return true;
}

int naming_claim(PageFile* page, int format_index) {
  claimed_host.clear();
  if (format_index < 0 || format_index >= kFormatCount) {
    errno = EINVAL;
    return kLinkFailed;
  }
  std::string first_dir;
  for (;;) {
    std::string dir;
    std::string name;
    if (!compose(page_dirname, page_filename, kExtensions[format_index]) ||
        !split_candidate(&dir, &name)) {
      clear_path();
      errno = ENAMETOOLONG;
      return kLinkFailed;
    }
    // The counter is in the last component, so every candidate lies in the
    // directory the page's file was made in.
    if (first_dir.empty()) first_dir = dir;
    if (dir != first_dir) {
      clear_path();
      errno = EINVAL;
      return kLinkFailed;
    }
    // Taken means any entry of that name, whoever owns it and whatever it
    // is (a dangling link, a FIFO): the page moves on to the next number.
    // The link is made relative to the directory's descriptor that the
    // page's file was made in.
    int linked = page_file_link(page, name.c_str());
    if (linked == kLinkDone) {
      claimed_host = dir + "/" + name;
      return kLinkDone;
    }
    if (linked == kLinkFailed || filenum == INT32_MAX) {
      int saved = linked == kLinkFailed ? errno : EOVERFLOW;
      clear_path();
      errno = saved;
      return kLinkFailed;
    }
    filenum++;
  }
}

const std::string& naming_claimed_host() { return claimed_host; }

int naming_check_output(const char* field, const char* host_dir, const char* stem,
                        int format_index, int page_limit, char* message, size_t size) {
  // Each problem is said in `message` (cut to `size` when it must be).
  auto say = [&](const char* text) {
    snprintf(message, size, "%s", text);
    return 0;
  };
  auto say_too_long = [&]() {
    snprintf(message, size, "The file name is too long for %s", host_dir);
    return 0;
  };
  if (format_index < 0 || format_index >= kFormatCount) format_index = 0;
  if (strchr(stem, '/') != nullptr) return say("The file name cannot contain \"/\"");
  if (strcmp(stem, ".") == 0 || strcmp(stem, "..") == 0) {
    snprintf(message, size, "The file name cannot be \"%s\"", stem);
    return 0;
  }
  for (const char* c = stem; *c != '\0'; c++) {
    unsigned char byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7f) return say("The file name cannot contain control characters");
  }
  // The longest name this job can make: the stem, "_", the counter's
  // digits once the job's last page has been numbered (at least four) and
  // the extension, counted in bytes as the file system counts them.
  long long highest = static_cast<long long>(filenum) + (page_limit > 0 ? page_limit : 1);
  int digits = snprintf(nullptr, 0, "%lld", highest);
  if (digits < 4) digits = 4;
  size_t longest = strlen(stem) + 1 + static_cast<size_t>(digits) + strlen(kExtensions[format_index]);
  long name_max = pathconf(host_dir, _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  if (longest > static_cast<size_t>(name_max)) return say_too_long();
  // The whole path, as composed for the program and as the host has it.
  size_t field_length = strlen(field);
  size_t program_length = field_length + 1 + longest;
  size_t host_length = strlen(host_dir) + 1 + longest;
  if (program_length >= sizeof fullfilename || host_length >= PATH_MAX) return say_too_long();
  return 1;
}

int describe_directory_problem(const char* field, const char* host, int problem, char* out,
                               int size) {
  const char* reason =
      problem == kDirNotPrivate ? "it is not a private directory of this user" : strerror(problem);
  int n;
  if (strncasecmp(field, "RAM:", 4) == 0) {
    // The RAM disk is named as such: the field does not show where it is.
    n = snprintf(out, static_cast<size_t>(size), "Cannot store pages in RAM: (%s): %s", host, reason);
  } else {
    n = snprintf(out, static_cast<size_t>(size), "Cannot store pages in %s: %s",
                 host[0] != '\0' ? host : field, reason);
  }
  return (n >= 0 && n < size) ? 1 : 0;
}

int naming_check_destination(const char* field, const char* stem, int format_index, int page_limit,
                             std::string& host, char* message, int size) {
  if (stem[0] == '\0') {
    snprintf(message, static_cast<size_t>(size), "%s", "Enter a file name for the pages in \"Save Filename\"");
    return 0;
  }
  int problem = platform_check_directory(field, host);
  // "RAM:" resolves with a closing "/"; the directory is named without it.
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  if (problem != 0) {
    describe_directory_problem(field, host.c_str(), problem, message, size);
    return 0;
  }
  // The names the job will make are checked too, so that a name no file
  // system takes ("/" in it, "..", too long) is said once before anything
  // is sent (each page used to fail on its own, and "../x" wrote into the
  // parent directory).
  return naming_check_output(field, host.c_str(), stem, format_index, page_limit, message,
                             static_cast<size_t>(size));
}
