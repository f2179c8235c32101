"""The whole job, end to end: the real program under Xvfb with a window
manager, driven by real clicks and key presses (xdotool) and read through the
accessibility interface (AT-SPI), against three scanner simulators on port 80
of 127.0.0.1, 127.0.0.2 and 127.0.0.3. Everything runs in the network
namespace that CTest made for this test (run-isolated --netns): the
simulators, the program, the X server and the session and accessibility
buses. Keeps screenshots of the main window, the "Scanner Search" window and
a message box under build/artifacts/. A notification service of the test's
own on the private session bus receives the "pages stored" notification and
invokes its action, which opens the directory through a stub xdg-open. A
fourth simulator holds its page: Stop abandons it, and the close button
during such a scan ends the program within seconds."""

import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import (Skip, atspi_app, atspi_find, atspi_message, atspi_row_cell,  # noqa: E402
                     atspi_rows, atspi_text, atspi_wait_text, atspi_window, make_drawer,
                     run_tests, tempdir, wait_for)
from settings_file import legacy_part, parse, record, settings  # noqa: E402

BUILD_DRAWER = sys.argv[1]
BUILD = sys.argv[2]
SIM = os.path.join(BUILD, "quillet-scanner-sim")
ARTIFACTS = os.path.join(BUILD, "artifacts")

# The three scanners: (address, make and model, extra simulator options).
IDLE = ("127.0.0.1", "Quillet Scanner Simulator", ["--pages", "3"])
BUSY = ("127.0.0.2", "Busy Office MFP", ["--state", "Processing"])
THIRD = ("127.0.0.3", "Third Desk Scanner", [])
# Answers every request for its page "not ready yet", so a scan holds.
HOLD = ("127.0.0.4", "Slow Photo Scanner", ["--pages", "1", "--busy-before-page", "100000"])

SCAN_LIMIT = 120.0  # seconds a whole three-page job may take in the sanitizer build
END_LIMIT = 5.0     # seconds from the close button during a scan to the program's end
STOP_LIMIT = 20.0   # seconds from Stop to "Idle"
NOTIFICATIONS = os.path.join(os.path.dirname(__file__), "support", "notification_service.py")


def in_private_namespace():
    """True when this process's network holds nothing but lo: traffic of the
    test then never leaves the namespace that CTest made for it."""
    import socket
    return [name for _, name in socket.if_nameindex()] == ["lo"]


class Simulators:
    """The scanner simulators, each stopped by its process id."""

    def __init__(self, runtime):
        self.procs = []
        self.runtime = runtime

    def start(self, address, model, options, listen="80"):
        """Starts one on `address` (port and flags `listen`, e.g. "443,tls");
        returns the path of its request log."""
        ready = os.path.join(self.runtime, f"sim-{address}.ready")
        log = os.path.join(self.runtime, f"sim-{address}.log")
        proc = subprocess.Popen([SIM, "--listen", f"{address}:{listen}", "--make-model", model,
                                 "--ready-file", ready, "--log", log, *options],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, timeout=30,
                 what=f"the simulator on {address}")
        if proc.poll() is not None:
            raise AssertionError(f"the simulator on {address} ended at start")
        return log

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=10)


def ram_dir():
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "quillet-ram")


def shot(desk, name, title):
    os.makedirs(ARTIFACTS, exist_ok=True)
    window = wait_for(lambda: desk.visible_window(title), what=f"window {title!r}")
    time.sleep(0.4)  # the last paint reaches the X server
    desk.screenshot_framed(os.path.join(ARTIFACTS, name), window)


def dismiss_message(desk, app, expected, screenshot=None):
    """Reads the open message requester, checks its text and presses "Ok"
    with a real click."""
    text, ok = atspi_message(app, timeout=30)
    assert text == expected, f"message {text!r}, expected {expected!r}"
    if screenshot:
        shot(desk, screenshot, "Error")
    desk.click(ok)
    wait_for(lambda: not desk.visible_window("Error"), what="the message to close")


