// XML element reader over an open staging file.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kStateSize = 64;  // 63 bytes + 1 for the NUL

extern char state[kStateSize];

// The text between the first start_tag and the first end_tag after it, in
// `state` (valid until the next call), or nullptr when none was found.
const char* xml_read(FILE* file, int32_t size, const char* start_tag, const char* end_tag);
