// Two exchanges at once: one request each to two services, run side by
// side on the one thread, the first one's answer preferred. A typed bare
// address asks its port 80 and its port 443 so: a silent host costs one
// connect limit instead of two.
//
//   1. Requests and outcomes   RaceRequest, RaceOutcome, the kRace* results
//   2. The race                race_exchanges
//
// Each exchange is one connection, one request and one reply held in
// memory, under the limits of every exchange (net/network.h): the connect
// and a TLS handshake within the connect limit (a probe's handshake within
// kTlsProbeSilenceSec), each wait of the send and of the reply within the
// idle limit, the header within kHeaderMaxBytes, every body byte as it
// arrived within kReplyMaxBytes, and the whole reply within
// kReplyDeadlineSec of its request. Both sockets are polled together in
// slices with platform_idle() between them, and an abandon requested during
// a turn ends both at once. A request goes out on each connection as soon
// as it is connected (the ClientHello first where TLS is spoken), so that no
// connection is ever opened and closed without one: AirSane, for one, then
// answers into the closed socket and dies of it.
#pragma once

#include <cstdint>
#include <string>

#include "net/network.h"

// ---------------------------------------------------------------------------
// 1. Requests and outcomes

// One exchange: `length` bytes of `bytes` to `host` (dotted IPv4 or a name)
// at the low 16 bits of `port`, spoken as `transport` says (kTransportPlain,
// kTransportTls or kTransportProbe, as connect_service speaks them).
struct RaceRequest {
  const char* host;
  uint32_t port;
  int transport;
  const char* bytes;  // the request, sent as it stands
  int32_t length;
};

// Beside receive_reply's results (kReplyWhole, kReplyCut, kReplyTooLarge,
// kReplyAbandoned), what else ended an exchange.
constexpr int kRaceSendFailed = -3;  // connected, but the request could not be sent
constexpr int kRaceUnreached = -4;   // no connection (as connect_service's kServiceUnreached)
constexpr int kRaceDropped = -5;     // closed unfinished: the other exchange's answer was taken

// How one exchange ended.
struct RaceOutcome {
  int reached;       // 1 once connected for the request (after TLS, or plain after the probe)
  int result;        // one of the results above
  int32_t status;    // the reply's status, 0 when none was read
  int32_t server_compact;  // the reply's Server header named HP_Compact_Server (net/http.h)
  std::string body;  // the decoded body; empty unless result is kReplyWhole
  ServiceLink link;  // what the connection that carried the request spoke
};

// ---------------------------------------------------------------------------
// 2. The race

// Results of race_exchanges besides the index (0 or 1) of the answer taken.
constexpr int kRaceNoneAccepted = -1;  // neither answered whole with status 200
constexpr int kRaceAbandoned = -2;     // an abandon was requested meanwhile

// Runs the exchanges `first` and `second` at once, filling outcomes[0] and
// outcomes[1]. An answer is taken when its reply arrived whole with status
// 200: the first's at once; the second's once the first has ended without
// one, or when `first_wait_ms` have passed since the start. The exchange
// not taken is closed then (kRaceDropped). Returns the index taken,
// kRaceNoneAccepted when both ended without such an answer, or
// kRaceAbandoned (both closed; platform_abort_requested() is still 1).
int race_exchanges(const RaceRequest* first, const RaceRequest* second, int first_wait_ms,
                   RaceOutcome outcomes[2]);