def enabled(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_ENABLED)


def add_through_search_window(desk, app, address, name, screenshot=None, previous=""):
    """Opens "Scanner Search" with the add button, types the address and
    confirms it with Return, selects the listed row, presses "Add Scanner"
    and closes the window."""
    desk.click(atspi_find(app, "Add scanner", role="push button"))
    search = atspi_window(app, "Scanner Search")
    field = atspi_find(search, "IP address", role="text")
    # The field keeps the address typed last, across openings.
    assert atspi_text(field) == previous, atspi_text(field)
    desk.click(field)
    desk.key("ctrl+a", "BackSpace")
    desk.type_text(address)
    desk.key("Return")
    found = atspi_find(search, "Found scanners")
    cell = atspi_row_cell(found, address, timeout=30)
    status = atspi_find(app, "Status", role="text")
    atspi_wait_text(status, "Idle", timeout=30)
    desk.click(cell)
    if screenshot:
        shot(desk, screenshot, "Scanner Search")
    desk.click(atspi_find(search, "Add Scanner", role="push button"))
    scanners = atspi_find(app, "Scanners")
    atspi_row_cell(scanners, name, timeout=30)
    # The added address leaves the found list.
    wait_for(lambda: address not in atspi_rows(found), what="the row to leave the found list")
    desk.close_window("Scanner Search")
    wait_for(lambda: not desk.visible_window("Scanner Search"), what="Scanner Search to close")
    # Add unlocks the main window's controls when its window has closed.
    wait_for(lambda: enabled(atspi_find(app, "Scan", role="push button")),
             what="the main window to be unlocked")


def choose(desk, app, chooser, text_name, steps, expected):
    """Opens a chooser's pop-up menu with a click and picks an entry with
    the keyboard: `steps` presses of Down from the top, then Return."""
    desk.click(atspi_find(app, chooser, role="push button"))
    time.sleep(0.5)  # the menu is up
    desk.key(*(["Down"] * steps), "Return")
    # The text beside the chooser shows the choice at once.
    atspi_wait_text(atspi_find(app, text_name, role="text"), expected)


def pages(directory, extension):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(directory, f"*{extension}")))


def scan_and_wait(desk, app, directory, extension, count):
    """Presses "Scan" and waits until `count` files of the kind are stored
    and the status line is back at "Idle"."""
    status = atspi_find(app, "Status", role="text")
    desk.click(atspi_find(app, "Scan", role="push button"))
    wait_for(lambda: len(pages(directory, extension)) >= count, timeout=SCAN_LIMIT, step=0.2,
             what=f"{count} {extension} pages in {directory}")
    atspi_wait_text(status, "Idle", timeout=SCAN_LIMIT)


def test_the_whole_job_through_the_window():
    desktop.need("xdotool", "import", "pdfinfo", "djpeg")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    runtime = os.environ["XDG_RUNTIME_DIR"]
    sims = Simulators(runtime)
    try:
        idle_log = sims.start(*IDLE)
        busy_log = sims.start(*BUSY)
        sims.start(*THIRD)
        hold_log = sims.start(*HOLD)
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                run_session(desk, idle_log, busy_log, hold_log)
            except Exception:
                # What the screen showed when the run went wrong.
                os.makedirs(ARTIFACTS, exist_ok=True)
                desk.screenshot(os.path.join(ARTIFACTS, "e2e-failure.png"))
                raise
    finally:
        sims.stop()


def start_notification_service(desk, runtime):
    """The test's notification service on the desktop's session bus; it
    invokes the "open" action of every notification."""
    log = os.path.join(runtime, "notifications.log")
    ready = os.path.join(runtime, "notifications.ready")
    proc = desk._spawn(["/usr/bin/python3", NOTIFICATIONS, log, ready, "--invoke", "open"])
    wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, timeout=30,
             what="the notification service")
    if proc.poll() is not None:
        raise Skip("the notification service does not start (python3-dbus, python3-gi)")
    return log


