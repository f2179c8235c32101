// The DNS message format (RFC 1035 section 4, with the mDNS class bit of
// RFC 6762): reading names with compression, walking the records of a
// message, reading TXT strings, and writing questions.
//
//   1. Names      DnsName, dns_read_name, dns_name_equal, dns_name_is_instance_of
//   2. Records    DnsRecord, dns_first_record, dns_next_record
//   3. TXT        dns_txt_value
//   4. Questions  dns_put_question
//
// Pure functions over caller-owned buffers; every length is checked
// against the message before a byte is read.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kDnsHeaderSize = 12;
constexpr int kDnsNameMax = 255;       // a name in wire form, final 0 included (RFC 1035 3.1)
constexpr int kDnsLabelMax = 63;
constexpr int kDnsMaxPointers = 32;    // compression pointers followed in one name

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypePtr = 12;
constexpr uint16_t kDnsTypeTxt = 16;
constexpr uint16_t kDnsTypeSrv = 33;
constexpr uint16_t kDnsClassIn = 1;
constexpr uint16_t kDnsClassMask = 0x7FFF;  // the top bit is mDNS's cache-flush (or unicast-reply) bit
constexpr uint16_t kDnsFlagResponse = 0x8000;

// ---------------------------------------------------------------------------
// 1. Names

// A name in uncompressed wire form: length-prefixed labels and the final 0.
struct DnsName {
  unsigned char wire[kDnsNameMax];
  int length;  // bytes used in wire, the final 0 included
};

// Reads the name at msg[*offset], following compression pointers (each
// must point before the one that led to it, at most kDnsMaxPointers), and
// writes it to `name`. 1 with *offset past the name as it stands in the
// message; 0 for a name that runs off the message, is too long, uses a
// reserved label type or loops.
int dns_read_name(const unsigned char* msg, int msg_length, int* offset, DnsName* name);

// 1 when the names are equal, ASCII letters in any case (RFC 1035 2.3.3).
int dns_name_equal(const DnsName* a, const DnsName* b);

// 1 when `name` is one label followed by exactly `service` (an instance of
// it, "<instance>._uscan._tcp.local"), else 0.
int dns_name_is_instance_of(const DnsName* name, const DnsName* service);

// ---------------------------------------------------------------------------
// 2. Records

constexpr int kDnsSectionAnswer = 1;
constexpr int kDnsSectionAuthority = 2;
constexpr int kDnsSectionAdditional = 3;

// One resource record, read from a message that the caller keeps.
struct DnsRecord {
  DnsName name;
  uint16_t type;
  uint16_t klass;        // with the cache-flush bit cleared
  uint32_t ttl;          // seconds; 0 is a goodbye
  int rdata;             // offset of the record's data in the message
  int rdata_length;      // its length, inside the message
  int section;           // kDnsSection*
};

// Walks the records of one message: the cursor is set up by
// dns_first_record, which skips the header and the questions.
struct DnsCursor {
  int offset;      // where the next record starts
  int remaining[4];  // records left per section (index 1..3)
  int section;     // the section being read
};

// Starts reading `msg`. 1 with the cursor before the first record; 0 when
// the header or a question runs off the message.
int dns_first_record(const unsigned char* msg, int msg_length, DnsCursor* cursor);

// Reads the next record into `record`. 1 when one was read; 0 when none is
// left or the next one is malformed (the rest of the message is not read).
int dns_next_record(const unsigned char* msg, int msg_length, DnsCursor* cursor, DnsRecord* record);

// ---------------------------------------------------------------------------
// 3. TXT

// Finds `key` (ASCII letters in any case) among the strings of the TXT
// data msg[rdata, rdata + length). 1 with *value and *value_length set to
// the bytes after '=' (inside the message) when the first string with that
// key has a value; 0 when no string has the key, or the first has no '='.
int dns_txt_value(const unsigned char* msg, int rdata, int length, const char* key, const unsigned char** value,
                  int* value_length);

// ---------------------------------------------------------------------------
// 4. Questions

// Appends a question for `name`, `type`, class IN to out[*length..size).
// 1 with *length advanced; 0 when it does not fit (nothing written).
int dns_put_question(unsigned char* out, int size, int* length, const DnsName* name, uint16_t type);
