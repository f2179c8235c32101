"""Documents end to end: the real program under Xvfb, driven by real clicks
and key presses and read through the accessibility interface, against four
feeder scanner simulators on port 80 of 127.0.0.1 to 127.0.0.4, all in the
network namespace that CTest made for this test (run-isolated --netns).

One table of cases, one program: for each, the scanner is selected, the
Save Directory typed, Data Format, Resolution, Source and Pages chosen in
their menus, and Scan pressed. What is kept is read with qpdf: the pages of
each PDF in order, their pictures' stream bytes, content streams and page
sizes, held against the pages that the simulator saved as it sent them
(--save-pages). The messages are read from the message box, whole; the
"pages stored" notifications from the test's own notification service.

A case that kills the program (SIGKILL) during a document scan starts it
again: the unfinished scan becomes its document at the start, with one
message, while a job directory whose lock another process holds (a copy of
the unfinished one, locked by this test as a running instance would hold
it) is left alone; the later cases run in the program so started.

The full-disk case mounts a small tmpfs of the test's own in a mount
namespace of its own (`unshare -m`, which needs root, real or in the user
namespace); without it that case is skipped.
"""

import base64
import fcntl
import glob
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import (Skip, atspi_app, atspi_find, atspi_row_cell, atspi_text,  # noqa: E402
                     atspi_wait_text, make_drawer, run_tests, tempdir, wait_for)
from settings_file import (PAGES_DOCUMENT, SOURCE_FEEDER, block, parse, record,  # noqa: E402
                           save_directory, settings, source)
from test_e2e import (SIM, Simulators, choose, dismiss_message, enabled,  # noqa: E402
                      in_private_namespace, notifications, shot, start_notification_service)
from test_e2e_endings import (MOUNTS_FLAG, files_in, in_own_mount_namespace, shown,  # noqa: E402
                              type_into)

BUILD_DRAWER = sys.argv[1]
ARTIFACTS = os.path.join(os.path.dirname(SIM), "artifacts")

SCAN_LIMIT = 120.0  # seconds a job may take to its end in the sanitizer build

# The scanners: (key, address, make and model, simulator options). Each
# saves the pages it sends into a directory of its own.
SCANNERS = [
    ("sheets", "127.0.0.1", "Duplex Feeder MFP", ["--adf", "3"]),
    # Brother MFC-L2710DW: a feeder job in PDF is one PDF of all its pages.
    ("batch", "127.0.0.2", "Batch PDF Feeder", ["--adf", "3", "--batch-pdf"]),
    # The third page is never ready: the job waits on it.
    ("stall", "127.0.0.3", "Stalling Feeder MFP", ["--adf", "5", "--page-error", "2:503"]),
    ("padded", "127.0.0.4", "Padded Feeder MFP", ["--adf", "2", "--page-size-mib", "1"]),
]

# The entries of the choosers, in menu order.
FORMATS = ["PDF", "JPEG/Exif"]
RESOLUTIONS = ["100", "200", "300", "600"]
SOURCES = ["Flatbed", "Feeder", "Feeder, both sides"]
PAGE_MODES = ["One file per page", "One PDF document"]
CHOOSERS = [("Data format", "Chosen data format", FORMATS),
            ("Resolution", "Chosen resolution", RESOLUTIONS),
            ("Source", "Chosen source", SOURCES),
            ("Pages", "Chosen pages", PAGE_MODES)]

# Where a case's pages go: a fresh directory, the one the settings file
# remembers, or a tmpfs with room for two 1 MiB pages but not their document.
FRESH, REMEMBERED, SHORT_OF_SPACE = "fresh", "remembered", "space"
TMPFS_OPTIONS = "size=3m,mode=0700"

DOCUMENT = "Scan_0000.pdf"  # the counter stands at 0 and 0 is free in each directory


class Case:
    def __init__(self, name, scanner, choices, files, pages=None, notified=None, message=None,
                 kept=0, stop_after=None, kill_after=None, same_bytes=False, where=FRESH):
        self.name = name
        self.scanner = scanner        # key in SCANNERS
        self.choices = choices        # (format, resolution, source, pages) as the menus name them
        self.files = files            # the names in the directory afterwards (dot files aside)
        self.pages = pages            # the pages of the one PDF kept, None: no PDF
        self.notified = notified      # the notification's summary, "{D}" for the directory
        self.message = message        # the one message box's text, "{D}", "{J}" the job directory
        self.kept = kept              # pages left in a job directory
        self.stop_after = stop_after  # press Stop once this many pages are stored
        self.kill_after = kill_after  # SIGKILL once this many pages are stored, then start again
        self.same_bytes = same_bytes  # the file is the scanner's document byte for byte
        self.where = where


