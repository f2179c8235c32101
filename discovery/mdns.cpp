// Scanner discovery by multicast DNS: one query for "_uscan._tcp.local" and
// "_uscans._tcp.local", and a listen of about a minute on 224.0.0.251 port
// 5353.
//
// DNS-SD names a service instance by a PTR record from the service type to
// "<instance>._uscan._tcp.local"; the instance's SRV record gives the port
// and the target host, its TXT record the eSCL root ("rs"), the make and
// model ("ty") and "UUID"; the host's A record gives its address. A
// responder sends them in the answer and additional sections of one
// response, or in several; the search table gathers them per instance and
// host until an instance is whole, and asks for what is still missing.
// Responses only: a query's known answers are another querier's cache.

#include "discovery/mdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "escl/address.h"
#include "discovery/dns.h"
#include "platform/idle.h"
#include "platform/signals.h"

const unsigned char databuf[kQueryLength] = {
    0x00, 0x00,                                      // identifier 0
    0x00, 0x00,                                      // standard query, no flags
    0x00, 0x02,                                      // two questions
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // no records
    0x06, '_', 'u', 's', 'c', 'a', 'n',              // "_uscan"
    0x04, '_', 't', 'c', 'p',                        // "_tcp", at offset 19
    0x05, 'l', 'o', 'c', 'a', 'l',                   // "local"
    0x00,                                            // end of the name
    0x00, 0x0C,                                      // type PTR
    0x00, 0x01,                                      // class IN, multicast reply
    0x07, '_', 'u', 's', 'c', 'a', 'n', 's',         // "_uscans"
    0xC0, 0x13,                                      // the rest: "_tcp.local" at offset 19
    0x00, 0x0C,                                      // type PTR
    0x00, 0x01,                                      // class IN, multicast reply
};
const int datalen = kQueryLength;

unsigned char mdns_header[kMdnsHeaderSize];

