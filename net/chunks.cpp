// Decoding of the chunked transfer coding as the bytes arrive.
#include "net/chunks.h"

#include <cstring>

namespace {

// Sizes beyond this are refused: no page comes near it, and it keeps the
// arithmetic far from overflow.
constexpr uint64_t kChunkSizeMax = 1ull << 48;
constexpr int kChunkSizeDigitsMax = 16;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One more byte of a size or trailer line; false when the line grows past
// its bound.
bool count_line_byte(ChunkDecoder* d) { return ++d->line_length <= kChunkLineMax; }

void broken(ChunkDecoder* d) { d->state = kChunkBroken; }

// The end of a size line (its CR LF was read): data follows, or the trailer.
void size_line_done(ChunkDecoder* d) {
  d->line_length = 0;
  if (d->remaining == 0) {
    d->state = kChunkTrailer;
  } else {
    d->state = kChunkInData;
  }
}

// Steps the decoder over one framing byte.
void framing_byte(ChunkDecoder* d, char c) {
  switch (d->state) {
    case kChunkInSize: {
      if (!count_line_byte(d)) return broken(d);
      int v = hex_value(c);
      if (v >= 0 && d->line_length == d->digits + 1) {
        if (++d->digits > kChunkSizeDigitsMax) return broken(d);
        d->remaining = d->remaining * 16 + static_cast<uint64_t>(v);
        if (d->remaining > kChunkSizeMax) return broken(d);
        return;
      }
      // A size line begins with its size: leading blanks, a sign, a "0x"
      // or an empty line no longer pass as sizes, while any number of
      // leading zeros does (the line is bounded, not the digits' count).
      if (d->digits == 0) return broken(d);
      if (c == '\r') {
        d->state = kChunkSizeLf;
      } else if (c == ';' || is_blank(c)) {
        d->state = kChunkInExtension;
      } else {
        broken(d);
      }
      return;
    }
    case kChunkInExtension:
      // Extensions are valid HTTP and carry nothing for us: skipped, however
      // long, within the line bound.
      if (!count_line_byte(d)) return broken(d);
      if (c == '\r') d->state = kChunkSizeLf;
      return;
    case kChunkSizeLf:
      if (c != '\n') return broken(d);
      return size_line_done(d);
    case kChunkDataCr:
      if (c != '\r') return broken(d);
      d->state = kChunkDataLf;
      return;
    case kChunkDataLf:
      if (c != '\n') return broken(d);
      d->state = kChunkInSize;
      d->digits = 0;
      d->line_length = 0;
      d->remaining = 0;
      return;
    case kChunkTrailer:
      // The whole trailer section is bounded, not only each line: an
      // endless run of trailer lines would otherwise be read forever.
      if (++d->trailer_length > kChunkTrailerMax) return broken(d);
      if (c == '\r') {
        d->state = kChunkTrailerLf;
        return;
      }
      if (!count_line_byte(d)) return broken(d);
      return;
    case kChunkTrailerLf:
      if (++d->trailer_length > kChunkTrailerMax) return broken(d);
      if (c != '\n') return broken(d);
      // Trailer fields are valid HTTP and are skipped, and the body stays
      // whole; an empty line ends the trailer and with it the body.
      d->state = d->line_length == 0 ? kChunkDone : kChunkTrailer;
      d->line_length = 0;
      return;
    default:
      return;
  }
}

}  // namespace

void chunk_init(ChunkDecoder* decoder) { memset(decoder, 0, sizeof *decoder); }

int chunk_decode(ChunkDecoder* d, char* buffer, int count, int* used) {
  int in = 0;
  int out = 0;
  while (in < count && d->state != kChunkDone && d->state != kChunkBroken) {
    if (d->state == kChunkInData) {
      uint64_t left = static_cast<uint64_t>(count - in);
      int take = static_cast<int>(d->remaining < left ? d->remaining : left);
      if (out != in) memmove(buffer + out, buffer + in, static_cast<size_t>(take));
      out += take;
      in += take;
      d->remaining -= static_cast<uint64_t>(take);
      if (d->remaining == 0) d->state = kChunkDataCr;
      continue;
    }
    framing_byte(d, buffer[in]);
    in++;
  }
  *used = in;
  return out;
}
