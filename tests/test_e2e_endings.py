"""How a scan job ends when something fails, end to end: the real program
under Xvfb, driven by real clicks and key presses and read through the
accessibility interface, against ten scanner simulators (plain HTTP on port
80 of 127.0.0.1 to 127.0.0.8, TLS on port 443 of 127.0.0.9 and 127.0.0.10),
all in the network namespace that CTest made for this test (run-isolated
--netns). Every job is a feeder job.

One table of cases, one program: for each, the Save Directory and Save
Filename are typed, Scan is pressed, and the outcome is read from the
message box (one, whose text is checked whole), the files in the directory,
the simulator's request log (the page requests, the DELETE of the job) and,
at the end, the notifications that the test's own notification service
received: only the normal ends and the Stop are notified.

The full-disk cases mount two small tmpfs of the test's own (one short of
space, one of inodes) in a mount namespace of its own (`unshare -m`, which
needs root, real or in the user namespace); without it they are skipped.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import (Skip, atspi_app, atspi_find, atspi_row_cell, atspi_wait_text,  # noqa: E402
                     make_drawer, run_tests, tempdir, wait_for)
from settings_file import SOURCE_FEEDER, block, record, save_directory, settings, source  # noqa: E402
from test_e2e import (SIM, Simulators, dismiss_message, enabled, in_private_namespace,  # noqa: E402
                      notifications, shot, start_notification_service)

BUILD_DRAWER = sys.argv[1]
ARTIFACTS = os.path.join(os.path.dirname(SIM), "artifacts")

SCAN_LIMIT = 120.0  # seconds a job may take to its end in the sanitizer build
MEMORY_GROWTH_LIMIT = 64 * 1024 * 1024  # bytes the program may grow by reading an endless trailer
MOUNTS_FLAG = "QUILLET_TEST_OWN_MOUNTS"  # set once the test runs in its own mount namespace

# The scanners: (key, address, make and model, simulator options, listen).
SCANNERS = [
    ("padded", "127.0.0.1", "Padded Feeder MFP", ["--adf", "5", "--page-size-mib", "1"], "80"),
    ("cut", "127.0.0.2", "Cutting Feeder MFP", ["--adf", "5", "--close-mid-page", "3"], "80"),
    ("error", "127.0.0.3", "Failing Feeder MFP", ["--adf", "5", "--page-error", "2"], "80"),
    ("stall", "127.0.0.4", "Stalling Feeder MFP", ["--adf", "3", "--page-error", "1:503"], "80"),
    ("noblank", "127.0.0.5", "No Blank Feeder", ["--adf", "2", "--job-reply", "201-noblank"], "80"),
    ("twoblanks", "127.0.0.6", "Two Blanks Feeder", ["--adf", "2", "--job-reply", "201-twoblanks"],
     "80"),
    ("tab", "127.0.0.7", "Tab Feeder", ["--adf", "2", "--job-reply", "201-tab"], "80"),
    ("trailer", "127.0.0.8", "Endless Trailer Feeder", ["--adf", "2", "--endless-trailer"], "80"),
    # A close-framed page over TLS: page 1 ends with close_notify and is
    # kept, page 2 is cut by a close without it.
    ("tls-cut", "127.0.0.9", "Cut TLS Feeder", ["--adf", "3", "--framing", "http10",
                                                "--close-mid-page", "2"], "443,tls"),
    # Content-Length pages over TLS, every close without close_notify.
    ("tls-length", "127.0.0.10", "Terse TLS Feeder", ["--adf", "2", "--framing", "length",
                                                      "--no-close-notify"], "443,tls"),
]

# Where a case's pages go: a fresh directory, or one of the small tmpfs.
FRESH, SHORT_OF_SPACE, SHORT_OF_INODES = "fresh", "space", "inodes"
# tmpfs options: room for two of the padded 1 MiB pages, or inodes for the
# root and two files.
TMPFS_OPTIONS = {SHORT_OF_SPACE: "size=2600k,mode=0700", SHORT_OF_INODES: "size=16m,nr_inodes=3,mode=0700"}


class Case:
    def __init__(self, name, scanner, message, kept, page_requests, deleted, notified=None,
                 where=FRESH, filename="Scan", stop_after=None, screenshot=None):
        self.name = name
        self.scanner = scanner            # key in SCANNERS
        self.message = message            # the one message box's text, "{D}" for the directory; None: none
        self.kept = kept                  # pages stored in the directory
        self.page_requests = page_requests  # NextDocument requests in the log; None: no request at all
        self.deleted = deleted            # the job deleted on the scanner
        self.notified = notified          # the notification's summary, "{D}" for the directory
        self.where = where
        self.filename = filename
        self.stop_after = stop_after      # press Stop once this many pages are stored
        self.screenshot = screenshot      # file name of the message box's picture


KEPT2 = "Pages 1 to 2 were stored in {D}."
CASES = [
    # The output is checked before anything is sent.
    Case("a slash in the file name", "padded", 'The file name cannot contain "/"', 0, None, False,
         filename="Scan/x"),
    Case("a file name too long", "padded", "The file name is too long for {D}", 0, None, False,
         filename="x" * 250),
    # A page that cannot be stored ends the job.
    Case("a disk that runs out of space", "padded",
         "Failed writing document\nCannot store pages in {D}: No space left on device. " + KEPT2,
         2, 3, True, where=SHORT_OF_SPACE),
    Case("a disk that runs out of inodes", "padded",
         "Failed writing scanned document\nCannot store pages in {D}: No space left on device. "
         + KEPT2, 2, 3, True, where=SHORT_OF_INODES),
    # A page that did not arrive whole ends the job.
    Case("a page cut in the middle of five", "cut",
         "Failed writing document\nThe scanner stopped sending page 3. " + KEPT2, 2, 3, True,
         screenshot="e2e-endings-message.png"),
    Case("a 500 after two pages", "error",
         "The scanner ended the scan with an error (HTTP 500). " + KEPT2, 2, 3, True),
    Case("an endless trailer section", "trailer",
         "Failed writing document\nThe scanner stopped sending page 1. No page was stored.",
         0, 1, True),
    Case("a TLS page cut without close_notify", "tls-cut",
         "Failed writing document\nThe scanner stopped sending page 2. Page 1 was stored in {D}.",
         1, 2, True),
    # Stop, and the normal ends.
    Case("Stop after one page", "stall", None, 1, None, True,
         notified="Scan stopped: 1 page stored in {D}", stop_after=1),
    Case("Location without a blank", "noblank", None, 2, 3, False, notified="2 pages stored in {D}"),
    Case("Location with two blanks", "twoblanks", None, 2, 3, False,
         notified="2 pages stored in {D}"),
    Case("Location with a TAB", "tab", None, 2, 3, False, notified="2 pages stored in {D}"),
    Case("TLS pages with Content-Length, no close_notify", "tls-length", None, 2, 3, False,
         notified="2 pages stored in {D}"),
]


def shown(path):
    """A directory as the program shows it: below the home directory as ~."""
    home = os.environ.get("HOME", "").rstrip("/")
    if home and (path == home or path.startswith(home + "/")):
        return "~" + path[len(home):]
    return path


def own_tmpfs(kind):
    """A small tmpfs mounted for the test; None when this process may not
    mount (it is not in a mount namespace of its own)."""
    if os.environ.get(MOUNTS_FLAG) != "1":
        return None
    path = tempdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", TMPFS_OPTIONS[kind], "quillet-test", path],
                   check=True, capture_output=True)
    return path


def memory_peak(pid):
    """The program's peak resident size in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def log_bytes(log):
    with open(log, "rb") as f:
        return f.read()


