// HTTP response header parser.
//
// A reply's header, as scanners send it:
//
//   status-line CRLF *( header-line CRLF ) CRLF body
//
// Only the pair CR LF ends a line; a lone CR or LF is ordinary text. The
// status is taken from the reply's first 15 bytes, whatever ends its line.
#include "net/http.h"

#include <cstdint>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMatchSize = 128;          // lower-cased copy: 127 characters + NUL
constexpr int kStatusTextLength = 15;    // bytes of the reply given to the status match
constexpr int kStatusCompareLength = 12; // "http/1.1 200"
constexpr int kLineMax = kHttpWorkSize - 1;

struct StatusRow {
  const char* text;  // 12 characters, lower case
  int32_t status;
  int32_t version;   // 0: unchanged
};

constexpr StatusRow kStatusTable[] = {
    {"http/1.1 200", 200, 11}, {"http/1.0 200", 200, 10}, {"http/1.1 201", 201, 11},
    {"http/1.0 201", 201, 10}, {"http/1.1 301", 301, 0},  {"http/1.1 400", 400, 0},
    {"http/1.1 401", 401, 0},  {"http/1.1 404", 404, 0},  {"http/1.1 405", 405, 0},
    {"http/1.1 409", 409, 0},  {"http/1.1 410", 410, 0},  {"http/1.1 416", 416, 0},
    {"http/1.1 500", 500, 0},  {"http/1.1 503", 503, 0},
};

constexpr char kLocationKey[] = "location: ";
constexpr int kLocationKeyLength = sizeof(kLocationKey) - 1;
constexpr char kTransferEncodingKey[] = "transfer-encoding:";
constexpr int kTransferEncodingKeyLength = sizeof(kTransferEncodingKey) - 1;
constexpr char kContentLengthKey[] = "content-length:";
constexpr int kContentLengthKeyLength = sizeof(kContentLengthKey) - 1;
constexpr int64_t kContentLengthMax = INT64_MAX / 10 - 10;  // no overflow while parsing
constexpr char kChunked[] = "chunked";
constexpr int kChunkedLength = sizeof(kChunked) - 1;

