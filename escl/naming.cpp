// Output file naming.
#include "escl/naming.h"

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

bool file_exists(const char* path) {
  FILE* file = platform_fopen(path, "rb");
  if (file == nullptr) return false;  // a name that cannot be opened counts as free
  fclose(file);
  return true;
}

}  // namespace

const char* write_filename() {
  memset(fullfilename, 0, sizeof fullfilename);
  // Each text is copied at once: a field's text is valid only until the
  // next read of any control.
  std::string dirname = ui_get_text(objects[obj_directory]);
  std::string filename = ui_get_text(objects[obj_filename]);
  int chosen = ui_chooser_get(objects[obj_format_chooser]);
  if (chosen != -1) chooser_value = chosen;
  if (chooser_value < 0 || chooser_value >= kFormatCount) return nullptr;

  for (;;) {
    if (!compose(dirname, filename, kExtensions[chooser_value])) {
      // Too long for fullfilename: no path, so the page is not stored.
      memset(fullfilename, 0, sizeof fullfilename);
      return nullptr;
    }
    if (!file_exists(fullfilename)) return fullfilename;
    if (filenum == INT32_MAX) {  // every number is taken
      memset(fullfilename, 0, sizeof fullfilename);
      return nullptr;
    }
    filenum++;
  }
}
