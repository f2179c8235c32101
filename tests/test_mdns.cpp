// The mDNS listen against datagrams sent on the group of the test's own
// network namespace: which responses list a service, the question for a
// missing record, the cap on the found list, a flood of lone PTRs beside a
// scanner, a forged loopback address from a network interface beside the
// simulator on lo, the duplicate test across searches, and the two early
// ends (Stop Scanning, Ctrl-D).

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
#include "tests/test_sim_support.h"
#include "ui/gui.h"

namespace {

// The tests build DNS messages byte by byte, send them from loopback addresses while a search
// runs, and compare the rows that the search leaves in the found list. Each test first makes a
// driver with two functions, one that sends or watches and one that says when to stop, and then
// starts the search, which the driver ends by a key or a button. The driver must therefore exist
// before the search is called. The request window and its list are shared state, opened anew for
// each test. The four bytes here are type 12 (PTR) and class 1 (IN), which follow the name in a
// question and in a record alike.
Bytes ptr_question_tail() { return {0x00, 0x0C, 0x00, 0x01}; }

// A scanner announced from `source` with its own address there.
MdnsInstance scanner_at(const char* source, const char* instance) {
  // Service type, port and lifetime keep the defaults of the struct; a case overrides just what it
  // is about.
  MdnsInstance one;
  one.instance = instance;
  one.host = std::string("host-") + instance;
  one.address = source;
  one.txt = {"txtvers=1", "rs=eSCL", std::string("ty=") + instance};
  return one;
}

// The row and the count are kept apart because they can differ: an answer split over two datagrams
// gives one row but counts twice.
struct DatagramCase {
  const char* what;
  const char* source;  // each peer has an address of its own on lo
  std::vector<Bytes> datagrams;
  const char* row;     // the row it gives, or nullptr
  int named;           // datagrams that name a service
};

std::vector<DatagramCase> datagram_cases() {
  // The answer to a service-type enumeration ("_services._dns-sd._udp.local"
  // PTR "_uscan._tcp.local") that another host asked for.
  Bytes target = mdns_name({"_uscan", "_tcp", "local"});
  // Flags 0x8400 mark an authoritative response, and the four counts after them are questions,
  // answers, authority and additional records. After the type and class come the lifetime, 0x1194
  // or 4500 seconds, and the two-byte length of the target. Its high byte is fixed at 0, so the
  // target must stay under 256 bytes; here it takes 7 + 5 + 6 + 1 = 19.
  Bytes services_answer = mdns_header_bytes(0x8400, 0, 1, 0, 0) +
                          mdns_name({"_services", "_dns-sd", "_udp", "local"}) + ptr_question_tail() +
                          Bytes{0x00, 0x00, 0x11, 0x94, 0x00, static_cast<unsigned char>(target.size())} + target;
  MdnsInstance https = scanner_at("127.0.0.15", "Secure");
  https.type = "_uscans";
  https.port = 443;
  // The expected row names only what departs from the defaults. Port 80 with root eSCL gives the
  // bare address, HTTPS on 443 needs no port, and this service shows both its port and its root.
  MdnsInstance other_port = scanner_at("127.0.0.16", "Other");
  other_port.port = 8080;
  other_port.txt = {"rs=scan", "ty=Other"};
  MdnsInstance goodbye = scanner_at("127.0.0.14", "Gone");
  // A lifetime of zero withdraws a record, so this answer must give no row and must not be
  // counted.
  goodbye.ttl = 0;
  // Past the first 1024 bytes: a TXT record of another service first.
  Bytes padding_txt = mdns_record(mdns_name({"Printer", "_ipp", "_tcp", "local"}), 16, 4500,
                                  mdns_txt_data({std::string(255, 'a'), std::string(255, 'b'), std::string(255, 'c'),
                                                 std::string(255, 'd'), std::string(200, 'e')}));
  MdnsInstance far = scanner_at("127.0.0.21", "Far");
  Bytes far_whole = mdns_announcement(far);
  // The padding strings alone take 4 * 256 + 201 = 1225 bytes with their length bytes, so the
  // scanner's records start beyond 1024. Its own 12-byte header is dropped, and the new one counts
  // 2 answers and 3 additional records for the whole message. Joining them like this needs names
  // written out in full, since compression offsets count from the start of the message.
  Bytes long_datagram = mdns_header_bytes(0x8400, 0, 2, 0, 3) + padding_txt + Bytes(far_whole.begin() + 12, far_whole.end());
  MdnsInstance split = scanner_at("127.0.0.18", "Split");
  // The PTR record travels alone, so the listener has to remember the instance until the second
  // datagram brings its port, text and address.
  Bytes split_ptr = mdns_header_bytes(0x8400, 0, 1, 0, 0) +
                    mdns_record(mdns_type_name(split), 12, 4500, mdns_instance_name(split));
  Bytes split_rest = mdns_header_bytes(0x8400, 0, 3, 0, 0) +
                     mdns_record(mdns_instance_name(split), 33, 4500, mdns_srv_data(80, mdns_host_name(split))) +
                     mdns_record(mdns_instance_name(split), 16, 4500, mdns_txt_data(split.txt)) +
                     mdns_record(mdns_host_name(split), 1, 4500, mdns_a_data(split.address.c_str()));
  MdnsInstance in_authority = scanner_at("127.0.0.13", "Probe");
  Bytes probe = mdns_announcement(in_authority);
  // Just the low bytes of the three counts change. The records stay where they are, because the
  // counts alone decide which section a record belongs to.
  probe[7] = 0;   // no answers, no additional records:
  probe[9] = 4;   // all four stand in the authority section
  probe[11] = 0;
  return {
      {"a whole answer: PTR, SRV, TXT and A", "127.0.0.11", {mdns_announcement(scanner_at("127.0.0.11", "Office"))},
       "127.0.0.11", 1},
      {"a query for the service", "127.0.0.12",
       {mdns_header_bytes(0, 1, 0, 0, 0) + mdns_name({"_uscan", "_tcp", "local"}) + ptr_question_tail()}, nullptr, 0},
      {"every record in the authority section", "127.0.0.13", {probe}, nullptr, 0},
      {"a goodbye", "127.0.0.14", {mdns_announcement(goodbye)}, nullptr, 0},
      {"an HTTPS service on 443", "127.0.0.15", {mdns_announcement(https)}, "https://127.0.0.15/eSCL", 1},
      {"another port and root", "127.0.0.16", {mdns_announcement(other_port)}, "http://127.0.0.16:8080/scan", 1},
      {"an answer meant for another querier's question", "127.0.0.19", {services_answer}, nullptr, 0},
      {"records past the first 1024 bytes", "127.0.0.21", {long_datagram}, "127.0.0.21", 1},
      {"the PTR and the rest in two datagrams", "127.0.0.18", {split_ptr, split_rest}, "127.0.0.18", 2},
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
    // The tests send to the multicast group and bind its port, so they run only in a network
    // namespace of their own and are skipped where none can be made.
    if (netns_private(&why) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(reqwin_open(), 1);
  }
  void TearDown() override {
    // This runs after a skipped or failed SetUp too, when there may be no window to close.
    if (ipobjects[ipobj_window] != nullptr) reqwin_close();
  }
};

// Sends `bytes` from `source` once.
void send_from(const char* source, const Bytes& bytes) {
  // A socket for each call lets every datagram choose its own source address. A failed open leaves
  // this helper, and the calling test goes on.
  int sock = mdns_sender_open(source);
  ASSERT_GE(sock, 0) << source;
  EXPECT_EQ(mdns_send(sock, bytes), 1) << source;
  close(sock);
}

constexpr const char* kLastPeer = "127.0.0.254";  // its row shows that all before it were read

TEST_F(MdnsListen, ResponsesListTheServicesTheyDescribeOnce) {
  const std::vector<DatagramCase> cases = datagram_cases();
  std::vector<std::string> expected;
  int32_t expected_count = 0;
  for (const DatagramCase& c : cases) {
    if (c.row != nullptr) expected.emplace_back(c.row);
    expected_count += c.named;
  }
  expected.emplace_back(kLastPeer);
  // The first scanner answers twice more: counted each time, listed once.
  expected_count += 3;
  const Bytes office = mdns_announcement(scanner_at("127.0.0.11", "Office"));

  bool sent = false;
  MdnsDriver driver(
      [&](int64_t) {
        if (sent) return;
        sent = true;
        for (const DatagramCase& c : cases) {
          for (const Bytes& d : c.datagrams) send_from(c.source, d);
        }
        send_from("127.0.0.11", office);
        send_from("127.0.0.11", office);
        send_from(kLastPeer, mdns_announcement(scanner_at(kLastPeer, "Last")));
      },
      [](int64_t) { return mdns_found_has(kLastPeer) == 1; }, MdnsStop::kCtrlD);
  int32_t count = reqwin_listen();

  ASSERT_EQ(driver.saw_query(), 1) << "the query never reached the group";
  EXPECT_EQ(mdns_found_rows(), expected);
  EXPECT_EQ(count, expected_count);
}

TEST_F(MdnsListen, AnAnswerWithoutTheAddressIsAskedForOnTheGroupAndTheReplyCompletesIt) {
  MdnsInstance one = scanner_at("127.0.0.31", "Asked");
  one.port = 9095;
  // The header announces one answer and two additional records, since the A record is left out.
  Bytes without_a = mdns_header_bytes(0x8400, 0, 1, 0, 2) +
                    mdns_record(mdns_type_name(one), 12, 4500, mdns_instance_name(one)) +
                    mdns_record(mdns_instance_name(one), 33, 4500, mdns_srv_data(one.port, mdns_host_name(one))) +
                    mdns_record(mdns_instance_name(one), 16, 4500, mdns_txt_data(one.txt));
  // The host's address differs from the sender's, so the row shows that
  // the reply, not the sender, gave it.
  Bytes a_reply = mdns_header_bytes(0x8400, 0, 1, 0, 0) +
                  mdns_record(mdns_host_name(one), 1, 120, mdns_a_data("127.0.0.32"));
  const Bytes host = mdns_host_name(one);
  // Opened before the search starts, so that no question can go by unheard.
  int asker = mdns_watcher_open();
  ASSERT_GE(asker, 0);
  bool sent = false;
  int questions = 0;
  MdnsDriver driver(
      [&](int64_t) {
        if (!sent) {
          sent = true;
          send_from("127.0.0.31", without_a);
        }
        unsigned char buffer[2048];
        ssize_t n;
        // This takes everything that has arrived since the last call and ends when nothing is
        // left, so it relies on a socket that does not block.
        while ((n = recv(asker, buffer, sizeof buffer, 0)) > 0) {
          Bytes d(buffer, buffer + n);
          // A query has the top bit of byte 2 clear and a question count above zero in byte 5. The
          // length test comes first and keeps both reads inside the datagram.
          bool query = n > 12 && (d[2] & 0x80) == 0 && d[5] > 0;
          // The opening query asks for the service type, so the encoded host name tells the
          // follow-up question from it.
          if (query && std::search(d.begin(), d.end(), host.begin(), host.end()) != d.end()) {
            questions++;
            send_from("127.0.0.31", a_reply);
          }
        }
      },
      [](int64_t) { return mdns_found_rows().size() == 1; }, MdnsStop::kStopButton);
  reqwin_search();
  close(asker);
  // One question is enough: once the reply has come, the listener must not ask again. The row then
  // joins the address from the reply to the port from the SRV record.
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{"127.0.0.32:9095"});
}

TEST_F(MdnsListen, AFloodOfAnswersListsAtMost64Rows) {
  bool sent = false;
  // The driver stops at the cap or after 5000 ms, so a search that lists too few rows fails the
  // size check instead of waiting for ever.
  MdnsDriver driver(
      [&](int64_t) {
        if (sent) return;
        sent = true;
        int sock = mdns_sender_open("127.0.0.60");
        ASSERT_GE(sock, 0);
        for (int i = 0; i < 200; i++) {
          std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
          MdnsInstance one = scanner_at(address.c_str(), ("Forged " + std::to_string(i)).c_str());
          mdns_send(sock, mdns_announcement(one));
        }
        close(sock);
      },
      [](int64_t since) { return mdns_found_rows().size() >= static_cast<size_t>(kMaxFoundRows) || since > 5000; },
      MdnsStop::kStopButton);
  reqwin_search();
  ASSERT_EQ(driver.saw_query(), 1);
  std::vector<std::string> rows = mdns_found_rows();
  EXPECT_EQ(rows.size(), static_cast<size_t>(kMaxFoundRows));
  // The first answer is still at the front, so a full list turns new rows away and does not push
  // out old ones.
  EXPECT_EQ(rows.front(), "10.1.0.1");
}

TEST_F(MdnsListen, AFloodOfLonePtrsCannotKeepAnAnsweringScannerOut) {
  int flooder = mdns_sender_open("127.0.0.61");
  ASSERT_GE(flooder, 0);
  int forged = 0;
  bool answered = false;
  MdnsDriver driver(
      [&](int64_t since) {
        // Fresh lone PTRs on every tick: more than the table holds, none
        // given up before the scanner answers (one second on).
        for (int i = 0; i < 20; i++) mdns_send(flooder, mdns_uscan_answer("Flood " + std::to_string(forged++)));
        if (since >= 1000 && !answered) {
          answered = true;
          send_from("127.0.0.62", mdns_announcement(scanner_at("127.0.0.62", "Real")));
        }
      },
      [](int64_t since) { return mdns_found_has("127.0.0.62") == 1 || since > 20000; }, MdnsStop::kStopButton);
  reqwin_search();
  close(flooder);
  ASSERT_EQ(driver.saw_query(), 1);
  EXPECT_GT(forged, kMdnsMaxInstances) << "the table was full when the scanner answered";
  EXPECT_EQ(mdns_found_rows(), std::vector<std::string>{"127.0.0.62"});
}

// A host on a network interface (a veth pair into a namespace of the
// test's) that announces an address of this machine is not listed at it;
// its own address stands in once its questions are over. The simulator,
// which announces itself on lo, is found as ever.
TEST_F(MdnsListen, ALoopbackAddressFromTheNetworkIsRefusedAndTheSimulatorOnLoIsFound) {
  NetnsPeer peer;
  std::string why;
  if (netns_peer_start(1, &peer, &why) == 0) {
    netns_peer_stop(&peer);
    GTEST_SKIP() << why;
  }
  simtest::Sim sim;
  ASSERT_TRUE(sim.start({"--listen", "127.0.0.1:80", "--mdns", "--mdns-name", "Sim Scanner"}));
  int forger = netns_peer_sender(&peer);
  ASSERT_GE(forger, 0);
  MdnsInstance forged = scanner_at("127.0.0.1", "Forged");
  forged.port = 8080;  // a service of this machine
  const std::string stand_in = peer.address + ":8080";
  bool sent = false;
  MdnsDriver driver(
      [&](int64_t) {
        if (sent) return;
        sent = true;
        EXPECT_EQ(mdns_send(forger, mdns_announcement(forged)), 1);
      },
      [&](int64_t since) {
        return (mdns_found_has("127.0.0.1") == 1 && mdns_found_has(stand_in.c_str()) == 1) || since > 20000;
      },
      MdnsStop::kStopButton);
  reqwin_search();
  close(forger);
  netns_peer_stop(&peer);
  ASSERT_EQ(driver.saw_query(), 1);
  std::vector<std::string> rows = mdns_found_rows();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"127.0.0.1", stand_in}));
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
          // A longer datagram is cut to the 64 bytes of the buffer and so cannot pass for the
          // query by its length.
          if (n == kQueryLength && memcmp(buffer, databuf, kQueryLength) == 0) {
            seen.emplace_back("query", ntohs(sender.sin_port));
          }
        }
      },
      [&](int64_t) { return !seen.empty(); }, MdnsStop::kStopButton);
  reqwin_search();
  close(watcher);

  // Exactly one sighting, so a query sent twice would fail here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, 5353);
}