JPEG_300_DUPLEX = ("JPEG/Exif", "300", "Feeder, both sides", "One PDF document")
PDF_FEEDER_DOC = ("PDF", "100", "Feeder", "One PDF document")
PDF_FEEDER_FILES = ("PDF", "100", "Feeder", "One file per page")
JPEG_FEEDER_DOC = ("JPEG/Exif", "100", "Feeder", "One PDF document")
RECOVERED = "Recovered 2 pages of an unfinished scan as {D}/" + DOCUMENT

CASES = [
    Case("three sheets on both sides, JPEG at 300 dpi", "sheets", JPEG_300_DUPLEX, [DOCUMENT],
         pages=6, notified="6 pages stored in {D}/" + DOCUMENT),
    Case("three PDF pages merged", "sheets", PDF_FEEDER_DOC, [DOCUMENT], pages=3,
         notified="3 pages stored in {D}/" + DOCUMENT),
    Case("a scanner's three-page PDF, one document", "batch", PDF_FEEDER_DOC, [DOCUMENT], pages=3,
         notified="3 pages stored in {D}/" + DOCUMENT),
    Case("Stop after two pages", "stall", JPEG_FEEDER_DOC, [DOCUMENT], pages=2,
         notified="Scan stopped: 2 pages stored in {D}/" + DOCUMENT, stop_after=2),
    Case("SIGKILL after two pages, then a start", "stall", JPEG_FEEDER_DOC, [DOCUMENT], pages=2,
         message=RECOVERED, kill_after=2, where=REMEMBERED),
    # In the program started again.
    Case("a scanner's three-page PDF, one file per page", "batch", PDF_FEEDER_FILES, [DOCUMENT],
         pages=3, notified="3 pages stored in {D}", same_bytes=True),
    Case("a disk too full for the document", "padded", JPEG_FEEDER_DOC, [], kept=2,
         message="Failed writing document\nCannot store pages in {D}: No space left on device. "
                 "2 pages are kept in {J}; Quillet makes them into a document at its next start.",
         where=SHORT_OF_SPACE),
]


def own_tmpfs():
    if os.environ.get(MOUNTS_FLAG) != "1":
        return None
    path = tempdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", TMPFS_OPTIONS, "quillet-test", path], check=True,
                   capture_output=True)
    return path


# --- What a PDF holds, read with qpdf


def pdf_pages(path):
    """The pages of the PDF in order, each a dict: box (the MediaBox, also
    when inherited), rotate (its /Rotate, also when inherited; 0 without),
    images ((width, height, stream bytes as stored) of its pictures) and
    contents (its content streams' bytes as stored)."""
    out = subprocess.run(["qpdf", "--json=2", "--json-key=pages", "--json-key=qpdf",
                          "--json-stream-data=inline", "--decode-level=none", path],
                         capture_output=True, check=True).stdout
    doc = json.loads(out)
    objects = doc["qpdf"][1]

    def value(ref):
        return objects["obj:" + ref]

    def stream(ref):
        return base64.b64decode(value(ref)["stream"]["data"])

    result = []
    for page in doc["pages"]:
        def inherited(key):
            node = value(page["object"])["value"]
            while key not in node and "/Parent" in node:
                node = value(node["/Parent"])["value"]
            return node.get(key)
        result.append({
            "box": [float(x) for x in inherited("/MediaBox")],
            "rotate": int(inherited("/Rotate") or 0),
            "images": [(image["width"], image["height"], stream(image["object"]))
                       for image in page["images"]],
            "contents": b"".join(stream(ref) for ref in page["contents"]),
        })
    return result


def sent_pages(saved):
    """The pages the scanner sent for the case, in order: a JPEG as the
    picture of a page, a PDF as its pages."""
    def order(name):
        return int(re.search(r"-page(\d+)\.", name).group(1))
    result = []
    for name in sorted(os.listdir(saved), key=order):
        path = os.path.join(saved, name)
        if name.endswith(".jpg"):
            with open(path, "rb") as f:
                result.append({"box": None, "jpeg": f.read()})
        else:
            result.extend(pdf_pages(path))
    return result


