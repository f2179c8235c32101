#include "sim/sim_mdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr char kGroup[] = "224.0.0.251";
constexpr char kServicePlain[] = "_uscan._tcp.local";
constexpr char kServiceTls[] = "_uscans._tcp.local";
constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33, kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kCacheFlush = 0x8000;       // unique records: SRV, TXT, A
constexpr uint32_t kTtlShared = 4500;          // PTR and TXT, as RFC 6762 advises
constexpr uint32_t kTtlHost = 120;             // SRV and A
constexpr long long kAnswerDelayMs = 100;      // inside the 20-120 ms of RFC 6762 5.2
constexpr size_t kMaxLabel = 63;
constexpr size_t kDatagram = 9000;

// Records of an answer, as bits.
constexpr int kRecordPtr = 1, kRecordSrv = 2, kRecordTxt = 4, kRecordA = 8;

// An answer to send.
struct Pending {
  long long when = 0;     // monotonic ms
  int wanted = 0;         // kRecord* bits
  uint16_t id = 0;        // the query's identifier for a unicast answer, else 0
  sockaddr_in to{};       // the group, or the unicast querier
};

struct MdnsState {
  const SimOptions* options = nullptr;
  int fd = -1;
  int http_port = 0;
  in_addr address{};                 // the address in the A record
  std::string instance;              // service instance label
  const char* service = kServicePlain;  // the service type announced
  std::string host;                  // the host name of the SRV and A records, lower case
  std::vector<Pending> due;          // answers to send
};
MdnsState mdns;

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void put16(std::vector<unsigned char>& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v & 0xFF));
}

void put32(std::vector<unsigned char>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

void put_label(std::vector<unsigned char>& out, const std::string& label) {
  size_t n = label.size() < kMaxLabel ? label.size() : kMaxLabel;
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), label.begin(), label.begin() + static_cast<long>(n));
}

// Writes a dotted name as labels, ending with the root.
void put_name(std::vector<unsigned char>& out, const std::string& dotted) {
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    if (dot == std::string::npos) dot = dotted.size();
    put_label(out, dotted.substr(at, dot - at));
    at = dot + 1;
  }
  out.push_back(0);
}

void put_instance_name(std::vector<unsigned char>& out) {
  put_label(out, mdns.instance);
  put_name(out, mdns.service);
}

// Record head: the caller has written the name; rdata follows, its length
// patched in by end_record.
size_t begin_record(std::vector<unsigned char>& out, uint16_t type, uint16_t klass, uint32_t ttl) {
  put16(out, type);
  put16(out, klass);
  put32(out, ttl);
  put16(out, 0);
  return out.size();
}

void end_record(std::vector<unsigned char>& out, size_t rdata_at) {
  size_t n = out.size() - rdata_at;
  out[rdata_at - 2] = static_cast<unsigned char>(n >> 8);
  out[rdata_at - 1] = static_cast<unsigned char>(n & 0xFF);
}

void put_txt(std::vector<unsigned char>& out, const std::string& item) {
  put_label(out, item.size() > 255 ? item.substr(0, 255) : item);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// One resource record, whole (name uncompressed), with its TTL given.
std::vector<unsigned char> record(int kind, bool goodbye) {
  const SimOptions& o = *mdns.options;
  std::vector<unsigned char> out;
  if (kind == kRecordPtr) {
    put_name(out, mdns.service);
    size_t at = begin_record(out, kTypePtr, kClassIn, goodbye ? 0 : kTtlShared);
    put_instance_name(out);
    end_record(out, at);
  } else if (kind == kRecordSrv) {
    put_instance_name(out);
    size_t at = begin_record(out, kTypeSrv, kClassIn | kCacheFlush, goodbye ? 0 : kTtlHost);
    put16(out, 0);  // priority
    put16(out, 0);  // weight
    put16(out, static_cast<uint16_t>(mdns.http_port));
    put_name(out, mdns.host);
    end_record(out, at);
  } else if (kind == kRecordTxt) {
    put_instance_name(out);
    size_t at = begin_record(out, kTypeTxt, kClassIn | kCacheFlush, goodbye ? 0 : kTtlShared);
    put_txt(out, "txtvers=1");
    put_txt(out, "vers=" + o.version);
    put_txt(out, "rs=" + o.root);
    put_txt(out, "ty=" + o.make_model);
    put_txt(out, "pdl=" + joined(o.formats));
    std::string spaces;
    for (const std::string& mode : o.color_modes) {
      if (!spaces.empty()) spaces += ",";
      spaces += mode == "RGB24" ? "color" : mode == "Grayscale8" ? "grayscale" : "binary";
    }
    put_txt(out, "cs=" + spaces);
    bool duplex = o.adf_sheets >= 0 && o.adf_duplex;
    put_txt(out, std::string("is=platen") + (o.adf_sheets >= 0 ? ",adf" : "") +
                     (duplex ? ",duplex" : ""));
    put_txt(out, duplex ? "duplex=T" : "duplex=F");
    put_txt(out, "UUID=a1b2c3d4-0000-4000-8000-000000000000");
    end_record(out, at);
  } else {
    put_name(out, mdns.host);
    size_t at = begin_record(out, kTypeA, kClassIn | kCacheFlush, goodbye ? 0 : kTtlHost);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&mdns.address.s_addr);
    out.insert(out.end(), a, a + 4);
    end_record(out, at);
  }
  return out;
}

