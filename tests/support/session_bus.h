// Test support: a private D-Bus session bus (dbus-daemon started by the
// test) and the small notification service of notification_service.py on
// it, each stopped by its process id.
#pragma once

#include <sys/types.h>

#include <string>

struct SessionBus {
  pid_t daemon = -1;         // the bus
  pid_t service = -1;        // the notification service, -1 while none runs
  std::string address;       // the bus's address, for DBUS_SESSION_BUS_ADDRESS
  std::string log_path;      // one JSON line per Notify call the service took
};

// Why a private bus with the service cannot run here, or "" when it can
// (dbus-daemon and the system python3 with python3-dbus and python3-gi).
std::string session_bus_unavailable_reason();

// Starts a private session bus. false when it could not be started.
bool session_bus_start(SessionBus& bus);

// Starts the notification service on the bus and waits until it owns its
// name. `invoke`: the action it invokes on every notification, or "".
bool session_bus_start_service(SessionBus& bus, const std::string& invoke);

// Stops the service and the bus, by their process ids, and reaps them.
void session_bus_stop(SessionBus& bus);
