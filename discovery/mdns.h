// Scanner discovery by multicast DNS (RFC 6762) and DNS-SD (RFC 6763): one
// query for the eSCL services "_uscan._tcp.local" (HTTP) and
// "_uscans._tcp.local" (HTTPS), and a timed listen on the mDNS group that
// reads the answers' PTR, SRV, TXT and A records and reports every service
// found (scheme, address, port, root path) to its caller (the "Scanner
// Search" window, the command line's search).
//
//   1. The query        databuf, multicast_query
//   2. The search table MdnsArrival, MdnsService, mdns_search_*
//   3. The listen       multicast_listener, mdns_header, mdns_take_datagram
//   4. Helpers          getSysTime
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "escl/device.h"

// ---------------------------------------------------------------------------
// 1. The query

// 12-byte header, "_uscan._tcp.local" PTR IN (19 + 4 bytes), then
// "_uscans" and a pointer to "_tcp.local" of the first name, PTR IN
// (8 + 2 + 4 bytes).
constexpr int kQueryLength = 49;

// The query, fixed and sent unchanged for every search: identifier 0, no
// flags, two questions of type PTR, class IN, the unicast-response bit
// clear, so that responders answer on the group.
extern const unsigned char databuf[kQueryLength];
extern const int datalen;  // kQueryLength

// A socket set-up step of the listen failed (said on the error stream).
constexpr int kListenSetupFailed = -1;

// Sends databuf once to 224.0.0.251 port 5353 from `socket`, with the
// system's default outgoing interface; the result of the send is not
// examined. Returns 0, or kListenSetupFailed (nothing said) when the
// outgoing-interface option is refused.
int multicast_query(int socket);

// ---------------------------------------------------------------------------
// 2. The search table: what one search has learnt of each service instance
// and host, across datagrams, until the instance can be listed.

// Instances known in one search. When the table is full, an instance known
// by its PTR alone gives its place up to a new one, the oldest first, and a
// datagram that makes an instance whole (its SRV with its target's
// address) takes the place of the oldest instance not yet whole; so a flood
// of forged answers cannot keep a scanner's answer out.
constexpr int kMdnsMaxInstances = 128;
// Hosts known in one search; when full, the oldest gives its place up.
constexpr int kMdnsMaxHosts = 64;
constexpr int kMdnsHostAddresses = 4;   // A records kept per host
constexpr int kMdnsUuidSize = 48;       // TXT "UUID": 47 bytes + 1 for the NUL
// A responder usually sends SRV, TXT and A with the PTR, or right after
// it: the missing ones are asked for only after this wait.
constexpr int64_t kMdnsAskDelayUs = 250000;
constexpr int64_t kMdnsAskIntervalUs = 1000000;  // between two questions for one instance
constexpr int kMdnsAsksPerInstance = 2;
constexpr int kMdnsAsksPerSearch = 32;   // follow-up queries sent in one search, in all
constexpr int kMdnsQuestionSize = 512;   // room for one follow-up query

// Where a datagram came from: its sender, and what the listener knows of
// the interface it arrived on (IP_PKTINFO and getifaddrs).
constexpr int kMdnsSubnets = 8;  // IPv4 addresses of the receiving interface kept
struct MdnsArrival {
  struct sockaddr_in sender;                    // the datagram's source address
  int on_loopback;                              // 1: it arrived on a loopback interface
  int subnets;                                  // entries used below
  struct in_addr subnet_address[kMdnsSubnets];  // the receiving interface's addresses
  struct in_addr subnet_mask[kMdnsSubnets];     // and their netmasks
};

// One service ready to be listed.
struct MdnsService {
  ScannerService service;    // scheme by the service type, A address, SRV port, TXT "rs"
  char name[kNameSize];      // TXT "ty" made safe (safe_display_name), or the address
  char uuid[kMdnsUuidSize];  // TXT "UUID", printable ASCII, or ""
};

// Forgets everything the table knows; a search starts with it.
void mdns_search_reset();

