// Fuzz target: the header parser fed one reply block after block.
//
// Input: the reply's bytes, then (consumed from the end) the number of
// blocks and the length of each. The reply is parsed twice: cut into the
// fuzzed blocks as the network might deliver it, and in blocks of the
// receive size as one fast scanner would send it. Both must give the same
// record and the same body bytes (the body prefix and whatever blocks
// follow it) and the same framing, since the outcome may never depend on
// where a reply was cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/network.h"

namespace {

constexpr int kMaxBlocks = 24;

struct Outcome {
  int done = 0;
  HttpResponseInfo info{};
  std::string body;  // body prefix plus the blocks after the end of the header
};

// Feeds `reply` in blocks of the given lengths (the last block takes the
// rest, and none is longer than one receive).
Outcome parse(const std::string& reply, const std::vector<int>& lengths) {
  Outcome out;
  http_response_init(&out.info);
  size_t at = 0;
  size_t next_length = 0;
  while (at < reply.size()) {
    size_t want = next_length < lengths.size() ? static_cast<size_t>(lengths[next_length++])
                                               : static_cast<size_t>(kReceiveBlock);
    if (want > reply.size() - at) want = reply.size() - at;
    if (out.done) {
      out.body.append(reply, at, want);
    } else {
      // The receive operations hand over a block that lies in a buffer of
      // its own, so an overread by the parser shows as a fault.
      std::vector<char> block(reply.begin() + static_cast<long>(at),
                              reply.begin() + static_cast<long>(at + want));
      out.done = read_http_header(&out.info, block.data(), static_cast<int>(want));
      if (out.done && out.info.body_prefix_length > 0) {
        out.body.append(out.info.body_prefix, static_cast<size_t>(out.info.body_prefix_length));
      }
      if (out.done && out.info.body_prefix_length == 0 && out.info.body_prefix != nullptr) abort();
    }
    at += want;
  }
  http_response_release(&out.info);
  return out;
}

void expect(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int blocks = input.ConsumeIntegralInRange<int>(1, kMaxBlocks);
  std::vector<int> lengths;
  for (int i = 0; i < blocks; i++) lengths.push_back(input.ConsumeIntegralInRange<int>(1, kReceiveBlock));
  std::string reply = input.ConsumeRemainingBytesAsString();

  Outcome cut = parse(reply, lengths);
  Outcome whole = parse(reply, {});

  expect(cut.done == whole.done);
  expect(cut.info.status == whole.info.status);
  expect(cut.info.http_version == whole.info.http_version);
  expect(cut.info.chunked == whole.info.chunked);
  expect(cut.info.has_transfer_coding == whole.info.has_transfer_coding);
  expect(cut.info.has_length == whole.info.has_length);
  expect(cut.info.content_length == whole.info.content_length);
  expect(cut.info.length_invalid == whole.info.length_invalid);
  expect(http_framing(&cut.info) == http_framing(&whole.info));
  // Only a final reply ends the header: interim ones are skipped.
  if (whole.done) expect(whole.info.status < 100 || whole.info.status > 199);
  expect(memcmp(cut.info.location, whole.info.location, kLocationSize) == 0);
  expect(cut.info.location[kLocationSize - 1] == '\0');
  expect(cut.body == whole.body);
  // Every byte after the blank line is body: none is lost or added.
  if (whole.done) expect(whole.body.size() <= reply.size());
  return 0;
}
