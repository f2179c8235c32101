// HTTP response header parser: status line, Location, Transfer-Encoding and
// the body bytes that arrived with the end of the header.
#pragma once

#include <cstdint>

constexpr int kLocationSize = 256;  // 255 characters + 1 for the NUL

// What one exchange learns of a reply. The caller sets it to its initial
// values (http_response_init) before every exchange.
struct HttpResponseInfo {
  int32_t status;              // status code from the table; 0 while none seen
  int32_t http_version;        // 10 or 11, set by the 200 and 201 rows only
  char location[kLocationSize];// Location header value as sent
  char* body_prefix;           // body bytes that came with the header, or nullptr
  int32_t body_prefix_length;  // bytes in body_prefix
  int32_t chunked;             // 1 when the reply's last transfer coding is chunked
  // Parser state that joins lines split across received blocks.
  char* pending_line;          // bytes of an unfinished line, or nullptr
  int32_t pending_length;      // bytes in pending_line
  int32_t pending_skip;        // 1 while skipping an over-long line
  int32_t line_count;          // complete lines seen so far
};

// Sets every field to its initial value (all zero, no blocks).
void http_response_init(HttpResponseInfo* info);
// Releases the blocks that info owns and resets their fields.
void http_response_release(HttpResponseInfo* info);

// Parses one received block of `count` bytes (count >= 1). Returns 1 when
// the blank line that ends the header has been reached, else 0.
int read_http_header(HttpResponseInfo* info, const char* block, int count);
// Matches a status text against the status-line table.
void compare_http_response(HttpResponseInfo* info, const char* text);
// Matches one header line (without its CR LF) against the known keys.
void compare_string(HttpResponseInfo* info, const char* line, int length);
