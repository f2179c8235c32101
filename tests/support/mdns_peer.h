// Test support: peers on the mDNS group of the test's own network namespace,
// and a driver that runs beside a search from the toolkit's event loop.
//
// The listener pumps the toolkit once per cycle, so a timer of the test runs
// during the search: it waits for the program's query to appear on the
// group, then calls the test's action, and ends the listen with a Ctrl-D
// break (SIGUSR1) or a click of "Stop Scanning" once the test's condition
// holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/netns_link.h"

using Bytes = std::vector<unsigned char>;

// The DNS header: identifier 0, `flags`, and the four counts.
Bytes mdns_header_bytes(uint16_t flags, uint16_t questions, uint16_t answers, uint16_t authority,
                        uint16_t additional);
// A name in wire form: each label with its length byte, then the final 0.
Bytes mdns_name(const std::vector<std::string>& labels);
// A complete answer of one PTR record "_uscan._tcp.local" -> "<instance>._uscan._tcp.local".
Bytes mdns_uscan_answer(const std::string& instance);
Bytes operator+(Bytes a, const Bytes& b);

// One resource record of class IN with the cache-flush bit clear: `name`
// in wire form, then type, class, TTL, the data's length and `rdata`.
Bytes mdns_record(const Bytes& name, uint16_t type, uint32_t ttl, const Bytes& rdata);
// SRV data: priority 0, weight 0, `port`, `target` in wire form.
Bytes mdns_srv_data(uint16_t port, const Bytes& target);
// TXT data: each string with its length byte.
Bytes mdns_txt_data(const std::vector<std::string>& strings);
// A data for dotted `address`.
Bytes mdns_a_data(const char* address);

// One announced service instance, as a responder describes it.
struct MdnsInstance {
  std::string instance;              // "Office"
  std::string type = "_uscan";       // "_uscan" or "_uscans"
  uint16_t port = 80;
  std::string host = "scanner";      // the SRV target "<host>.local"
  std::string address = "127.0.0.1"; // the host's A record
  std::vector<std::string> txt;      // "rs=eSCL", "ty=...", ...
  uint32_t ttl = 4500;
};
// The instance's names in wire form.
Bytes mdns_instance_name(const MdnsInstance& one);
Bytes mdns_type_name(const MdnsInstance& one);
Bytes mdns_host_name(const MdnsInstance& one);
// A response as a responder sends it: the PTR as its answer, and SRV, TXT
// and A in the additional section.
Bytes mdns_announcement(const MdnsInstance& one);

// A socket that sends to 224.0.0.251:5353 from `source` (an address on lo,
// 127.x.y.z, so that each peer has an address of its own). -1 on failure.
int mdns_sender_open(const char* source);
// Sends `bytes` to the group from `sock`. 1 when sent.
int mdns_send(int sock, const Bytes& bytes);

// A socket on 224.0.0.251:5353 (address reuse, non-blocking) that hears
// what the listener hears. -1 on failure.
int mdns_watcher_open();
// Reads everything waiting on the watcher; 1 when the program's 35-byte
// query was among it. `senders` (optional) collects each datagram's source
// address text and answer count, in order of arrival.
struct MdnsHeard {
  std::string source;
  int answers;
};
int mdns_watcher_drain(int sock, std::vector<MdnsHeard>* heard);

// 1 when a row of the search window's found list shows `address`.
int mdns_found_has(const char* address);
// The rows of the found list, in order.
std::vector<std::string> mdns_found_rows();

enum class MdnsStop { kCtrlD, kStopButton };

// Runs beside one search: once the query was seen on the group it calls
// `on_query(ms_since_query)` on every tick until `done(ms_since_query)`
// returns true; then it ends the listen the way `stop` says. Destroy it
// after the search.
class MdnsDriver {
 public:
  MdnsDriver(std::function<void(int64_t)> on_query, std::function<bool(int64_t)> done, MdnsStop stop);
  ~MdnsDriver();
  MdnsDriver(const MdnsDriver&) = delete;
  MdnsDriver& operator=(const MdnsDriver&) = delete;

  // 1 when the program's query was seen.
  int saw_query() const { return query_ms_ >= 0 ? 1 : 0; }
  // Everything the watcher heard during the search.
  const std::vector<MdnsHeard>& heard() const { return heard_; }

 private:
  void tick();

  std::function<void(int64_t)> on_query_;
  std::function<bool(int64_t)> done_;
  MdnsStop stop_;
  int watcher_ = -1;
  int64_t query_ms_ = -1;  // monotonic milliseconds when the query was seen
  bool stopped_ = false;
  std::vector<MdnsHeard> heard_;
  void* timer_ = nullptr;  // the toolkit timer that calls tick()
};

// Monotonic milliseconds.
int64_t mdns_now_ms();

// Adds the Avahi service file `file_name` with the text `xml` to a running
// responder, makes it reload its services (SIGHUP) and returns once its
// announcements of them are over. 1, or 0 with the reason in `why`.
int mdns_avahi_publish(AvahiResponder* responder, const std::string& file_name, const std::string& xml,
                       std::string* why);
