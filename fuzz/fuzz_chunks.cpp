// Fuzz target: the chunked decoder that every page and document passes
// through as it arrives.
//
// Input: the number of pieces and the length of each (consumed from the
// end), then the body. The body is decoded twice: cut into the fuzzed
// pieces as the network might deliver it, and in one piece. Both must give
// the same data, the same state and the same count of body bytes, never
// more data than body bytes, and nothing once the body is complete or
// broken.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/chunks.h"

namespace {

constexpr int kMaxPieces = 24;
constexpr int kMaxPiece = 256 * 1024;  // the page receive block

struct Outcome {
  std::string data;
  int state = kChunkInSize;
  size_t used = 0;
};

void expect(bool ok) {
  if (!ok) abort();
}

Outcome decode(const std::string& body, const std::vector<int>& lengths) {
  ChunkDecoder d;
  chunk_init(&d);
  Outcome out;
  size_t at = 0;
  size_t next = 0;
  while (at < body.size()) {
    size_t want = next < lengths.size() ? static_cast<size_t>(lengths[next++]) : body.size() - at;
    if (want > body.size() - at) want = body.size() - at;
    // A piece in a buffer of its own, so an overread shows as a fault.
    std::vector<char> piece(body.begin() + static_cast<long>(at),
                            body.begin() + static_cast<long>(at + want));
    bool over = d.state == kChunkDone || d.state == kChunkBroken;
    int used = -1;
    int n = chunk_decode(&d, piece.data(), static_cast<int>(want), &used);
    expect(n >= 0 && used >= 0 && n <= used && static_cast<size_t>(used) <= want);
    if (over) expect(n == 0 && used == 0);
    // Fewer bytes are taken only when the body ended in this piece.
    if (static_cast<size_t>(used) < want) expect(d.state == kChunkDone || d.state == kChunkBroken);
    out.data.append(piece.data(), static_cast<size_t>(n));
    out.used += static_cast<size_t>(used);
    at += want;
  }
  out.state = d.state;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int pieces = input.ConsumeIntegralInRange<int>(1, kMaxPieces);
  std::vector<int> lengths;
  for (int i = 0; i < pieces; i++) lengths.push_back(input.ConsumeIntegralInRange<int>(1, kMaxPiece));
  std::string body = input.ConsumeRemainingBytesAsString();

  Outcome cut = decode(body, lengths);
  Outcome whole = decode(body, {});
  expect(cut.data == whole.data);
  expect(cut.state == whole.state);
  expect(cut.used == whole.used);
  expect(whole.data.size() <= whole.used);
  return 0;
}
