// Typed addresses, row texts and safe names.
//
// The typed forms, after the blanks around them are dropped:
//   address   = octet "." octet "." octet "." octet     (0..255, no leading zeros)
//   bare      = address                                 -> kAddressBare
//   with-port = address ":" port                        -> kAddressGiven
//   url       = ("http" | "https") "://" address [":" port] [path]
//   port      = 1*5 digit, 1..65535
//   path      = "/" *( printable ASCII but blank, '?', '#', '\' )

#include "escl/address.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "escl/unicode.h"

namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kMaxPort = 65535;
constexpr int kMaxOctet = 255;
constexpr int kOctetDigits = 3;
constexpr int kPortDigits = 5;

constexpr char kHttpPrefix[] = "http://";
constexpr char kHttpsPrefix[] = "https://";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 when the `n` bytes at `text` equal `prefix` in any letter case.
bool starts_with_nocase(const char* text, size_t n, const char* prefix) {
  size_t p = strlen(prefix);
  if (n < p) return false;
  for (size_t i = 0; i < p; i++) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Reads a dotted IPv4 address at text[*at..end) into `out` (its canonical
// text). True when four octets were read; *at is then past the last digit.
bool read_ipv4(const char* text, size_t end, size_t* at, char* out, size_t out_size) {
  size_t i = *at;
  int octets[4];
  for (int k = 0; k < 4; k++) {
    if (k > 0) {
      if (i >= end || text[i] != '.') return false;
      i++;
    }
    size_t start = i;
    int value = 0;
    while (i < end && is_digit(text[i]) && i - start < kOctetDigits) {
      value = value * 10 + (text[i] - '0');
      i++;
    }
    size_t digits = i - start;
    if (digits == 0 || (i < end && is_digit(text[i]))) return false;
    if (digits > 1 && text[start] == '0') return false;  // "010" would be octal to some readers
    if (value > kMaxOctet) return false;
    octets[k] = value;
  }
  int n = snprintf(out, out_size, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
  if (n < 0 || static_cast<size_t>(n) >= out_size) return false;
  *at = i;
  return true;
}

// Reads ":port" at text[*at..end); true with the port in *port.
bool read_port(const char* text, size_t end, size_t* at, uint32_t* port) {
  size_t i = *at;
  if (i >= end || text[i] != ':') return false;
  i++;
  size_t start = i;
  uint32_t value = 0;
  while (i < end && is_digit(text[i]) && i - start < kPortDigits) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    i++;
  }
  if (i == start || (i < end && is_digit(text[i]))) return false;
  if (value < 1 || value > kMaxPort) return false;
  *port = value;
  *at = i;
  return true;
}

bool path_byte_allowed(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return c != '?' && c != '#' && c != '\\';
}

// Appends the UTF-8 form of `code` to out[*n..size - 1); false when full.
bool put_code(uint32_t code, char* out, size_t size, size_t* n) {
  unsigned char bytes[4];
  size_t count;
  if (code < 0x80) {
    bytes[0] = static_cast<unsigned char>(code);
    count = 1;
  } else if (code < 0x800) {
    bytes[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
    bytes[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    count = 2;
  } else if (code < 0x10000) {
    bytes[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
    bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    count = 3;
  } else {
    bytes[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
    bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    bytes[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    count = 4;
  }
  if (*n + count + 1 > size) return false;  // + 1 for the NUL
  memcpy(out + *n, bytes, count);
  *n += count;
  return true;
}

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kInvalid = 0xFFFFFFFFu;
constexpr uint32_t kZwnj = 0x200C;  // zero-width non-joiner
constexpr uint32_t kZwj = 0x200D;   // zero-width joiner

// Decodes one well-formed UTF-8 character (Unicode's table of well-formed
// byte sequences: no overlong forms, no surrogates, nothing above
// U+10FFFF) at s[*at..n); kInvalid for an ill-formed start, of which one
// byte is consumed.
uint32_t next_code(const unsigned char* s, size_t n, size_t* at) {
  size_t i = *at;
  unsigned char b = s[i];
  if (b < 0x80) {
    *at = i + 1;
    return b;
  }
  size_t count;
  uint32_t code;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    count = 2;
    code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    count = 3;
    code = b & 0x0Fu;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    count = 4;
    code = b & 0x07u;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    *at = i + 1;
    return kInvalid;
  }
  if (i + count > n) {
    *at = i + 1;
    return kInvalid;
  }
  for (size_t k = 1; k < count; k++) {
    unsigned char c = s[i + k];
    unsigned char lo = k == 1 ? low : 0x80;
    unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) {
      *at = i + 1;
      return kInvalid;
    }
    code = (code << 6) | (c & 0x3Fu);
  }
  *at = i + count;
  return code;
}

// Characters that must not reach a list row or a stored name as they are,
// whatever stands around them.
bool unsafe_code(uint32_t code) {
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return true;  // C0, DEL, C1
  if (code == 0x2028 || code == 0x2029) return true;  // line and paragraph separators
  // Every format character (the bidirectional marks, embeddings, overrides
  // and isolates among them, but also U+200B, U+FEFF, U+00AD, U+2060 and the
  // tag characters, which show as nothing, so that two names could look the
  // same), and the Hangul fillers, letters that show as nothing. The two
  // joiners are judged by their neighbours (joiner_kept).
  if (code == kZwnj || code == kZwj) return false;
  if (unicode_is_format(code) == 1) return true;
  return code == 0x115F || code == 0x1160 || code == 0x3164 || code == 0xFFA0;
}

// A zero-width non-joiner or joiner stays between two letters (a combining
// mark counts with its letter), where Persian and Indic names need it to
// shape their words; anywhere else it becomes a blank like any other
// format character.
bool joiner_kept(uint32_t before, uint32_t after) {
  return unicode_is_letter_or_mark(before) == 1 && unicode_is_letter_or_mark(after) == 1;
}

// The character at s[at..n) as safe_display_name reads it (U+FFFD for an
// ill-formed byte), or 0 at the end.
uint32_t peek_code(const unsigned char* s, size_t n, size_t at) {
  if (at >= n) return 0;
  uint32_t code = next_code(s, n, &at);
  return code == kInvalid ? kReplacement : code;
}

// safe_display_name and safe_stored_name: `collapse` makes each run of
// blanks and replaced characters one space; else each blank stays a space,
// and a run of replaced characters is one space unless a blank stands
// beside it.
int make_name_safe(const char* name, size_t length, const char* fallback, char* out, size_t size, bool collapse) {
  if (size == 0) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(name);
  size_t n = 0;            // bytes written to out
  size_t blanks = 0;       // blanks (space, tab) since the last character kept
  bool replaced = false;   // and whether a character was replaced since
  uint32_t before = 0;     // the character before this one in `name`, 0 at the start
  uint32_t last_kept = 0;  // the last character written
  size_t last_at = 0;      // where it starts in out
  bool cut = false;        // a character did not fit
  size_t at = 0;
  while (at < length) {
    uint32_t code = next_code(s, length, &at);
    if (code == kInvalid) code = kReplacement;
    bool blank = code == ' ' || code == '\t';
    bool unsafe = unsafe_code(code) ||
                  ((code == kZwnj || code == kZwj) && !joiner_kept(before, peek_code(s, length, at)));
    before = code;
    if (blank || unsafe) {
      if (blank) blanks++;
      if (unsafe) replaced = true;
      continue;
    }
    size_t start = n;
    size_t spaces = blanks > 0 ? blanks : (replaced ? 1 : 0);
    if (collapse && spaces > 1) spaces = 1;
    if (n == 0) spaces = 0;  // no blank at the start
    bool fits = true;
    for (size_t k = 0; k < spaces && fits; k++) fits = put_code(' ', out, size, &n);
    size_t code_at = n;
    if (fits) fits = put_code(code, out, size, &n);
    if (!fits) {
      n = start;  // the character does not fit whole: the name ends before it
      cut = true;
      break;
    }
    blanks = 0;
    replaced = false;
    last_kept = code;
    last_at = code_at;
  }
  // A joiner whose letter after it was cut off goes with it.
  if (cut && (last_kept == kZwnj || last_kept == kZwj)) n = last_at;
  out[n] = '\0';
  // The fallback is made safe the same way, so that the result is safe
  // whatever the address text holds, and making it safe again changes
  // nothing.
  if (n == 0 && fallback != nullptr) {
    return make_name_safe(fallback, strlen(fallback), nullptr, out, size, collapse);
  }
  return static_cast<int>(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. Typed addresses

int parse_scanner_address(const char* text, ScannerService* service) {
  size_t begin = 0;
  size_t end = strnlen(text, kTypedAddressMax + 1);
  if (end > kTypedAddressMax) return kAddressInvalid;
  while (begin < end && is_blank(text[begin])) begin++;
  while (end > begin && is_blank(text[end - 1])) end--;

  ScannerService parsed;
  memset(&parsed, 0, sizeof parsed);
  parsed.scheme = kSchemeHttp;
  parsed.port = kHttpPort;
  bool url = false;
  size_t at = begin;
  if (starts_with_nocase(text + begin, end - begin, kHttpsPrefix)) {
    url = true;
    parsed.scheme = kSchemeHttps;
    parsed.port = kHttpsPort;
    at += strlen(kHttpsPrefix);
  } else if (starts_with_nocase(text + begin, end - begin, kHttpPrefix)) {
    url = true;
    at += strlen(kHttpPrefix);
  }

  if (!read_ipv4(text, end, &at, parsed.address, sizeof parsed.address)) return kAddressInvalid;
  bool port_given = false;
  if (at < end && text[at] == ':') {
    if (!read_port(text, end, &at, &parsed.port)) return kAddressInvalid;
    port_given = true;
  }
  snprintf(parsed.root, sizeof parsed.root, "%s", kDefaultRootPath);
  if (at < end) {
    if (!url || text[at] != '/') return kAddressInvalid;  // a path only in a URL
    if (normalise_root_path(text + at, end - at, parsed.root, sizeof parsed.root) == 0) return kAddressInvalid;
  }
  *service = parsed;
  return (url || port_given) ? kAddressGiven : kAddressBare;
}

int normalise_root_path(const char* path, size_t length, char* root, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; i < length; i++) {
    char c = path[i];
    if (!path_byte_allowed(c)) return 0;
    if (n == 0 && c != '/') {
      if (n + 2 >= size) return 0;  // the '/' in front, the byte, + 1 for the NUL
      root[n++] = '/';
    }
    if (c == '/' && n > 0 && root[n - 1] == '/') continue;  // "//" is one '/'
    if (n + 1 >= size) return 0;                            // + 1 for the NUL
    root[n++] = c;
  }
  if (n > 0 && root[n - 1] == '/') n--;  // no trailing '/'; "/" alone is ""
  root[n] = '\0';
  return 1;
}

// ---------------------------------------------------------------------------
// 2. Row text

int format_service_url(const ScannerService* service, char* out, size_t size) {
  bool https = service->scheme == kSchemeHttps;
  uint32_t own_port = https ? kHttpsPort : kHttpPort;
  const char* prefix = https ? kHttpsPrefix : kHttpPrefix;
  const char* root = service->root[0] != '\0' ? service->root : "/";
  int n;
  if (service->port == own_port) {
    n = snprintf(out, size, "%s%s%s", prefix, service->address, root);
  } else {
    n = snprintf(out, size, "%s%s:%u%s", prefix, service->address, static_cast<unsigned>(service->port), root);
  }
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  return n;
}

int format_service_text(const ScannerService* service, char* out, size_t size) {
  bool https = service->scheme == kSchemeHttps;
  bool default_root = strcmp(service->root, kDefaultRootPath) == 0;
  if (https || !default_root) return format_service_url(service, out, size);
  int n;
  if (service->port == kHttpPort) {
    n = snprintf(out, size, "%s", service->address);
  } else {
    n = snprintf(out, size, "%s:%u", service->address, static_cast<unsigned>(service->port));
  }
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  return n;
}

int same_service(const ScannerService* a, const ScannerService* b) {
  return a->scheme == b->scheme && a->port == b->port &&
                 strncmp(a->address, b->address, sizeof a->address) == 0 &&
                 strncmp(a->root, b->root, sizeof a->root) == 0
             ? 1
             : 0;
}

// ---------------------------------------------------------------------------
// 3. Safe names

int safe_display_name(const char* name, size_t length, const char* fallback, char* out, size_t size) {
  return make_name_safe(name, length, fallback, out, size, true);
}

int safe_stored_name(const char* name, size_t length, const char* fallback, char* out, size_t size) {
  return make_name_safe(name, length, fallback, out, size, false);
}
