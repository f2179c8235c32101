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
constexpr int kStatusCompareLength = 13; // "http/1.1 200" and the byte after it
constexpr int kLineMax = kHttpWorkSize - 1;

constexpr char kHttpName[] = "http/1.";  // the status line's start, lower case
constexpr int kHttpNameLength = sizeof(kHttpName) - 1;
constexpr int kStatusDigits = 3;
constexpr int kStatusCodeAt = kHttpNameLength + 2;  // after "http/1.x "
constexpr int kVersion10 = 10;
constexpr int kVersion11 = 11;
constexpr int kInterimFirst = 100;  // 1xx: an interim reply, the final one follows
constexpr int kInterimLast = 199;

constexpr char kLocationKey[] = "location:";
constexpr int kLocationKeyLength = sizeof(kLocationKey) - 1;
constexpr char kTransferEncodingKey[] = "transfer-encoding:";
constexpr int kTransferEncodingKeyLength = sizeof(kTransferEncodingKey) - 1;
constexpr char kContentLengthKey[] = "content-length:";
constexpr int kContentLengthKeyLength = sizeof(kContentLengthKey) - 1;
constexpr char kServerKey[] = "server:";
constexpr int kServerKeyLength = sizeof(kServerKey) - 1;
// HP's office MFPs (LaserJet MFP M630, Color LaserJet FlowMFP M577/M578/
// M682, MFP E77830, PageWide Color Flow MFP 586) name their server so.
constexpr char kCompactServer[] = "hp_compact_server";
constexpr int kCompactServerLength = sizeof(kCompactServer) - 1;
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
// blanks, or a comma-separated list of the same value repeated (as a proxy
// may join two equal lines). false for anything else (RFC 9112, 6.3).
bool parse_content_length(const char* value, int length, int64_t* out) {
  int i = 0;
  bool have = false;
  int64_t first = 0;
  for (;;) {
    while (i < length && is_blank(value[i])) i++;
    int64_t n = 0;
    int digits = 0;
    for (; i < length && value[i] >= '0' && value[i] <= '9'; i++, digits++) {
      if (n > kContentLengthMax) return false;
      n = n * 10 + (value[i] - '0');
    }
    while (i < length && is_blank(value[i])) i++;
    if (digits == 0) return false;
    if (have && n != first) return false;
    first = n;
    have = true;
    if (i == length) break;
    if (value[i] != ',') return false;
    i++;
  }
  *out = first;
  return true;
}

// Forgets an interim reply's header, so that the final reply's header is
// read as if it came first.
void start_next_reply(HttpResponseInfo* info) {
  info->status = 0;
  memset(info->location, 0, sizeof info->location);
  info->chunked = 0;
  info->has_transfer_coding = 0;
  info->has_length = 0;
  info->content_length = 0;
  info->length_invalid = 0;
  info->status_length = 0;
  info->line_count = 0;
}

// Collects the reply's first bytes and parses the status once 13 of them
// have arrived (or the header ended before): only those take part, so a
// status line that the network split is parsed exactly as if it had come in
// one piece.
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

// A status line shorter than kStatusCompareLength ("HTTP/1.1 200" and the
// blank line at once) is parsed when its header ends.
void finish_status_text(HttpResponseInfo* info) {
  if (info->status_length < kStatusCompareLength) compare_http_response(info, info->status_text);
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
      finish_status_text(info);
      if (info->status >= kInterimFirst && info->status <= kInterimLast) {
        // "100 Continue" and the like: the real reply follows in the same
        // stream, its status line right after this blank line.
        start_next_reply(info);
        info->pending_length = 0;
        info->pending_cr = 0;
        info->pending_skip = 0;
        line_start = i + 1;
        if (line_start < count) take_status_text(info, block + line_start, count - line_start);
        continue;
      }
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

// A real status-line parse in place of a table of known lines: any
// three-digit code counts, over HTTP/1.0 as over 1.1 (scanners answer 404,
// 410 and 503 over HTTP/1.0 too), and the version is set for every code.
// The rows of the former table give the same codes; a fourth digit no
// longer passes as a three-digit code.
void compare_http_response(HttpResponseInfo* info, const char* text) {
  char lower[kMatchSize];
  lower_copy(lower, text);
  if (memcmp(lower, kHttpName, kHttpNameLength) != 0) return;
  char minor = lower[kHttpNameLength];
  if (minor < '0' || minor > '9' || lower[kHttpNameLength + 1] != ' ') return;
  int code = 0;
  for (int i = 0; i < kStatusDigits; i++) {
    char c = lower[kStatusCodeAt + i];
    if (c < '0' || c > '9') return;
    code = code * 10 + (c - '0');
  }
  char after = lower[kStatusCodeAt + kStatusDigits];
  if (after != '\0' && after != ' ' && after != '\t' && after != '\r') return;
  if (code < kInterimFirst) return;
  info->status = code;
  info->http_version = minor == '0' ? kVersion10 : kVersion11;
}

void compare_string(HttpResponseInfo* info, const char* line, int length) {
  char lower[kMatchSize];
  lower_copy(lower, line);
  if (memcmp(lower, kLocationKey, kLocationKeyLength) == 0) {
    // The value is what lies between the blanks and tabs around it, as
    // HTTP has field values ("Location:/x", two blanks or a tab after the
    // colon all name /x); it used to be taken after exactly one blank.
    int start = kLocationKeyLength;
    int end = length;
    while (start < end && is_blank(line[start])) start++;
    while (end > start && is_blank(line[end - 1])) end--;
    int n = end - start;
    if (n > kLocationSize - 1) n = kLocationSize - 1;
    memset(info->location, 0, sizeof info->location);
    memcpy(info->location, line + start, static_cast<size_t>(n));
    return;
  }
  if (memcmp(lower, kServerKey, kServerKeyLength) == 0) {
    int start = kServerKeyLength;
    while (start < kMatchSize - 1 && is_blank(lower[start])) start++;
    if (start + kCompactServerLength <= kMatchSize - 1 &&
        memcmp(lower + start, kCompactServer, kCompactServerLength) == 0) {
      info->server_compact = 1;
    }
    return;
  }
  // Whether a body is chunked follows the reply's own framing: real scanners
  // answer HTTP/1.1 page requests with Content-Length bodies as well as
  // chunked ones, so the version alone cannot tell.
  if (memcmp(lower, kTransferEncodingKey, kTransferEncodingKeyLength) == 0) {
    info->has_transfer_coding = 1;
    info->chunked = last_coding_is_chunked(line + kTransferEncodingKeyLength,
                                           length - kTransferEncodingKeyLength);
    return;
  }
  // The declared length ends the body. A value that is not plain digits, or
  // two values that differ, leave the reply without trustworthy framing.
  if (memcmp(lower, kContentLengthKey, kContentLengthKeyLength) == 0) {
    int64_t value = 0;
    if (!parse_content_length(line + kContentLengthKeyLength, length - kContentLengthKeyLength,
                              &value) ||
        (info->has_length && info->content_length != value)) {
      info->length_invalid = 1;
      return;
    }
    info->has_length = 1;
    info->content_length = value;
  }
}

int http_framing(const HttpResponseInfo* info) {
  if (info->status == 204 || info->status == 304) return kFramingNone;
  if (info->has_transfer_coding) return info->chunked ? kFramingChunked : kFramingClose;
  if (info->length_invalid) return kFramingBroken;
  if (info->has_length) return kFramingLength;
  return kFramingClose;
}