namespace {

constexpr const char* kGroupAddress = "224.0.0.251";
constexpr const char* kGroupPortText = "5353";
constexpr long kTickNs = 1000000000L / 50;  // one tick of the system clock
constexpr int kGaugeTop = 101;               // one above the gauge's range
constexpr int kSrvFixed = 6;                 // priority, weight and port before the target
constexpr int kIpv4Length = 4;

// The two service types, each with the scheme its instances are spoken to.
struct ServiceType {
  const unsigned char* wire;
  int length;
  int32_t scheme;
};
const unsigned char kUscanWire[] = {6, '_', 'u', 's', 'c', 'a', 'n', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0};
const unsigned char kUscansWire[] = {7, '_', 'u', 's', 'c', 'a', 'n', 's', 4, '_', 't', 'c', 'p',
                                     5, 'l', 'o', 'c', 'a', 'l', 0};
const ServiceType kServiceTypes[] = {
    {kUscanWire, sizeof kUscanWire, kSchemeHttp},
    {kUscansWire, sizeof kUscansWire, kSchemeHttps},
};

// What one search knows of one service instance.
struct Instance {
  bool used;
  bool done;                 // listed or dropped: later records change nothing
  DnsName name;              // "<instance>._uscan(s)._tcp.local"
  int32_t scheme;            // by the service type
  bool has_srv;
  uint32_t port;             // from the SRV
  DnsName target;            // the SRV's host
  struct in_addr sender;     // who sent the SRV: stands in for a missing A record
  bool sender_usable;        // that sender could be taken as a scanner's address
  bool has_txt;
  bool bad_root;             // "rs" is not a usable root path
  char root[kRootPathSize];  // from "rs", "/eSCL" without it
  char name_text[kNameSize]; // "ty" made safe, or ""
  char uuid[kMdnsUuidSize];
  int64_t first_us;          // when it was first heard of
  int64_t last_ask_us;       // when it was last asked for
  int asks;                  // questions sent for it
};

struct Host {
  bool used;
  DnsName name;
  int count;                                   // addresses below
  struct in_addr address[kMdnsHostAddresses];  // its A records, in order of arrival
  bool on_subnet[kMdnsHostAddresses];          // on the subnet of the interface it came on
  struct in_addr sender;                       // who sent its latest A record
  bool sender_usable;                          // that sender could be a scanner's address
  int64_t taken_us;                            // when its latest A record came
};

struct SearchTable {
  Instance instances[kMdnsMaxInstances];
  Host hosts[kMdnsMaxHosts];
  int asks;  // follow-up queries sent in this search
};

SearchTable table;

// The machine's IPv4 interface addresses, read again (getifaddrs) in each
// cycle of the listen that receives a datagram, for its arrival.
constexpr int kInterfaceAddressesMax = 64;
struct InterfaceAddress {
  unsigned index;          // the interface's index, as IP_PKTINFO gives it
  bool loopback;           // IFF_LOOPBACK
  struct in_addr address;
  struct in_addr mask;
};
struct Interfaces {
  int count;
  InterfaceAddress entries[kInterfaceAddressesMax];
};
Interfaces interfaces;

int sd = -1;                      // the socket of the current query
struct sockaddr_in groupSock;     // where the query goes: 224.0.0.251:5353
struct in_addr localInterface;    // 0.0.0.0: the system's default interface

// Says on the error stream which socket set-up step failed and why; the
// listen then ends with kListenSetupFailed.
int setup_failed(const char* step) {
  int error = errno;
  fprintf(stderr, "%s: %s\n", step, strerror(error));
  return kListenSetupFailed;
}



// The scheme of the service type that `name` is an instance of, or -1.
int32_t instance_scheme(const DnsName* name) {
  for (const ServiceType& type : kServiceTypes) {
    DnsName service;
    memcpy(service.wire, type.wire, static_cast<size_t>(type.length));
    service.length = type.length;
    if (dns_name_is_instance_of(name, &service) == 1) return type.scheme;
  }
  return -1;
}

// The scheme of the service type `name` is, or -1.
int32_t service_type_scheme(const DnsName* name) {
  for (const ServiceType& type : kServiceTypes) {
    DnsName service;
    memcpy(service.wire, type.wire, static_cast<size_t>(type.length));
    service.length = type.length;
    if (dns_name_equal(name, &service) == 1) return type.scheme;
  }
  return -1;
}

bool instance_whole(const Instance& one);

// The instance called `name`, made when new; nullptr when the table is
// full. An instance already listed or dropped gives up its place to a new
// one when no place is free: heard of again, it is simply made anew, and
// the found list lists a service only once. In a full table the oldest
// instance known by its PTR alone gives its place up; for a record that
// makes its instance whole (`completes`) so does the oldest not yet whole.
// A flood of lone PTRs used to fill the table and keep every later answer
// out until its instances were given up.
Instance* instance_for(const DnsName* name, int32_t scheme, int64_t now_us, bool completes) {
  Instance* free_slot = nullptr;
  Instance* done_slot = nullptr;
  Instance* ptr_only = nullptr;    // the oldest known by its PTR alone
  Instance* unfinished = nullptr;  // the oldest not yet whole
  for (Instance& one : table.instances) {
    if (one.used && dns_name_equal(&one.name, name) == 1) return &one;
    if (!one.used) {
      if (free_slot == nullptr) free_slot = &one;
    } else if (one.done) {
      if (done_slot == nullptr) done_slot = &one;
    } else {
      if (!one.has_srv && !one.has_txt && (ptr_only == nullptr || one.first_us < ptr_only->first_us)) {
        ptr_only = &one;
      }
      if (completes && (unfinished == nullptr || one.first_us < unfinished->first_us) && !instance_whole(one)) {
        unfinished = &one;
      }
    }
  }
  Instance* slot = free_slot != nullptr ? free_slot : done_slot != nullptr ? done_slot : ptr_only;
  if (slot == nullptr && completes) slot = unfinished;
  if (slot == nullptr) return nullptr;
  memset(slot, 0, sizeof *slot);
  slot->used = true;
  slot->name = *name;
  slot->scheme = scheme;
  slot->first_us = now_us;
  snprintf(slot->root, sizeof slot->root, "%s", kDefaultRootPath);
  return slot;
}

const Host* host_named(const DnsName* name) {
  for (const Host& host : table.hosts) {
    if (host.used && host.count > 0 && dns_name_equal(&host.name, name) == 1) return &host;
  }
  return nullptr;
}

// True when the address could be a scanner's, as it came. 0.0.0.0/8,
// multicast and the limited broadcast never are. A loopback address is this
// machine: taken only from a loopback sender on a loopback interface, where
// the simulator and the test scanners announce themselves; an answer from
// the network that names it would point "Add Scanner" at a service of this
// machine. These used to be listed as they came.
bool address_usable(struct in_addr address, const MdnsArrival* arrival) {
  uint32_t a = ntohl(address.s_addr);
  if ((a >> 24) == 0 || (a >> 28) == 0xE || a == 0xFFFFFFFFu) return false;
  if ((a >> 24) == 127) {
    return arrival->on_loopback == 1 && (ntohl(arrival->sender.sin_addr.s_addr) >> 24) == 127;
  }
  return true;
}

// True when the address is on a subnet of the interface the datagram came on.
bool on_arrival_subnet(struct in_addr address, const MdnsArrival* arrival) {
  for (int i = 0; i < arrival->subnets && i < kMdnsSubnets; i++) {
    uint32_t mask = arrival->subnet_mask[i].s_addr;
    if (mask != 0 && (address.s_addr & mask) == (arrival->subnet_address[i].s_addr & mask)) return true;
  }
  return false;
}

// The address to speak to a host at: its only one; of several (a scanner
// on two networks), one on the subnet of the interface it was heard on,
// else the sender of its records, which did reach this machine (before,
// the last A record was taken whatever it was), else the first.
struct in_addr host_address(const Host& host) {
  if (host.count == 1) return host.address[0];
  for (int i = 0; i < host.count; i++) {
    if (host.on_subnet[i]) return host.address[i];
  }
  return host.sender_usable ? host.sender : host.address[0];
}

// The host called `name`, made when new. A full table gives up its oldest
// host (which used to keep a scanner's own address out): an instance that
// waited for it falls back to its sender, and a datagram that makes an
// instance whole has it listed before the next datagram is read.
Host* host_for(const DnsName* name) {
  Host* free_slot = nullptr;
  Host* oldest = nullptr;
  for (Host& host : table.hosts) {
    if (host.used && dns_name_equal(&host.name, name) == 1) return &host;
    if (!host.used) {
      if (free_slot == nullptr) free_slot = &host;
    } else if (oldest == nullptr || host.taken_us < oldest->taken_us) {
      oldest = &host;
    }
  }
  Host* slot = free_slot != nullptr ? free_slot : oldest;
  memset(slot, 0, sizeof *slot);
  slot->used = true;
  slot->name = *name;
  return slot;
}

void take_address(const DnsName* name, const unsigned char* rdata, const MdnsArrival* arrival, int64_t now_us) {
  struct in_addr address;
  memcpy(&address.s_addr, rdata, kIpv4Length);
  if (!address_usable(address, arrival)) return;
  Host* host = host_for(name);
  host->sender = arrival->sender.sin_addr;
  host->sender_usable = address_usable(arrival->sender.sin_addr, arrival);
  host->taken_us = now_us;
  for (int i = 0; i < host->count; i++) {
    if (host->address[i].s_addr == address.s_addr) return;
  }
  if (host->count >= kMdnsHostAddresses) return;
  host->address[host->count] = address;
  host->on_subnet[host->count] = on_arrival_subnet(address, arrival);
  host->count++;
}

// Reads a name inside a record's data; 1 when it ends within it.
int read_rdata_name(const unsigned char* data, int length, const DnsRecord& record, int at, DnsName* name) {
  int end = record.rdata + record.rdata_length;
  if (dns_read_name(data, length, &at, name) == 0) return 0;
  return at <= end ? 1 : 0;
}

// The SRV's port and target: 1 when the record offers the service there.
int read_srv(const unsigned char* data, int length, const DnsRecord& record, uint32_t* port, DnsName* target) {
  if (record.rdata_length < kSrvFixed + 1) return 0;
  const unsigned char* p = data + record.rdata;
  *port = static_cast<uint32_t>((p[4] << 8) | p[5]);
  if (read_rdata_name(data, length, record, record.rdata + kSrvFixed, target) == 0) return 0;
  // Port 0 or the target "." say that the service is not offered there.
  return *port != 0 && target->length > 1 ? 1 : 0;
}

void take_srv(uint32_t port, const DnsName* target, Instance* instance, const MdnsArrival* arrival) {
  instance->has_srv = true;
  instance->port = port;
  instance->target = *target;
  instance->sender = arrival->sender.sin_addr;
  instance->sender_usable = address_usable(arrival->sender.sin_addr, arrival);
}

// Copies a TXT value of printable ASCII into `out`; "" when it is not.
void copy_printable(const unsigned char* value, int value_length, char* out, size_t size) {
  out[0] = '\0';
  if (value_length < 0 || static_cast<size_t>(value_length) >= size) return;
  for (int i = 0; i < value_length; i++) {
    if (value[i] <= 0x20 || value[i] >= 0x7F) return;
  }
  memcpy(out, value, static_cast<size_t>(value_length));
  out[value_length] = '\0';
}

void take_txt(const unsigned char* data, const DnsRecord& record, Instance* instance) {
  instance->has_txt = true;
  const unsigned char* value = nullptr;
  int value_length = 0;
  if (dns_txt_value(data, record.rdata, record.rdata_length, "rs", &value, &value_length) == 1) {
    if (normalise_root_path(reinterpret_cast<const char*>(value), static_cast<size_t>(value_length),
                            instance->root, sizeof instance->root) == 0) {
      instance->bad_root = true;
    }
  }
  if (dns_txt_value(data, record.rdata, record.rdata_length, "ty", &value, &value_length) == 1) {
    safe_display_name(reinterpret_cast<const char*>(value), static_cast<size_t>(value_length), "",
                      instance->name_text, sizeof instance->name_text);
  }
  if (dns_txt_value(data, record.rdata, record.rdata_length, "UUID", &value, &value_length) == 1) {
    copy_printable(value, value_length, instance->uuid, sizeof instance->uuid);
  }
}

// True once the instance's SRV, TXT and its target's address are known.
bool instance_whole(const Instance& one) {
  return one.has_srv && one.has_txt && host_named(&one.target) != nullptr;
}

// When the last question for the instance was asked, or would have been.
int64_t asked_at(const Instance& one) { return one.asks > 0 ? one.last_ask_us : one.first_us + kMdnsAskDelayUs; }

bool no_more_questions(const Instance& one) {
  return one.asks >= kMdnsAsksPerInstance || table.asks >= kMdnsAsksPerSearch;
}

void fill_service(const Instance& one, MdnsService* out) {
  memset(out, 0, sizeof *out);
  out->service.scheme = one.scheme;
  out->service.port = one.port;
  const Host* host = host_named(&one.target);
  struct in_addr address = host != nullptr ? host_address(*host) : one.sender;
  if (inet_ntop(AF_INET, &address, out->service.address, sizeof out->service.address) == nullptr) {
    out->service.address[0] = '\0';
  }
  snprintf(out->service.root, sizeof out->service.root, "%s", one.root);
  safe_display_name(one.name_text, strlen(one.name_text), out->service.address, out->name, sizeof out->name);
  snprintf(out->uuid, sizeof out->uuid, "%s", one.uuid);
}

// One tick of the system clock.
void pause_one_tick() {
  struct timespec tick = {0, kTickNs};
  while (nanosleep(&tick, &tick) != 0 && errno == EINTR) {
  }
}

// Reads the machine's IPv4 interface addresses into `interfaces`; none
// when they cannot be read (every datagram then arrives from nowhere known).
void read_interfaces() {
  interfaces.count = 0;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (struct ifaddrs* one = list; one != nullptr; one = one->ifa_next) {
    if (interfaces.count >= kInterfaceAddressesMax) break;
    if (one->ifa_addr == nullptr || one->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress& entry = interfaces.entries[interfaces.count++];
    entry.index = if_nametoindex(one->ifa_name);
    entry.loopback = (one->ifa_flags & IFF_LOOPBACK) != 0;
    entry.address = reinterpret_cast<const struct sockaddr_in*>(one->ifa_addr)->sin_addr;
    entry.mask.s_addr = 0;
    if (one->ifa_netmask != nullptr) {
      entry.mask = reinterpret_cast<const struct sockaddr_in*>(one->ifa_netmask)->sin_addr;
    }
  }
  freeifaddrs(list);
}

// Reads one datagram, its sender into `arrival` and the index of the
// interface it arrived on (IP_PKTINFO; 0 when not told) into `index`.
// What recvmsg returns.
ssize_t receive_datagram(int sock, unsigned char* buffer, size_t size, MdnsArrival* arrival, unsigned* index) {
  memset(arrival, 0, sizeof *arrival);
  struct iovec part = {buffer, size};
  alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_name = &arrival->sender;
  message.msg_namelen = sizeof arrival->sender;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  *index = 0;
  ssize_t n = recvmsg(sock, &message, 0);
  if (n <= 0) return n;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    struct in_pktinfo info;
    memcpy(&info, CMSG_DATA(c), sizeof info);
    *index = static_cast<unsigned>(info.ipi_ifindex);
  }
  return n;
}

// Fills in what `interfaces` knows of interface `index` (0: none).
void describe_interface(unsigned index, MdnsArrival* arrival) {
  for (int i = 0; i < interfaces.count && index != 0; i++) {
    const InterfaceAddress& entry = interfaces.entries[i];
    if (entry.index != index) continue;
    if (entry.loopback) arrival->on_loopback = 1;
    if (arrival->subnets < kMdnsSubnets) {
      arrival->subnet_address[arrival->subnets] = entry.address;
      arrival->subnet_mask[arrival->subnets] = entry.mask;
      arrival->subnets++;
    }
  }
}

// Lists every instance that is ready now.
void list_ready(int64_t now_us, SearchReport* caller) {
  MdnsService ready;
  while (mdns_search_next_ready(now_us, &ready) == 1) {
    if (caller != nullptr) caller->found(&ready);
  }
}

// Sends the follow-up queries that are due, on the group from the
// listener's socket (so that answers come back on the group).
void ask_for_missing(int sock, int64_t now_us) {
  unsigned char question[kMdnsQuestionSize];
  int length;
  while ((length = mdns_search_next_question(now_us, question)) > 0) {
    sendto(sock, question, static_cast<size_t>(length), 0, reinterpret_cast<const struct sockaddr*>(&groupSock),
           sizeof groupSock);
  }
}

// True when something other than the clock ends the listen now: the
// caller's turn says so (its Stop, its close), or a signal came. A Ctrl-C
// break is left pending for the caller's loop; so is the request to end
// the program.
bool listen_interrupted(SearchReport* caller) {
  if (caller->turn()) return true;
  return platform_take_ctrl_d() == 1 || platform_break_pending() == 1 || platform_end_requested() == 1 ||
         platform_abort_requested() == 1;
}

}  // namespace

