// Scanner discovery by multicast DNS: one PTR query for "_uscan._tcp.local"
// and a listen of about a minute on 224.0.0.251 port 5353.
//
// An answer counts when a datagram arriving on the group
//   - is at least 8 bytes long,
//   - has a non-zero answer count in bytes 6 and 7, and
//   - holds the service label 06 "_uscan" at some offset from 0 to n - 8
//     (so at least one byte follows the label).
// Nothing else of the message is parsed: the scanner is known by the
// datagram's source address alone, and its name, port and eSCL version are
// learnt from its capabilities document when the user adds it.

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

#include "app/reqwin.h"
#include "app/settings.h"
#include "platform/signals.h"
#include "ui/toolkit.h"

const unsigned char databuf[kQueryLength] = {
    0x00, 0x00,                                      // identifier 0
    0x00, 0x00,                                      // standard query, no flags
    0x00, 0x01,                                      // one question
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // no records
    0x06, '_', 'u', 's', 'c', 'a', 'n',              // "_uscan"
    0x04, '_', 't', 'c', 'p',                        // "_tcp"
    0x05, 'l', 'o', 'c', 'a', 'l',                   // "local"
    0x00,                                            // end of the name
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
constexpr int kAddressTextSize = INET_ADDRSTRLEN;  // "255.255.255.255" + 1 for the NUL

const unsigned char kServiceLabel[kServiceLabelSize] = {0x06, '_', 'u', 's', 'c', 'a', 'n'};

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

// 1 when a row of the found list already shows `address`.
int found_list_has(const char* address) {
  for (UiRow* row = ui_list_first(listbrowser_searchscanner); row != nullptr; row = ui_row_next(row)) {
    if (strcmp(ui_row_text(row), address) == 0) return 1;
  }
  return 0;
}

// Looks at one received datagram of `length` bytes from `sender`; returns 1
// when it names the service, after listing the sender if it is new.
int take_datagram(const unsigned char* data, int length, const struct sockaddr_in& sender) {
  int header_bytes = length < kMdnsHeaderSize ? length : kMdnsHeaderSize;
  memset(mdns_header, 0, sizeof mdns_header);
  memcpy(mdns_header, data, static_cast<size_t>(header_bytes));

  // Queries carry no answers; the program's own query, looped back to this
  // socket by the system, is dropped here.
  int answers = (mdns_header[6] << 8) | mdns_header[7];
  if (answers == 0) return 0;

  for (int i = 0; i < length - kServiceLabelSize; i++) {
    if (comp_arr(data + i, kServiceLabelSize) != 1) continue;
    char address[kAddressTextSize];
    if (inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address) != nullptr &&
        found_list_has(address) == 0) {
      Object list = ipobjects[ipobj_found_list];
      ui_listview_detach(list);
      add_scannersearch_to_listbrowser(address);
      ui_listview_attach(list, listbrowser_searchscanner);
    }
    return 1;
  }
  return 0;
}

// One tick of the system clock, after which the toolkit delivers the input
// that came meanwhile and paints.
void pause_one_tick() {
  struct timespec tick = {0, kTickNs};
  while (nanosleep(&tick, &tick) != 0 && errno == EINTR) {
  }
  ui_pump();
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
  unsigned char buffer[kReceiveBufferSize];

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

    struct sockaddr_in sender;
    socklen_t sender_length = sizeof sender;
    ssize_t n = recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr*>(&sender),
                         &sender_length);
    if (n > 0) found += take_datagram(buffer, static_cast<int>(n), sender);

    pause_one_tick();
    // The toolkit reports a click only as an event; a click since the
    // previous cycle counts as the button being pressed.
    if (ui_button_clicked(ipobjects[ipobj_stop_button]) == 1) break;
    int ctrl_d = platform_take_ctrl_d();
    uint64_t elapsed = static_cast<uint64_t>(getSysTime() - start) / 1000000u;
    if (ctrl_d == 1 || elapsed > static_cast<uint64_t>(kListenSeconds)) break;
  }

  close(sock);
  return found;
}

int mdns_take_datagram(const unsigned char* data, int length, const struct sockaddr_in* sender) {
  return take_datagram(data, length, *sender);
}

int64_t getSysTime() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

int16_t comp_arr(const unsigned char* data, int size) {
  for (int i = 0; i < size && i < kServiceLabelSize; i++) {
    if (data[i] != kServiceLabel[i]) return 0;
  }
  return 1;
}
