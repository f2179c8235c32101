// The chunked decoder on its own: tables of bodies with the data and the
// state they give, fed whole, byte by byte and cut at every point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/chunks.h"

namespace {

struct Decoded {
  std::string data;
  int state = kChunkInSize;
  size_t used = 0;  // body bytes taken in all
};

// Feeds all pieces to one decoder, so its state carries over from piece to piece as it would
// between network reads.
Decoded decode(const std::vector<std::string>& pieces) {
  ChunkDecoder d;
  chunk_init(&d);
  Decoded out;
  for (const std::string& piece : pieces) {
    // The decoder works in place: it gets a writable copy and leaves the decoded data in its first
    // n bytes, while used counts the framing bytes too.
    std::string buffer = piece;
    int used = 0;
    int n = chunk_decode(&d, buffer.data(), static_cast<int>(buffer.size()), &used);
    out.data += buffer.substr(0, static_cast<size_t>(n));
    out.used += static_cast<size_t>(used);
  }
  out.state = d.state;
  return out;
}

// A broken body still lists the data decoded before the fault, and its used includes the byte that
// broke it: "5\r\nhelloXX" gives "hello" and 3 + 5 + 1 = 9.
struct Case {
  const char* name;
  std::string body;
  std::string data;
  int state;
  size_t used;  // body bytes taken; the rest is not the body's
};

std::vector<Case> cases() {
  // 8000 is 1F40 in hexadecimal, the size line of the upper-case case; that body takes 6 + 8000 +
  // 2 + 3 + 2 = 8013 bytes.
  std::string a(8000, 'a');
  // One of these fits within kChunkLineMax, two in a row pass it.
  std::string ext(15000, 'e');
  // Trailer lines of 100 bytes each: 159 of them and the final CR LF fill
  // the trailer section's bound exactly, one more passes it.
  std::string trailer_line = "X-T: " + std::string(93, 't') + "\r\n";
  std::string trailers;
  // These make 15900 bytes. The exact case adds 96 bytes of 'u' and two CR LF, 100 in all, to
  // reach 16000; a 160th full line also reaches 16000 but leaves no room for the closing CR LF, so
  // the next byte breaks it.
  for (int i = 0; i < 159; i++) trailers += trailer_line;
  // Ends right after the last chunk's size line, so what a case appends is counted from the start
  // of the trailer section.
  const std::string last = "5\r\nhello\r\n0\r\n";
  return {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", kChunkDone, 26},
      {"upper-case size", "1F40\r\n" + a + "\r\n0\r\n\r\n", a, kChunkDone, 8013},
      {"extension", "5;name=value\r\nhello\r\n0;last\r\n\r\n", "hello", kChunkDone, 31},
      {"blank before extension", "5 ;x\r\nhello\r\n0\r\n\r\n", "hello", kChunkDone, 18},
      {"extension within the line bound", "5;" + ext + "\r\nhello\r\n0\r\n\r\n", "hello",
       kChunkDone, 15016},
      {"extension past the line bound", "5;" + ext + ext + "\r\nhello\r\n0\r\n\r\n", "",
       kChunkBroken, kChunkLineMax + 1},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", kChunkDone, 20},
      {"trailer fields", "5\r\nhello\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", "hello", kChunkDone, 31},
      {"trailer section of 16000 bytes", last + trailers + std::string(96, 'u') + "\r\n\r\n",
       "hello", kChunkDone, last.size() + kChunkTrailerMax},
      {"trailer section past its bound", last + trailers + trailer_line + "\r\n", "hello",
       kChunkBroken, last.size() + kChunkTrailerMax + 1},
      {"bytes after the body", "5\r\nhello\r\n0\r\n\r\nHTTP/1.1 200", "hello", kChunkDone, 15},
      {"no last chunk yet", "5\r\nhello\r\n", "hello", kChunkInSize, 10},
      {"cut inside data", "5\r\nhel", "hel", kChunkInData, 6},
      {"cut before the trailer's end", "5\r\nhello\r\n0\r\n", "hello", kChunkTrailer, 13},
      {"empty size line", "\r\nhello\r\n0\r\n\r\n", "", kChunkBroken, 1},
      {"negative size", "-5\r\nhello\r\n0\r\n\r\n", "", kChunkBroken, 1},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", "", kChunkBroken, 2},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", "", kChunkBroken, 1},
      {"size not hexadecimal", "zz\r\n", "", kChunkBroken, 1},
      {"data not followed by CR LF", "5\r\nhelloXX0\r\n\r\n", "hello", kChunkBroken, 9},
      {"lone CR after the size", "5\rhello", "", kChunkBroken, 3},
      {"size beyond 48 bits", "10000000000000\r\n", "", kChunkBroken, 14},
      {"size of 17 digits", "00000000000000001\r\n", "", kChunkBroken, 17},
  };
}

TEST(ChunkDecoder, Table) {
  for (const Case& c : cases()) {
    Decoded whole = decode({c.body});
    EXPECT_EQ(whole.data, c.data) << c.name;
    EXPECT_EQ(whole.state, c.state) << c.name;
    EXPECT_EQ(whole.used, c.used) << c.name;
  }
}

// Pieces keep coming after a body is done or broken, so both states must hold and add no data:
// after "-" the rest of "-5\r\nhello" still gives nothing.
TEST(ChunkDecoder, SplitAnywhereGivesTheSameResult) {
  for (const Case& c : cases()) {
    if (c.body.size() > 200) continue;  // the short bodies cover every state
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    Decoded one_by_one = decode(bytes);
    EXPECT_EQ(one_by_one.data, c.data) << c.name;
    EXPECT_EQ(one_by_one.state, c.state) << c.name;
    // Starts at 1 and stops before the size, so neither piece is empty.
    for (size_t at = 1; at < c.body.size(); at++) {
      Decoded two = decode({c.body.substr(0, at), c.body.substr(at)});
      EXPECT_EQ(two.data, c.data) << c.name << " cut at " << at;
      EXPECT_EQ(two.state, c.state) << c.name << " cut at " << at;
    }
  }
}

}  // namespace