TEST_F(MdnsListen, SearchShowsItsStateAndStopScanningEndsItAndFreesThePort) {
  std::string status_during;
  {
    // The inner block ends the driver's life before the port is tried below; a socket that it
    // still held would spoil that check. The status is read while the search runs, as it changes
    // back afterwards.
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
  // No reuse option is set, so a socket still bound to this port on the group address, or on all
  // addresses, would make the bind fail.
  EXPECT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local), 0) << strerror(errno);
  close(sock);
}

TEST_F(MdnsListen, ASecondSearchListsOnlyAddressesNotYetShown) {
  // A row typed earlier in this opening of the window.
  ui_listview_detach(ipobjects[ipobj_found_list]);
  // The row is added while the list is detached from its view, and attaching it again shows the
  // change.
  add_scannersearch_to_listbrowser("127.0.0.40");
  ui_listview_attach(ipobjects[ipobj_found_list], listbrowser_searchscanner);

  // Each search ends once its own last peer is listed.
  auto search_with = [](std::vector<const char*> peers, const char* last) {
    bool sent = false;
    MdnsDriver driver(
        [&](int64_t) {
          if (sent) return;
          sent = true;
          for (const char* peer : peers) send_from(peer, mdns_announcement(scanner_at(peer, peer)));
          // Both searches end with an instance of the same name at a different address, so the
          // second row depends on the address and not on the name.
          send_from(last, mdns_announcement(scanner_at(last, "Last")));
        },
        [last](int64_t) { return mdns_found_has(last) == 1; }, MdnsStop::kStopButton);
    reqwin_search();
    ASSERT_EQ(driver.saw_query(), 1);
  };
  search_with({"127.0.0.41", "127.0.0.40"}, "127.0.0.250");
  // The first search adds 41 and 250, since 40 was typed in before. This one hears 41 and 40 again
  // and adds just 42 and 251, behind the rows already there.
  search_with({"127.0.0.41", "127.0.0.42", "127.0.0.40"}, "127.0.0.251");

  EXPECT_EQ(mdns_found_rows(), (std::vector<std::string>{"127.0.0.40", "127.0.0.41", "127.0.0.250", "127.0.0.42",
                                                         "127.0.0.251"}));
}

}  // namespace
