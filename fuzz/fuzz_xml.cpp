// Fuzz target: the element reader over arbitrary documents and tags.
//
// Input, consumed from the end: a mode byte that picks one of the tag
// pairs the program asks for, or arbitrary tags (each up to 80 bytes, so
// tags too long for the value buffer occur) taken from the front; the rest
// is the document. The reader must return nothing or a text of at most 63
// bytes that stands in the document, and never read or write past its
// buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "escl/xml.h"

namespace {

struct TagPair {
  const char* start;
  const char* end;
};

// The pairs the status and identification questions use, and a few more
// of the same documents.
constexpr TagPair kTags[] = {
    {"<pwg:State>", "</pwg:State>"},
    {"<pwg:MakeAndModel>", "</pwg:MakeAndModel>"},
    {"<pwg:Version>", "</pwg:Version>"},
    {"<scan:JobUri>", "</scan:JobUri>"},
    {"<pwg:JobState>", "</pwg:JobState>"},
};
constexpr int kTagCount = sizeof kTags / sizeof kTags[0];
constexpr size_t kMaxTagLength = 80;

void expect(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int mode = input.ConsumeIntegralInRange<int>(0, kTagCount);
  std::string start, end;
  if (mode < kTagCount) {
    start = kTags[mode].start;
    end = kTags[mode].end;
  } else {
    start = input.ConsumeRandomLengthString(kMaxTagLength);
    end = input.ConsumeRandomLengthString(kMaxTagLength);
  }
  std::string document = input.ConsumeRemainingBytesAsString();

  // A copy of the document in a file of its own, read in place as the
  // staging files are; an empty document is a file of size 0.
  std::string bytes = document.empty() ? std::string(1, '\0') : document;
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (file == nullptr) return 0;
  const char* value = xml_read(file, static_cast<int32_t>(document.size()), start.c_str(), end.c_str());
  if (value != nullptr) {
    expect(value == state);
    size_t length = strnlen(state, kStateSize);
    expect(length < static_cast<size_t>(kStateSize));
    expect(document.find(std::string(state, length)) != std::string::npos);
  }
  // A second question on the same open file finds the same answer.
  std::string first = value != nullptr ? std::string(value) : std::string("\x01none");
  const char* again = xml_read(file, static_cast<int32_t>(document.size()), start.c_str(), end.c_str());
  expect(first == (again != nullptr ? std::string(again) : std::string("\x01none")));
  fclose(file);
  return 0;
}