def stub_xdg_open(runtime):
    """A directory holding an xdg-open that notes what it was asked to open."""
    bin_dir = os.path.join(runtime, "stub-bin")
    os.makedirs(bin_dir, exist_ok=True)
    opened = os.path.join(runtime, "xdg-open.log")
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write(f'#!/bin/sh\necho "$@" >> "{opened}"\n')
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    return bin_dir, opened


def notifications(log):
    import json
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line) for line in f if line.strip()]


def run_session(desk, idle_log, busy_log, hold_log):
    runtime = os.environ["XDG_RUNTIME_DIR"]
    notified = start_notification_service(desk, runtime)
    bin_dir, opened = stub_xdg_open(runtime)
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL,
                              extra_env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]})
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    app = atspi_app()
    status = atspi_find(app, "Status", role="text")
    scanners = atspi_find(app, "Scanners")
    atspi_wait_text(status, "Idle")

    # 1. Add the simulator through "Scanner Search".
    add_through_search_window(desk, app, IDLE[0], IDLE[1], screenshot="e2e-scanner-search.png")
    assert atspi_rows(scanners) == [IDLE[1]], atspi_rows(scanners)

    # 2. Select it, keep "PDF" and "100", scan: three PDF pages on the RAM
    # disk, the status back at "Idle".
    assert atspi_text(atspi_find(app, "Chosen data format", role="text")) == "PDF"
    assert atspi_text(atspi_find(app, "Chosen resolution", role="text")) == "100"
    desk.click(atspi_row_cell(scanners, IDLE[1]))
    scan_and_wait(desk, app, ram_dir(), ".pdf", 3)
    assert pages(ram_dir(), ".pdf") == ["Scan_0000.pdf", "Scan_0001.pdf", "Scan_0002.pdf"]
    for name in pages(ram_dir(), ".pdf"):
        subprocess.run(["pdfinfo", os.path.join(ram_dir(), name)], check=True,
                       capture_output=True)
    shot(desk, "e2e-main-window.png", "Quillet")
    # The desktop was told, and its action opened the directory.
    wait_for(lambda: notifications(notified), what="the notification")
    sent = notifications(notified)
    assert [n["summary"] for n in sent] == [f"3 pages stored in {ram_dir()}"], sent
    assert "open" in sent[0]["actions"], sent
    wait_for(lambda: os.path.exists(opened), what="the directory to be opened")
    with open(opened) as f:
        assert f.read().strip() == "file://" + ram_dir(), "opened through xdg-open"

    # 3. "JPEG/Exif" and "300", a fresh directory through the directory
    # requester, and a second scan that stores JPEG files there, numbered on
    # from the first scan.
    choose(desk, app, "Data format", "Chosen data format", 2, "JPEG/Exif")
    choose(desk, app, "Resolution", "Chosen resolution", 3, "300")
    fresh = tempdir()
    desk.click(atspi_find(app, "Choose directory", role="push button"))
    requester = atspi_window(app, "Choose directory")
    # It starts in the directory that "RAM:" stands for.
    look_in = atspi_find(requester, os.path.realpath(ram_dir()), role="combo box")
    assert look_in is not None
    desk.click(atspi_find(requester, "Directory:", role="text"))
    desk.key("ctrl+a")
    # With the closing "/" the name completer has nothing to offer for the
    # empty directory, so no completion pop-up takes the click.
    desk.type_text(fresh + "/")
    desk.click(atspi_find(requester, "Choose", role="push button"))
    wait_for(lambda: not desk.visible_window("Choose directory"), what="the requester to close")
    atspi_wait_text(atspi_find(app, "Save Directory", role="text"), fresh)
    scan_and_wait(desk, app, fresh, ".jpg", 3)
    # The counter stands at the number it gave last (2) and takes the first
    # free one from there, whatever the directory: 2 is free in the new one.
    assert pages(fresh, ".jpg") == ["Scan_0002.jpg", "Scan_0003.jpg", "Scan_0004.jpg"], pages(fresh, ".jpg")
    for name in pages(fresh, ".jpg"):
        subprocess.run(["djpeg", "-outfile", os.devnull, os.path.join(fresh, name)], check=True,
                       capture_output=True)
    with open(idle_log, "rb") as f:
        assert b"<scan:XResolution>300</scan:XResolution>" in f.read()

    # 4. A busy scanner, the removal of the middle one of three, and Scan
    # with no row selected.
    add_through_search_window(desk, app, BUSY[0], BUSY[1], previous=IDLE[0])
    add_through_search_window(desk, app, THIRD[0], THIRD[1], previous=BUSY[0])
    assert atspi_rows(scanners) == [IDLE[1], BUSY[1], THIRD[1]], atspi_rows(scanners)
    desk.click(atspi_row_cell(scanners, BUSY[1]))
    desk.click(atspi_find(app, "Scan", role="push button"))
    dismiss_message(desk, app, "Scanner is busy", screenshot="e2e-message.png")
    atspi_wait_text(status, "Idle")
    with open(busy_log, "rb") as f:
        assert b"POST /eSCL/ScanJobs" not in f.read(), "no job is posted to a busy scanner"

    desk.click(atspi_row_cell(scanners, BUSY[1]))
    desk.click(atspi_find(app, "Remove scanner", role="push button"))
    wait_for(lambda: atspi_rows(scanners) == [IDLE[1], THIRD[1]],
             what="the list without the middle scanner")
    # The rebuilt list has no selection.
    desk.click(atspi_find(app, "Scan", role="push button"))
    dismiss_message(desk, app, "No scanner is selected")
    assert atspi_text(status) == "Idle"

    # 5. A scanner that holds its page: the Scan button reads "Stop" while
    # the scan runs; Stop abandons the page and the status returns to "Idle".
    add_through_search_window(desk, app, HOLD[0], HOLD[1], previous=THIRD[0])
    desk.click(atspi_row_cell(scanners, HOLD[1]))
    before = pages(fresh, ".jpg")
    desk.click(atspi_find(app, "Scan", role="push button"))
    atspi_wait_text(status, "Scanning", timeout=30)
    time.sleep(1.5)  # the scanner holds the page meanwhile
    stop = atspi_find(app, "Stop", role="push button")
    assert enabled(stop), "Stop stays usable"
    assert not enabled(atspi_find(app, "Add scanner", role="push button")), "the rest is locked"
    shot(desk, "e2e-stop.png", "Quillet")
    desk.click(stop)
    atspi_wait_text(status, "Idle", timeout=STOP_LIMIT)
    assert pages(fresh, ".jpg") == before, "the held page is not stored"
    wait_for(lambda: enabled(atspi_find(app, "Scan", role="push button")), what="Scan again")

    # 6. The close button during such a scan ends the program within
    # seconds; the settings file holds the three scanners, "JPEG/Exif" and
    # "300".
    desk.click(atspi_find(app, "Scan", role="push button"))
    atspi_wait_text(status, "Scanning", timeout=30)
    desk.close_window("Quillet")
    assert proc.wait(timeout=END_LIMIT) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        stored = f.read()
    expected = settings(1, 2, [record(IDLE[1], IDLE[0]), record(THIRD[1], THIRD[0]),
                               record(HOLD[1], HOLD[0])])
    assert legacy_part(stored) == expected, stored
    assert parse(stored)["save_directory"] == fresh, stored
    with open(hold_log, "rb") as f:
        assert f.read().count(b"POST /eSCL/ScanJobs") == 2


if __name__ == "__main__":
    run_tests([test_the_whole_job_through_the_window])
