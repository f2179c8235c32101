// The search table against crafted datagrams: what a response lists (PTR,
// SRV, TXT and A in either section, in one datagram or several), what it
// must not (goodbyes, queries, malformed and truncated records, loops in
// the name compression), and the questions asked for what is missing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "escl/address.h"
#include "discovery/dns.h"
#include "discovery/mdns.h"
#include "tests/support/mdns_peer.h"

namespace {

// The search table takes the time as an argument, so the tests move through its delays by adding
// to this value and do not sleep.
constexpr int64_t kT0 = 1000000000;  // microseconds; any start will do
constexpr const char* kSender = "10.0.0.99";

// A datagram from `sender` that arrived on an interface with the address
// `local`/`mask` (a loopback interface when `loopback`).
MdnsArrival arrival_from(const char* sender, const char* local = "10.0.0.1", const char* mask = "255.255.255.0",
                         bool loopback = false) {
  MdnsArrival arrival;
  // Clears the fields not set below. With subnets at 1, only slot 0 of the subnet arrays is filled
  // in.
  memset(&arrival, 0, sizeof arrival);
  arrival.sender.sin_family = AF_INET;
  arrival.sender.sin_port = htons(5353);
  inet_pton(AF_INET, sender, &arrival.sender.sin_addr);
  arrival.on_loopback = loopback ? 1 : 0;
  arrival.subnets = 1;
  inet_pton(AF_INET, local, &arrival.subnet_address[0]);
  inet_pton(AF_INET, mask, &arrival.subnet_mask[0]);
  return arrival;
}

// One row as the found list would show it, with its name.
std::string row_of(const MdnsService& s) {
  // The text is a bare address for HTTP on port 80 with root eSCL, gains ":8080" for another port,
  // and becomes a whole URL for HTTPS or another root. The cases below compare against all three
  // forms.
  char text[kServiceTextSize];
  format_service_text(&s.service, text, sizeof text);
  return std::string(text) + " | " + s.name;
}

// Feeds the datagrams at kT0; returns how many named a service.
int take_all(const std::vector<Bytes>& datagrams, int64_t at = kT0,
             const MdnsArrival& arrival = arrival_from(kSender)) {
  // The table is not reset here, so successive calls build on one another. That is how tests
  // deliver an answer in parts; a caller that wants an empty table calls mdns_search_reset first.
  int named = 0;
  for (const Bytes& d : datagrams) named += mdns_search_take(d.data(), static_cast<int>(d.size()), &arrival, at);
  return named;
}

// Drains the table: a service handed out once is not handed out again by a later call, which
// rows_in_the_end relies on when it calls this twice and still expects a single row.
std::vector<std::string> ready_rows(int64_t at) {
  std::vector<std::string> rows;
  MdnsService s;
  while (mdns_search_next_ready(at, &s) == 1) rows.push_back(row_of(s));
  return rows;
}

// The baseline that other cases copy and change in one or two fields. Type, port and TTL keep the
// defaults of MdnsInstance, and the expected rows depend on them: service type _uscan and the port
// that needs no suffix.
MdnsInstance office() {
  MdnsInstance one;
  one.instance = "Office";
  one.host = "office-mfp";
  one.address = "10.0.0.5";
  one.txt = {"txtvers=1", "rs=eSCL", "ty=Office MFP 4000", "UUID=4509a320-00a0-008f-00b6-002507510eca"};
  return one;
}

// The counts go into the header as given and are not checked against the records, so the caller
// must keep them in step. 0x8400 sets the response bit and the authoritative bit; no questions and
// no authority records are declared.
Bytes response(int answers, int additional, const Bytes& records) {
  return mdns_header_bytes(0x8400, 0, static_cast<uint16_t>(answers), 0, static_cast<uint16_t>(additional)) +
         records;
}

// A pointer to `offset` in the message.
Bytes pointer(int offset) {
  // The two top bits mark a compression pointer and the other 14 hold the offset, so it must stay
  // below 16384. Offset 41 gives C0 29, and offset 300 gives C1 2C.
  return {static_cast<unsigned char>(0xC0 | (offset >> 8)), static_cast<unsigned char>(offset & 0xFF)};
}

// A message whose first answer is an unknown record holding the service
// name "_uscan._tcp.local" followed by `links` pointers, each to the one
// before (the first to the name); its second answer is a PTR whose owner
// is the last pointer, and the instance's other records follow.
Bytes pointer_chain_message(int links) {
  const MdnsInstance one = office();
  // 12 + 1 + 10 = 23, the offset of the first record's data. The fixed fields are type, class, TTL
  // and data length: 2 + 2 + 4 + 2 bytes.
  const int rdata_at = kDnsHeaderSize + 1 + 10;  // root owner name, then the fixed fields
  Bytes chain = mdns_type_name(one);
  int previous = rdata_at;
  for (int i = 0; i < links; i++) {
    // The service name takes 19 bytes, so the first pointer stands at 42 and refers to 23, the
    // second stands at 44 and refers to 42, and the tenth stands at 60.
    int here = rdata_at + static_cast<int>(chain.size());
    chain = chain + pointer(previous);
    previous = here;
  }
  // The chain is hidden in the data of a record type the parser has no use for. It must step over
  // that record by its length, yet still follow pointers into its data.
  Bytes unknown = mdns_record(Bytes{0x00}, 0xFF00, 4500, chain);
  // The PTR's owner is itself a pointer, so reading it takes links + 1 jumps: 11 for a chain of
  // ten. Each jump goes backward, so a long chain can be refused only for its length, not for a
  // loop or a forward reference.
  return response(2, 3,
                  unknown + mdns_record(pointer(previous), 12, 4500, mdns_instance_name(one)) +
                      mdns_record(mdns_instance_name(one), 33, 4500, mdns_srv_data(one.port, mdns_host_name(one))) +
                      mdns_record(mdns_instance_name(one), 16, 4500, mdns_txt_data(one.txt)) +
                      mdns_record(mdns_host_name(one), 1, 4500, mdns_a_data(one.address.c_str())));
}

// The named count and the rows are separate checks. One answer sent three times gives named 3 and
// one row; a PTR whose other records are unusable gives named 1 and no row.
struct ParseCase {
  const char* what;
  std::vector<Bytes> datagrams;
  int named;                      // datagrams that named a service
  std::vector<std::string> rows;  // ready at once
};

// Each variant starts from the same announcement, so a changed result comes from the field or byte
// altered for that case.
std::vector<ParseCase> parse_cases() {
  const MdnsInstance base = office();
  MdnsInstance https = base;
  https.type = "_uscans";
  https.port = 443;
  MdnsInstance port8080 = base;
  port8080.port = 8080;
  MdnsInstance airsane = base;
  airsane.instance = "AirSane second";
  airsane.port = 8090;
  // The root is neither eSCL nor absent, so the short address form cannot express it and the
  // expected row is a whole URL.
  airsane.txt = {"rs=4509a320-00a0-008f-00b6-002507510eca", "ty=AirSane 2"};
  MdnsInstance slash_rs = base;
  slash_rs.txt = {"rs=/eSCL/", "ty=Office MFP 4000"};
  MdnsInstance empty_rs = base;
  empty_rs.txt = {"rs=", "ty=Office MFP 4000"};
  MdnsInstance no_rs = base;
  no_rs.txt = {"ty=Office MFP 4000"};
  MdnsInstance hostile = base;
  // The three escaped bytes are the UTF-8 form of U+202E. The expected name has a single blank
  // where the line feed and the override stood, and nothing in place of the trailing CR LF.
  hostile.txt = {"rs=eSCL", std::string("ty=Evil\n\xE2\x80\xAErennacS\r\n")};
  MdnsInstance spaced_rs = base;
  // The PTR still counts as naming a service, but a root with a blank in it gives no row.
  spaced_rs.txt = {"rs=e SCL"};
  MdnsInstance port0 = base;
  port0.port = 0;
  MdnsInstance goodbye = base;
  goodbye.ttl = 0;

  // The four records are kept apart so that cases can split them over datagrams or sections, and
  // so that their sizes give the byte offsets that are patched or cut below.
  const Bytes ptr = mdns_record(mdns_type_name(base), 12, 4500, mdns_instance_name(base));
  const Bytes srv = mdns_record(mdns_instance_name(base), 33, 4500, mdns_srv_data(80, mdns_host_name(base)));
  const Bytes txt = mdns_record(mdns_instance_name(base), 16, 4500, mdns_txt_data(base.txt));
  const Bytes a = mdns_record(mdns_host_name(base), 1, 4500, mdns_a_data("10.0.0.5"));

  // The SRV, TXT and A named by pointers into the PTR's data, as real
  // responders compress them: the instance name starts at offset 12 + 19 + 10.
  const int instance_at = kDnsHeaderSize + static_cast<int>(mdns_type_name(base).size()) + 10;
  // The PTR takes 19 + 10 + 26 = 55 bytes, so the SRV starts at 67. Its owner pointer (2), fixed
  // fields (10), and priority, weight and port (6) put the target host name at 85, where the A
  // record's owner points.
  const int srv_target_at = static_cast<int>(12 + ptr.size()) + 2 + 10 + 6;
  Bytes compressed = response(
      1, 3,
      ptr + mdns_record(pointer(instance_at), 33, 4500, mdns_srv_data(80, mdns_host_name(base))) +
          mdns_record(pointer(instance_at), 16, 4500, mdns_txt_data(base.txt)) +
          mdns_record(pointer(srv_target_at), 1, 4500, mdns_a_data("10.0.0.5")));

  // The first record starts right after the header, at offset 12, and its name is a pointer to 12.
  // Its data is the same pointer, so a reader that follows without a limit would never return.
  Bytes self_loop = response(1, 0, Bytes{0xC0, 0x0C} + Bytes{0x00, 0x0C, 0x00, 0x01, 0, 0, 0x11, 0x94, 0, 2} +
                                       Bytes{0xC0, 0x0C});
  // The record is 14 bytes long and ends at offset 26, so a pointer to 40 refers to bytes ahead of
  // it. Compression may only refer back to an earlier name.
  Bytes forward = response(1, 0, pointer(40) + Bytes{0x00, 0x0C, 0x00, 0x01, 0, 0, 0x11, 0x94, 0, 2, 0xC0, 0x0C} +
                                     mdns_type_name(base));
  // A plain label is at most 63 bytes long and has both top bits clear; 0x41 has the top bits 01.
  // Read as a plain length of 65 it would fit the 65 bytes that follow, so only the check of the
  // top bits rejects it.
  Bytes reserved_label = response(1, 0, Bytes{0x41, '_'} + Bytes(64, 'x') + Bytes{0});
  Bytes whole = mdns_announcement(base);
  // Ends three bytes short of the SRV's end, inside its target name, while the header still
  // declares all the records. The PTR before the cut is complete and is counted.
  Bytes cut_in_srv(whole.begin(), whole.begin() + 12 + ptr.size() + srv.size() - 3);
  // Keeps the header and 8 of the first name's 19 bytes: the label "_uscan" and the length byte of
  // the next label.
  Bytes cut_in_name(whole.begin(), whole.begin() + 20);
  // Carries the same records as the whole announcement, but the response bit is clear. Records in
  // a query are what the asker already knows and must not list anything.
  Bytes query_with_known_answers = mdns_header_bytes(0x0000, 0, 1, 0, 3) +
                                   Bytes(whole.begin() + 12, whole.end());
  Bytes chaos_class = response(1, 3, ptr + srv + txt + a);
  // The index skips the header, three records and the A record's owner name; the type takes the
  // next two bytes and the class two more, so + 3 is the low byte of the class.
  chaos_class[12 + ptr.size() + srv.size() + txt.size() + mdns_host_name(base).size() + 3] = 3;  // A in class CH
  Bytes cache_flush = response(1, 3, ptr + srv + txt + a);
  // In mDNS the top bit of a record's class is the cache-flush flag and not part of the class. The
  // SRV must still be read as class IN, so the row is expected.
  cache_flush[12 + ptr.size() + mdns_instance_name(base).size() + 2] |= 0x80;  // SRV with the cache-flush bit
  Bytes long_a = response(1, 3, ptr + srv + txt +
                                    mdns_record(mdns_host_name(base), 1, 4500, Bytes{10, 0, 0, 5, 0}));
  MdnsInstance ipp = base;
  ipp.type = "_ipp";

  return {
      {"PTR answer, SRV, TXT and A additional", {mdns_announcement(base)}, 1, {"10.0.0.5 | Office MFP 4000"}},
      {"_uscans on 443", {mdns_announcement(https)}, 1, {"https://10.0.0.5/eSCL | Office MFP 4000"}},
      {"_uscan on 8080", {mdns_announcement(port8080)}, 1, {"10.0.0.5:8080 | Office MFP 4000"}},
      {"a root named by a UUID on 8090", {mdns_announcement(airsane)}, 1,
       {"http://10.0.0.5:8090/4509a320-00a0-008f-00b6-002507510eca | AirSane 2"}},
      {"rs with slashes around it", {mdns_announcement(slash_rs)}, 1, {"10.0.0.5 | Office MFP 4000"}},
      {"an empty rs is the host's root", {mdns_announcement(empty_rs)}, 1, {"http://10.0.0.5/ | Office MFP 4000"}},
      {"no rs is /eSCL", {mdns_announcement(no_rs)}, 1, {"10.0.0.5 | Office MFP 4000"}},
      {"a name with line breaks and a right-to-left override", {mdns_announcement(hostile)}, 1,
       {"10.0.0.5 | Evil rennacS"}},
      {"both services of one host", {mdns_announcement(base), mdns_announcement(https)}, 2,
       {"10.0.0.5 | Office MFP 4000", "https://10.0.0.5/eSCL | Office MFP 4000"}},
      {"the same answer three times", {whole, whole, whole}, 3, {"10.0.0.5 | Office MFP 4000"}},
      {"each record in a datagram of its own",
       {response(1, 0, ptr), response(0, 1, a), response(1, 0, srv), response(1, 0, txt)}, 3,
       {"10.0.0.5 | Office MFP 4000"}},
      {"everything in the answer section", {response(4, 0, ptr + srv + txt + a)}, 1, {"10.0.0.5 | Office MFP 4000"}},
      {"SRV, TXT and A named by compression pointers", {compressed}, 1, {"10.0.0.5 | Office MFP 4000"}},
      {"a chain of ten pointers", {pointer_chain_message(10)}, 1, {"10.0.0.5 | Office MFP 4000"}},
      {"a chain of forty pointers", {pointer_chain_message(40)}, 0, {}},
      {"a pointer to itself", {self_loop}, 0, {}},
      {"a pointer forward", {forward}, 0, {}},
      {"a label of a reserved type", {reserved_label}, 0, {}},
      {"cut inside the SRV: the PTR counts, nothing is whole", {cut_in_srv}, 1, {}},
      {"cut inside the first name", {cut_in_name}, 0, {}},
      {"goodbye: TTL 0", {mdns_announcement(goodbye)}, 0, {}},
      {"a query's known answers", {query_with_known_answers}, 0, {}},
      {"an A record of class CH is not the address", {chaos_class}, 1, {}},
      {"the cache-flush bit", {cache_flush}, 1, {"10.0.0.5 | Office MFP 4000"}},
      {"an A record of five bytes", {long_a}, 1, {}},
      {"another service type", {mdns_announcement(ipp)}, 0, {}},
      {"an rs with a blank in it", {mdns_announcement(spaced_rs)}, 1, {}},
      {"SRV port 0", {mdns_announcement(port0)}, 1, {}},
      {"header only", {mdns_header_bytes(0x8400, 0, 1, 0, 0)}, 0, {}},
      {"seven bytes", {{0x00, 0x00, 0x84, 0x00, 0x00, 0x01, 0x06}}, 0, {}},
  };
}

// Covers what is listed at the moment of arrival only. The follow-up questions and the sender
// standing in for a missing address need time to pass and are tested separately below.
TEST(MdnsParse, ResponsesListWhatTheySay) {
  for (const ParseCase& c : parse_cases()) {
    // The table is shared by the whole process. Without the reset, records and already listed
    // services from one case would change the rows of the next.
    mdns_search_reset();
    EXPECT_EQ(take_all(c.datagrams), c.named) << c.what;
    EXPECT_EQ(ready_rows(kT0), c.rows) << c.what;
  }
}

// The questions of a follow-up query, as (name, type).
std::vector<std::pair<std::string, int>> questions_of(const unsigned char* q, int length) {
  // A malformed query gives an empty list, which fails the comparison in the caller rather than
  // reading past the end.
  std::vector<std::pair<std::string, int>> out;
  int count = (q[4] << 8) | q[5];
  int at = kDnsHeaderSize;
  for (int i = 0; i < count; i++) {
    DnsName name;
    // dns_read_name moves the position past the name; the type and class that follow need four
    // more bytes.
    if (dns_read_name(q, length, &at, &name) == 0 || at + 4 > length) return {};
    std::string text;
    // The wire form is a run of length-prefixed labels ended by a zero length, so each step is the
    // label length plus one. "Office" advances by 7.
    for (int k = 0; name.wire[k] != 0; k += name.wire[k] + 1) {
      text += std::string(reinterpret_cast<const char*>(name.wire + k + 1), name.wire[k]) + ".";
    }
    out.emplace_back(text, (q[at] << 8) | q[at + 1]);
    at += 4;
  }
  return out;
}

// Walks one instance through its whole life: a pause for late records, a first question, a wait of
// one interval, a second and last question, then removal.
TEST(MdnsParse, APtrAloneIsAskedForItsSrvAndTxtTwiceThenDropped) {
  mdns_search_reset();
  const MdnsInstance one = office();
  ASSERT_EQ(take_all({response(1, 0, mdns_record(mdns_type_name(one), 12, 4500, mdns_instance_name(one)))}), 1);
  unsigned char q[kMdnsQuestionSize];
  EXPECT_EQ(mdns_search_next_question(kT0, q), 0) << "asked before the rest could arrive";
  // Both missing records are asked for in a single query, as the comparison below shows.
  int length = mdns_search_next_question(kT0 + kMdnsAskDelayUs, q);
  ASSERT_GT(length, 0);
  EXPECT_EQ(q[2] & 0x80, 0) << "a query, not a response";
  EXPECT_EQ(questions_of(q, length), (std::vector<std::pair<std::string, int>>{
                                         {"Office._uscan._tcp.local.", 33}, {"Office._uscan._tcp.local.", 16}}));
  EXPECT_EQ(mdns_search_next_question(kT0 + kMdnsAskDelayUs + 1000, q), 0) << "asked again at once";
  EXPECT_GT(mdns_search_next_question(kT0 + kMdnsAskDelayUs + kMdnsAskIntervalUs, q), 0);
  EXPECT_EQ(mdns_search_next_question(kT0 + kMdnsAskDelayUs + 5 * kMdnsAskIntervalUs, q), 0)
      << "more than two questions for one instance";
  // The sender can stand in for a missing address, but nothing can stand in for the port, which
  // only an SRV gives.
  EXPECT_TRUE(ready_rows(kT0 + 10 * kMdnsAskIntervalUs).empty()) << "listed without a port";
}

TEST(MdnsParse, AMissingAddressIsAskedForThenTheSenderStandsIn) {
  mdns_search_reset();
  const MdnsInstance one = office();
  take_all({response(1, 2,
                     mdns_record(mdns_type_name(one), 12, 4500, mdns_instance_name(one)) +
                         mdns_record(mdns_instance_name(one), 33, 4500, mdns_srv_data(8080, mdns_host_name(one))) +
                         mdns_record(mdns_instance_name(one), 16, 4500, mdns_txt_data(one.txt)))});
  EXPECT_TRUE(ready_rows(kT0).empty());
  unsigned char q[kMdnsQuestionSize];
  int length = mdns_search_next_question(kT0 + kMdnsAskDelayUs, q);
  ASSERT_GT(length, 0);
  // SRV and TXT are already known, so only the A record of the SRV's target host is asked for.
  EXPECT_EQ(questions_of(q, length), (std::vector<std::pair<std::string, int>>{{"office-mfp.local.", 1}}));

  // The answer to the question completes it.
  take_all({response(1, 0, mdns_record(mdns_host_name(one), 1, 120, mdns_a_data("10.0.0.6")))},
           kT0 + kMdnsAskDelayUs + 1000);
  EXPECT_EQ(ready_rows(kT0 + kMdnsAskDelayUs + 1000), std::vector<std::string>{"10.0.0.6:8080 | Office MFP 4000"});

  // Without it, the sender of the SRV is the address once the questions are over.
  mdns_search_reset();
  // The TXT data is empty, so there is neither an rs nor a ty: the root falls back to /eSCL and
  // the name to the address, as the row below shows.
  take_all({response(1, 2,
                     mdns_record(mdns_type_name(one), 12, 4500, mdns_instance_name(one)) +
                         mdns_record(mdns_instance_name(one), 33, 4500, mdns_srv_data(8080, mdns_host_name(one))) +
                         mdns_record(mdns_instance_name(one), 16, 4500, mdns_txt_data({})))});
  // Each pass asks once and moves on by an interval. The loop ends because one instance gets at
  // most two questions: here after delay, after delay plus one interval, and none at delay plus
  // two.
  int64_t t = kT0 + kMdnsAskDelayUs;
  while (mdns_search_next_question(t, q) > 0) t += kMdnsAskIntervalUs;
  EXPECT_EQ(ready_rows(t + 2 * kMdnsAskIntervalUs), std::vector<std::string>{"10.0.0.99:8080 | 10.0.0.99"});
}

TEST(MdnsParse, QuestionsAreBoundedPerSearchAndTheTableByItsSize) {
  mdns_search_reset();
  std::vector<Bytes> lone_ptrs;
  for (int i = 0; i < 300; i++) {
    MdnsInstance one = office();
    // The names must differ, or all the PTRs would describe one instance and its limit of two
    // questions would hide the limit per search.
    one.instance = "Flood " + std::to_string(i);
    lone_ptrs.push_back(response(1, 0, mdns_record(mdns_type_name(one), 12, 4500, mdns_instance_name(one))));
  }
  // Counts datagrams that named a service, not the entries the table keeps.
  EXPECT_EQ(take_all(lone_ptrs), 300);
  unsigned char q[kMdnsQuestionSize];
  int asked = 0;
  // Steps through ten intervals in units of the ask delay and takes every question due at each
  // step. With only the limit of two per instance, 300 PTRs could cause up to 600 queries.
  for (int64_t t = kT0; t < kT0 + 10 * kMdnsAskIntervalUs; t += kMdnsAskDelayUs) {
    while (mdns_search_next_question(t, q) > 0) asked++;
  }
  printf("follow-up queries for 300 lone PTRs: %d\n", asked);
  EXPECT_LE(asked, kMdnsAsksPerSearch);

  // A whole announcement still finds a place once the others are dropped.
  EXPECT_TRUE(ready_rows(kT0 + 20 * kMdnsAskIntervalUs).empty());
  take_all({mdns_announcement(office())}, kT0 + 20 * kMdnsAskIntervalUs);
  EXPECT_EQ(ready_rows(kT0 + 20 * kMdnsAskIntervalUs), std::vector<std::string>{"10.0.0.5 | Office MFP 4000"});
}

// The rows an instance gives: at once, or once its questions are over.
std::vector<std::string> rows_in_the_end(const std::vector<Bytes>& datagrams, const MdnsArrival& arrival) {
  // Collects the rows ready on arrival, then plays out the questions without answering them, then
  // collects what the sender's address completes. A service listed in the first round does not
  // come again in the second.
  mdns_search_reset();
  take_all(datagrams, kT0, arrival);
  std::vector<std::string> rows = ready_rows(kT0);
  unsigned char q[kMdnsQuestionSize];
  int64_t t = kT0 + kMdnsAskDelayUs;
  while (mdns_search_next_question(t, q) > 0) t += kMdnsAskIntervalUs;
  for (const std::string& row : ready_rows(t + 2 * kMdnsAskIntervalUs)) rows.push_back(row);
  return rows;
}

// The office scanner announced with these A records for its host.
Bytes with_addresses(const std::vector<const char*>& addresses) {
  const MdnsInstance one = office();
  Bytes records = mdns_record(mdns_type_name(one), 12, 4500, mdns_instance_name(one)) +
                  mdns_record(mdns_instance_name(one), 33, 4500, mdns_srv_data(80, mdns_host_name(one))) +
                  mdns_record(mdns_instance_name(one), 16, 4500, mdns_txt_data(one.txt));
  for (const char* a : addresses) records = records + mdns_record(mdns_host_name(one), 1, 4500, mdns_a_data(a));
  // The additional section holds the SRV, the TXT and one A record per address, so two addresses
  // give a count of 4.
  return response(1, static_cast<int>(2 + addresses.size()), records);
}

TEST(MdnsParse, AnAddressThatCannotBeAScannersIsRefusedAndLoopbackOnlyFromLoopback) {
  struct AddressCase {
    const char* what;
    std::vector<const char*> addresses;  // the host's A records
    MdnsArrival arrival;
    std::vector<std::string> rows;  // at once, then once the questions are over
  };
  const MdnsArrival lan = arrival_from(kSender);
  const MdnsArrival lo = arrival_from("127.0.0.1", "127.0.0.1", "255.0.0.0", true);
  // The row expected wherever the announced address is refused: port, root and name still come
  // from the scanner's records, and only the address is the sender's.
  const std::string sender_row = "10.0.0.99 | Office MFP 4000";
  const AddressCase cases[] = {
      {"an address of the network", {"10.0.0.5"}, lan, {"10.0.0.5 | Office MFP 4000"}},
      {"0.0.0.0", {"0.0.0.0"}, lan, {sender_row}},
      {"another of 0.0.0.0/8", {"0.1.2.3"}, lan, {sender_row}},
      {"the mDNS group", {"224.0.0.251"}, lan, {sender_row}},
      {"the top of 224.0.0.0/4", {"239.255.255.255"}, lan, {sender_row}},
      {"the limited broadcast", {"255.255.255.255"}, lan, {sender_row}},
      {"127.0.0.1 from the network", {"127.0.0.1"}, lan, {sender_row}},
      {"another loopback address from the network", {"127.3.2.1"}, lan, {sender_row}},
      {"127.0.0.1 on lo from a network sender", {"127.0.0.1"}, arrival_from(kSender, "127.0.0.1", "255.0.0.0", true),
       {sender_row}},
      {"127.0.0.1 from lo's 127.0.0.1", {"127.0.0.1"}, lo, {"127.0.0.1 | Office MFP 4000"}},
      {"127.0.0.5 from lo's 127.0.0.1", {"127.0.0.5"}, lo, {"127.0.0.5 | Office MFP 4000"}},
      // Sent over lo without an outgoing interface, a datagram comes from
      // 0.0.0.0, which cannot stand in for the address either.
      {"127.0.0.1 on lo from 0.0.0.0", {"127.0.0.1"}, arrival_from("0.0.0.0", "127.0.0.1", "255.0.0.0", true), {}},
      // Of several A records, the one on the receiving interface's subnet,
      // else the sender; a single one is taken as it is.
      {"two, the second on the subnet", {"192.168.1.5", "10.0.0.5"}, lan, {"10.0.0.5 | Office MFP 4000"}},
      {"two, the first on the subnet", {"10.0.0.5", "192.168.1.5"}, lan, {"10.0.0.5 | Office MFP 4000"}},
      {"two, neither on the subnet", {"172.16.0.5", "192.168.1.5"}, lan, {sender_row}},
      {"one, not on the subnet", {"192.168.1.5"}, lan, {"192.168.1.5 | Office MFP 4000"}},
      {"one refused beside one on the subnet", {"127.0.0.1", "10.0.0.6"}, lan, {"10.0.0.6 | Office MFP 4000"}},
  };
  for (const AddressCase& c : cases) {
    EXPECT_EQ(rows_in_the_end({with_addresses(c.addresses)}, c.arrival), c.rows) << c.what;
  }
}

// Forged and incomplete instances must not hold the table against a real scanner, whether its
// answer comes whole or split over two datagrams.
TEST(MdnsParse, AFullTableGivesItsPlaceToAnAnswerThatMakesAnInstanceWhole) {
  struct FloodCase {
    const char* what;
    std::function<Bytes(const MdnsInstance&)> forged;  // one datagram per forged instance
  };
  const FloodCase floods[] = {
      {"lone PTRs", [](const MdnsInstance& one) {
         return response(1, 0, mdns_record(mdns_type_name(one), 12, 4500, mdns_instance_name(one)));
       }},
      {"SRVs of hosts without an address", [](const MdnsInstance& one) {
         return response(1, 0,
                         mdns_record(mdns_instance_name(one), 33, 4500, mdns_srv_data(80, mdns_host_name(one))));
       }},
      {"lone TXTs", [](const MdnsInstance& one) {
         return response(1, 0, mdns_record(mdns_instance_name(one), 16, 4500, mdns_txt_data(one.txt)));
       }},
  };
  for (const FloodCase& flood : floods) {
    SCOPED_TRACE(flood.what);
    mdns_search_reset();
    std::vector<Bytes> forged;
    // Twice the table's capacity, so it is full and has already had to deal with overflow before
    // the scanner answers.
    for (int i = 0; i < 2 * kMdnsMaxInstances; i++) {
      MdnsInstance one = office();
      one.instance = "Flood " + std::to_string(i);
      // Hosts must differ from office-mfp too: the scanner's A record would otherwise supply an
      // address for the forged SRVs as well.
      one.host = "flood-" + std::to_string(i);
      forged.push_back(flood.forged(one));
    }
    take_all(forged);
    // The scanner answers while the forged instances still wait.
    take_all({mdns_announcement(office())}, kT0 + 1000);
    // Read only 1 ms after the flood, so the place was made by displacing an entry and not by
    // waiting for one to expire. None of the forged instances may give a row.
    EXPECT_EQ(ready_rows(kT0 + 1000), std::vector<std::string>{"10.0.0.5 | Office MFP 4000"});
  }
  // The PTR and the rest in two datagrams: the PTR finds a place among lone
  // PTRs (the oldest goes), and so does the rest.
  mdns_search_reset();
  std::vector<Bytes> lone;
  // Exactly as many as the table holds, so the real PTR below finds no free place.
  for (int i = 0; i < kMdnsMaxInstances; i++) {
    MdnsInstance one = office();
    one.instance = "Flood " + std::to_string(i);
    lone.push_back(response(1, 0, mdns_record(mdns_type_name(one), 12, 4500, mdns_instance_name(one))));
  }
  take_all(lone);
  const MdnsInstance real = office();
  take_all({response(1, 0, mdns_record(mdns_type_name(real), 12, 4500, mdns_instance_name(real)))}, kT0 + 1000);
  // This datagram has no PTR, so it completes the entry that the previous one created.
  take_all({response(3, 0,
                     mdns_record(mdns_instance_name(real), 33, 4500, mdns_srv_data(80, mdns_host_name(real))) +
                         mdns_record(mdns_instance_name(real), 16, 4500, mdns_txt_data(real.txt)) +
                         mdns_record(mdns_host_name(real), 1, 4500, mdns_a_data("10.0.0.5")))},
           kT0 + 2000);
  EXPECT_EQ(ready_rows(kT0 + 2000), std::vector<std::string>{"10.0.0.5 | Office MFP 4000"});
}

TEST(MdnsParse, TheQueryAsksForBothServices) {
  // One message with two PTR questions. The second name spells out only "_uscans" and then points
  // with C0 13 to offset 19, where "_tcp.local" starts in the first name: 12 header bytes plus 7
  // for "_uscan".
  const unsigned char expected[kQueryLength] = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x5F, 0x75, 0x73, 0x63,
      0x61, 0x6E, 0x04, 0x5F, 0x74, 0x63, 0x70, 0x05, 0x6C, 0x6F, 0x63, 0x61, 0x6C, 0x00, 0x00, 0x0C, 0x00,
      0x01, 0x07, 0x5F, 0x75, 0x73, 0x63, 0x61, 0x6E, 0x73, 0xC0, 0x13, 0x00, 0x0C, 0x00, 0x01};
  EXPECT_EQ(memcmp(databuf, expected, sizeof expected), 0);
  // Read back with the parser: the second name is "_uscans._tcp.local".
  int at = kDnsHeaderSize;
  DnsName first, second;
  ASSERT_EQ(dns_read_name(databuf, kQueryLength, &at, &first), 1);
  // Skips the first question's type and class, from 31 to 35, where the second name starts.
  at += 4;
  ASSERT_EQ(dns_read_name(databuf, kQueryLength, &at, &second), 1);
  // After a compressed name the position must stand behind the pointer, at 45, and not behind the
  // bytes it refers to; type and class then end the 49-byte query exactly.
  EXPECT_EQ(at + 4, kQueryLength);
  Bytes uscans = mdns_name({"_uscans", "_tcp", "local"});
  // The name read back is fully expanded, so it equals the uncompressed form byte for byte.
  EXPECT_EQ(Bytes(second.wire, second.wire + second.length), uscans);
}

}  // namespace
