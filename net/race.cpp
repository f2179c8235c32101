// Two exchanges at once over the connection handle: each one a small state
// machine (connect, handshake, send, receive) that is stepped whenever its
// socket is ready or its wait has run out, with both sockets in one poll.
#include "net/race.h"

#include <poll.h>

#include <cstring>

#include "net/chunks.h"
#include "net/conn.h"
#include "net/http.h"
#include "platform/idle.h"

namespace {

constexpr int kMsPerSec = 1000;
constexpr int kLegs = 2;

// Where an exchange stands.
constexpr int kPhaseConnect = 0;    // the connect is under way
constexpr int kPhaseHandshake = 1;  // the TLS handshake is under way
constexpr int kPhaseSend = 2;       // the request is going out
constexpr int kPhaseReceive = 3;    // the reply is coming in
constexpr int kPhaseDone = 4;       // ended: see the outcome

// One exchange while it runs.
struct Leg {
  const RaceRequest* request;
  RaceOutcome* out;
  Connection conn;
  int transport;          // what the connection speaks now: plain once the probe fell back
  int phase;              // kPhase*
  short events;           // what the socket must become before the next step
  long long deadline;     // when the phase's present wait ends
  long long reply_end;    // the reply's overall deadline
  bool first_bytes_seen;  // the TLS handshake has looked at the server's first bytes
  int32_t sent;           // request bytes sent
  HttpResponseInfo info;  // the reply's header
  long long header_bytes; // bytes received while the header went on
  int framing;            // kFraming* once the header has ended, else -1
  long long remaining;    // Content-Length bytes still to come
  ChunkDecoder chunks;
  long long body_bytes;   // body bytes as they arrived, before any decoding
};

bool abandoned = false;          // an abandon was requested during this race
char block[kReceiveBlock];       // receive block, decoded in place

void finish(Leg* leg, int result) {
  conn_close(&leg->conn);
  http_response_release(&leg->info);
  leg->phase = kPhaseDone;
  leg->out->result = result;
  if (result != kReplyWhole) leg->out->body.clear();
}

void connect_leg(Leg* leg, long long now);

// After a handshake that did not give TLS: the probe speaks plain HTTP on a
// new connection (the old one has the ClientHello in it); TLS alone gives
// up.
void handshake_failed(Leg* leg, long long now) {
  conn_close(&leg->conn);
  if (leg->transport != kTransportProbe) {
    finish(leg, kRaceUnreached);
    return;
  }
  leg->transport = kTransportPlain;
  connect_leg(leg, now);
}

// Takes `count` body bytes (writable: decoded in place) through the
// framing, into the outcome's body; may finish the leg.
void take_body(Leg* leg, char* bytes, int count) {
  int data = count;
  int used = count;
  bool complete = false;
  if (leg->framing == kFramingLength) {
    if (data > leg->remaining) data = static_cast<int>(leg->remaining);
    used = data;  // bytes past the declared length are not the body's
    leg->remaining -= data;
    complete = leg->remaining == 0;
  } else if (leg->framing == kFramingChunked) {
    data = chunk_decode(&leg->chunks, bytes, count, &used);
    if (leg->chunks.state == kChunkBroken) {
      finish(leg, kReplyCut);
      return;
    }
    complete = leg->chunks.state == kChunkDone;
  }
  // Every byte of the body counts, its framing and trailer too.
  leg->body_bytes += used;
  if (leg->body_bytes > kReplyMaxBytes) {
    finish(leg, kReplyTooLarge);
    return;
  }
  if (data > 0) leg->out->body.append(bytes, static_cast<size_t>(data));
  if (complete) finish(leg, kReplyWhole);
}

// The header has ended: the framing decides how the body ends.
void header_ended(Leg* leg) {
  http_response_end_header(&leg->info);
  leg->out->status = leg->info.status;
  leg->out->server_compact = leg->info.server_compact;
  leg->framing = http_framing(&leg->info);
  if (leg->framing == kFramingBroken) {
    finish(leg, kReplyCut);
    return;
  }
  if (leg->framing == kFramingNone || (leg->framing == kFramingLength && leg->info.content_length == 0)) {
    finish(leg, kReplyWhole);
    return;
  }
  leg->remaining = leg->info.content_length;
  chunk_init(&leg->chunks);
  if (leg->info.body_prefix_length > 0) take_body(leg, leg->info.body_prefix, leg->info.body_prefix_length);
}

void take_bytes(Leg* leg, char* bytes, int count) {
  if (leg->framing >= 0) {
    take_body(leg, bytes, count);
    return;
  }
  leg->header_bytes += count;
  if (read_http_header(&leg->info, bytes, count) == 1) {
    header_ended(leg);
  } else if (leg->header_bytes >= kHeaderMaxBytes) {
    finish(leg, kReplyCut);  // a header this long never ends
  }
}

// The reply stopped before its framing ended it: at the peer's close, or
// after a silence past the idle limit. Only a body framed by the close ends
// so; anything else is cut.
void reply_stopped(Leg* leg) {
  finish(leg, leg->framing == kFramingClose ? kReplyWhole : kReplyCut);
}

void receive_leg(Leg* leg, long long now) {
  for (;;) {
    int n = conn_recv(&leg->conn, block, kReceiveBlock);
    if (n > 0) {
      leg->deadline = now + network_idle_limit_ms();
      take_bytes(leg, block, n);
      if (leg->phase == kPhaseDone) return;
      // While data flows no wait happens; the window still gets its turn.
      if (conn_idle_if_due()) {
        abandoned = true;
        return;
      }
      continue;
    }
    if (n == 0) {
      reply_stopped(leg);
    } else if (n == kIoError) {
      finish(leg, kReplyCut);
    } else {
      leg->events = n == kIoWantWrite ? POLLOUT : POLLIN;
    }
    return;
  }
}

void send_leg(Leg* leg, long long now) {
  const RaceRequest* r = leg->request;
  while (leg->sent < r->length) {
    int n = conn_send(&leg->conn, r->bytes + leg->sent, r->length - leg->sent);
    if (n > 0) {
      leg->sent += n;
      continue;
    }
    if (n == kIoWantWrite || n == kIoWantRead) {
      leg->events = n == kIoWantRead ? POLLIN : POLLOUT;
      leg->deadline = now + network_idle_limit_ms();
      return;
    }
    finish(leg, kRaceSendFailed);
    return;
  }
  leg->phase = kPhaseReceive;
  leg->deadline = now + network_idle_limit_ms();
  leg->reply_end = now + kReplyDeadlineSec * kMsPerSec;
  receive_leg(leg, now);
}

// Connected for the request: it goes out at once.
void start_send(Leg* leg, long long now) {
  leg->out->reached = 1;
  memset(&leg->out->link, 0, sizeof leg->out->link);
  leg->out->link.tls = leg->conn.tls != nullptr ? 1 : 0;
  leg->out->link.has_key = conn_peer_key_sha256(&leg->conn, leg->out->link.key);
  leg->phase = kPhaseSend;
  leg->sent = 0;
  send_leg(leg, now);
}

void handshake_leg(Leg* leg, long long now) {
  int step = conn_tls_step(&leg->conn, &leg->first_bytes_seen, &leg->events);
  if (step == kWaitReady) {
    start_send(leg, now);
  } else if (step != kWaitPending) {
    handshake_failed(leg, now);
  }
}

void connected(Leg* leg, long long now) {
  if (leg->transport == kTransportPlain) {
    start_send(leg, now);
    return;
  }
  if (conn_tls_begin(&leg->conn) != kWaitReady) {
    handshake_failed(leg, now);
    return;
  }
  leg->phase = kPhaseHandshake;
  leg->first_bytes_seen = false;
  leg->deadline = now + (leg->transport == kTransportProbe ? kTlsProbeSilenceSec * kMsPerSec
                                                           : network_connect_limit_ms());
  handshake_leg(leg, now);
}

void connect_leg(Leg* leg, long long now) {
  int begun = conn_connect_begin(&leg->conn, leg->request->host, leg->request->port);
  if (begun == kWaitReady) {
    connected(leg, now);
  } else if (begun == kWaitPending) {
    leg->phase = kPhaseConnect;
    leg->events = POLLOUT;
    leg->deadline = now + network_connect_limit_ms();
  } else {
    finish(leg, kRaceUnreached);
  }
}

// The socket is ready for what the leg waits for.
void step_leg(Leg* leg, long long now) {
  switch (leg->phase) {
    case kPhaseConnect:
      if (conn_connect_finish(&leg->conn) == kWaitReady) {
        connected(leg, now);
      } else {
        finish(leg, kRaceUnreached);
      }
      break;
    case kPhaseHandshake:
      handshake_leg(leg, now);
      break;
    case kPhaseSend:
      send_leg(leg, now);
      break;
    case kPhaseReceive:
      receive_leg(leg, now);
      break;
    default:
      break;
  }
}

// When the leg's present wait ends.
long long leg_deadline(const Leg* leg) {
  if (leg->phase == kPhaseReceive && leg->reply_end < leg->deadline) return leg->reply_end;
  return leg->deadline;
}

// The leg's wait ran out.
void leg_timed_out(Leg* leg, long long now) {
  switch (leg->phase) {
    case kPhaseConnect:
      finish(leg, kRaceUnreached);
      break;
    case kPhaseHandshake:
      // A plain server never answers a ClientHello.
      handshake_failed(leg, now);
      break;
    case kPhaseSend:
      finish(leg, kRaceSendFailed);
      break;
    case kPhaseReceive:
      if (now >= leg->reply_end) {
        finish(leg, kReplyCut);
      } else {
        reply_stopped(leg);
      }
      break;
    default:
      break;
  }
}

// Closes a leg that is still running with `result`. A connect that has
// completed unseen gets its request (or its ClientHello) first: no
// connection is closed without one.
void drop(Leg* leg, int result) {
  if (leg->phase == kPhaseDone) return;
  if (leg->phase == kPhaseConnect) {
    pollfd p{leg->conn.fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && conn_connect_finish(&leg->conn) == kWaitReady) {
      if (leg->transport == kTransportPlain) {
        conn_send(&leg->conn, leg->request->bytes, leg->request->length);
      } else if (conn_tls_begin(&leg->conn) == kWaitReady) {
        bool seen = false;
        short events = 0;
        conn_tls_step(&leg->conn, &seen, &events);
      }
    }
  }
  finish(leg, result);
}

bool accepted(const Leg* leg) {
  return leg->phase == kPhaseDone && leg->out->result == kReplyWhole && leg->out->status == 200;
}

// The answer taken now: 0 or 1, kRaceNoneAccepted once both ended without
// one, or -3 while the race goes on.
constexpr int kUndecided = -3;
int decision(const Leg legs[kLegs], long long first_end, long long now) {
  if (accepted(&legs[0])) return 0;
  if (accepted(&legs[1]) && (legs[0].phase == kPhaseDone || now >= first_end)) return 1;
  if (legs[0].phase == kPhaseDone && legs[1].phase == kPhaseDone) return kRaceNoneAccepted;
  return kUndecided;
}

void leg_init(Leg* leg, const RaceRequest* request, RaceOutcome* out) {
  memset(static_cast<void*>(leg), 0, sizeof *leg);
  leg->request = request;
  leg->out = out;
  conn_init(&leg->conn);
  leg->transport = request->transport;
  leg->framing = -1;
  http_response_init(&leg->info);
  out->reached = 0;
  out->result = kRaceUnreached;
  out->status = 0;
  out->server_compact = 0;
  out->body.clear();
  memset(&out->link, 0, sizeof out->link);
}

}  // namespace