def type_into(desk, app, name, text):
    field = atspi_find(app, name, role="text")
    desk.click(field)
    desk.key("ctrl+a", "BackSpace")
    desk.type_text(text)
    atspi_wait_text(field, text, timeout=30)


def files_in(directory):
    return sorted(os.listdir(directory))


def test_every_failure_ends_the_job_once_and_says_what_was_kept():
    desktop.need("xdotool", "import", "pdfinfo")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    runtime = os.environ["XDG_RUNTIME_DIR"]
    sims = Simulators(runtime)
    try:
        logs = {key: sims.start(address, model, options, listen=listen)
                for key, address, model, options, listen in SCANNERS}
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                run_session(desk, logs)
            except Exception:
                os.makedirs(ARTIFACTS, exist_ok=True)
                desk.screenshot(os.path.join(ARTIFACTS, "e2e-endings-failure.png"))
                raise
    finally:
        sims.stop()


def run_session(desk, logs):
    runtime = os.environ["XDG_RUNTIME_DIR"]
    notified = start_notification_service(desk, runtime)
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    # The scanners are known from the settings file (port 443: TLS is found
    # at the first use); the source is the feeder.
    records = [record(model, address, port=int(listen.split(",")[0]))
               for _, address, model, _, listen in SCANNERS]
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(settings(0, 0, records, block=block([save_directory(tempdir()),
                                                     source(SOURCE_FEEDER)])))
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL)
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    app = atspi_app()
    status = atspi_find(app, "Status", role="text")
    scanners = atspi_find(app, "Scanners")
    scan = atspi_find(app, "Scan", role="push button")
    atspi_wait_text(status, "Idle")
    models = {key: model for key, _, model, _, _ in SCANNERS}
    expected_notifications = []
    for case in CASES:
        if case.where == FRESH:
            directory = tempdir()
        else:
            directory = own_tmpfs(case.where)
            if directory is None:
                print(f"SKIP case {case.name!r}: no mount namespace of the test's own (needs root)")
                continue
        print(f"case {case.name!r}")
        sys.stdout.flush()
        log = logs[case.scanner]
        before = len(log_bytes(log))
        desk.click(atspi_row_cell(scanners, models[case.scanner]))
        type_into(desk, app, "Save Directory", directory)
        type_into(desk, app, "Save Filename", case.filename)
        peak_before = memory_peak(proc.pid)
        desk.click(scan)
        if case.stop_after is not None:
            wait_for(lambda: len(files_in(directory)) >= case.stop_after, timeout=SCAN_LIMIT, step=0.2,
                     what=f"{case.stop_after} page(s) in {directory}")
            atspi_wait_text(status, "Scanning", timeout=30)
            desk.click(atspi_find(app, "Stop", role="push button"))
        if case.message is not None:
            dismiss_message(desk, app, case.message.replace("{D}", shown(directory)),
                            screenshot=case.screenshot)
        atspi_wait_text(status, "Idle", timeout=SCAN_LIMIT)
        wait_for(lambda: enabled(scan), what="Scan again")
        # One message: none follows once the job is over.
        assert not desk.visible_window("Error"), f"{case.name}: a second message"
        # What was kept: whole documents, nothing else left behind.
        kept = files_in(directory)
        assert len(kept) == case.kept, f"{case.name}: {kept}"
        for name in kept:
            assert name.startswith(case.filename + "_") and name.endswith(".pdf"), f"{case.name}: {kept}"
            subprocess.run(["pdfinfo", os.path.join(directory, name)], check=True, capture_output=True)
        # What the scanner was asked.
        sent = log_bytes(log)[before:]
        if case.page_requests is None and case.stop_after is None:
            assert b"POST " not in sent and b"NextDocument" not in sent, f"{case.name}: {sent[:300]!r}"
        elif case.page_requests is not None:
            assert sent.count(b"/NextDocument HTTP/1.1") == case.page_requests, \
                f"{case.name}: {sent.count(b'/NextDocument HTTP/1.1')} page requests"
        assert (b"DELETE /eSCL/ScanJobs/" in sent) == case.deleted, f"{case.name}: DELETE"
        if case.scanner == "trailer":
            growth = memory_peak(proc.pid) - peak_before
            print(f"  peak resident size grew by {growth // 1024} KiB")
            assert growth < MEMORY_GROWTH_LIMIT, f"{case.name}: grew by {growth} bytes"
        if case.notified:
            expected_notifications.append(case.notified.replace("{D}", shown(directory)))
            wait_for(lambda: len(notifications(notified)) >= len(expected_notifications),
                     timeout=30, what=f"the notification of {case.name!r}")
    shot(desk, "e2e-endings-main-window.png", "Quillet")
    # Only the normal ends and the Stop were notified, in order: no failure
    # was.
    assert [n["summary"] for n in notifications(notified)] == expected_notifications, \
        notifications(notified)
    desk.close_window("Quillet")
    assert proc.wait(timeout=30) == 0


def in_own_mount_namespace():
    """Runs this test again in a mount namespace of its own when one can be
    made (root, real or in the user namespace of run-isolated), so that it
    may mount its tmpfs; returns its exit status, or None to go on here."""
    if os.environ.get(MOUNTS_FLAG) is not None:
        return None
    env = dict(os.environ)
    can = os.geteuid() == 0 and subprocess.run(
        ["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode == 0
    if not can:
        os.environ[MOUNTS_FLAG] = "0"
        return None
    env[MOUNTS_FLAG] = "1"
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv],
                          env=env).returncode


if __name__ == "__main__":
    status = in_own_mount_namespace()
    if status is not None:
        sys.exit(status)
    run_tests([test_every_failure_ends_the_job_once_and_says_what_was_kept])
