"""The page view and what the window says it will do, end to end: the real
program under Xvfb with a window manager, driven by real clicks and key
presses (xdotool) and read through the accessibility interface (AT-SPI)
and the screen's pixels, against two scanner simulators of one model on
127.0.0.1:80 and 127.0.0.2:8080, in the network namespace that CTest made
for this test (run-isolated --netns).

- The main list shows both twins with their addresses; the first row is
  selected at start, so Scan works at once.
- A feeder job: "Scanned pages" grows while it runs, under its heading, and
  the items show JPEG thumbnails; Return on an item opens its file with the
  desktop's viewer (a stub xdg-open).
- The twin without black and white: "Black and White" is sent as
  Grayscale8, its PDF page shows a thumbnail in a new list, and the texts
  keep the chosen labels while the tooltips say what is sent ("Sent as 300
  dpi" for 100).
- The selected row survives a restart (the block's entry), and selecting
  the first row again leaves a version-1.0 file.
- A search that finds nothing says "No scanners found" under the list, and
  its gauge counts down the minute.
Keeps a screenshot of the main window with its page view under
build/artifacts/."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import (Skip, atspi_app, atspi_find, atspi_row_cell, atspi_rows,  # noqa: E402
                     atspi_table, atspi_text, atspi_wait_text, atspi_window, make_drawer,
                     run_tests, tempdir, wait_for)
from settings_file import (SOURCE_FEEDER, TAG_SOURCE, block, entry, legacy_part,  # noqa: E402
                           parse, record, settings)
from test_e2e import (SIM, Simulators, in_private_namespace, pages, ram_dir,  # noqa: E402
                      stub_xdg_open)
from test_e2e_options import MenuWatch, job_requests, pick  # noqa: E402

import struct  # noqa: E402

BUILD_DRAWER = sys.argv[1]
ARTIFACTS = os.path.join(os.path.dirname(SIM), "artifacts")

MODEL = "Twin Office MFP"
# The feeder twin holds each page one request long, so the job takes a
# second a page and the view can be watched growing.
FEEDER = ("127.0.0.1", MODEL, ["--adf", "4", "--busy-before-page", "1"])
FLATBED = ("127.0.0.2", MODEL, ["--pages", "1", "--resolutions", "300", "--color-modes", "RGB24,Grayscale8"])
FEEDER_PAGES = 4
SCAN_LIMIT = 120.0
PICTURE_COLOURS = 40  # distinct colours that a page's picture has and a blank page has not

# JPEG at 300 dpi from the feeder; the twins in this order.
STORED = settings(1, 2, [record(MODEL, FEEDER[0]), record(MODEL, FLATBED[0], 8080)],
                  block=block([entry(TAG_SOURCE, struct.pack(">I", SOURCE_FEEDER))]))


def selected_row(listview):
    """The index of the selected row of a list view (its first cell's
    state), or -1."""
    import pyatspi
    rows = [c for c in (listview.getChildAtIndex(i) for i in range(listview.childCount))
            if c is not None and c.getRoleName() in desktop.CELL_ROLES]
    columns = max(1, len(rows) // max(1, len(atspi_rows(listview))))
    for i in range(0, len(rows), columns):
        if rows[i].getState().contains(pyatspi.STATE_SELECTED):
            return i // columns
    return -1


def heading_label(app):
    """The label above the page view that reads "N pages"."""
    def find(node, depth=0):
        if node is None or depth > 40:
            return None
        try:
            if node.getRoleName() == "label" and re.fullmatch(r"\d+ pages?", node.name or ""):
                return node
            for i in range(node.childCount):
                found = find(node.getChildAtIndex(i), depth + 1)
                if found:
                    return found
        except Exception:
            return None
        return None
    return wait_for(lambda: find(app), what="the page view's heading")


def picture_colours(desk, item):
    """Distinct colours in the picture part of a page view item (its top
    two thirds, above its text), read from the screen."""
    extents = item.queryComponent().getExtents(0)
    height = max(1, extents.height * 2 // 3)
    ppm = subprocess.run(["import", "-window", "root", "-crop",
                          f"{extents.width}x{height}+{extents.x}+{extents.y}", "+repage", "ppm:-"],
                         env=desk.env, capture_output=True, check=True).stdout
    # P6, width, height, maximum, then the pixels.
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    pixels = ppm[fields.end():]
    return len({pixels[i:i + 3] for i in range(0, len(pixels) - 2, 3)})


def wait_picture(desk, view, index):
    item = wait_for(lambda: len(items(view)) > index and items(view)[index], what=f"item {index}")
    return wait_for(lambda: picture_colours(desk, item) >= PICTURE_COLOURS, timeout=30,
                    what=f"the picture of page {index + 1}")


def items(view):
    return [c for c in (view.getChildAtIndex(i) for i in range(view.childCount))
            if c is not None and c.getRoleName() in desktop.CELL_ROLES]


def start(desk, drawer, bin_dir):
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL,
                              extra_env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]})
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    app = atspi_app()
    atspi_wait_text(atspi_find(app, "Status", role="text"), "Idle")
    return proc, app


def description(app, name):
    return atspi_find(app, name, role="text").description


def test_page_view_and_what_the_window_says():
    desktop.need("xdotool", "import")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    sims = Simulators(os.environ["XDG_RUNTIME_DIR"])
    try:
        feeder_log = sims.start(*FEEDER)
        flatbed_log = sims.start(*FLATBED, listen="8080")
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                run_session(desk, feeder_log, flatbed_log)
            except Exception:
                os.makedirs(ARTIFACTS, exist_ok=True)
                desk.screenshot(os.path.join(ARTIFACTS, "e2e-pages-failure.png"))
                raise
    finally:
        sims.stop()


def run_session(desk, feeder_log, flatbed_log):
    runtime = os.environ["XDG_RUNTIME_DIR"]
    bin_dir, opened = stub_xdg_open(runtime)
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(STORED)
    proc, app = start(desk, drawer, bin_dir)
    scanners = atspi_find(app, "Scanners")
    view = atspi_find(app, "Scanned pages")
    label = heading_label(app)
    watch = MenuWatch()

    # 1. Two of one model, told apart by their addresses; the first is
    # selected at start.
    assert atspi_table(scanners) == [[MODEL, "127.0.0.1"], [MODEL, "127.0.0.2:8080"]], atspi_table(scanners)
    assert selected_row(scanners) == 0
    assert label.name == "0 pages"

    # 2. A feeder job: the view grows while it runs, under its heading.
    # The controls are found before the job: a walk of the whole
    # accessibility tree meanwhile is answered one call per window turn.
    status = atspi_find(app, "Status", role="text")
    scan = atspi_find(app, "Scan", role="push button")
    desk.click(scan)
    counts, headings = set(), set()
    deadline = time.monotonic() + SCAN_LIMIT
    while len(pages(ram_dir(), ".jpg")) < FEEDER_PAGES or atspi_text(status) != "Idle":
        assert time.monotonic() < deadline, "the feeder job did not end"
        if atspi_text(status) == "Scanning":
            counts.add(len(items(view)))
            headings.add(label.name)
        time.sleep(0.05)
    between = set(range(1, FEEDER_PAGES))
    assert counts & between, counts
    assert headings & ({"1 page"} | {f"{n} pages" for n in between}), (headings, counts)
    wait_for(lambda: label.name == f"{FEEDER_PAGES} pages", what="the heading of the whole job")
    assert atspi_rows(view) == [f"Page {n}" for n in range(1, FEEDER_PAGES + 1)], atspi_rows(view)
    for index in range(FEEDER_PAGES):
        wait_picture(desk, view, index)
    os.makedirs(ARTIFACTS, exist_ok=True)
    time.sleep(0.4)
    desk.screenshot_framed(os.path.join(ARTIFACTS, "e2e-page-view.png"), desk.visible_window("Quillet"))

    # Return on the last item (the view keeps the newest page in sight)
    # opens its file with the desktop's viewer.
    desk.click(items(view)[FEEDER_PAGES - 1])
    desk.key("Return")
    wait_for(lambda: os.path.exists(opened), what="the page to be opened")
    with open(opened) as f:
        assert f.read().split() == ["file://" + os.path.join(ram_dir(), f"Scan_{FEEDER_PAGES - 1:04d}.jpg")]

    # 3. The flatbed twin, which has no black and white: Black and White
    # PDF, sent as Grayscale8; its page starts a new list.
    desk.click(atspi_row_cell(scanners, "127.0.0.2:8080"))
    pick(desk, app, watch, "Colour", "Black and White", "Chosen colour")
    pick(desk, app, watch, "Data format", "PDF", "Chosen data format")
    desk.click(atspi_find(app, "Scan", role="push button"))
    wait_for(lambda: pages(ram_dir(), ".pdf"), timeout=SCAN_LIMIT, what="the PDF page")
    atspi_wait_text(status, "Idle", timeout=SCAN_LIMIT)
    posts = job_requests(flatbed_log)
    assert len(posts) == 1 and b"<scan:ColorMode>Grayscale8</scan:ColorMode>" in posts[0], posts
    wait_for(lambda: label.name == "1 page", what="a new list of one page")
    wait_picture(desk, view, 0)
    # The texts keep the chosen labels, the tooltips say what is sent.
    assert atspi_text(atspi_find(app, "Chosen colour", role="text")) == "Black and White"
    assert description(app, "Chosen colour") == "Sent as Grey"
    pick(desk, app, watch, "Resolution", "100", "Chosen resolution")
    wait_for(lambda: description(app, "Chosen resolution") == "Sent as 300 dpi",
             what="the resolution sent as the nearest")
    shot = os.path.join(ARTIFACTS, "e2e-page-view-pdf.png")
    desk.screenshot_framed(shot, desk.visible_window("Quillet"))

    # 4. The selected twin after a restart.
    desk.close_window("Quillet")
    assert proc.wait(timeout=15) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        assert parse(f.read())["selected_index"] == 1
    proc, app = start(desk, drawer, bin_dir)
    scanners = atspi_find(app, "Scanners")
    wait_for(lambda: selected_row(scanners) == 1, what="the remembered row")
    desk.click(atspi_row_cell(scanners, "127.0.0.1"))

    # 5. A search that finds nothing.
    desk.click(atspi_find(app, "Add scanner", role="push button"))
    search = atspi_window(app, "Scanner Search")
    desk.click(atspi_find(search, "Search for scanner", role="push button"))
    gauge = atspi_find(search, "Search progress")
    wait_for(lambda: re.fullmatch(r"Searching, (5[0-9]|60) s left", gauge.description or ""),
             what="the gauge's time left")
    time.sleep(1.0)
    desk.click(atspi_find(search, "Stop Scanning", role="push button"))
    atspi_find(search, "No scanners found", role="label", timeout=15)
    assert atspi_rows(atspi_find(search, "Found scanners")) == []
    desk.close_window("Scanner Search")
    wait_for(lambda: not desk.visible_window("Scanner Search"), what="Scanner Search to close")

    # The first row selected again: no entry for it.
    desk.close_window("Quillet")
    assert proc.wait(timeout=15) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        saved = f.read()
    assert parse(saved)["selected_index"] == 0
    assert b"\x00\x15\x00\x01" not in saved[len(legacy_part(saved)):], saved


if __name__ == "__main__":
    run_tests([test_page_view_and_what_the_window_says])