int multicast_query(int socket) {
  sd = socket;
  memset(&groupSock, 0, sizeof groupSock);
  groupSock.sin_family = AF_INET;
  groupSock.sin_addr.s_addr = inet_addr(kGroupAddress);
  groupSock.sin_port = htons(kMdnsPort);

  localInterface.s_addr = inet_addr("0.0.0.0");
  // No message for this step, as before.
  if (setsockopt(sd, IPPROTO_IP, IP_MULTICAST_IF, &localInterface, sizeof localInterface) < 0) {
    return kListenSetupFailed;
  }
  sendto(sd, databuf, static_cast<size_t>(datalen), 0,
         reinterpret_cast<const struct sockaddr*>(&groupSock), sizeof groupSock);
  return 0;
}

// ---------------------------------------------------------------------------
// The search table

void mdns_search_reset() { memset(&table, 0, sizeof table); }

int mdns_search_take(const unsigned char* data, int length, const MdnsArrival* arrival, int64_t now_us) {
  DnsCursor first;
  if (dns_first_record(data, length, &first) == 0) return 0;
  uint16_t flags = static_cast<uint16_t>((data[2] << 8) | data[3]);
  if ((flags & kDnsFlagResponse) == 0) return 0;

  // Three readings of the records: the A records first, so that an SRV
  // whose target's address came in the same datagram is known to make its
  // instance whole, which gives it a place in a full table; then the SRVs;
  // then PTR and TXT, of instances that have a place by then.
  int named = 0;
  for (int pass = 0; pass < 3; pass++) {
    DnsCursor cursor = first;
    DnsRecord record;
    while (dns_next_record(data, length, &cursor, &record) == 1) {
      // The authority section of a response holds a prober's proposals.
      if (record.section == kDnsSectionAuthority || record.klass != kDnsClassIn) continue;
      if (record.ttl == 0) continue;  // a goodbye adds nothing
      int record_pass = record.type == kDnsTypeA ? 0 : record.type == kDnsTypeSrv ? 1 : 2;
      if (record_pass != pass) continue;
      if (record.type == kDnsTypeA) {
        if (record.rdata_length == kIpv4Length) take_address(&record.name, data + record.rdata, arrival, now_us);
        continue;
      }
      DnsName instance_name;
      int32_t scheme;
      if (record.type == kDnsTypePtr) {
        scheme = service_type_scheme(&record.name);
        if (scheme < 0) continue;
        if (read_rdata_name(data, length, record, record.rdata, &instance_name) == 0) continue;
        if (instance_scheme(&instance_name) != scheme) continue;
      } else if (record.type == kDnsTypeSrv || record.type == kDnsTypeTxt) {
        instance_name = record.name;
        scheme = instance_scheme(&instance_name);
        if (scheme < 0) continue;
      } else {
        continue;
      }
      named = 1;
      uint32_t port = 0;
      DnsName target;
      bool srv = record.type == kDnsTypeSrv && read_srv(data, length, record, &port, &target) == 1;
      Instance* instance = instance_for(&instance_name, scheme, now_us, srv && host_named(&target) != nullptr);
      if (instance == nullptr || instance->done) continue;
      if (srv) take_srv(port, &target, instance, arrival);
      if (record.type == kDnsTypeTxt) take_txt(data, record, instance);
    }
  }
  return named;
}

