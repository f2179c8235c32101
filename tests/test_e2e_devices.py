"""Real devices' ways, end to end: the real program under Xvfb, driven by real
clicks and key presses and read through the accessibility interface, against
scanner simulators that each play one behaviour of the field, all in the
network namespace that CTest made for this test (run-isolated --netns).

First a search finds an HTTPS scanner announced as _uscans on 443 and a plain
one announced as _uscan on 8080 at a root named by a UUID, as AirSane serves
its second scanner; both rows show the form a user would type, both are added
and scanned from, and the settings file keeps scheme, port and root. Then one
typed scanner per device behaviour (chunked XML, a keep-alive that ignores
close, 100 Continue, an absolute Location with a trailing slash, a 503 to the
first POST, an early 404, Epson's Host rule, a strict version-2.0 device and
an unusable Location) is added and scanned from; each is checked by the pages
stored and by the bytes that its simulator logged."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import (Skip, atspi_app, atspi_find, atspi_row_cell, atspi_rows,  # noqa: E402
                     atspi_wait_text, atspi_window, make_drawer, run_tests, tempdir, wait_for)
from settings_file import SCHEME_HTTP, SCHEME_HTTPS, parse  # noqa: E402
from test_e2e import (SCAN_LIMIT, add_through_search_window, dismiss_message, enabled,  # noqa: E402
                      in_private_namespace, pages, ram_dir)
from test_e2e_tls import Simulator  # noqa: E402

BUILD_DRAWER = sys.argv[1]
BUILD = sys.argv[2]
SIM = os.path.join(BUILD, "quillet-scanner-sim")
ARTIFACTS = os.path.join(BUILD, "artifacts")
KEY = os.path.join(os.path.dirname(__file__), "data", "tls", "sim-key1.pem")

# The found services: (row text, make and model, simulator switches, scheme,
# port, root).
ROOT = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"
FOUND = [
    ("https://127.0.0.1/eSCL", "Found Secure Scanner",
     ["--listen", "127.0.0.1:443,tls", "--tls-key", KEY, "--mdns", "--mdns-type", "uscans",
      "--mdns-host", "secure-sim"], SCHEME_HTTPS, 443, "/eSCL"),
    (f"http://127.0.0.2:8080/{ROOT}", "Found Rooted Scanner",
     ["--listen", "127.0.0.2:8080", "--root", ROOT, "--mdns", "--mdns-type", "uscan",
      "--mdns-host", "rooted-sim"], SCHEME_HTTP, 8080, "/" + ROOT),
]

PAGES = 2  # pages per job; the NextDocument after the last one is answered 404
NEXT = b"/NextDocument HTTP/1.1"
POST = b"POST /eSCL/ScanJobs HTTP/1.1"
FIRST_JOB = b"/eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001"
PLAIN_FORMAT = b"<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>"
KEEP_ALIVE_LIMIT = 20.0  # seconds for a whole job against a server that never closes

# One typed scanner per behaviour: (make and model, port on 127.0.0.1,
# simulator switches, expectations). Expectations: "counts" {bytes: times
# in the log}, "has" and "lacks" (bytes in the log or not), "message" (the
# scan ends with this message and stores nothing), "limit" (seconds for the
# job, else SCAN_LIMIT), "host" (the Host of every request once the scanner
# is known, else the address with the port). Every other job stores PAGES
# PDF pages.
DEVICES = [
    ("Chunked Reply Scanner", 8081, ["--xml-chunk-size", "7"],
     {"counts": {POST: 1, NEXT: PAGES + 1}, "has": [b"GET /eSCL/ScannerCapabilities HTTP/1.1"]}),
    ("Keep Alive Scanner", 8082, ["--ignore-close"],
     {"counts": {POST: 1, NEXT: PAGES + 1}, "limit": KEEP_ALIVE_LIMIT}),
    ("Continue Scanner", 8083, ["--send-continue"],
     {"counts": {POST: 1, NEXT: PAGES + 1}}),
    ("Absolute Location Scanner", 8084, ["--job-reply", "201-absolute-slash"],
     {"counts": {b"GET " + FIRST_JOB + NEXT: PAGES + 1},
      "lacks": [b"GET http", b"//NextDocument"]}),
    ("Warming Up Scanner", 8085, ["--busy-posts", "1"],
     {"counts": {POST: 2, NEXT: PAGES + 1}}),
    ("Early Answer Scanner", 8086, ["--early-404-requests", "1"],
     {"counts": {POST: 1, b"GET " + FIRST_JOB + NEXT: PAGES + 2}}),
    ("EPSON ET-4750 Series", 80, ["--epson"],
     {"counts": {POST: 1, NEXT: PAGES + 1}, "host": "127.0.0.1:80"}),
    ("Strict Format Scanner", 8087, ["--strict-format"],
     {"counts": {POST: 1, PLAIN_FORMAT: 1, NEXT: PAGES + 1}, "lacks": [b"DocumentFormatExt"]}),
    ("Bad Location Scanner", 8088, ["--job-reply", "201-space"],
     {"counts": {POST: 1}, "lacks": [b"NextDocument", b"DELETE "],
      "message": "The scanner sent an unusable job address"}),
]


def test_devices_through_the_window():
    desktop.need("xdotool", "import", "pdfinfo")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    runtime = os.environ["XDG_RUNTIME_DIR"]
    sims = []
    try:
        for i, (_, model, switches, *_) in enumerate(FOUND):
            sims.append(Simulator(runtime, f"found{i}", ["--make-model", model, "--pages",
                                                         str(PAGES), *switches]))
        found = sims[:]
        for model, port, switches, _ in DEVICES:
            sims.append(Simulator(runtime, f"port{port}", ["--listen", f"127.0.0.1:{port}",
                                                           "--make-model", model, "--pages",
                                                           str(PAGES), *switches]))
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                wrong = run_search_session(desk, found)
                wrong += run_device_session(desk, sims[len(FOUND):])
            except Exception:
                os.makedirs(ARTIFACTS, exist_ok=True)
                desk.screenshot(os.path.join(ARTIFACTS, "e2e-devices-failure.png"))
                raise
        # Host carries the port when it is not the scheme's default, and
        # the default port too for an Epson device (RFC 9110 and Epson's
        # rule), on every request; checked last so that a wrong Host does
        # not hide what the scans show.
        assert wrong == [], wrong
    finally:
        for sim in sims:
            sim.stop()


def start(desk):
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL)
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    app = atspi_app()
    atspi_wait_text(atspi_find(app, "Status", role="text"), "Idle")
    return drawer, proc, app


def stop(desk, drawer, proc):
    """Closes the program and returns what its settings file holds."""
    desk.close_window("Quillet")
    assert proc.wait(timeout=30) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        return parse(f.read())


def new_pages(before):
    """The pages stored since `before` (a list of names), as paths."""
    return [os.path.join(ram_dir(), name) for name in stored_names() if name not in before]


def stored_names():
    return sorted(os.listdir(ram_dir())) if os.path.isdir(ram_dir()) else []


def scan(desk, app, name, count, limit=SCAN_LIMIT):
    """Selects the scanner, presses Scan and waits for `count` new pages
    and "Idle"; returns them after checking that each is a PDF."""
    before = stored_names()
    status = atspi_find(app, "Status", role="text")
    desk.click(atspi_row_cell(atspi_find(app, "Scanners"), name))
    desk.click(atspi_find(app, "Scan", role="push button"))
    wait_for(lambda: len(new_pages(before)) >= count, timeout=limit, step=0.2,
             what=f"{count} pages from {name}")
    atspi_wait_text(status, "Idle", timeout=limit)
    stored = new_pages(before)
    assert [os.path.splitext(p)[1] for p in stored] == [".pdf"] * count, stored
    for path in stored:
        with open(path, "rb") as f:
            assert f.read(5) == b"%PDF-", path
        subprocess.run(["pdfinfo", path], check=True, capture_output=True)
    return stored


def run_search_session(desk, found):
    """"Search for scanner" lists both services in their typed form; "Stop
    Scanning" ends the search; both are added and scanned from."""
    drawer, proc, app = start(desk)
    desk.click(atspi_find(app, "Add scanner", role="push button"))
    search = atspi_window(app, "Scanner Search")
    desk.click(atspi_find(search, "Search for scanner", role="push button"))
    listed = atspi_find(search, "Found scanners")
    for row, *_ in FOUND:
        atspi_row_cell(listed, row, timeout=30)
    desk.click(atspi_find(search, "Stop Scanning", role="push button"))
    wait_for(lambda: enabled(atspi_find(search, "Search for scanner", role="push button")),
             what="the search to end")
    assert sorted(atspi_rows(listed)) == sorted(row for row, *_ in FOUND), atspi_rows(listed)
    scanners = atspi_find(app, "Scanners")
    for row, model, *_ in FOUND:
        desk.click(atspi_row_cell(listed, row))
        desk.click(atspi_find(search, "Add Scanner", role="push button"))
        atspi_row_cell(scanners, model, timeout=30)
        wait_for(lambda: row not in atspi_rows(listed), what="the row to leave the found list")
    desk.close_window("Scanner Search")
    wait_for(lambda: not desk.visible_window("Scanner Search"), what="Scanner Search to close")
    wait_for(lambda: enabled(atspi_find(app, "Scan", role="push button")),
             what="the main window to be unlocked")
    assert atspi_rows(scanners) == [model for _, model, *_ in FOUND], atspi_rows(scanners)
    for (_, model, _, _, _, root), sim in zip(FOUND, found):
        scan(desk, app, model, PAGES)
        log = sim.requests()
        assert log.count(f"POST {root}/ScanJobs HTTP/1.1".encode()) == 1, log[:400]
        assert log.count(NEXT) == PAGES + 1, log.count(NEXT)
    wrong = []
    for (_, model, _, scheme, port, _), sim in zip(FOUND, found):
        default = 443 if scheme == SCHEME_HTTPS else 80
        host = sim_address(sim) + ("" if port == default else f":{port}")
        wrong += [(model, *w) for w in wrong_hosts(sim.requests(), host)]
    stored = stop(desk, drawer, proc)
    for (_, model, _, scheme, port, root), record, sim in zip(FOUND, stored["records"], found):
        assert (record["name"], record["address"]) == (model, sim_address(sim)), record
        assert (record["scheme"], record["port"], record["root"]) == (scheme, port, root), record
    assert stored["records"][0]["fingerprint"] == found[0].key(), stored["records"][0]
    return wrong


