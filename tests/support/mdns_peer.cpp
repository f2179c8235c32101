/*
 * Builds DNS messages byte by byte, exchanges them with the mDNS group, and steers a running
 * search from a Qt timer. The small builders feed mdns_record, whose records mdns_announcement
 * joins into one message for mdns_send. A watcher socket read by mdns_watcher_drain serves both
 * MdnsDriver, which waits for the program's query, and mdns_avahi_publish, which waits for a
 * responder to fall silent. Both take their times from mdns_now_ms, a monotonic clock, so changes
 * to the system time do not disturb the waits.
 */
#include "tests/support/mdns_peer.h"

#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/reqwin.h"
#include "discovery/mdns.h"

namespace {

// High byte first, the order DNS uses on the wire: 4500 (0x1194) goes out as 0x11, 0x94.
void put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value & 0xFF));
}

struct sockaddr_in group_address() {
  struct sockaddr_in group;
  memset(&group, 0, sizeof group);
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  group.sin_addr.s_addr = inet_addr("224.0.0.251");
  return group;
}

}  // namespace

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes mdns_header_bytes(uint16_t flags, uint16_t questions, uint16_t answers, uint16_t authority,
                        uint16_t additional) {
  Bytes out;
  put16(out, 0);
  put16(out, flags);
  put16(out, questions);
  put16(out, answers);
  put16(out, authority);
  put16(out, additional);
  return out;
}

Bytes mdns_name(const std::vector<std::string>& labels) {
  Bytes out;
  for (const std::string& label : labels) {
    out.push_back(static_cast<unsigned char>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

Bytes mdns_uscan_answer(const std::string& instance) {
  Bytes out = mdns_header_bytes(0x8400, 0, 1, 0, 0) + mdns_name({"_uscan", "_tcp", "local"});
  put16(out, 12);      // PTR
  put16(out, 0x0001);  // IN
  put16(out, 0);       // TTL 4500 s
  put16(out, 4500);
  // The data length counts the encoded name with its length bytes and final 0: for "Office" that
  // is 7 + 7 + 5 + 6 + 1 = 26.
  Bytes target = mdns_name({instance, "_uscan", "_tcp", "local"});
  put16(out, static_cast<uint16_t>(target.size()));
  return out + target;
}

Bytes mdns_record(const Bytes& name, uint16_t type, uint32_t ttl, const Bytes& rdata) {
  Bytes out = name;
  put16(out, type);
  put16(out, 0x0001);
  put16(out, static_cast<uint16_t>(ttl >> 16));
  put16(out, static_cast<uint16_t>(ttl & 0xFFFF));
  put16(out, static_cast<uint16_t>(rdata.size()));
  return out + rdata;
}

Bytes mdns_srv_data(uint16_t port, const Bytes& target) {
  Bytes out;
  put16(out, 0);
  put16(out, 0);
  put16(out, port);
  return out + target;
}

Bytes mdns_txt_data(const std::vector<std::string>& strings) {
  Bytes out;
  for (const std::string& one : strings) {
    out.push_back(static_cast<unsigned char>(one.size()));
    out.insert(out.end(), one.begin(), one.end());
  }
  if (out.empty()) out.push_back(0);  // an empty TXT record holds one empty string
  return out;
}

Bytes mdns_a_data(const char* address) {
  struct in_addr parsed;
  inet_pton(AF_INET, address, &parsed);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&parsed.s_addr);
  return Bytes(bytes, bytes + 4);
}

Bytes mdns_instance_name(const MdnsInstance& one) { return mdns_name({one.instance, one.type, "_tcp", "local"}); }
Bytes mdns_type_name(const MdnsInstance& one) { return mdns_name({one.type, "_tcp", "local"}); }
Bytes mdns_host_name(const MdnsInstance& one) { return mdns_name({one.host, "local"}); }

Bytes mdns_announcement(const MdnsInstance& one) {
  // The header's counts must match the records that follow, one answer (PTR, 12) and three
  // additional ones (SRV 33, TXT 16, A 1), because a reader walks the message by them.
  return mdns_header_bytes(0x8400, 0, 1, 0, 3) +
         mdns_record(mdns_type_name(one), 12, one.ttl, mdns_instance_name(one)) +
         mdns_record(mdns_instance_name(one), 33, one.ttl, mdns_srv_data(one.port, mdns_host_name(one))) +
         mdns_record(mdns_instance_name(one), 16, one.ttl, mdns_txt_data(one.txt)) +
         mdns_record(mdns_host_name(one), 1, one.ttl, mdns_a_data(one.address.c_str()));
}

int mdns_sender_open(const char* source) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return -1;
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(source);
  // The port stays 0, so the kernel picks a free one. The bind fixes the source address that
  // receivers see, and IP_MULTICAST_IF sends group traffic out through the interface that has this
  // address.
  struct in_addr interface_address = local.sin_addr;
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

int mdns_send(int sock, const Bytes& bytes) {
  struct sockaddr_in group = group_address();
  ssize_t sent = sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&group),
                        sizeof group);
  return sent == static_cast<ssize_t>(bytes.size()) ? 1 : 0;
}