int mdns_search_next_ready(int64_t now_us, MdnsService* out) {
  for (Instance& one : table.instances) {
    if (!one.used || one.done) continue;
    bool whole = instance_whole(one);
    bool given_up = !whole && no_more_questions(one) && now_us - asked_at(one) >= kMdnsAskIntervalUs;
    if (!whole && !given_up) continue;
    one.done = true;
    if (one.bad_root || !one.has_srv) continue;  // nothing that could be asked for
    // No address that could be spoken to: its A records were refused, and
    // so would its sender be.
    if (host_named(&one.target) == nullptr && !one.sender_usable) continue;
    fill_service(one, out);
    return 1;
  }
  return 0;
}

int mdns_search_next_question(int64_t now_us, unsigned char* out) {
  for (Instance& one : table.instances) {
    if (!one.used || one.done || instance_whole(one) || no_more_questions(one)) continue;
    if (now_us - one.first_us < kMdnsAskDelayUs) continue;
    if (one.asks > 0 && now_us - one.last_ask_us < kMdnsAskIntervalUs) continue;

    memset(out, 0, kDnsHeaderSize);
    int length = kDnsHeaderSize;
    int questions = 0;
    if (!one.has_srv && dns_put_question(out, kMdnsQuestionSize, &length, &one.name, kDnsTypeSrv) == 1) questions++;
    if (!one.has_txt && dns_put_question(out, kMdnsQuestionSize, &length, &one.name, kDnsTypeTxt) == 1) questions++;
    if (one.has_srv && host_named(&one.target) == nullptr &&
        dns_put_question(out, kMdnsQuestionSize, &length, &one.target, kDnsTypeA) == 1) {
      questions++;
    }
    one.asks++;
    one.last_ask_us = now_us;
    table.asks++;
    if (questions == 0) continue;
    out[4] = 0;
    out[5] = static_cast<unsigned char>(questions);
    return length;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The listen

int32_t multicast_listener(SearchReport* caller, int seconds) {
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(strtol(kGroupPortText, nullptr, 0) & 0xFFFF));
  local.sin_addr.s_addr = inet_addr(kGroupAddress);

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return setup_failed("recv socket");
  // Every failed step below closes the socket before it says so.
  auto failed = [&](const char* step) {
    int result = setup_failed(step);
    close(sock);
    return result;
  };
  fcntl(sock, F_SETFL, O_NONBLOCK);
  int reuse = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
    return failed("reuseaddr setsockopt");
  }
  if (bind(sock, reinterpret_cast<const struct sockaddr*>(&local), sizeof local) < 0) {
    return failed("bind");
  }
  struct ip_mreq group;
  memset(&group, 0, sizeof group);
  group.imr_multiaddr.s_addr = inet_addr(kGroupAddress);
  group.imr_interface.s_addr = inet_addr("0.0.0.0");
  if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
    return failed("add_membership setsockopt");
  }
  // Each datagram comes with the interface it arrived on, which decides
  // what addresses it may give.
  int pktinfo = 1;
  if (setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &pktinfo, sizeof pktinfo) < 0) {
    return failed("pktinfo setsockopt");
  }

  mdns_search_reset();
  // The query leaves from this socket, that is from port 5353, once the
  // group has been joined. Standard responders (Avahi among them) answer a
  // query from any other port only by unicast to that port, which a
  // listener on the group never sees; a query from port 5353 they answer on
  // the group, and none of those answers can arrive before the join.
  if (multicast_query(sock) != 0) {
    close(sock);
    return kListenSetupFailed;
  }

  int64_t start = getSysTime();
  int32_t found = 0;
  int level = 0;
  bool upwards = true;
  static unsigned char buffer[kReceiveBufferSize];

  for (;;) {
    if (upwards) {
      level++;
      if (level > kGaugeTop) {
        level = kGaugeTop - 1;
        upwards = false;
      }
    }
    if (!upwards) {
      level--;
      if (level < 0) {
        level = 0;
        upwards = true;
      }
    }
    // The level 101 is given as it is; a gauge shows it as full.
    caller->progress(level, getSysTime() - start);

    for (int i = 0; i < kDatagramsPerCycle; i++) {
      MdnsArrival arrival;
      unsigned index = 0;
      ssize_t n = receive_datagram(sock, buffer, sizeof buffer, &arrival, &index);
      if (n <= 0) break;
      if (i == 0) read_interfaces();  // as they are now: an interface may have come or gone
      describe_interface(index, &arrival);
      found += mdns_take_datagram(buffer, static_cast<int>(n), &arrival, caller);
    }
    int64_t now = getSysTime();
    list_ready(now, caller);
    ask_for_missing(sock, now);

    pause_one_tick();
    if (listen_interrupted(caller)) break;
    uint64_t elapsed = static_cast<uint64_t>(getSysTime() - start) / 1000000u;
    if (elapsed > static_cast<uint64_t>(seconds)) break;
  }

  close(sock);
  return found;
}

int mdns_take_datagram(const unsigned char* data, int length, const MdnsArrival* arrival,
                       SearchReport* caller) {
  int header_bytes = length < kMdnsHeaderSize ? length : kMdnsHeaderSize;
  memset(mdns_header, 0, sizeof mdns_header);
  memcpy(mdns_header, data, static_cast<size_t>(header_bytes));
  int64_t now = getSysTime();
  int named = mdns_search_take(data, length, arrival, now);
  list_ready(now, caller);
  return named;
}

int64_t getSysTime() {
  // The monotonic clock: a step of the time of day (an NTP correction, a
  // user setting the clock) used to end the listen at once or stretch it.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
