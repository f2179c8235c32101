// Test support: network namespaces for the discovery tests.
//
// Every test that searches runs in a network namespace of its own (CTest
// gives it one through run-isolated --netns); netns_private() refuses any
// other, so that no query ever reaches a real network.
//
// The responder link: the test's namespace gets a bridge 192.168.77.1/24
// that carries the mDNS group (in place of lo). Each responder is Debian's
// avahi-daemon in a network and mount namespace of its own, joined to the
// bridge by a veth pair, at 192.168.77.(10 + index), with a configuration
// of the test's own: no D-Bus, IPv4 only, its veth as its only interface,
// and a static service file for "_uscan._tcp" on port 80. Its run and
// services directories are bind-mounted from the test's directory inside
// its private mount namespace. The namespaces are held by processes of the
// test (no names are registered), and die with them: every process started
// here is killed by its id, and the kernel kills it too if the test dies.
#pragma once

#include <sys/types.h>

#include <string>

// 1 when this process is in a network namespace that holds nothing but lo
// (and what netns_link_up added); else 0 with the reason in `why`.
int netns_private(std::string* why);

// 1 when the Avahi tests can run here (root, avahi-daemon, ip, unshare and
// nsenter present, a private namespace); else 0 with the reason in `why`.
int netns_avahi_usable(std::string* why);

// Makes the bridge and routes the mDNS group over it. 1, or 0 with `why`.
int netns_link_up(std::string* why);

// The listener's own address on the bridge.
constexpr const char* kNetnsListenerAddress = "192.168.77.1";

struct AvahiResponder {
  int index = 0;           // 1, 2, ...: picks the address and the names
  pid_t holder = -1;       // holds the responder's namespaces
  pid_t daemon = -1;       // avahi-daemon
  std::string address;     // "192.168.77.(10 + index)"
  std::string dir;         // its private directory
};

// Starts responder `index` and returns once its start-up announcements are
// over (no datagram from it for a while), so that what follows shows the
// effect of a query. 1, or 0 with `why`.
int netns_avahi_start(int index, AvahiResponder* responder, std::string* why);

// Stops the daemon and its namespaces; safe on a responder never started.
void netns_avahi_stop(AvahiResponder* responder);

// A peer on a link of its own: a network namespace of the test's, held by
// a process of the test, joined to the test's namespace by a veth pair
// ("vqp<index>" here at 192.168.(80 + index).1/24, "vqq<index>" there at
// .2, with the mDNS group routed over it there). The near end joins the
// mDNS group, so that what the peer sends to the group arrives here on a
// network interface; the listener, bound to the group, hears it beside lo.
struct NetnsPeer {
  int index = 0;
  pid_t holder = -1;       // holds the peer's namespace
  std::string address;     // the peer's end, "192.168.(80 + index).2"
  int membership = -1;     // keeps the near end in the mDNS group
};

// 1 when the peer is up; else 0 with the reason in `why` (it needs root).
int netns_peer_start(int index, NetnsPeer* peer, std::string* why);

// A socket made inside the peer's namespace that sends to the mDNS group
// from the peer's address (mdns_send); -1 on failure.
int netns_peer_sender(const NetnsPeer* peer);

// Removes the pair and ends the holder; safe on a peer never started.
void netns_peer_stop(NetnsPeer* peer);

// Runs a command (argv[0] looked up in PATH) and waits for it; its exit
// status, or -1 when it could not be run. Output goes to `log` (appended)
// or nowhere.
int netns_run(const char* const* argv, const char* log = nullptr);