int race_exchanges(const RaceRequest* first, const RaceRequest* second, int first_wait_ms,
                   RaceOutcome outcomes[2]) {
  abandoned = false;
  Leg legs[kLegs];
  const RaceRequest* requests[kLegs] = {first, second};
  long long start = conn_now_ms();
  long long first_end = start + first_wait_ms;
  for (int i = 0; i < kLegs; i++) leg_init(&legs[i], requests[i], &outcomes[i]);
  // Abandoned already: no connection is opened.
  if (platform_abort_requested()) {
    for (int i = 0; i < kLegs; i++) outcomes[i].result = kReplyAbandoned;
    return kRaceAbandoned;
  }
  for (Leg& leg : legs) connect_leg(&leg, start);
  for (;;) {
    if (abandoned) break;
    int taken = decision(legs, first_end, conn_now_ms());
    if (taken != kUndecided) {
      for (Leg& leg : legs) drop(&leg, kRaceDropped);
      return taken;
    }

    Connection* conns[kLegs];
    short events[kLegs];
    long long deadline = kNoDeadline;
    for (int i = 0; i < kLegs; i++) {
      conns[i] = &legs[i].conn;
      events[i] = legs[i].events;
      if (legs[i].phase == kPhaseDone) continue;
      long long ends = leg_deadline(&legs[i]);
      if (deadline == kNoDeadline || ends < deadline) deadline = ends;
    }
    // The second's answer waits for the first only so long.
    if (accepted(&legs[1]) && first_end < deadline) deadline = first_end;
    int ready[kLegs];
    int waited = conn_wait_many(conns, events, kLegs, deadline, ready);
    if (waited == kWaitAbandoned) break;
    long long now = conn_now_ms();
    for (int i = 0; i < kLegs; i++) {
      Leg* leg = &legs[i];
      if (leg->phase == kPhaseDone) continue;
      if (waited == kWaitFailed) {
        finish(leg, leg->out->reached ? kReplyCut : kRaceUnreached);  // the poll itself failed
      } else if (ready[i]) {
        step_leg(leg, now);
      } else if (now >= leg_deadline(leg)) {
        leg_timed_out(leg, now);
      }
    }
  }
  for (Leg& leg : legs) drop(&leg, kReplyAbandoned);
  return kRaceAbandoned;
}
