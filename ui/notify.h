// Desktop notifications of the pages a job stored, over D-Bus.
#pragma once

// Tells the desktop that `count` pages were stored in `directory` (a host
// path), or in the document `document` there (a host path; "" for loose
// pages): "3 pages stored in ~/Scans", "1 page stored in ...", "3 pages
// stored in ~/Scans/Scan_0004.pdf", or after a Stop (`stopped` 1) "Scan
// stopped: 1 page stored in ~/Scans", with an action
// that opens the directory in the file manager. Sent asynchronously to
// org.freedesktop.Notifications on the session bus already named by
// DBUS_SESSION_BUS_ADDRESS; no bus is started and none is waited on, and
// without a bus or a notification service nothing is shown. Nothing for a
// count below 1.
void ui_notify_pages_stored(int count, const char* directory, const char* document, int stopped);
