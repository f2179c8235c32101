// The mDNS listen against datagrams sent on the group of the test's own
// network namespace: which datagrams list their sender, the duplicate test
// across searches, and the two early ends (Stop Scanning, Ctrl-D).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/reqwin.h"
#include "discovery/mdns.h"
#include "platform/signals.h"
#include "tests/support/mdns_peer.h"
#include "tests/support/netns_link.h"
#include "tests/support/ui_fixture.h"
#include "ui/gui.h"

namespace {

Bytes ptr_question_tail() { return {0x00, 0x0C, 0x00, 0x01}; }

struct DatagramCase {
  const char* what;
  const char* source;  // each peer has an address of its own on lo
  Bytes bytes;
  bool listed;
};

std::vector<DatagramCase> datagram_cases() {
  const Bytes label = {0x06, '_', 'u', 's', 'c', 'a', 'n'};
  // The answer to a service-type enumeration ("_services._dns-sd._udp.local"
  // PTR "_uscan._tcp.local") that another host asked for.
  Bytes target = mdns_name({"_uscan", "_tcp", "local"});
  Bytes services_answer = mdns_header_bytes(0x8400, 0, 1, 0, 0) +
                          mdns_name({"_services", "_dns-sd", "_udp", "local"}) + ptr_question_tail() +
                          Bytes{0x00, 0x00, 0x11, 0x94, 0x00, static_cast<unsigned char>(target.size())} + target;
  Bytes long_datagram = mdns_header_bytes(0x8400, 0, 1, 0, 0) + Bytes(1100, 0) + label + Bytes{0x04};
  return {
      {"a PTR answer for the scan service", "127.0.0.11", mdns_uscan_answer("Office"), true},
      {"a query for the service: answer count 0", "127.0.0.12",
       mdns_header_bytes(0, 1, 0, 0, 0) + mdns_name({"_uscan", "_tcp", "local"}) + ptr_question_tail(), false},
      {"a response whose label is in a record that is not an answer", "127.0.0.13",
       mdns_header_bytes(0x8400, 0, 0, 0, 1) + mdns_name({"_uscan", "_tcp", "local"}) + ptr_question_tail(),
       false},
      {"the label as the datagram's last bytes", "127.0.0.14", mdns_header_bytes(0x8400, 0, 1, 0, 0) + label,
       false},
      {"one byte after the label", "127.0.0.15", mdns_header_bytes(0x8400, 0, 1, 0, 0) + label + Bytes{0x04},
       true},
      {"a longer label that begins with _uscan", "127.0.0.16",
       mdns_header_bytes(0x8400, 0, 1, 0, 0) + mdns_name({"_uscanner", "_tcp", "local"}) + ptr_question_tail(),
       false},
      {"seven bytes", "127.0.0.17", {0x00, 0x00, 0x84, 0x00, 0x00, 0x01, 0x06}, false},
      {"an answer meant for another querier's question", "127.0.0.19", services_answer, true},
      {"the label at offset 0, its bytes standing where the answer count is", "127.0.0.20", label + Bytes{0x00},
       true},
      {"the label only past the first 1024 bytes", "127.0.0.21", long_datagram, false},
  };
}

class MdnsListen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_ui_start();
    platform_signals_init();
  }
  void SetUp() override {
    std::string why;
    if (netns_private(&why) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(reqwin_open(), 1);
  }
  void TearDown() override {
    if (ipobjects[ipobj_window] != nullptr) reqwin_close();
  }
};

// Sends `bytes` from `source` once.
void send_from(const char* source, const Bytes& bytes) {
  int sock = mdns_sender_open(source);
  ASSERT_GE(sock, 0) << source;
  EXPECT_EQ(mdns_send(sock, bytes), 1) << source;
  close(sock);
}

constexpr const char* kLastPeer = "127.0.0.254";  // its row shows that all before it were read

