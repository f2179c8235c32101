"""HTTPS and another port, end to end: the real program under Xvfb, driven by
real clicks and key presses and read through the accessibility interface,
against a scanner simulator speaking TLS on 127.0.0.1:443 and a plain one on
127.0.0.1:8080. A typed `https://127.0.0.1/eSCL` is added and scanned from in
TLS, a typed `127.0.0.1:8080` in plain HTTP; the settings file keeps the
scheme and the key's fingerprint. Then a settings file of version 1.0 with a
scanner on port 443 is scanned from: its first use finds TLS and the file
keeps that. Last, a search finds the TLS simulator's `_uscans` service and
it is added and scanned from. Everything runs in the network namespace that CTest made for
this test (run-isolated --netns)."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import Skip, atspi_app, atspi_find, atspi_rows, atspi_row_cell, atspi_wait_text  # noqa: E402
from desktop import atspi_window, make_drawer, run_tests, tempdir, wait_for  # noqa: E402
from settings_file import SCHEME_HTTP, SCHEME_HTTPS, parse, record, settings  # noqa: E402
from test_e2e import (add_through_search_window, enabled, in_private_namespace, pages,  # noqa: E402
                      ram_dir, scan_and_wait, shot)

BUILD_DRAWER = sys.argv[1]
BUILD = sys.argv[2]
SIM = os.path.join(BUILD, "quillet-scanner-sim")
ARTIFACTS = os.path.join(BUILD, "artifacts")
KEY = os.path.join(os.path.dirname(__file__), "data", "tls", "sim-key1.pem")

SECURE = "Secure Desk Scanner"
PLAIN = "Plain Port Scanner"


class Simulator:
    """One scanner simulator, stopped by its process id; its standard output
    (where it prints its key's fingerprint) kept in a file."""

    def __init__(self, runtime, name, options):
        self.ready = os.path.join(runtime, f"sim-{name}.ready")
        self.log = os.path.join(runtime, f"sim-{name}.log")
        self.out = os.path.join(runtime, f"sim-{name}.out")
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen([SIM, "--ready-file", self.ready, "--log", self.log, *options],
                                         stdout=out, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.ready) or self.proc.poll() is not None, timeout=30,
                 what=f"the simulator {name}")
        if self.proc.poll() is not None:
            raise AssertionError(f"the simulator {name} ended at start")

    def key(self):
        prefix = "quillet-scanner-sim: TLS key SHA-256 "
        with open(self.out) as f:
            for line in f:
                if line.startswith(prefix):
                    return bytes.fromhex(line[len(prefix):].strip())
        raise AssertionError("the simulator printed no key")

    def requests(self):
        with open(self.log, "rb") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def test_https_and_another_port_through_the_window():
    desktop.need("xdotool", "import", "pdfinfo")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    runtime = os.environ["XDG_RUNTIME_DIR"]
    sims = []
    try:
        secure = Simulator(runtime, "secure", ["--listen", "127.0.0.1:443,tls", "--tls-key", KEY,
                                               "--make-model", SECURE, "--pages", "2", "--mdns"])
        sims.append(secure)
        plain = Simulator(runtime, "plain", ["--listen", "127.0.0.1:8080", "--make-model", PLAIN,
                                             "--pages", "2"])
        sims.append(plain)
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                run_session(desk, secure, plain)
                run_old_settings_session(desk, secure)
                run_search_session(desk, secure)
            except Exception:
                os.makedirs(ARTIFACTS, exist_ok=True)
                desk.screenshot(os.path.join(ARTIFACTS, "e2e-tls-failure.png"))
                raise
    finally:
        for sim in sims:
            sim.stop()


