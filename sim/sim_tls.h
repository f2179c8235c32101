// TLS side of the scanner simulator: a self-signed certificate made at start
// for an EC key (read from a file or made fresh), and, for the tests of a
// changed key, a second one that new connections get after a switch. The
// connections themselves stay non-blocking; sim_http.cpp drives them.
//
//   1. Set-up        sim_tls_setup
//   2. Connections   sim_tls_new, sim_tls_handshake_done
//   3. The key       sim_tls_switch_key
#pragma once

#include <openssl/ssl.h>

#include "sim/sim_options.h"

// Makes the server contexts for the keys of `options` and prints each key's
// SHA-256 fingerprint on stdout. Returns 1, or 0 with the reason on stderr.
int sim_tls_setup(const SimOptions& options);

// A new server-side TLS connection on the non-blocking socket `fd`, with
// the current key; the caller frees it with SSL_free. nullptr on failure.
SSL* sim_tls_new(int fd);

// Counts a finished handshake; the second key takes over after
// --tls-key2-after of them.
void sim_tls_handshake_done();

// From now on new connections get the second key, when there is one.
void sim_tls_switch_key();