TEST_F(MdnsListen, DatagramsListTheirSenderOnlyWhenTheyHoldTheLabelAsAnAnswer) {
  const std::vector<DatagramCase> cases = datagram_cases();
  std::vector<std::string> expected;
  int32_t expected_count = 0;
  for (const DatagramCase& c : cases) {
    if (c.listed) {
      expected.emplace_back(c.source);
      expected_count++;
    }
  }
  expected.emplace_back(kLastPeer);
  // The first scanner answers twice more: counted each time, listed once.
  expected_count += 3;

  bool sent = false;
  MdnsDriver driver(
      [&](int64_t) {
        if (sent) return;
        sent = true;
        for (const DatagramCase& c : cases) send_from(c.source, c.bytes);
        send_from("127.0.0.11", mdns_uscan_answer("Office"));
        send_from("127.0.0.11", mdns_uscan_answer("Office"));
        send_from(kLastPeer, mdns_uscan_answer("Last"));
      },
      [](int64_t) { return mdns_found_has(kLastPeer) == 1; }, MdnsStop::kCtrlD);
  int32_t count = multicast_listener();

  ASSERT_EQ(driver.saw_query(), 1) << "the query never reached the group";
  std::vector<std::string> rows = mdns_found_rows();
  EXPECT_EQ(rows, expected);
  for (const DatagramCase& c : cases) {
    bool listed = std::find(rows.begin(), rows.end(), c.source) != rows.end();
    EXPECT_EQ(listed, c.listed) << c.what;
  }
  EXPECT_EQ(count, expected_count);
}

TEST_F(MdnsListen, TheQueryLeavesFromPort5353WithTheFixedBytes) {
  std::vector<std::pair<std::string, int>> seen;  // source port of each 35-byte query
  int watcher = mdns_watcher_open();
  ASSERT_GE(watcher, 0);
  MdnsDriver driver(
      [&](int64_t) {
        unsigned char buffer[64];
        struct sockaddr_in sender;
        socklen_t length = sizeof sender;
        ssize_t n;
        while ((n = recvfrom(watcher, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr*>(&sender),
                             &length)) > 0) {
          if (n == kQueryLength && memcmp(buffer, databuf, kQueryLength) == 0) {
            seen.emplace_back("query", ntohs(sender.sin_port));
          }
        }
      },
      [&](int64_t) { return !seen.empty(); }, MdnsStop::kStopButton);
  reqwin_search();
  close(watcher);

  const unsigned char expected[kQueryLength] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x06, 0x5F, 0x75, 0x73, 0x63, 0x61,
                                                0x6E, 0x04, 0x5F, 0x74, 0x63, 0x70, 0x05, 0x6C, 0x6F,
                                                0x63, 0x61, 0x6C, 0x00, 0x00, 0x0C, 0x00, 0x01};
  EXPECT_EQ(memcmp(databuf, expected, sizeof expected), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, 5353);
}

TEST_F(MdnsListen, SearchShowsItsStateAndStopScanningEndsItAndFreesThePort) {
  std::string status_during;
  {
    MdnsDriver driver([&](int64_t) { status_during = ui_get_text(objects[obj_status]); },
                      [](int64_t) { return true; }, MdnsStop::kStopButton);
    reqwin_search();
    EXPECT_EQ(driver.saw_query(), 1);
  }
  EXPECT_EQ(status_during, "Serching For Scanners");
  EXPECT_EQ(std::string(ui_get_text(objects[obj_status])), "Idle");
  EXPECT_TRUE(mdns_found_rows().empty());

  // The listening socket is closed (and so is the driver's): the port can
  // be bound again without address reuse.
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(5353);
  local.sin_addr.s_addr = inet_addr("224.0.0.251");
  EXPECT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local), 0) << strerror(errno);
  close(sock);
}

TEST_F(MdnsListen, ASecondSearchListsOnlyAddressesNotYetShown) {
  // A row typed earlier in this opening of the window.
  ui_listview_detach(ipobjects[ipobj_found_list]);
  add_scannersearch_to_listbrowser("127.0.0.40");
  ui_listview_attach(ipobjects[ipobj_found_list], listbrowser_searchscanner);

  // Each search ends once its own last peer is listed.
  auto search_with = [](std::vector<const char*> peers, const char* last) {
    bool sent = false;
    MdnsDriver driver(
        [&](int64_t) {
          if (sent) return;
          sent = true;
          for (const char* peer : peers) send_from(peer, mdns_uscan_answer(peer));
          send_from(last, mdns_uscan_answer("Last"));
        },
        [last](int64_t) { return mdns_found_has(last) == 1; }, MdnsStop::kStopButton);
    reqwin_search();
    ASSERT_EQ(driver.saw_query(), 1);
  };
  search_with({"127.0.0.41", "127.0.0.40"}, "127.0.0.250");
  search_with({"127.0.0.41", "127.0.0.42", "127.0.0.40"}, "127.0.0.251");

  EXPECT_EQ(mdns_found_rows(), (std::vector<std::string>{"127.0.0.40", "127.0.0.41", "127.0.0.250", "127.0.0.42",
                                                         "127.0.0.251"}));
}

}  // namespace
