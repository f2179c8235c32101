// XML element reader over an open staging file.
//
// The scanners' status and capabilities documents are never parsed as XML:
// the three values the program needs (state, make and model, version) are
// taken as the bytes between the first start tag and the first end tag
// after it, matched byte for byte, read from the file in place.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kStateSize = 64;  // 63 bytes + 1 for the NUL

// The reader's one value buffer, kept between calls; cleared by every call.
extern char state[kStateSize];

// The text between the first start_tag in the first `size` bytes of `file`
// and the first end_tag after it, in `state` (valid until the next call), or
// nullptr when the element is missing, empty or without its end tag. A
// document with the end tag but no start tag gives the text from its first
// byte up to the end tag. A value of 64 bytes or more is cut to its first 63
// bytes. Tags of 64 bytes or more never match. The file's position is left
// anywhere.
const char* xml_read(FILE* file, int32_t size, const char* start_tag, const char* end_tag);