// A response with the records of `answers` in the answer section and those
// of `additional` after them (bit masks of kRecord*).
std::vector<unsigned char> packet(uint16_t id, int answers, int additional) {
  std::vector<unsigned char> out;
  auto count = [](int mask) {
    int n = 0;
    for (int bit = 1; bit <= kRecordA; bit <<= 1) n += (mask & bit) ? 1 : 0;
    return static_cast<uint16_t>(n);
  };
  put16(out, id);       // identifier: 0, or the unicast querier's
  put16(out, 0x8400);   // response, authoritative
  put16(out, 0);        // questions
  put16(out, count(answers));
  put16(out, 0);        // authority
  put16(out, count(additional));
  for (int mask : {answers, additional}) {
    for (int bit = 1; bit <= kRecordA; bit <<= 1) {
      if (!(mask & bit)) continue;
      std::vector<unsigned char> r = record(bit, mdns.options->mdns_goodbye);
      out.insert(out.end(), r.begin(), r.end());
    }
  }
  return out;
}

// Reads a possibly compressed name at `at` into lower-case dotted text;
// moves `at` past it. Returns 0 when it is malformed.
int read_name(const unsigned char* data, size_t n, size_t& at, std::string& name) {
  name.clear();
  size_t pos = at;
  bool jumped = false;
  int hops = 0;
  while (pos < n) {
    unsigned char len = data[pos];
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return 1;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= n || ++hops > 16) return 0;
      size_t target = (static_cast<size_t>(len & 0x3F) << 8) | data[pos + 1];
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (pos + 1 + len > n) return 0;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; i++) {
      char c = static_cast<char>(data[pos + 1 + i]);
      name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    pos += 1 + len;
  }
  return 0;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The records a query asks for (kRecord* bits): the service's PTR, the
// instance's SRV and TXT, the host's A. 0 when it asks for none of them.
int wanted_records(const unsigned char* data, size_t n) {
  if (n < 12) return 0;
  if (data[2] & 0x80) return 0;  // a response, our own answers among them
  int questions = (data[4] << 8) | data[5];
  const std::string instance = lower(mdns.instance.substr(0, kMaxLabel) + "." + mdns.service);
  int wanted = 0;
  size_t at = 12;
  for (int q = 0; q < questions; q++) {
    std::string name;
    if (!read_name(data, n, at, name) || at + 4 > n) return wanted;
    uint16_t type = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
    at += 4;
    bool any = type == kTypeAny;
    if (name == mdns.service && (type == kTypePtr || any)) wanted |= kRecordPtr;
    if (name == instance && (type == kTypeSrv || any)) wanted |= kRecordSrv;
    if (name == instance && (type == kTypeTxt || any)) wanted |= kRecordTxt;
    if (name == mdns.host && (type == kTypeA || any)) wanted |= kRecordA;
  }
  return wanted;
}

