// Fuzz target: the search table's reading of received datagrams.
//
// Input, consumed from the end: which of four senders sent the datagrams,
// where the bytes split into a first and a second datagram, and how far the
// clock moves between the steps; the rest is the datagrams (each at most
// the listener's 9000-byte receive buffer). The first goes through
// mdns_take_datagram (listing into the found list), the second through
// mdns_search_take; then the clock runs on through the questions and the
// give-ups. What must hold whatever the bytes:
//   - a datagram counts 0 or 1, and the header copy holds its first bytes;
//   - every service ready to list has a dotted IPv4 address that could be
//     a scanner's (no 0.0.0.0/8, multicast or broadcast, loopback only from
//     the loopback sender), a port
//     1..65535, a normalised root, a row text that reads back as the same
//     service, and a safe, non-empty name of at most 47 bytes;
//   - the found list holds each service once and at most 64 rows;
//   - every follow-up query is a well-formed query that fits its buffer.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "escl/address.h"
#include "app/reqwin.h"
#include "discovery/dns.h"
#include "discovery/mdns.h"
#include "ui/toolkit.h"

namespace {

const char* const kSenders[] = {"192.168.77.10", "192.168.77.11", "10.0.0.5", "127.0.0.1"};

void expect(bool ok) {
  if (!ok) abort();
}

// The root rules of escl/address.h.
bool root_normalised(const char* root) {
  size_t n = strlen(root);
  if (n == 0) return true;
  if (root[0] != '/' || root[n - 1] == '/' || n >= static_cast<size_t>(kRootPathSize)) return false;
  for (size_t i = 0; i < n; i++) {
    auto c = static_cast<unsigned char>(root[i]);
    if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#' || c == '\\') return false;
    if (i > 0 && root[i] == '/' && root[i - 1] == '/') return false;
  }
  return true;
}

// A name as safe_display_name leaves it: no control or bidi character, no
// blank at either end, well-formed UTF-8 (checked by making it safe again:
// a safe name is left as it is).
bool name_safe(const char* name) {
  size_t n = strlen(name);
  if (n == 0 || n >= static_cast<size_t>(kNameSize) || name[0] == ' ' || name[n - 1] == ' ') return false;
  char again[kNameSize];
  safe_display_name(name, n, "x", again, sizeof again);
  return strcmp(again, name) == 0;
}

bool loopback_sender = false;  // the datagrams came from lo's 127.0.0.1

void check_service(const MdnsService& s) {
  struct in_addr parsed;
  expect(inet_pton(AF_INET, s.service.address, &parsed) == 1);
  uint32_t a = ntohl(parsed.s_addr);
  expect((a >> 24) != 0 && (a >> 28) != 0xE && a != 0xFFFFFFFFu);
  expect((a >> 24) != 127 || loopback_sender);
  expect(s.service.port >= 1 && s.service.port <= 65535);
  expect(s.service.scheme == kSchemeHttp || s.service.scheme == kSchemeHttps);
  expect(root_normalised(s.service.root));
  char text[kServiceTextSize];
  expect(format_service_text(&s.service, text, sizeof text) > 0);
  ScannerService back;
  expect(parse_scanner_address(text, &back) != kAddressInvalid);
  expect(same_service(&back, &s.service) == 1);
  expect(name_safe(s.name));
  expect(strlen(s.uuid) < sizeof s.uuid);
}

void check_question(const unsigned char* q, int length) {
  expect(length > kDnsHeaderSize && length <= kMdnsQuestionSize);
  expect((q[2] & 0x80) == 0);
  DnsCursor cursor;
  expect(dns_first_record(q, length, &cursor) == 1);
  expect(cursor.offset == length);
}

void check_found_list() {
  std::set<std::string> rows;
  int count = 0;
  for (UiRow* row = ui_list_first(listbrowser_searchscanner); row != nullptr; row = ui_row_next(row)) {
    expect(rows.insert(ui_row_text(row)).second);
    count++;
  }
  expect(count <= kMaxFoundRows);
}

// The window's side of a listen as the fuzz target sees it: each service
// found is checked and listed into the found list.
class FoundList : public SearchReport {
 public:
  void found(const MdnsService* service) override {
    check_service(*service);
    found_list_add(&service->service, service->name);
  }
  bool turn() override { return false; }
};
FoundList g_found;

// Runs the table's clock from `now` on: lists what is ready, asks what is due.
void run_clock(int64_t now, int64_t step, int steps) {
  for (int i = 0; i < steps; i++) {
    MdnsService s;
    while (mdns_search_next_ready(now, &s) == 1) check_service(s);
    unsigned char q[kMdnsQuestionSize];
    int length;
    while ((length = mdns_search_next_question(now, q)) > 0) check_question(q, length);
    now += step;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (init_listbrowsersearch() != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int sender_index = input.ConsumeIntegralInRange<int>(0, 3);
  size_t split = input.ConsumeIntegral<uint16_t>();
  int64_t step = input.ConsumeIntegralInRange<int64_t>(0, 2 * kMdnsAskIntervalUs);
  std::vector<unsigned char> bytes = input.ConsumeRemainingBytes<unsigned char>();
  if (split > bytes.size()) split = bytes.size();
  std::vector<unsigned char> first(bytes.begin(), bytes.begin() + static_cast<long>(split));
  std::vector<unsigned char> second(bytes.begin() + static_cast<long>(split), bytes.end());
  if (first.size() > static_cast<size_t>(kReceiveBufferSize)) first.resize(kReceiveBufferSize);
  if (second.size() > static_cast<size_t>(kReceiveBufferSize)) second.resize(kReceiveBufferSize);

  // The first two senders on the listener's bridge, the last on lo.
  MdnsArrival arrival{};
  arrival.sender.sin_family = AF_INET;
  arrival.sender.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, kSenders[sender_index], &arrival.sender.sin_addr);
  arrival.on_loopback = sender_index == 3 ? 1 : 0;
  loopback_sender = arrival.on_loopback == 1;
  arrival.subnets = 1;
  inet_pton(AF_INET, sender_index == 3 ? "127.0.0.1" : "192.168.77.1", &arrival.subnet_address[0]);
  inet_pton(AF_INET, sender_index == 3 ? "255.0.0.0" : "255.255.255.0", &arrival.subnet_mask[0]);

  cleanup_listbrowsersearch(0);
  if (init_listbrowsersearch() != 0) abort();
  mdns_search_reset();

  if (!first.empty()) {
    int counted = mdns_take_datagram(first.data(), static_cast<int>(first.size()), &arrival, &g_found);
    expect(counted == 0 || counted == 1);
    size_t header = first.size() < static_cast<size_t>(kMdnsHeaderSize) ? first.size() : kMdnsHeaderSize;
    expect(memcmp(mdns_header, first.data(), header) == 0);
    for (size_t i = header; i < static_cast<size_t>(kMdnsHeaderSize); i++) expect(mdns_header[i] == 0);
    check_found_list();
  }
  int64_t now = getSysTime();
  if (!second.empty()) {
    int counted = mdns_search_take(second.data(), static_cast<int>(second.size()), &arrival, now);
    expect(counted == 0 || counted == 1);
  }
  run_clock(now, step, 8);
  run_clock(now + 10 * kMdnsAskIntervalUs, kMdnsAskIntervalUs, 2);
  return 0;
}