// Takes the records of one received datagram of `length` bytes that
// arrived as `arrival` says at time `now_us` (getSysTime): PTR, SRV and TXT
// records of instances of the two services and A records, in the answer
// and the additional sections of a response; goodbyes (TTL 0) and malformed
// records are left out, and the rest of a message stops at the first
// malformed record. An A record is refused when its address could never be
// a scanner's (0.0.0.0/8, 224.0.0.0/4, 255.255.255.255), and a loopback
// address (127.0.0.0/8) is taken only from a loopback sender on a loopback
// interface (the simulator and the test scanners announce themselves
// there), so that no answer from the network can point "Add Scanner" at
// this machine. Returns 1 when the datagram held a record of an instance of
// either service, else 0.
int mdns_search_take(const unsigned char* data, int length, const MdnsArrival* arrival, int64_t now_us);

// Writes into `out` the next instance that can be listed at `now_us` and
// takes it off the table's work: 1 when one was written, else 0. An
// instance is ready once its SRV, TXT and the A record of the SRV's target
// are known; when some are still missing after its questions were asked
// and kMdnsAskIntervalUs more have passed, it is ready with what is known
// if the SRV is (the datagram's sender stands in for a missing A record,
// if it could be taken as one, "/eSCL" and no name for a missing TXT),
// else it is dropped. Of several A records of the target, one on the
// subnet of the interface it arrived on is used, else the sender of the
// datagram that carried them. An instance whose "rs" is not a usable root
// is dropped.
int mdns_search_next_ready(int64_t now_us, MdnsService* out);

// Writes into `out` (kMdnsQuestionSize bytes) a query for what an instance
// still lacks at `now_us` (its SRV and TXT, the A of its target), when one
// is due, and returns its length; 0 when none is due.
int mdns_search_next_question(int64_t now_us, unsigned char* out);

// ---------------------------------------------------------------------------
// 3. The listen

constexpr int kMdnsPort = 5353;
constexpr int kReceiveBufferSize = 9000;  // a jumbo frame's payload: datagrams are read whole
constexpr int kDatagramsPerCycle = 32;    // read in one cycle at most, so the window stays live
constexpr int kListenSeconds = 60;        // the listen ends once more have passed

// How a listen reports to its caller. Every call comes from the listen's
// own thread, while it runs.
class SearchReport {
 public:
  virtual ~SearchReport() = default;
  // A service found (the same one may come again: the caller drops repeats).
  virtual void found(const MdnsService* service) = 0;
  // Once a cycle: the gauge's level (0 to 101, up and down again) and the
  // time the listen has run, in microseconds.
  virtual void progress(int /*level*/, int64_t /*elapsed_us*/) {}
  // The caller's turn, once a tick: true when the listen must end now (its
  // Stop, its close).
  virtual bool turn() = 0;
};

// Runs one search: joins the mDNS group on port 5353, sends the query from
// that socket, and then listens in cycles of one tick, reporting progress
// and each service found to `caller` and asking for what answers left out,
// until the caller's turn says to stop, a Ctrl-C or Ctrl-D break arrives,
// the program is asked to end, an abandon is requested, or more than
// `seconds` whole seconds have passed (on the monotonic clock, so that a
// step of the time of day changes nothing). Each datagram is read with the
// interface it arrived on. Returns the number of datagrams that held a
// record of either service (repeats included), or kListenSetupFailed after
// a failed socket set-up (the step's text and the system's error text on
// the error stream).
int32_t multicast_listener(SearchReport* caller, int seconds = kListenSeconds);

constexpr int kMdnsHeaderSize = 12;

// The DNS header of the datagram received last (identifier, flags and the
// four counts, 16 bits each, most significant byte first); bytes that a
// shorter datagram did not hold are zero.
extern unsigned char mdns_header[kMdnsHeaderSize];

// One received datagram of `length` bytes (at least 1) that arrived as
// `arrival` says, as each cycle takes it: sets mdns_header, takes its
// records into the search table at the current time and reports every
// instance that is ready to `caller` (nullptr: to nobody). Returns what
// mdns_search_take returns.
int mdns_take_datagram(const unsigned char* data, int length, const MdnsArrival* arrival,
                       SearchReport* caller);

// ---------------------------------------------------------------------------
// 4. Helpers

// Microseconds on the monotonic clock (it used to be the time of day, which
// a clock step moves), the search's only clock.
int64_t getSysTime();