HEAD = re.compile(rb"(GET|POST|DELETE) (\S+) HTTP/1\.[01]\r\n((?:[^\r\n]+\r\n)*)\r\n")


def wrong_hosts(log, host, identified_bare=False):
    """The requests in `log` whose Host header is not `host`, as (request
    line, Host) pairs. With `identified_bare` the capabilities requests of
    the identification, made before the make and model is known, may carry
    the bare address."""
    wrong = []
    for head in HEAD.finditer(log):
        found = re.search(rb"^Host: ([^\r\n]*)\r\n", head.group(3), re.M)
        value = found.group(1).decode() if found else None
        if identified_bare and head.group(2).endswith(b"/ScannerCapabilities") \
                and value == host.rsplit(":", 1)[0]:
            continue
        if value != host:
            wrong.append((head.group(0).split(b"\r\n")[0].decode(), value))
    return wrong


def sim_address(sim):
    with open(sim.ready) as f:
        return f.read().split("\n")[0].rsplit(":", 1)[0]


def run_device_session(desk, sims):
    """Each device typed as 127.0.0.1:PORT (the bare address for port 80,
    which is the row text of 127.0.0.1:80 too), added and scanned from."""
    drawer, proc, app = start(desk)
    previous = ""
    for model, port, _, _ in DEVICES:
        typed = "127.0.0.1" if port == 80 else f"127.0.0.1:{port}"
        add_through_search_window(desk, app, typed, model, previous=previous)
        previous = typed
    status = atspi_find(app, "Status", role="text")
    wrong = []
    for (model, port, _, expect), sim in zip(DEVICES, sims):
        if "message" in expect:
            before = stored_names()
            desk.click(atspi_row_cell(atspi_find(app, "Scanners"), model))
            desk.click(atspi_find(app, "Scan", role="push button"))
            dismiss_message(desk, app, expect["message"])
            atspi_wait_text(status, "Idle", timeout=SCAN_LIMIT)
            assert new_pages(before) == [], new_pages(before)
        else:
            started = time.monotonic()
            scan(desk, app, model, PAGES, expect.get("limit", SCAN_LIMIT))
            print(f"{model}: {time.monotonic() - started:.1f} s for the job")
        log = sim.requests()
        host = expect.get("host", f"127.0.0.1:{port}")
        wrong += [(model, *w) for w in wrong_hosts(log, host, "host" in expect)]
        for piece, times in expect.get("counts", {}).items():
            assert log.count(piece) == times, (model, piece, log.count(piece), log[-1500:])
        for piece in expect.get("has", []):
            assert piece in log, (model, piece, log[:1500])
        for piece in expect.get("lacks", []):
            assert piece not in log, (model, piece, log[-1500:])
    stored = stop(desk, drawer, proc)
    assert [(r["name"], r["port"]) for r in stored["records"]] == \
        [(model, port) for model, port, _, _ in DEVICES], stored["records"]
    return wrong


if __name__ == "__main__":
    run_tests([test_devices_through_the_window])