int mdns_watcher_open() {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return -1;
  int reuse = 1;
  struct sockaddr_in local = group_address();
  struct ip_mreq membership;
  membership.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  // Address reuse has to be set before the bind to let several sockets share port 5353. Joining
  // with INADDR_ANY leaves the choice of interface to the routing table. Non-blocking mode is what
  // lets mdns_watcher_drain return once nothing is waiting.
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
      fcntl(sock, F_SETFL, O_NONBLOCK) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

int mdns_watcher_drain(int sock, std::vector<MdnsHeard>* heard) {
  int saw_query = 0;
  unsigned char buffer[2048];
  for (;;) {
    struct sockaddr_in sender;
    socklen_t length = sizeof sender;
    ssize_t n = recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr*>(&sender), &length);
    if (n < 0) break;
    if (n == datalen && memcmp(buffer, databuf, static_cast<size_t>(datalen)) == 0) saw_query = 1;
    if (heard != nullptr) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
      // Bytes 6 and 7 of the DNS header hold the answer count, so 00 01 is 1. A datagram under 8
      // bytes counts as 0, since the buffer may still hold bytes of an earlier one.
      int answers = n >= 8 ? (buffer[6] << 8) | buffer[7] : 0;
      heard->push_back({text, answers});
    }
  }
  return saw_query;
}

int mdns_found_has(const char* address) {
  for (UiRow* row = ui_list_first(listbrowser_searchscanner); row != nullptr; row = ui_row_next(row)) {
    if (strcmp(ui_row_text(row), address) == 0) return 1;
  }
  return 0;
}

std::vector<std::string> mdns_found_rows() {
  std::vector<std::string> rows;
  for (UiRow* row = ui_list_first(listbrowser_searchscanner); row != nullptr; row = ui_row_next(row)) {
    rows.emplace_back(ui_row_text(row));
  }
  return rows;
}

int64_t mdns_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

MdnsDriver::MdnsDriver(std::function<void(int64_t)> on_query, std::function<bool(int64_t)> done, MdnsStop stop)
    : on_query_(std::move(on_query)), done_(std::move(done)), stop_(stop) {
  // If this fails, watcher_ is -1 and tick() returns at once: the driver then neither calls the
  // test's functions nor ends the listen.
  watcher_ = mdns_watcher_open();
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, [this] { tick(); });
  timer->start(5);
  timer_ = timer;
}

MdnsDriver::~MdnsDriver() {
  // The timer's callback holds `this`, so the timer goes before the socket and the members it
  // uses.
  delete static_cast<QTimer*>(timer_);
  if (watcher_ >= 0) close(watcher_);
}

void MdnsDriver::tick() {
  if (stopped_ || watcher_ < 0) return;
  // Each tick drains the socket to fill heard_, but only the first sighting sets query_ms_, so a
  // repeated query does not move the zero point of `since`.
  if (mdns_watcher_drain(watcher_, &heard_) == 1 && query_ms_ < 0) query_ms_ = mdns_now_ms();
  if (query_ms_ < 0) return;
  int64_t since = mdns_now_ms() - query_ms_;
  if (on_query_) on_query_(since);
  if (!done_(since)) return;
  // Set before the stop is sent, so that a tick arriving while the stop is handled cannot send a
  // second one.
  stopped_ = true;
  if (stop_ == MdnsStop::kCtrlD) {
    raise(SIGUSR1);
  } else {
    ui_button_press(ipobjects[ipobj_stop_button]);
  }
}

int mdns_avahi_publish(AvahiResponder* responder, const std::string& file_name, const std::string& xml,
                       std::string* why) {
  constexpr int kQuietMs = 2500;        // longer than any gap between Avahi's announcements
  constexpr int kLimitMs = 30000;       // a responder that takes longer has failed
  {
    // The enclosing scope closes the file, and so flushes it, before SIGHUP makes the daemon read
    // it.
    std::ofstream out(responder->dir + "/services/" + file_name);
    out << xml;
    if (!out) {
      *why = "cannot write " + file_name;
      return 0;
    }
  }
  int watcher = mdns_watcher_open();
  if (watcher < 0) {
    *why = "cannot listen on the mDNS group";
    return 0;
  }
  // The watcher is already open here, so the first announcement after the reload is not missed. A
  // pid of 0 or less must not reach kill, which would signal a process group instead.
  if (responder->daemon <= 0 || kill(responder->daemon, SIGHUP) != 0) {
    close(watcher);
    *why = "the responder does not run";
    return 0;
  }
  int64_t begin = mdns_now_ms();
  int64_t last_heard = -1;
  while (mdns_now_ms() - begin < kLimitMs) {
    std::vector<MdnsHeard> heard;
    mdns_watcher_drain(watcher, &heard);
    for (const MdnsHeard& one : heard) {
      // Only datagrams with answers from this responder restart the quiet period; its plain
      // queries do not. With the last answer at 1400 ms the function returns at about 3900 ms.
      // Until one answer has come, last_heard stays -1 and silence does not count as success.
      if (one.source == responder->address && one.answers > 0) last_heard = mdns_now_ms();
    }
    if (last_heard >= 0 && mdns_now_ms() - last_heard >= kQuietMs) {
      close(watcher);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(watcher);
  *why = "the responder did not announce " + file_name;
  return 0;
}
