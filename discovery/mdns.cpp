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
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/address.h"
#include "app/reqwin.h"
#include "app/settings.h"
#include "discovery/dns.h"
#include "platform/idle.h"
#include "platform/signals.h"
#include "ui/toolkit.h"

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
  struct in_addr address;
};

struct SearchTable {
  Instance instances[kMdnsMaxInstances];
  Host hosts[kMdnsMaxHosts];
  int asks;  // follow-up queries sent in this search
};

SearchTable table;

int sd = -1;                      // the socket of the current query
struct sockaddr_in groupSock;     // where the query goes: 224.0.0.251:5353
struct in_addr localInterface;    // 0.0.0.0: the system's default interface

// Ends the program after a failed socket set-up step: the step's text and
// the system's description of the error go to the error stream. The
// settings file is written first, so that the scanners added in this run
// survive the exit.
[[noreturn]] void setup_failed(const char* step) {
  int error = errno;
  fprintf(stderr, "%s: %s\n", step, strerror(error));
  save_settings();
  exit(1);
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

// The instance called `name`, made when new; nullptr when the table is
// full. An instance already listed or dropped gives up its place to a new
// one when no place is free: heard of again, it is simply made anew, and
// the found list lists a service only once.
Instance* instance_for(const DnsName* name, int32_t scheme, int64_t now_us) {
  Instance* free_slot = nullptr;
  Instance* done_slot = nullptr;
  for (Instance& one : table.instances) {
    if (one.used && dns_name_equal(&one.name, name) == 1) return &one;
    if (!one.used && free_slot == nullptr) free_slot = &one;
    if (one.used && one.done && done_slot == nullptr) done_slot = &one;
  }
  if (free_slot == nullptr) free_slot = done_slot;
  if (free_slot == nullptr) return nullptr;
  memset(free_slot, 0, sizeof *free_slot);
  free_slot->used = true;
  free_slot->name = *name;
  free_slot->scheme = scheme;
  free_slot->first_us = now_us;
  snprintf(free_slot->root, sizeof free_slot->root, "%s", kDefaultRootPath);
  return free_slot;
}

const Host* host_named(const DnsName* name) {
  for (const Host& host : table.hosts) {
    if (host.used && dns_name_equal(&host.name, name) == 1) return &host;
  }
  return nullptr;
}

void take_address(const DnsName* name, const unsigned char* rdata) {
  Host* slot = nullptr;
  for (Host& host : table.hosts) {
    if (host.used && dns_name_equal(&host.name, name) == 1) {
      slot = &host;
      break;
    }
    if (!host.used && slot == nullptr) slot = &host;
  }
  if (slot == nullptr) return;  // the table is full: an instance of it falls back to its sender
  slot->used = true;
  slot->name = *name;
  memcpy(&slot->address.s_addr, rdata, kIpv4Length);
}

// Reads a name inside a record's data; 1 when it ends within it.
int read_rdata_name(const unsigned char* data, int length, const DnsRecord& record, int at, DnsName* name) {
  int end = record.rdata + record.rdata_length;
  if (dns_read_name(data, length, &at, name) == 0) return 0;
  return at <= end ? 1 : 0;
}

void take_srv(const unsigned char* data, int length, const DnsRecord& record, Instance* instance,
              const struct sockaddr_in* sender) {
  if (record.rdata_length < kSrvFixed + 1) return;
  const unsigned char* p = data + record.rdata;
  uint32_t port = static_cast<uint32_t>((p[4] << 8) | p[5]);
  DnsName target;
  if (read_rdata_name(data, length, record, record.rdata + kSrvFixed, &target) == 0) return;
  // Port 0 or the target "." say that the service is not offered there.
  if (port == 0 || target.length <= 1) return;
  instance->has_srv = true;
  instance->port = port;
  instance->target = target;
  instance->sender = sender->sin_addr;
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
  struct in_addr address = host != nullptr ? host->address : one.sender;
  if (inet_ntop(AF_INET, &address, out->service.address, sizeof out->service.address) == nullptr) {
    out->service.address[0] = '\0';
  }
  snprintf(out->service.root, sizeof out->service.root, "%s", one.root);
  safe_display_name(one.name_text, strlen(one.name_text), out->service.address, out->name, sizeof out->name);
  snprintf(out->uuid, sizeof out->uuid, "%s", one.uuid);
}

// One tick of the system clock, after which the toolkit delivers the input
// that came meanwhile and paints.
void pause_one_tick() {
  struct timespec tick = {0, kTickNs};
  while (nanosleep(&tick, &tick) != 0 && errno == EINTR) {
  }
  ui_pump();
}

// Lists every instance that is ready now.
void list_ready(int64_t now_us) {
  MdnsService ready;
  while (mdns_search_next_ready(now_us, &ready) == 1) found_list_add(&ready.service, ready.name);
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

// True when something other than the clock ends the listen now.
bool listen_interrupted() {
  // The toolkit reports a click only as an event; a click since the
  // previous cycle counts as the button being pressed.
  if (ui_button_clicked(ipobjects[ipobj_stop_button]) == 1) return true;
  // The window's own events: Add Scanner runs, the close gadget ends the search.
  if (reqwin_take_search_events() == 1) return true;
  // A Ctrl-C break is left pending for the window's loop, which closes the
  // window; so is the request to end the program.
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
  if (setsockopt(sd, IPPROTO_IP, IP_MULTICAST_IF, &localInterface, sizeof localInterface) < 0) {
    // No message for this step, as before; the settings are kept all the same.
    save_settings();
    exit(1);
  }
  sendto(sd, databuf, static_cast<size_t>(datalen), 0,
         reinterpret_cast<const struct sockaddr*>(&groupSock), sizeof groupSock);
  return 0;
}

// ---------------------------------------------------------------------------
// The search table

void mdns_search_reset() { memset(&table, 0, sizeof table); }

int mdns_search_take(const unsigned char* data, int length, const struct sockaddr_in* sender, int64_t now_us) {
  DnsCursor cursor;
  if (dns_first_record(data, length, &cursor) == 0) return 0;
  uint16_t flags = static_cast<uint16_t>((data[2] << 8) | data[3]);
  if ((flags & kDnsFlagResponse) == 0) return 0;

  int named = 0;
  DnsRecord record;
  while (dns_next_record(data, length, &cursor, &record) == 1) {
    // The authority section of a response holds a prober's proposals.
    if (record.section == kDnsSectionAuthority || record.klass != kDnsClassIn) continue;
    if (record.ttl == 0) continue;  // a goodbye adds nothing
    if (record.type == kDnsTypeA) {
      if (record.rdata_length == kIpv4Length) take_address(&record.name, data + record.rdata);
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
    Instance* instance = instance_for(&instance_name, scheme, now_us);
    if (instance == nullptr || instance->done) continue;
    if (record.type == kDnsTypeSrv) take_srv(data, length, record, instance, sender);
    if (record.type == kDnsTypeTxt) take_txt(data, record, instance);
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

int32_t multicast_listener() {
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(strtol(kGroupPortText, nullptr, 0) & 0xFFFF));
  local.sin_addr.s_addr = inet_addr(kGroupAddress);

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) setup_failed("recv socket");
  fcntl(sock, F_SETFL, O_NONBLOCK);
  int reuse = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
    setup_failed("reuseaddr setsockopt");
  }
  if (bind(sock, reinterpret_cast<const struct sockaddr*>(&local), sizeof local) < 0) {
    setup_failed("bind");
  }
  struct ip_mreq group;
  memset(&group, 0, sizeof group);
  group.imr_multiaddr.s_addr = inet_addr(kGroupAddress);
  group.imr_interface.s_addr = inet_addr("0.0.0.0");
  if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
    setup_failed("add_membership setsockopt");
  }

  mdns_search_reset();
  // The query leaves from this socket, that is from port 5353, once the
  // group has been joined. Standard responders (Avahi among them) answer a
  // query from any other port only by unicast to that port, which a
  // listener on the group never sees; a query from port 5353 they answer on
  // the group, and none of those answers can arrive before the join.
  multicast_query(sock);

  // A click made before this listen began does not stop it.
  ui_button_clicked(ipobjects[ipobj_stop_button]);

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
    // The level 101 is set as it is; the gauge shows it as full.
    ui_gauge_set(ipobjects[ipobj_progress_gauge], level, "Searching");

    for (int i = 0; i < kDatagramsPerCycle; i++) {
      struct sockaddr_in sender;
      socklen_t sender_length = sizeof sender;
      ssize_t n = recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr*>(&sender),
                           &sender_length);
      if (n <= 0) break;
      found += mdns_take_datagram(buffer, static_cast<int>(n), &sender);
    }
    int64_t now = getSysTime();
    list_ready(now);
    ask_for_missing(sock, now);

    pause_one_tick();
    if (listen_interrupted()) break;
    uint64_t elapsed = static_cast<uint64_t>(getSysTime() - start) / 1000000u;
    if (elapsed > static_cast<uint64_t>(kListenSeconds)) break;
  }

  close(sock);
  return found;
}

int mdns_take_datagram(const unsigned char* data, int length, const struct sockaddr_in* sender) {
  int header_bytes = length < kMdnsHeaderSize ? length : kMdnsHeaderSize;
  memset(mdns_header, 0, sizeof mdns_header);
  memcpy(mdns_header, data, static_cast<size_t>(header_bytes));
  int64_t now = getSysTime();
  int named = mdns_search_take(data, length, sender, now);
  list_ready(now);
  return named;
}

int64_t getSysTime() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}