def check_document(case, path, sent, resolution):
    """The document: valid, its pages those sent, in order, each picture's
    bytes unchanged, a JPEG's page of its pixel size at the resolution, a
    PDF page's content and size as the scanner made them."""
    check = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
    assert check.returncode == 0, f"{case.name}: qpdf --check: {check.stdout}{check.stderr}"
    got = pdf_pages(path)
    assert len(got) == case.pages, f"{case.name}: {len(got)} pages"
    assert len(sent) == case.pages, f"{case.name}: the scanner sent {len(sent)} pages"
    for n, (page, source_page) in enumerate(zip(got, sent), 1):
        if source_page["box"] is None:
            assert len(page["images"]) == 1, f"{case.name}: page {n}: {len(page['images'])} images"
            width, height, data = page["images"][0]
            assert data == source_page["jpeg"], f"{case.name}: page {n}: the JPEG's bytes changed"
            box = [0, 0, width * 72 / resolution, height * 72 / resolution]
            assert all(abs(a - b) < 0.01 for a, b in zip(page["box"], box)), \
                f"{case.name}: page {n}: MediaBox {page['box']}, expected {box}"
        else:
            assert page["images"] == source_page["images"], f"{case.name}: page {n}: its pictures"
            assert page["contents"] == source_page["contents"], f"{case.name}: page {n}: its content"
            assert page["box"] == source_page["box"], f"{case.name}: page {n}: its size"


# --- The desktop


def job_dirs(directory):
    return sorted(glob.glob(os.path.join(directory, ".quillet-job-*")))


def pages_in_job_dirs(directory):
    return sum(1 for d in job_dirs(directory) for name in os.listdir(d)
               if re.fullmatch(r"\d{4}\.(jpg|pdf)", name))


def visible_files(directory):
    return [name for name in files_in(directory) if not name.startswith(".")]


def set_choices(desk, app, choices):
    for (chooser, text_name, entries), wanted in zip(CHOOSERS, choices):
        if atspi_text(atspi_find(app, text_name, role="text")) != wanted:
            choose(desk, app, chooser, text_name, entries.index(wanted) + 1, wanted)
    # A later choice may move an earlier one: all hold together.
    for (_, text_name, _), wanted in zip(CHOOSERS, choices):
        assert atspi_text(atspi_find(app, text_name, role="text")) == wanted, (text_name, wanted)


def start(desk, drawer):
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL)
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    return proc, atspi_app()


