// Scanner discovery by multicast DNS (RFC 6762): one query for the eSCL scan
// service "_uscan._tcp.local" and a timed listen on the mDNS group, listing
// the IPv4 address of every host whose answer names that service in the
// "Scanner Search" window's found list.
//
//   1. The query        databuf, multicast_query
//   2. The listen       multicast_listener, mdns_header
//   3. Helpers          getSysTime, comp_arr
#pragma once

#include <cstdint>

struct sockaddr_in;

// ---------------------------------------------------------------------------
// 1. The query

constexpr int kQueryLength = 35;  // 12-byte header + 19-byte name + type + class

// The query, fixed and sent unchanged for every search: identifier 0, no
// flags, one question "_uscan._tcp.local" of type PTR, class IN, with the
// unicast-response bit clear.
extern const unsigned char databuf[kQueryLength];
extern const int datalen;  // kQueryLength

// Sends databuf once to 224.0.0.251 port 5353 from `socket`, with the
// system's default outgoing interface; the result of the send is not
// examined. Returns 0. When the outgoing-interface option is refused the
// settings file is written and the program ends with status 1.
int multicast_query(int socket);

// ---------------------------------------------------------------------------
// 2. The listen

constexpr int kMdnsPort = 5353;
constexpr int kReceiveBufferSize = 1024;  // a longer datagram yields its start
constexpr int kListenSeconds = 60;        // the listen ends once more have passed

// Runs one search in the open "Scanner Search" window: joins the mDNS group
// on port 5353, sends the query from that socket, and then listens in cycles
// of one tick, stepping the progress gauge, until "Stop Scanning" is
// clicked, a Ctrl-D break arrives, or more than 60 whole seconds have
// passed. Every sender of an answer that holds the service label is
// appended to the found list unless a row already shows its address.
// Returns the number of datagrams in which the label was found (repeats
// included). A failed socket set-up writes the step's text and the system's
// error text to the error stream, writes the settings file and ends the
// program with status 1.
int32_t multicast_listener();

constexpr int kMdnsHeaderSize = 12;

// The DNS header of the datagram received last (identifier, flags and the
// four counts, 16 bits each, most significant byte first); bytes that a
// shorter datagram did not hold are zero.
extern unsigned char mdns_header[kMdnsHeaderSize];

// The listener's test of one received datagram of `length` bytes (at least
// 1) from `sender`, as each cycle makes it: 1 when the datagram names the
// service, after the sender has been appended to the found list unless a
// row already shows its address; else 0. Sets mdns_header either way.
int mdns_take_datagram(const unsigned char* data, int length, const struct sockaddr_in* sender);

// ---------------------------------------------------------------------------
// 3. Helpers

// The time of day in microseconds since the epoch.
int64_t getSysTime();

constexpr int kServiceLabelSize = 7;  // length byte 6 and "_uscan"

// 1 when the first `size` bytes of `data` (size at most 7) equal those of
// the service label 06 "_uscan", else 0.
int16_t comp_arr(const unsigned char* data, int size);