// Copies at most 127 characters of `text` into the cleared `out` and
// lower-cases its letters.
void lower_copy(char (&out)[kMatchSize], const char* text) {
  memset(out, 0, sizeof out);
  for (int i = 0; i < kMatchSize - 1 && text[i] != '\0'; i++) {
    out[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// 1 when the last comma-separated coding of a Transfer-Encoding value,
// trimmed of blanks, is "chunked" in any letter case.
int32_t last_coding_is_chunked(const char* value, int length) {
  int start = 0;
  for (int i = 0; i < length; i++) {
    if (value[i] == ',') start = i + 1;
  }
  int end = length;
  while (start < end && is_blank(value[start])) start++;
  while (end > start && is_blank(value[end - 1])) end--;
  if (end - start != kChunkedLength) return 0;
  for (int i = 0; i < kChunkedLength; i++) {
    if (tolower(static_cast<unsigned char>(value[start + i])) != kChunked[i]) return 0;
  }
  return 1;
}

// The value of a Content-Length line: decimal digits between optional
// blanks. false for anything else, so a malformed value counts as absent.
bool parse_content_length(const char* value, int length, int64_t* out) {
  int i = 0;
  while (i < length && is_blank(value[i])) i++;
  int64_t n = 0;
  int digits = 0;
  for (; i < length && value[i] >= '0' && value[i] <= '9'; i++, digits++) {
    if (n > kContentLengthMax) return false;
    n = n * 10 + (value[i] - '0');
  }
  while (i < length && is_blank(value[i])) i++;
  if (digits == 0 || i != length) return false;
  *out = n;
  return true;
}

// Collects the reply's first bytes and matches the status once 12 of them
// have arrived: only those 12 take part in the match, so a status line that
// the network split is matched exactly as if it had come in one piece.
void take_status_text(HttpResponseInfo* info, const char* block, int count) {
  if (info->status_length >= kStatusTextLength) return;
  int before = info->status_length;
  int take = kStatusTextLength - before;
  if (take > count) take = count;
  memcpy(info->status_text + before, block, static_cast<size_t>(take));
  info->status_length = before + take;
  info->status_text[info->status_length] = '\0';
  if (before < kStatusCompareLength && info->status_length >= kStatusCompareLength) {
    compare_http_response(info, info->status_text);
  }
}

// Gives one complete line (without its CR LF) to the key matcher, as
// NUL-terminated text in the work buffer.
void finish_line(HttpResponseInfo* info, const char* head, int head_length, const char* tail,
                 int tail_length) {
  char work[kHttpWorkSize];
  if (head_length > 0) memcpy(work, head, static_cast<size_t>(head_length));
  if (tail_length > 0) memcpy(work + head_length, tail, static_cast<size_t>(tail_length));
  work[head_length + tail_length] = '\0';
  compare_string(info, work, static_cast<int>(strlen(work)));
}

// Keeps the unfinished end of a block for the next one (the line so far,
// and its CR when the block ended between CR and LF). A line that grows
// past the work buffer is dropped from here on and skipped to its CR LF, so
// the parser's memory stays bounded whatever a server sends.
void keep_unfinished(HttpResponseInfo* info, const char* bytes, int length) {
  info->pending_cr = bytes[length - 1] == '\r' ? 1 : 0;
  if (info->pending_skip) return;
  // A trailing CR may still turn out to end the line, so it does not count.
  if (info->pending_length + length - info->pending_cr > kLineMax) {
    info->pending_skip = 1;
    info->pending_length = 0;
    return;
  }
  if (info->pending_line == nullptr) {
    info->pending_line = static_cast<char*>(malloc(kHttpWorkSize));
    if (info->pending_line == nullptr) {  // no room to join it: the line is lost
      info->pending_skip = 1;
      return;
    }
  }
  memcpy(info->pending_line + info->pending_length, bytes, static_cast<size_t>(length));
  info->pending_length += length;
}

void set_body_prefix(HttpResponseInfo* info, const char* bytes, int length) {
  info->body_prefix = nullptr;
  info->body_prefix_length = 0;
  if (length <= 0) return;
  info->body_prefix = static_cast<char*>(malloc(static_cast<size_t>(length)));
  if (info->body_prefix == nullptr) return;  // the bytes are dropped
  memcpy(info->body_prefix, bytes, static_cast<size_t>(length));
  info->body_prefix_length = length;
}

}  // namespace

void http_response_init(HttpResponseInfo* info) { memset(info, 0, sizeof *info); }

void http_response_end_header(HttpResponseInfo* info) {
  free(info->pending_line);
  info->pending_line = nullptr;
  info->pending_length = 0;
}

void http_response_release(HttpResponseInfo* info) {
  http_response_end_header(info);
  free(info->body_prefix);
  info->body_prefix = nullptr;
  info->body_prefix_length = 0;
}

int read_http_header(HttpResponseInfo* info, const char* block, int count) {
  if (info->header_done) return 1;
  if (count <= 0) return 0;
  take_status_text(info, block, count);

  int line_start = 0;  // first byte of the current line within this block
  for (int i = 0; i < count; i++) {
    if (block[i] != '\n') continue;
    // The byte before this LF, which may be the last of the previous block.
    bool cr_before = i > line_start ? block[i - 1] == '\r' : info->pending_cr != 0;
    if (!cr_before) continue;

    bool skipped = info->pending_skip != 0;
    int head = info->pending_length;
    int tail = i - line_start;  // this block's part of the line, CR included
    if (tail > 0) {
      tail--;
    } else if (head > 0) {
      head--;  // the CR was the last byte of the previous block
    }
    if (!skipped && head + tail > kLineMax) skipped = true;
    if (!skipped && head + tail == 0 && info->line_count > 0) {
      // The blank line: the body begins right after its LF.
      info->header_done = 1;
      http_response_end_header(info);
      set_body_prefix(info, block + i + 1, count - i - 1);
      return 1;
    }
    if (!skipped) finish_line(info, info->pending_line, head, block + line_start, tail);
    info->line_count++;
    info->pending_length = 0;
    info->pending_cr = 0;
    info->pending_skip = 0;
    line_start = i + 1;
  }
  if (line_start < count) keep_unfinished(info, block + line_start, count - line_start);
  return 0;
}

void compare_http_response(HttpResponseInfo* info, const char* text) {
  char lower[kMatchSize];
  lower_copy(lower, text);
  for (const StatusRow& row : kStatusTable) {
    if (memcmp(lower, row.text, kStatusCompareLength) == 0) {
      info->status = row.status;
      if (row.version != 0) info->http_version = row.version;
      return;
    }
  }
}

void compare_string(HttpResponseInfo* info, const char* line, int length) {
  char lower[kMatchSize];
  lower_copy(lower, line);
  if (memcmp(lower, kLocationKey, kLocationKeyLength) == 0) {
    int n = length - kLocationKeyLength;
    if (n < 0) n = 0;
    if (n > kLocationSize - 1) n = kLocationSize - 1;
    memset(info->location, 0, sizeof info->location);
    memcpy(info->location, line + kLocationKeyLength, static_cast<size_t>(n));
    return;
  }
  // Whether a body is chunked follows the reply's own framing: real scanners
  // answer HTTP/1.1 page requests with Content-Length bodies as well as
  // chunked ones, so the version alone cannot tell.
  if (memcmp(lower, kTransferEncodingKey, kTransferEncodingKeyLength) == 0) {
    info->chunked = last_coding_is_chunked(line + kTransferEncodingKeyLength,
                                           length - kTransferEncodingKeyLength);
    return;
  }
  // The declared length tells a page that the connection cut short from a
  // whole one; the body itself is still read until the scanner closes.
  if (memcmp(lower, kContentLengthKey, kContentLengthKeyLength) == 0) {
    int64_t value = 0;
    if (parse_content_length(line + kContentLengthKeyLength, length - kContentLengthKeyLength, &value)) {
      info->has_length = 1;
      info->content_length = value;
    }
  }
}