def lock_a_copy(job_dir):
    """A copy of the job directory beside it, its lock held by this process
    as a running instance holds its own; the open lock file."""
    copy = os.path.join(os.path.dirname(job_dir), ".quillet-job-heldbyanother")
    shutil.copytree(job_dir, copy, symlinks=True)
    os.chmod(copy, 0o700)
    lock = open(os.path.join(copy, "lock"), "rb")
    fcntl.flock(lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    return copy, lock


def test_documents_through_the_window():
    desktop.need("xdotool", "import", "qpdf")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    runtime = os.environ["XDG_RUNTIME_DIR"]
    sims = Simulators(runtime)
    try:
        saved = {}
        for key, address, model, options in SCANNERS:
            saved[key] = tempdir()
            sims.start(address, model, options + ["--save-pages", saved[key]])
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                run_session(desk, saved)
            except Exception:
                os.makedirs(ARTIFACTS, exist_ok=True)
                desk.screenshot(os.path.join(ARTIFACTS, "e2e-documents-failure.png"))
                raise
    finally:
        sims.stop()


def run_session(desk, saved):
    runtime = os.environ["XDG_RUNTIME_DIR"]
    notified = start_notification_service(desk, runtime)
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    remembered = tempdir()
    records = [record(model, address) for _, address, model, _ in SCANNERS]
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(settings(0, 0, records, block=block([save_directory(remembered),
                                                     source(SOURCE_FEEDER)])))
    proc, app = start(desk, drawer)
    atspi_wait_text(atspi_find(app, "Status", role="text"), "Idle")
    models = {key: model for key, _, model, _ in SCANNERS}
    expected_notifications = []
    held = None  # the locked copy of a job directory and its open lock file
    for case in CASES:
        if case.where == FRESH:
            directory = tempdir()
        elif case.where == REMEMBERED:
            directory = remembered
        else:
            directory = own_tmpfs()
            if directory is None:
                print(f"SKIP case {case.name!r}: no mount namespace of the test's own (needs root)")
                continue
        print(f"case {case.name!r}")
        sys.stdout.flush()
        for name in os.listdir(saved[case.scanner]):
            os.remove(os.path.join(saved[case.scanner], name))
        status = atspi_find(app, "Status", role="text")
        scan = atspi_find(app, "Scan", role="push button")
        desk.click(atspi_row_cell(atspi_find(app, "Scanners"), models[case.scanner]))
        type_into(desk, app, "Save Directory", directory)
        set_choices(desk, app, case.choices)
        desk.click(scan)
        waiting = case.stop_after or case.kill_after
        if waiting:
            wait_for(lambda: pages_in_job_dirs(directory) >= waiting, timeout=SCAN_LIMIT, step=0.1,
                     what=f"{waiting} pages in the job directory in {directory}")
            atspi_wait_text(status, "Scanning", timeout=30)
        if case.stop_after:
            desk.click(atspi_find(app, "Stop", role="push button"))
        if case.kill_after:
            proc.kill()
            proc.wait(timeout=30)
            # The unfinished scan stays, its pages whole.
            (left,) = job_dirs(directory)
            assert pages_in_job_dirs(directory) == case.kill_after, files_in(left)
            assert visible_files(directory) == [], files_in(directory)
            held = lock_a_copy(left)
            proc, app = start(desk, drawer)
            status = atspi_find(app, "Status", role="text")
            scan = atspi_find(app, "Scan", role="push button")
        if case.message is not None:
            kept = job_dirs(directory)
            expected = case.message.replace("{D}", shown(directory))
            expected = expected.replace("{J}", shown(kept[0]) if kept else "(none)")
            dismiss_message(desk, app, expected)
        atspi_wait_text(status, "Idle", timeout=SCAN_LIMIT)
        wait_for(lambda: enabled(scan), what="Scan again")
        assert not desk.visible_window("Error"), f"{case.name}: a second message"
        # What was kept.
        assert visible_files(directory) == case.files, f"{case.name}: {files_in(directory)}"
        sent = sent_pages(saved[case.scanner])
        if case.pages is not None:
            path = os.path.join(directory, case.files[0])
            check_document(case, path, sent, int(case.choices[1]))
            if case.same_bytes:
                (scanners_own,) = os.listdir(saved[case.scanner])
                with open(path, "rb") as a, open(os.path.join(saved[case.scanner], scanners_own),
                                                 "rb") as b:
                    assert a.read() == b.read(), f"{case.name}: not the scanner's file"
        left = [d for d in job_dirs(directory) if held is None or d != held[0]]
        assert len(left) == (1 if case.kept else 0), f"{case.name}: job directories {left}"
        if case.kept:
            assert pages_in_job_dirs(directory) == case.kept, files_in(left[0])
            names = [n for n in sorted(os.listdir(left[0])) if re.fullmatch(r"\d{4}\..*", n)]
            assert names == ["0001.jpg", "0002.jpg"], files_in(left[0])
            for name, page in zip(names, sent):
                with open(os.path.join(left[0], name), "rb") as f:
                    assert f.read() == page["jpeg"], f"{case.name}: {name} is not the page sent"
        if case.notified:
            expected_notifications.append(case.notified.replace("{D}", shown(directory)))
            wait_for(lambda: len(notifications(notified)) >= len(expected_notifications),
                     timeout=30, what=f"the notification of {case.name!r}")
    shot(desk, "e2e-documents-main-window.png", "Quillet")
    # Only the normal ends and the Stop were notified, in order.
    assert [n["summary"] for n in notifications(notified)] == expected_notifications, \
        notifications(notified)
    # The directory that the settings file remembers at the end.
    type_into(desk, app, "Save Directory", remembered)
    desk.close_window("Quillet")
    assert proc.wait(timeout=30) == 0
    if held is not None:
        # The job directory of another running instance was left as it was;
        # once that instance lets it go, the next start makes its document.
        copy, lock = held
        assert pages_in_job_dirs(remembered) == 2 and job_dirs(remembered) == [copy], \
            files_in(remembered)
        lock.close()
        proc, app = start(desk, drawer)
        dismiss_message(desk, app, RECOVERED.replace("{D}", shown(remembered))
                        .replace(DOCUMENT, "Scan_0001.pdf"))
        assert files_in(remembered) == [DOCUMENT, "Scan_0001.pdf"], files_in(remembered)
        desk.close_window("Quillet")
        assert proc.wait(timeout=30) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        assert parse(f.read())["pages_index"] == PAGES_DOCUMENT


if __name__ == "__main__":
    status = in_own_mount_namespace()
    if status is not None:
        sys.exit(status)
    run_tests([test_documents_through_the_window])
