// Fuzz target: the namespace-aware XML readers over arbitrary documents.
//
// Input, consumed from the end: a mode byte that picks one of the elements
// the program asks for (xml_find) or the capabilities reader
// (xml_read_caps), and a byte for the size of the value buffer (0..80, so
// that cuts fall everywhere); the rest is the document, in a heap block of
// exactly its length. The readers must never read or write past their
// buffers, and their results must keep their contracts: a found value is
// non-empty UTF-8 without surrounding white space that fits the buffer and
// begins the value a larger buffer gives; capabilities are sorted, bounded
// and zero where nothing was read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "escl/xml.h"

namespace {

struct Element {
  const char* ns_uri;
  const char* local;
};

// The elements the status and identification questions use, and a few
// more of the same documents.
constexpr Element kElements[] = {
    {kNsPwg, "State"},         {kNsPwg, "MakeAndModel"}, {kNsPwg, "Version"},
    {kNsScan, "AdfState"},     {kNsPwg, "JobUri"},       {kNsPwg, "JobState"},
    {kNsScan, "ColorMode"},    {"", "State"},
};
constexpr int kElementCount = sizeof kElements / sizeof kElements[0];
constexpr int kCapsMode = kElementCount;
constexpr size_t kMaxOutSize = 80;
constexpr size_t kLargeOutSize = 4096;

void expect(bool ok) {
  if (!ok) abort();
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the `length` bytes are whole UTF-8 characters: each lead byte
// followed by as many continuation bytes as it announces.
bool is_utf8(const char* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t more;
    if (c < 0x80) {
      more = 0;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
    } else {
      return false;
    }
    if (more >= length - i) return false;
    for (size_t k = 1; k <= more; k++) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

void check_find(const std::vector<char>& doc, const Element& element, size_t out_size) {
  std::vector<char> out(out_size + 1, 'x');
  int found = xml_find(doc.data(), doc.size(), element.ns_uri, element.local, out.data(), out_size);
  expect(out[out_size] == 'x');
  if (out_size == 0) {
    expect(found == 0);
    return;
  }
  size_t length = strnlen(out.data(), out_size);
  expect(length < out_size);
  if (found == 0) {
    expect(length == 0);
  } else {
    expect(found == 1 && length > 0);
    expect(is_utf8(out.data(), length));
    expect(!is_xml_space(out[0]) && !is_xml_space(out[length - 1]));
  }
  // A larger buffer finds the same element, and the cut value begins it.
  std::vector<char> large(kLargeOutSize);
  int found_large =
      xml_find(doc.data(), doc.size(), element.ns_uri, element.local, large.data(), large.size());
  if (found == 1) {
    expect(found_large == 1);
    expect(memcmp(large.data(), out.data(), length) == 0);
  }
}

void check_source(const SourceCaps& source) {
  if (!source.present) {
    SourceCaps zero{};
    expect(memcmp(&source, &zero, sizeof source) == 0);
    return;
  }
  expect((source.colour_modes & ~(kColourRgb24 | kColourGrayscale8 | kColourBlackAndWhite1)) == 0);
  expect((source.formats & ~(kFormatBitPdf | kFormatBitJpeg)) == 0);
  expect(source.resolution_count <= kMaxResolutions);
  for (int i = 0; i < source.resolution_count; i++) {
    expect(source.resolutions[i] > 0);
    if (i > 0) expect(source.resolutions[i] > source.resolutions[i - 1]);
  }
  for (int i = source.resolution_count; i < kMaxResolutions; i++) expect(source.resolutions[i] == 0);
  if (source.range_min == 0) {
    expect(source.range_max == 0 && source.range_step == 0);
  } else {
    expect(source.range_max >= source.range_min && source.range_step >= 1);
  }
}

void check_caps(const std::vector<char>& doc) {
  ScannerCaps caps;
  memset(&caps, 0xAB, sizeof caps);
  int read = xml_read_caps(doc.data(), doc.size(), &caps);
  expect(read == 0 || read == 1);
  expect(caps.known == read);
  if (read == 0) {
    ScannerCaps zero{};
    expect(memcmp(&caps, &zero, sizeof caps) == 0);
    return;
  }
  bool any = false;
  for (const SourceCaps& source : caps.source) {
    check_source(source);
    if (source.present) any = true;
  }
  expect(any);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int mode = input.ConsumeIntegralInRange<int>(0, kCapsMode);
  size_t out_size = input.ConsumeIntegralInRange<size_t>(0, kMaxOutSize);
  std::vector<char> doc = input.ConsumeRemainingBytes<char>();
  if (mode == kCapsMode) {
    check_caps(doc);
  } else {
    check_find(doc, kElements[mode], out_size);
  }
  return 0;
}
