// Fuzz target: the listener's test of one received datagram.
//
// Input: the datagram (at most the listener's 1024-byte receive buffer),
// then, consumed from the end, which of four senders sent it and whether
// the found list already shows that sender. The datagram counts exactly
// when the wire rule holds (at least 8 bytes, a non-zero answer count, the
// label 06 "_uscan" at an offset from 0 to n - 8); the sender is then
// listed once, never twice; the header copy holds the datagram's first
// bytes and zeros.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/reqwin.h"
#include "discovery/mdns.h"
#include "ui/toolkit.h"

namespace {

const char* const kSenders[] = {"192.168.77.10", "192.168.77.11", "10.0.0.5", "127.0.0.1"};
const unsigned char kLabel[] = {0x06, '_', 'u', 's', 'c', 'a', 'n'};

void expect(bool ok) {
  if (!ok) abort();
}

void clear_found_list() { ui_list_free_rows(listbrowser_searchscanner); }

int rows_showing(const char* address) {
  int n = 0;
  for (UiRow* row = ui_list_first(listbrowser_searchscanner); row != nullptr; row = ui_row_next(row)) {
    if (strcmp(ui_row_text(row), address) == 0) n++;
  }
  return n;
}

// The wire rule for an answer that counts.
bool names_service(const std::vector<unsigned char>& d) {
  int n = static_cast<int>(d.size());
  if (n < 8 || (d[6] == 0 && d[7] == 0)) return false;
  for (int i = 0; i + 7 < n; i++) {
    if (memcmp(d.data() + i, kLabel, sizeof kLabel) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (init_listbrowsersearch() != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int sender_index = input.ConsumeIntegralInRange<int>(0, 3);
  bool listed_before = input.ConsumeBool();
  std::vector<unsigned char> datagram = input.ConsumeRemainingBytes<unsigned char>();
  if (datagram.size() > static_cast<size_t>(kReceiveBufferSize)) datagram.resize(kReceiveBufferSize);
  if (datagram.empty()) return 0;  // a receive of nothing is never examined

  const char* address = kSenders[sender_index];
  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  sender.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, address, &sender.sin_addr);

  clear_found_list();
  if (listed_before) add_scannersearch_to_listbrowser(address);
  // The datagram in a block of its own length, so a read past it shows.
  std::vector<unsigned char> block(datagram);
  int counted = mdns_take_datagram(block.data(), static_cast<int>(block.size()), &sender);

  expect(counted == (names_service(datagram) ? 1 : 0));
  expect(rows_showing(address) == (counted == 1 || listed_before ? 1 : 0));
  expect(ui_list_count(listbrowser_searchscanner) == (counted == 1 || listed_before ? 1 : 0));
  size_t header = datagram.size() < static_cast<size_t>(kMdnsHeaderSize) ? datagram.size() : kMdnsHeaderSize;
  expect(memcmp(mdns_header, datagram.data(), header) == 0);
  for (size_t i = header; i < static_cast<size_t>(kMdnsHeaderSize); i++) expect(mdns_header[i] == 0);
  return 0;
}
