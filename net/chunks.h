// Decoding of the chunked transfer coding as the bytes arrive.
//
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk   = 1*"0" [ chunk-ext ] CRLF
//
// The decoder takes the body in pieces of any size, split anywhere, and
// leaves only the chunk data. Extensions and trailer lines are skipped;
// each line is bounded by kChunkLineMax bytes, the trailer section by
// kChunkTrailerMax.
#pragma once

#include <cstdint>

constexpr int kChunkLineMax = 16000;     // longest size or trailer line, CR LF included
constexpr int kChunkTrailerMax = 16000;  // the whole trailer section, its final CR LF included

// Where the decoder stands.
constexpr int kChunkInSize = 0;       // reading a chunk-size line
constexpr int kChunkInExtension = 1;  // skipping an extension to its CR
constexpr int kChunkSizeLf = 2;       // the LF after a size line's CR
constexpr int kChunkInData = 3;       // chunk data, `remaining` bytes to go
constexpr int kChunkDataCr = 4;       // the CR after chunk data
constexpr int kChunkDataLf = 5;       // the LF after chunk data
constexpr int kChunkTrailer = 6;      // a trailer line (or the final blank line)
constexpr int kChunkTrailerLf = 7;    // the LF after a trailer line's CR
constexpr int kChunkDone = 8;         // the body is complete; later bytes are not its own
constexpr int kChunkBroken = 9;       // the framing is broken; nothing more is decoded

struct ChunkDecoder {
  int32_t state;        // one of the kChunk* states above
  int32_t digits;       // hexadecimal digits of the size read so far
  int32_t line_length;  // bytes of the current size or trailer line
  uint64_t remaining;   // data bytes of the current chunk still to come
  int32_t trailer_length;  // bytes of the trailer section read so far
};

// A decoder before the first size line.
void chunk_init(ChunkDecoder* decoder);

// Decodes `count` bytes of `buffer` in place: the chunk data among them is
// moved to the buffer's start, in order. Returns the number of data bytes
// now at the start. `*used` gets the bytes of `buffer` that belonged to the
// body (fewer than `count` only once the body is complete: the rest is not
// its own). The state then says whether the body is complete or broken.
int chunk_decode(ChunkDecoder* decoder, char* buffer, int count, int* used);
