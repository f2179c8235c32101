// Results of one non-blocking read or write on a connection, plain or TLS.
#pragma once

constexpr int kIoError = -1;      // the connection failed
constexpr int kIoWantRead = -2;   // nothing yet: wait until the socket is readable
constexpr int kIoWantWrite = -3;  // nothing yet: wait until the socket is writable
