// The search against a real third-party mDNS responder: avahi-daemon in
// namespaces of its own, joined to the test's namespace by a veth pair and
// a bridge (tests/support/netns_link.h). Avahi answers a query from port
// 5353 on the group, so these tests show that the program's query leaves
// from that port and that the listener hears the answers; and that the
// services of one host (HTTPS on 443, HTTP on another port and root) are
// rows of their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/reqwin.h"
#include "discovery/mdns.h"
#include "platform/signals.h"
#include "tests/support/mdns_peer.h"
#include "tests/support/netns_link.h"
#include "tests/support/ui_fixture.h"

namespace {

constexpr int64_t kListedWithinMs = 2000;  // the scanner must be listed this soon after the query

std::string g_skip;          // why the suite cannot run here, or empty
std::string g_failure;       // why the responder link could not be made, or empty
AvahiResponder g_first;      // runs for the whole suite

// True when this process is root of the machine, not only of a user
// namespace: then a responder that does not come up is a failure.
bool machine_root() {
  FILE* map = fopen("/proc/self/uid_map", "r");
  if (map == nullptr) return false;
  unsigned long inside = 1, outside = 1, count = 0;
  int fields = fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
  fclose(map);
  return fields == 3 && inside == 0 && outside == 0;
}

// The answers a search heard from `address` (datagrams with answers).
int answers_from(const std::vector<MdnsHeard>& heard, const std::string& address) {
  int n = 0;
  for (const MdnsHeard& one : heard) {
    if (one.source == address && one.answers > 0) n++;
  }
  return n;
}

// The responders in the order of their first answers.
std::vector<std::string> first_answer_order(const std::vector<MdnsHeard>& heard,
                                            const std::vector<std::string>& responders) {
  std::vector<std::string> order;
  for (const MdnsHeard& one : heard) {
    if (one.answers == 0) continue;
    for (const std::string& r : responders) {
      if (one.source == r && std::find(order.begin(), order.end(), r) == order.end()) order.push_back(r);
    }
  }
  return order;
}

class AvahiSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (netns_avahi_usable(&g_skip) == 0) return;
    test_ui_start();
    platform_signals_init();
    std::string why;
    if (netns_link_up(&why) == 0 || netns_avahi_start(1, &g_first, &why) == 0) g_failure = why;
  }
  static void TearDownTestSuite() { netns_avahi_stop(&g_first); }

  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    if (!g_failure.empty()) {
      if (machine_root()) FAIL() << g_failure;
      GTEST_SKIP() << "no responder namespaces here: " << g_failure;
    }
    ASSERT_EQ(reqwin_open(), 1);
  }
  void TearDown() override {
    if (ipobjects[ipobj_window] != nullptr) reqwin_close();
    netns_avahi_stop(&second_);
  }

  // Starts the second responder (stopped again after the test).
  void start_second() {
    std::string why;
    ASSERT_EQ(netns_avahi_start(2, &second_, &why), 1) << why;
  }

  AvahiResponder second_;
};

TEST_F(AvahiSearch, TheScannerIsListedSoonAfterTheQueryAndOnceHoweverOftenItAnswers) {
  // A second querier on the link asks twice more during the listen, after
  // the first look at the list, and the responder answers each time on the
  // group.
  int other_querier = mdns_watcher_open();
  ASSERT_GE(other_querier, 0);
  struct sockaddr_in group;
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  group.sin_addr.s_addr = inet_addr("224.0.0.251");
  int asked = 0;
  const int64_t ask_at[] = {kListedWithinMs + 100, kListedWithinMs + 1600};

  std::vector<std::string> rows_soon;
  bool snapshot = false;
  MdnsDriver driver(
      [&](int64_t since) {
        if (!snapshot && since >= kListedWithinMs) {
          snapshot = true;
          rows_soon = mdns_found_rows();
        }
        if (asked < 2 && since >= ask_at[asked]) {
          asked++;
          sendto(other_querier, databuf, kQueryLength, 0, reinterpret_cast<struct sockaddr*>(&group),
                 sizeof group);
        }
      },
      [&](int64_t since) { return snapshot && since >= kListedWithinMs + 3000; }, MdnsStop::kCtrlD);
  int32_t count = reqwin_listen();
  close(other_querier);

  ASSERT_EQ(driver.saw_query(), 1);
  EXPECT_EQ(rows_soon, std::vector<std::string>{g_first.address});
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{g_first.address});
  // Every answer was counted, though the scanner is listed once.
  int answers = answers_from(driver.heard(), g_first.address);
  printf("answers from the responder: %d, counted: %d\n", answers, count);
  EXPECT_GE(answers, 2);
  EXPECT_EQ(count, answers);
  // The program's own query came back to it from its own address and was
  // not taken for an answer.
  bool own_query_back = false;
  for (const MdnsHeard& one : driver.heard()) {
    if (one.source == kNetnsListenerAddress && one.answers == 0) own_query_back = true;
  }
  EXPECT_TRUE(own_query_back);
}

