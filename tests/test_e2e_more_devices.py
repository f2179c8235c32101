"""More real devices' ways, end to end: the real program under Xvfb, driven by
real clicks and key presses and read through the accessibility interface,
against scanner simulators that each play one behaviour (HP's office MFPs
and Host: localhost, redirects to HTTPS of the job and of DELETE, the
feeder's state before a feeder job, warm-up, a later page asked too soon,
a 201 cut after its header, capabilities as devices write them, eSCL 1.0),
all in the network namespace that CTest made for this
test (run-isolated --netns). Each is checked by the pages stored and by the
bytes its simulator logged."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import (Skip, atspi_find, atspi_row_cell, atspi_text, atspi_wait_text,  # noqa: E402
                     atspi_window, run_tests, wait_for)
from settings_file import SCHEME_HTTPS  # noqa: E402
from test_e2e import (SCAN_LIMIT, add_through_search_window, dismiss_message, enabled,  # noqa: E402
                      in_private_namespace)
from test_e2e_devices import new_pages, scan, start, stop, stored_names  # noqa: E402
from test_e2e_options import MenuWatch, pick  # noqa: E402
from test_e2e_tls import Simulator  # noqa: E402

BUILD = sys.argv[2]
SIM = os.path.join(BUILD, "quillet-scanner-sim")
ARTIFACTS = os.path.join(BUILD, "artifacts")
KEY = os.path.join(os.path.dirname(__file__), "data", "tls", "sim-key1.pem")

PAGES = 2
NEXT = b"/NextDocument HTTP/1.1"
POST = b"POST /eSCL/ScanJobs HTTP/1.1"
STATUS = b"GET /eSCL/ScannerStatus HTTP/1.0"
DELETE = b"DELETE /eSCL/ScanJobs/"
ESCL_1_0 = "This scanner speaks eSCL 1.0, which Quillet cannot use"

# What the plain simulator offers, as the settings file keeps it.
PLAIN_CAPS = {"colour_modes": 7, "formats": 3}
BROTHER_CAPS = PLAIN_CAPS  # AutoColorDetection and octet-stream offer no entry

# One typed scanner per behaviour: (typed address, make and model, simulator
# switches, expectations). Expectations: "source" (the Source entry for the
# job, else Flatbed), "pages" (pages stored, else PAGES), "message" (the
# scan ends with it), "counts" {bytes: times}, "has", "lacks", "before"
# (pairs of bytes, the first logged before the second), "record" (fields of
# the stored record), "caps" (the stored capabilities of the flatbed).
DEVICES = [
    ("127.0.0.1:8091", "HP LaserJet MFP M630", ["--listen", "127.0.0.1:8091", "--hp-compact"],
     {"counts": {b"Host: localhost\r\n": 1, POST + b"\r\nHost: localhost\r\n": 1, NEXT: PAGES + 1}}),
    ("127.0.0.1:8092", "Canon MF260", ["--listen", "127.0.0.1:8092", "--listen", "127.0.0.1:8442,tls",
                                        "--tls-key", KEY, "--redirect", "jobs", "--redirect-status", "307"],
     {"counts": {POST + b"\r\nHost: 127.0.0.1:8092\r\n": 1, POST + b"\r\nHost: 127.0.0.1:8442\r\n": 1,
                 b"Host: 127.0.0.1:8442\r\n": 1 + PAGES + 2},
      "record": {"scheme": SCHEME_HTTPS, "port": 8442}}),
    ("127.0.0.1:8093", "Canon D570", ["--listen", "127.0.0.1:8093", "--listen", "127.0.0.1:8443,tls",
                                       "--tls-key", KEY, "--redirect", "delete", "--pages", "12"],
     {"pages": 10,
      "has": [b"DELETE /eSCL/ScanJobs/a1b2c3d4-0001-4000-8000-000000000001 HTTP/1.1\r\n"
              b"Host: 127.0.0.1:8443\r\n"],
      "record": {"scheme": SCHEME_HTTPS, "port": 8443}}),
    ("127.0.0.1:8094", "Xerox WorkCentre 3345", ["--listen", "127.0.0.1:8094", "--adf", "0"],
     {"source": "Feeder", "message": "The feeder is empty", "counts": {STATUS: 1}, "lacks": [POST]}),
    ("127.0.0.1:8095", "Canon MF410", ["--listen", "127.0.0.1:8095", "--adf", "2",
                                        "--adf-state", "ScannerAdfJam"],
     {"source": "Feeder", "message": "The feeder is jammed", "lacks": [POST]}),
    ("127.0.0.1:8096", "Kyocera Feeder", ["--listen", "127.0.0.1:8096", "--adf", "2",
                                           "--adf-state", "ScannerAdfHatchOpen"],
     {"source": "Feeder", "message": "The feeder reports a problem (ScannerAdfHatchOpen)",
      "lacks": [POST]}),
    ("127.0.0.1:8097", "HP Warming Up", ["--listen", "127.0.0.1:8097", "--warm-up", "5000"],
     {"warming": True, "counts": {POST: 1, NEXT: PAGES + 1}}),
    ("127.0.0.1:8098", "Brother MFC-L2710DW", ["--listen", "127.0.0.1:8098", "--later-404", "1"],
     {"counts": {POST: 1, NEXT: PAGES + 2, STATUS: 1 + 2}}),
    ("https://127.0.0.1:8444/eSCL", "Kyocera ECOSYS M6526cdn",
     ["--listen", "127.0.0.1:8444,tls", "--tls-key", KEY, "--cut-after-201"],
     {"counts": {POST: 1, NEXT: PAGES + 1}}),
    ("127.0.0.1:8099", "Kyocera M2040dn", ["--listen", "127.0.0.1:8099", "--caps-style", "kyocera"],
     {"caps": PLAIN_CAPS}),
    ("127.0.0.1:8100", "Canon MF628Cw", ["--listen", "127.0.0.1:8100", "--caps-style", "canon"],
     {"caps": PLAIN_CAPS}),
    ("127.0.0.1:8101", "Brother DS-940DW", ["--listen", "127.0.0.1:8101", "--caps-style", "brother"],
     {"caps": BROTHER_CAPS}),
    ("127.0.0.1:8102", "HP Photosmart C4760", ["--listen", "127.0.0.1:8102", "--caps-style", "hp-ref"],
     {"caps": PLAIN_CAPS}),
]

# An eSCL 1.0 device: no scanner is added, the message says why.
OLD = ("127.0.0.1:8103", "HP Officejet 6600", ["--listen", "127.0.0.1:8103", "--caps-style", "escl1"])

def test_more_devices_through_the_window():
    desktop.need("xdotool", "import", "pdfinfo")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    runtime = os.environ["XDG_RUNTIME_DIR"]
    sims = []
    try:
        for i, (_, model, switches, *_) in enumerate(DEVICES + [OLD]):
            sims.append(Simulator(runtime, f"more{i}", ["--make-model", model, "--pages", str(PAGES),
                                                        *switches]))
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                # The scanner table holds ten: two sessions.
                first = len(DEVICES) - 4
                run_session(desk, DEVICES[:first], sims[:first], None)
                run_session(desk, DEVICES[first:], sims[first:len(DEVICES)], sims[len(DEVICES):])
            except Exception:
                os.makedirs(ARTIFACTS, exist_ok=True)
                desk.screenshot(os.path.join(ARTIFACTS, "e2e-more-devices-failure.png"))
                raise
    finally:
        for sim in sims:
            sim.stop()


def say_escl_1_0(desk, app, address, previous):
    """Types the eSCL 1.0 device's address into "Scanner Search": the message
    says what it is, and nothing is listed."""
    desk.click(atspi_find(app, "Add scanner", role="push button"))
    search = atspi_window(app, "Scanner Search")
    field = atspi_find(search, "IP address", role="text")
    assert atspi_text(field) == previous, atspi_text(field)
    desk.click(field)
    desk.key("ctrl+a", "BackSpace")
    desk.type_text(address)
    desk.key("Return")
    dismiss_message(desk, app, ESCL_1_0)
    desk.close_window("Scanner Search")
    wait_for(lambda: not desk.visible_window("Scanner Search"), what="Scanner Search to close")
    wait_for(lambda: enabled(atspi_find(app, "Scan", role="push button")),
             what="the main window to be unlocked")


def before(log, first, second):
    return first in log and second in log and log.index(first) < log.index(second)


def run_session(desk, devices, sims, last):
    """Adds and scans from each of `devices` (`sims` their simulators); with
    `last` (OLD's simulator) also the eSCL 1.0 device."""
    drawer, proc, app = start(desk)
    watch = MenuWatch()
    previous = ""
    for typed, model, *_ in devices:
        add_through_search_window(desk, app, typed, model, previous=previous)
        previous = typed
    if last:
        say_escl_1_0(desk, app, OLD[0], previous)
    status = atspi_find(app, "Status", role="text")
    scanners = atspi_find(app, "Scanners")
    source = "Flatbed"
    for (typed, model, _, expect), sim in zip(devices, sims):
        wanted = expect.get("source", "Flatbed")
        # The scanner first: its feeder makes the Feeder entries available.
        desk.click(atspi_row_cell(scanners, model))
        if wanted != source:
            pick(desk, app, watch, "Source", wanted, "Chosen source")
            source = wanted
        if "message" in expect:
            stored = stored_names()
            desk.click(atspi_row_cell(scanners, model))
            desk.click(atspi_find(app, "Scan", role="push button"))
            dismiss_message(desk, app, expect["message"])
            atspi_wait_text(status, "Idle", timeout=SCAN_LIMIT)
            assert new_pages(stored) == [], new_pages(stored)
        elif expect.get("warming"):
            stored = stored_names()
            desk.click(atspi_row_cell(scanners, model))
            desk.click(atspi_find(app, "Scan", role="push button"))
            atspi_wait_text(status, "Warming up...", timeout=SCAN_LIMIT)
            wait_for(lambda: len(new_pages(stored)) >= PAGES, timeout=SCAN_LIMIT, step=0.2,
                     what=f"pages from {model}")
            atspi_wait_text(status, "Idle", timeout=SCAN_LIMIT)
            log = sim.requests()
            # The status was asked again until the warm-up ended, then the job.
            assert log[:log.index(POST)].count(STATUS) >= 2, log[:600]
        else:
            scan(desk, app, model, expect.get("pages", PAGES))
        log = sim.requests()
        for piece, times in expect.get("counts", {}).items():
            assert log.count(piece) == times, (model, piece, log.count(piece), log[-1500:])
        for piece in expect.get("has", []):
            assert piece in log, (model, piece, log[-1500:])
        for piece in expect.get("lacks", []):
            assert piece not in log, (model, piece, log[-1500:])
    if source != "Flatbed":
        pick(desk, app, watch, "Source", "Flatbed", "Chosen source")

    check_records(stop(desk, drawer, proc), devices)


def check_records(stored, devices):
    """The stored records keep what the devices showed."""
    record_of = {r["name"]: r for r in stored["records"]}
    assert OLD[1] not in record_of, sorted(record_of)
    for _, model, _, expect in devices:
        record = record_of[model]
        for field, value in expect.get("record", {}).items():
            assert record[field] == value, (model, field, record)
        if "caps" in expect:
            platen = record["caps"][0]
            for field, value in expect["caps"].items():
                assert platen[field] == value, (model, field, platen)
    # Host: localhost for HP's office MFP alone.
    for name, record in record_of.items():
        assert record["post_host"] == (1 if name == DEVICES[0][1] else 0), record


if __name__ == "__main__":
    run_tests([test_more_devices_through_the_window])
