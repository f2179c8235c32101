// Fuzz target: the page copy from the staging file to the output file, in
// both framings.
//
// Input: either a whole page reply beginning "HTTP/" (its header is parsed
// as the receive does it, which decides the framing, and its body becomes
// the staging file), or one framing byte (bit 0: chunked) followed by the
// staging file's bytes. A plain copy must store the staging bytes exactly;
// a chunked copy may store no more bytes than the staging file holds.
// Messages go to the error stream: the toolkit is not brought up.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/http.h"
#include "net/network.h"

namespace {

std::string g_dir;      // private directory for the two files
std::string g_staging;  // the staging file
std::string g_output;   // the output file

void remove_dir() {
  unlink(g_staging.c_str());
  unlink(g_output.c_str());
  rmdir(g_dir.c_str());
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// The file's bytes; false when it does not exist.
bool read_file(const std::string& path, std::string& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char block[kReceiveBlock];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
  fclose(f);
  return true;
}

void expect(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("XDG_RUNTIME_DIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fuzz-tempfile.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  g_dir = pattern;
  g_staging = g_dir + "/quilletpage_temp002423.raw";
  g_output = g_dir + "/Scan_0000.pdf";
  atexit(remove_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  HttpResponseInfo info;
  http_response_init(&info);
  const uint8_t* body = data + 1;
  size_t body_size = size - 1;
  if (size >= 5 && memcmp(data, "HTTP/", 5) == 0) {
    // The reply as the receive sees it: blocks of one receive each, the
    // header first, then everything after its blank line.
    size_t at = 0;
    int done = 0;
    while (at < size && !done) {
      size_t want = size - at < static_cast<size_t>(kReceiveBlock) ? size - at : kReceiveBlock;
      done = read_http_header(&info, reinterpret_cast<const char*>(data) + at, static_cast<int>(want));
      at += want;
    }
    std::string staged;
    if (info.body_prefix_length > 0) staged.assign(info.body_prefix, static_cast<size_t>(info.body_prefix_length));
    staged.append(reinterpret_cast<const char*>(data) + at, size - at);
    http_response_release(&info);
    expect(write_file(g_staging, reinterpret_cast<const uint8_t*>(staged.data()), staged.size()));
    body = nullptr;
    body_size = staged.size();
  } else {
    info.chunked = data[0] & 1;
    expect(write_file(g_staging, body, body_size));
  }
  unlink(g_output.c_str());

  int result = read_tempfile(g_staging.c_str(), g_output.c_str(), &info);

  std::string staged, stored;
  expect(read_file(g_staging, staged));
  expect(staged.size() == body_size);
  bool exists = read_file(g_output, stored);
  expect(result != kCopyWriteFailed);  // the disk here is never full
  if (result == kCopyStored) expect(exists);
  if (!info.chunked) {
    expect(result == kCopyStored);
    expect(stored == staged);
  } else if (exists) {
    expect(stored.size() <= staged.size());
  }
  http_response_release(&info);
  return 0;
}