TEST_F(AvahiSearch, TwoRespondersGiveTwoRowsInTheOrderOfTheirFirstAnswers) {
  start_second();
  MdnsDriver driver(nullptr, [](int64_t since) { return since >= kListedWithinMs; }, MdnsStop::kStopButton);
  reqwin_search();
  ASSERT_EQ(driver.saw_query(), 1);
  std::vector<std::string> order = first_answer_order(driver.heard(), {g_first.address, second_.address});
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(mdns_found_rows(), order);
}

TEST_F(AvahiSearch, ASecondSearchInTheSameWindowListsOnlyNewAddresses) {
  {
    MdnsDriver driver(nullptr, [](int64_t since) { return since >= kListedWithinMs; }, MdnsStop::kStopButton);
    reqwin_search();
    ASSERT_EQ(driver.saw_query(), 1);
  }
  ASSERT_EQ(mdns_found_rows(), std::vector<std::string>{g_first.address});

  start_second();
  MdnsDriver driver(nullptr, [](int64_t since) { return since >= kListedWithinMs; }, MdnsStop::kStopButton);
  reqwin_search();
  ASSERT_EQ(driver.saw_query(), 1);
  EXPECT_EQ(answers_from(driver.heard(), g_first.address), 1) << "the first responder answered again";
  EXPECT_EQ(mdns_found_rows(), (std::vector<std::string>{g_first.address, second_.address}));
}

// Two more services on the second responder: HTTPS on 443 and HTTP on
// 8080 at another root, each with its make and model.
std::string more_services(int index) {
  return "<?xml version=\"1.0\" standalone='no'?>\n"
         "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
         "<service-group>\n"
         "  <name>Test More " + std::to_string(index) + "</name>\n"
         "  <service>\n"
         "    <type>_uscans._tcp</type>\n"
         "    <port>443</port>\n"
         "    <txt-record>rs=eSCL</txt-record>\n"
         "    <txt-record>ty=Secure Scanner</txt-record>\n"
         "  </service>\n"
         "  <service>\n"
         "    <type>_uscan._tcp</type>\n"
         "    <port>8080</port>\n"
         "    <txt-record>rs=/scan/second/</txt-record>\n"
         "    <txt-record>ty=Second Root</txt-record>\n"
         "    <txt-record>UUID=4509a320-00a0-008f-00b6-002507510eca</txt-record>\n"
         "  </service>\n"
         "</service-group>\n";
}

TEST_F(AvahiSearch, AnHttpsServiceOn443AndAnotherPortAndRootAreRowsOfTheirOwn) {
  start_second();
  std::string why;
  ASSERT_EQ(mdns_avahi_publish(&second_, "more.service", more_services(2), &why), 1) << why;
  const std::string host = second_.address;
  std::vector<std::string> expected = {g_first.address, host, "https://" + host + "/eSCL",
                                       "http://" + host + ":8080/scan/second"};
  std::sort(expected.begin(), expected.end());

  MdnsDriver driver(
      nullptr,
      [&](int64_t since) { return mdns_found_rows().size() >= expected.size() || since >= 3 * kListedWithinMs; },
      MdnsStop::kStopButton);
  reqwin_search();
  ASSERT_EQ(driver.saw_query(), 1);
  std::vector<std::string> rows = mdns_found_rows();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, expected);
}

}  // namespace