void send_to(const std::vector<unsigned char>& bytes, const sockaddr_in& to) {
  for (int i = 0; i < (mdns.options->mdns_twice ? 2 : 1); i++) {
    if (sendto(mdns.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0 && mdns.options->verbose) {
      perror("quillet-scanner-sim: mDNS send");
    }
  }
}

// Sends the answer to `pending`, laid out as the options say.
void send_answer(const Pending& pending) {
  const SimMdnsLayout layout = mdns.options->mdns_layout;
  const int host = kRecordSrv | kRecordTxt | kRecordA;
  int wanted = pending.wanted;
  std::vector<std::vector<unsigned char>> packets;
  if (wanted & kRecordPtr) {
    if (layout == SimMdnsLayout::Additional) {
      packets.push_back(packet(pending.id, kRecordPtr, host));
    } else if (layout == SimMdnsLayout::Answers) {
      packets.push_back(packet(pending.id, kRecordPtr | host, 0));
    } else if (layout == SimMdnsLayout::Split) {
      packets.push_back(packet(pending.id, kRecordPtr, 0));
      packets.push_back(packet(pending.id, host, 0));
    } else {
      packets.push_back(packet(pending.id, kRecordPtr, 0));
    }
    wanted &= ~(kRecordPtr | (layout == SimMdnsLayout::PtrOnly ? 0 : host));
  }
  if (wanted != 0) packets.push_back(packet(pending.id, wanted, 0));
  for (const std::vector<unsigned char>& bytes : packets) send_to(bytes, pending.to);
}

}  // namespace

int sim_mdns_start(const SimOptions& options, int http_port, bool tls) {
  mdns.options = &options;
  mdns.http_port = http_port;
  mdns.service = tls ? kServiceTls : kServicePlain;
  mdns.host = lower(options.mdns_host) + ".local";
  mdns.instance = options.mdns_name.empty() ? options.make_model : options.mdns_name;
  inet_pton(AF_INET, "127.0.0.1", &mdns.address);
  if (!options.listens.empty()) {
    in_addr a{};
    if (inet_pton(AF_INET, options.listens[0].host.c_str(), &a) == 1 && a.s_addr != INADDR_ANY) {
      mdns.address = a;
    }
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("quillet-scanner-sim: mDNS socket");
    return -1;
  }
  // Other responders and browsers share the port; each sets address reuse.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kMdnsPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq membership{};
  inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  unsigned char ttl = 255;  // RFC 6762 11: mDNS packets carry TTL 255
  unsigned char loop = 1;
  const char* failed = nullptr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) failed = "bind to port 5353";
  else if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
    failed = "join 224.0.0.251 on 127.0.0.1";
  // Without IP_MULTICAST_IF a datagram sent over lo carries the source 0.0.0.0.
  else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0)
    failed = "IP_MULTICAST_IF 127.0.0.1";
  else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    failed = "multicast options";
  if (failed != nullptr) {
    fprintf(stderr, "quillet-scanner-sim: mDNS: cannot %s: %s\n", failed, strerror(errno));
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  mdns.fd = fd;
  printf("quillet-scanner-sim: mDNS responder for \"%s\" (%s, port %d) on %s:%u\n",
         mdns.instance.c_str(), mdns.service, http_port, kGroup, kMdnsPort);
  return fd;
}

void sim_mdns_readable() {
  unsigned char data[kDatagram];
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(mdns.fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    int wanted = wanted_records(data, static_cast<size_t>(n));
    if (wanted == 0) continue;
    Pending answer;
    answer.when = now_ms() + kAnswerDelayMs;
    answer.wanted = wanted;
    answer.to.sin_family = AF_INET;
    answer.to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kGroup, &answer.to.sin_addr);
    // A query from a port other than 5353 gets a unicast answer from a
    // strict responder (Avahi, with --mdns-unicast); otherwise this one
    // multicasts every answer, because clients that send their query from
    // any port but listen only on the group would never hear it.
    if (mdns.options->mdns_unicast && ntohs(from.sin_port) != kMdnsPort) {
      answer.to = from;
      answer.id = static_cast<uint16_t>((data[0] << 8) | data[1]);
    }
    // One answer covers every like query that arrives before it goes out.
    bool pending = false;
    for (Pending& p : mdns.due) {
      if (p.to.sin_port == answer.to.sin_port && p.to.sin_addr.s_addr == answer.to.sin_addr.s_addr) {
        p.wanted |= wanted;
        pending = true;
      }
    }
    if (!pending) mdns.due.push_back(answer);
    if (mdns.options->verbose) fprintf(stderr, "quillet-scanner-sim: mDNS query for %s\n", mdns.service);
  }
}

long long sim_mdns_deadline_ms() {
  long long first = -1;
  for (const Pending& p : mdns.due) {
    if (first < 0 || p.when < first) first = p.when;
  }
  return first;
}

void sim_mdns_timer(long long now) {
  std::vector<Pending> later;
  for (const Pending& p : mdns.due) {
    if (p.when <= now) send_answer(p);
    else later.push_back(p);
  }
  mdns.due = later;
}
