// mDNS responder of the scanner simulator: answers PTR queries for
// _uscan._tcp.local (or _uscans._tcp.local, HTTPS) on 224.0.0.251:5353 with
// the simulator's service (PTR, SRV, TXT and A records), by multicast from 127.0.0.1, so that a client's
// scanner search on the loopback network finds it. The server loop
// (sim_http.cpp) polls its socket and runs its timer.
//
//   1. Start            sim_mdns_start
//   2. Loop hooks       sim_mdns_readable, sim_mdns_deadline_ms, sim_mdns_timer
#pragma once

#include "sim/sim_options.h"

// Opens the responder's socket on port 5353, joins the group on the
// loopback interface. `http_port` is the port the service record names;
// `tls` announces _uscans._tcp. Returns the socket to poll, or -1 (the
// reason is on stderr).
int sim_mdns_start(const SimOptions& options, int http_port, bool tls);

// Reads the waiting datagrams; a query for the scanner service schedules an
// answer a moment later, as responders do to let a querier start listening.
void sim_mdns_readable();

// The monotonic time in milliseconds at which sim_mdns_timer wants to run,
// or -1 for none.
long long sim_mdns_deadline_ms();

// Sends the answers that are due at `now_ms`.
void sim_mdns_timer(long long now_ms);
