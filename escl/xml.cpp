#include "escl/xml.h"

#include <cstring>

char state[kStateSize];

namespace {

// The first offset from `from` on (below `size`) at which the file holds
// `tag` exactly, or -1. Each comparison reads the tag's length into `state`;
// a short or failed read does not match.
int32_t find_tag(FILE* file, int32_t size, int32_t from, const char* tag, size_t tag_length) {
  for (int32_t i = from; i < size; i++) {
    if (fseek(file, i, SEEK_SET) != 0) continue;
    size_t got = fread(state, 1, tag_length, file);
    if (got == tag_length && memcmp(state, tag, tag_length) == 0) return i;
  }
  return -1;
}

}  // namespace

const char* xml_read(FILE* file, int32_t size, const char* start_tag, const char* end_tag) {
  memset(state, 0, sizeof state);
  if (file == nullptr || start_tag == nullptr || end_tag == nullptr) return nullptr;
  size_t start_length = strlen(start_tag);
  size_t end_length = strlen(end_tag);
  // A tag must fit into `state` with room for nothing else; an empty tag
  // would match everywhere.
  if (start_length == 0 || end_length == 0 || start_length >= kStateSize ||
      end_length >= kStateSize) {
    return nullptr;
  }

  // Without a start tag the value begins at the file's first byte.
  int32_t begin = 0;
  int32_t at = find_tag(file, size, 0, start_tag, start_length);
  if (at >= 0) begin = at + static_cast<int32_t>(start_length);

  // Without an end tag after the beginning the end is taken as offset 0,
  // which leaves no value.
  int32_t end = find_tag(file, size, begin, end_tag, end_length);
  if (end < 0) end = 0;

  int32_t length = end - begin;
  if (length <= 0) {
    memset(state, 0, sizeof state);
    return nullptr;
  }
  // A value longer than the buffer is cut to its first 63 bytes.
  if (length > kStateSize - 1) length = kStateSize - 1;

  memset(state, 0, sizeof state);
  if (fseek(file, begin, SEEK_SET) != 0) return state;
  size_t got = fread(state, 1, static_cast<size_t>(length), file);
  state[got] = '\0';
  return state;
}