def run_session(desk, secure, plain):
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL)
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    app = atspi_app()
    scanners = atspi_find(app, "Scanners")
    atspi_wait_text(atspi_find(app, "Status", role="text"), "Idle")

    # A typed HTTPS URL: identified in TLS, listed as typed, added, scanned.
    add_through_search_window(desk, app, "https://127.0.0.1/eSCL", SECURE,
                              screenshot="e2e-tls-scanner-search.png")
    desk.click(atspi_row_cell(scanners, SECURE))
    scan_and_wait(desk, app, ram_dir(), ".pdf", 2)
    assert pages(ram_dir(), ".pdf") == ["Scan_0000.pdf", "Scan_0001.pdf"], pages(ram_dir(), ".pdf")
    # The simulator logs the decrypted requests: the status, the job and
    # its pages reached it through TLS.
    requests = secure.requests()
    assert b"POST /eSCL/ScanJobs HTTP/1.1" in requests, requests[:200]
    assert requests.count(b"/NextDocument HTTP/1.1") == 3, requests.count(b"/NextDocument HTTP/1.1")

    # A typed address with another port: plain HTTP there.
    add_through_search_window(desk, app, "127.0.0.1:8080", PLAIN, previous="https://127.0.0.1/eSCL")
    assert atspi_rows(scanners) == [SECURE, PLAIN], atspi_rows(scanners)
    desk.click(atspi_row_cell(scanners, PLAIN))
    scan_and_wait(desk, app, ram_dir(), ".pdf", 4)
    assert pages(ram_dir(), ".pdf")[2:] == ["Scan_0002.pdf", "Scan_0003.pdf"], pages(ram_dir(), ".pdf")
    assert b"POST /eSCL/ScanJobs HTTP/1.1" in plain.requests()
    for name in pages(ram_dir(), ".pdf"):
        subprocess.run(["pdfinfo", os.path.join(ram_dir(), name)], check=True, capture_output=True)
    shot(desk, "e2e-tls-main-window.png", "Quillet")

    # The settings file keeps where each scanner is and the key of the first.
    desk.close_window("Quillet")
    assert proc.wait(timeout=30) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        stored = parse(f.read())
    first, second = stored["records"]
    assert (first["name"], first["port"], first["scheme"]) == (SECURE, 443, SCHEME_HTTPS), first
    assert first["fingerprint"] == secure.key(), first
    assert (second["name"], second["port"], second["scheme"]) == (PLAIN, 8080, SCHEME_HTTP), second
    assert second["fingerprint"] is None, second


def run_old_settings_session(desk, secure):
    """A settings file of version 1.0 knows a scanner on port 443 but not
    its scheme: the first scan finds TLS, and the file saved at exit keeps
    TLS and the key."""
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(settings(0, 0, [record("Old Desk Scanner", "127.0.0.1", port=443)]))
    before = len(pages(ram_dir(), ".pdf"))
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL)
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    app = atspi_app()
    scanners = atspi_find(app, "Scanners")
    desk.click(atspi_row_cell(scanners, "Old Desk Scanner"))
    scan_and_wait(desk, app, ram_dir(), ".pdf", before + 2)
    desk.close_window("Quillet")
    assert proc.wait(timeout=30) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        stored = parse(f.read())
    (old,) = stored["records"]
    assert (old["port"], old["scheme"]) == (443, SCHEME_HTTPS), old
    assert old["fingerprint"] == secure.key(), old


def run_search_session(desk, secure):
    """"Search for scanner" finds the simulator's _uscans service, listed as
    its URL; "Stop Scanning" ends the search; the row is added (identified
    in TLS) and scanned from."""
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    before = len(pages(ram_dir(), ".pdf"))
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL)
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    app = atspi_app()
    scanners = atspi_find(app, "Scanners")
    desk.click(atspi_find(app, "Add scanner", role="push button"))
    search = atspi_window(app, "Scanner Search")
    desk.click(atspi_find(search, "Search for scanner", role="push button"))
    found = atspi_find(search, "Found scanners")
    cell = atspi_row_cell(found, "https://127.0.0.1/eSCL", timeout=30)
    desk.click(atspi_find(search, "Stop Scanning", role="push button"))
    wait_for(lambda: enabled(atspi_find(search, "Search for scanner", role="push button")),
             what="the search to end")
    desk.click(cell)
    desk.click(atspi_find(search, "Add Scanner", role="push button"))
    atspi_row_cell(scanners, SECURE, timeout=30)
    desk.close_window("Scanner Search")
    wait_for(lambda: not desk.visible_window("Scanner Search"), what="Scanner Search to close")
    wait_for(lambda: enabled(atspi_find(app, "Scan", role="push button")),
             what="the main window to be unlocked")
    desk.click(atspi_row_cell(scanners, SECURE))
    scan_and_wait(desk, app, ram_dir(), ".pdf", before + 2)
    desk.close_window("Quillet")
    assert proc.wait(timeout=30) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        (added,) = parse(f.read())["records"]
    assert (added["port"], added["scheme"]) == (443, SCHEME_HTTPS), added
    assert added["fingerprint"] == secure.key(), added


if __name__ == "__main__":
    run_tests([test_https_and_another_port_through_the_window])
