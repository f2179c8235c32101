// DNS messages as RFC 1035 section 4 lays them out:
//
//   header    id, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT   (16 bits each)
//   question  name, type (16), class (16)
//   record    name, type (16), class (16), TTL (32), RDLENGTH (16), RDATA
//   name      labels: a length byte 1..63 and that many bytes, ended by 0,
//             or at any point a pointer: two bytes 11xxxxxx xxxxxxxx giving
//             the offset of the rest of the name in the message
//
// A pointer must point before itself, so a chain always ends; the number
// of pointers and the name's length are bounded as well.

#include "discovery/dns.h"

#include <cstring>

namespace {

constexpr unsigned char kPointerBits = 0xC0;
constexpr int kQuestionFixed = 4;  // type and class after a question's name
constexpr int kRecordFixed = 10;   // type, class, TTL and RDLENGTH

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

bool bytes_equal_nocase(const unsigned char* a, const unsigned char* b, int n) {
  for (int i = 0; i < n; i++) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. Names

int dns_read_name(const unsigned char* msg, int msg_length, int* offset, DnsName* name) {
  int at = *offset;
  int end_in_message = -1;  // where the name ends in the record, once a pointer was taken
  int pointers = 0;
  int limit = at;           // a pointer must point before this
  name->length = 0;
  for (;;) {
    if (at < 0 || at >= msg_length) return 0;
    unsigned char length = msg[at];
    if ((length & kPointerBits) == kPointerBits) {
      if (at + 1 >= msg_length) return 0;
      int target = ((length & ~kPointerBits) << 8) | msg[at + 1];
      if (target >= limit || ++pointers > kDnsMaxPointers) return 0;
      if (end_in_message < 0) end_in_message = at + 2;
      limit = target;
      at = target;
      continue;
    }
    if ((length & kPointerBits) != 0) return 0;  // the reserved label types 01 and 10
    if (length == 0) {
      if (name->length + 1 > kDnsNameMax) return 0;
      name->wire[name->length++] = 0;
      *offset = end_in_message >= 0 ? end_in_message : at + 1;
      return 1;
    }
    if (at + 1 + length > msg_length) return 0;
    if (name->length + 1 + length + 1 > kDnsNameMax) return 0;  // the label and, at least, the final 0
    memcpy(name->wire + name->length, msg + at, static_cast<size_t>(length) + 1);
    name->length += length + 1;
    at += length + 1;
  }
}

int dns_name_equal(const DnsName* a, const DnsName* b) {
  return a->length == b->length && bytes_equal_nocase(a->wire, b->wire, a->length) ? 1 : 0;
}

int dns_name_is_instance_of(const DnsName* name, const DnsName* service) {
  if (name->length < 1) return 0;
  int first = name->wire[0];
  if (first == 0 || 1 + first + service->length != name->length) return 0;
  return bytes_equal_nocase(name->wire + 1 + first, service->wire, service->length) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// 2. Records

int dns_first_record(const unsigned char* msg, int msg_length, DnsCursor* cursor) {
  if (msg_length < kDnsHeaderSize) return 0;
  int questions = get16(msg + 4);
  cursor->remaining[0] = 0;
  cursor->remaining[kDnsSectionAnswer] = get16(msg + 6);
  cursor->remaining[kDnsSectionAuthority] = get16(msg + 8);
  cursor->remaining[kDnsSectionAdditional] = get16(msg + 10);
  cursor->section = kDnsSectionAnswer;
  int at = kDnsHeaderSize;
  DnsName skipped;
  for (int i = 0; i < questions; i++) {
    if (dns_read_name(msg, msg_length, &at, &skipped) == 0) return 0;
    if (at + kQuestionFixed > msg_length) return 0;
    at += kQuestionFixed;
  }
  cursor->offset = at;
  return 1;
}

int dns_next_record(const unsigned char* msg, int msg_length, DnsCursor* cursor, DnsRecord* record) {
  while (cursor->section <= kDnsSectionAdditional && cursor->remaining[cursor->section] == 0) cursor->section++;
  if (cursor->section > kDnsSectionAdditional) return 0;
  int at = cursor->offset;
  if (dns_read_name(msg, msg_length, &at, &record->name) == 0) return 0;
  if (at + kRecordFixed > msg_length) return 0;
  record->type = get16(msg + at);
  record->klass = get16(msg + at + 2) & kDnsClassMask;
  record->ttl = get32(msg + at + 4);
  record->rdata_length = get16(msg + at + 8);
  record->rdata = at + kRecordFixed;
  if (record->rdata + record->rdata_length > msg_length) return 0;
  record->section = cursor->section;
  cursor->offset = record->rdata + record->rdata_length;
  cursor->remaining[cursor->section]--;
  return 1;
}

// ---------------------------------------------------------------------------
// 3. TXT

int dns_txt_value(const unsigned char* msg, int rdata, int length, const char* key, const unsigned char** value,
                  int* value_length) {
  int key_length = static_cast<int>(strlen(key));
  int at = rdata;
  int end = rdata + length;
  while (at < end) {
    int n = msg[at];
    int start = at + 1;
    if (start + n > end) return 0;  // a string that runs past the record
    at = start + n;
    // "key" or "key=value"; a string whose key is longer or shorter is not it.
    if (n < key_length) continue;
    if (!bytes_equal_nocase(msg + start, reinterpret_cast<const unsigned char*>(key), key_length)) continue;
    if (n == key_length) return 0;  // the key without '=': no value
    if (msg[start + key_length] != '=') continue;
    *value = msg + start + key_length + 1;
    *value_length = n - key_length - 1;
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// 4. Questions

int dns_put_question(unsigned char* out, int size, int* length, const DnsName* name, uint16_t type) {
  if (*length + name->length + kQuestionFixed > size) return 0;
  unsigned char* p = out + *length;
  memcpy(p, name->wire, static_cast<size_t>(name->length));
  p += name->length;
  p[0] = static_cast<unsigned char>(type >> 8);
  p[1] = static_cast<unsigned char>(type & 0xFF);
  p[2] = 0;
  p[3] = static_cast<unsigned char>(kDnsClassIn);
  *length += name->length + kQuestionFixed;
  return 1;
}
