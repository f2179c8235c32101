// HTTP response header parser: the status line, the Location,
// Transfer-Encoding and Content-Length headers, and the body bytes that
// arrived with the end of the header.
//
//   1. The record        HttpResponseInfo, http_response_init/_release
//   2. The parser        read_http_header
//   3. The matchers      compare_http_response, compare_string
//   4. The framing       http_framing
//
// The header is parsed as one stream: the receive operations hand it every
// received block in order, and a line (or the blank line) that the network
// split across two blocks is joined before it is matched, so the outcome
// never depends on where a reply was split. Interim 1xx replies before the
// final one are read and skipped.
#pragma once

#include <cstdint>

// A Location is kept up to 256 bytes: one more than the longest accepted
// (255), so that a longer one is told apart from one of exactly 255.
constexpr int kLocationSize = 257;    // 256 characters + 1 for the NUL
constexpr int kHttpWorkSize = 16000;  // longest header line + 1 for the NUL
constexpr int kStatusTextSize = 16;   // the reply's first 15 bytes + 1 for the NUL

// What one exchange learns of a reply. All zero is the initial state; the
// caller sets it (http_response_init) before every exchange.
struct HttpResponseInfo {
  int32_t status;               // three-digit status code; 0 while no status line seen
  int32_t http_version;         // 10 for HTTP/1.0, 11 for HTTP/1.1 (and later 1.x)
  char location[kLocationSize]; // Location header value as sent
  char* body_prefix;            // body bytes that came with the header, or nullptr
  int32_t body_prefix_length;   // bytes in body_prefix
  int32_t chunked;              // 1 when the reply's last transfer coding is chunked
  int32_t has_transfer_coding;  // 1 when the reply carried Transfer-Encoding
  int32_t has_length;           // 1 when the reply carried a valid Content-Length
  int64_t content_length;       // its value in bytes, when has_length is 1
  int32_t length_invalid;       // 1: a Content-Length not plain digits, or two that differ
  int32_t server_compact;       // 1: a Server header whose value begins "HP_Compact_Server"
  // Stream state of the parser, carried from one block to the next.
  char status_text[kStatusTextSize]; // the reply's first bytes, for the status match
  int32_t status_length;        // bytes in status_text
  char* pending_line;           // kHttpWorkSize bytes for an unfinished line, or nullptr
  int32_t pending_length;       // bytes of the unfinished line kept in pending_line
  int32_t pending_cr;           // 1 when the unfinished line's last byte is a CR
  int32_t pending_skip;         // 1 while an over-long line is skipped to its CR LF
  int32_t line_count;           // complete lines seen so far
  int32_t header_done;          // 1 once the blank line has been read
};

// Sets every field to its initial value (all zero, no blocks).
void http_response_init(HttpResponseInfo* info);
// Frees the blocks that info owns (body prefix, unfinished line) and resets
// their fields; the parsed fields stay. Safe to call more than once.
void http_response_release(HttpResponseInfo* info);
// Frees only the parser's unfinished-line block; the receive operations call
// it when the header phase ends.
void http_response_end_header(HttpResponseInfo* info);

// Parses the next received block of `count` bytes (count >= 1) of a reply.
// Returns 1 when the blank line that ends the final (not 1xx) header lies
// in this block;
// the bytes after it are then copied into a new body_prefix block of exactly
// their length (none when there are none; dropped when it cannot be
// allocated). Returns 0 while the header goes on. Once 1 has been returned,
// further calls change nothing and return 1.
int read_http_header(HttpResponseInfo* info, const char* block, int count);

// Parses a status text (NUL-terminated, the reply's first bytes):
// "HTTP/1.0" or "HTTP/1.1" in any letter case, a blank, three digits, then
// the end, a blank or a CR. Sets status and http_version; any other text
// changes nothing.
void compare_http_response(HttpResponseInfo* info, const char* text);

// Matches one header line (without its CR LF, `length` bytes up to its
// first NUL) against the keys "location:" (sets location to the value
// without the blanks and tabs around it, letter case kept, at most 256
// characters), "transfer-encoding:" (sets
// has_transfer_coding and chunked) and "content-length:" (sets has_length
// and content_length; a value that is not plain decimal digits, or one that
// differs from an earlier one, sets length_invalid) and "server:" (a value
// beginning "HP_Compact_Server" sets server_compact), in any letter case.
// Every other line sets nothing.
void compare_string(HttpResponseInfo* info, const char* line, int length);

// ---------------------------------------------------------------------------
// 4. How the body of a parsed reply ends (RFC 9112, 6.3)

constexpr int kFramingNone = 0;     // no body: 204 or 304
constexpr int kFramingLength = 1;   // content_length bytes
constexpr int kFramingChunked = 2;  // the chunked coding ends it
constexpr int kFramingClose = 3;    // neither: the body ends at the close
constexpr int kFramingBroken = 4;   // invalid or conflicting Content-Length: no body can be trusted

// The framing of the reply whose header `info` holds. A Transfer-Encoding
// decides over any Content-Length.
int http_framing(const HttpResponseInfo* info);
