"""Preview and a scanned area, end to end: the real program under Xvfb with
a window manager, driven by real clicks and drags (xdotool) and read
through the accessibility interface (AT-SPI), the screen's pixels, the
simulators' request logs and the stored pages, against two scanner
simulators in the network namespace that CTest made for this test
(run-isolated --netns).

- Preview: the button reads "Stop" while it runs; the POST asks for the
  lowest resolution from 75 dpi up (100 of 100, 200, 300, 600), JPEG,
  colour and the whole glass; the job is deleted after its one page;
  nothing is stored and the private directory is gone; the picture shows
  in the "Preview" tab and the page view still counts no page.
- A rectangle dragged on the preview: "Area: W × H mm", and a Scan whose
  ScanSettings carries exactly that region, whose page has its pixel size.
- The area after a restart (the block's entry), the same region sent again.
- "Whole page": the whole glass is sent, the page is the whole glass.
- A scanner whose capabilities give no sizes: no region at all.
Keeps a screenshot of the preview with its area under build/artifacts/."""

import glob
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import (Skip, atspi_app, atspi_find, atspi_row_cell, atspi_text,  # noqa: E402
                     atspi_wait_text, make_drawer, run_tests, tempdir, wait_for)
from settings_file import parse, record, settings  # noqa: E402
from test_e2e import SIM, Simulators, in_private_namespace, pages, ram_dir  # noqa: E402
from test_e2e_options import HEAD, MARGINS, WHOLE_AREA, job_request, job_requests  # noqa: E402
from test_e2e_pages import heading_label, picture_colours  # noqa: E402

BUILD_DRAWER = sys.argv[1]
ARTIFACTS = os.path.join(os.path.dirname(SIM), "artifacts")

GLASS = ("127.0.0.1", "Glass Photo Scanner",
         ["--pages", "1", "--resolutions", "100,200,300,600", "--busy-before-page", "1"])
SIZELESS = ("127.0.0.2", "Sizeless Scanner", ["--pages", "1", "--no-sizes"])
WIDTH, HEIGHT = 2550, 3508  # the simulator's glass, 300ths of an inch
SCAN_LIMIT = 120.0
PICTURE_COLOURS = 40

# JPEG at 300 dpi; both scanners without stored capabilities.
STORED = settings(1, 2, [record(GLASS[1], GLASS[0]), record(SIZELESS[1], SIZELESS[0])])


def body(dpi, area=""):
    return (HEAD + area + "<scan:Intent>Photo</scan:Intent><pwg:InputSource>Platen</pwg:InputSource>"
            f"<scan:XResolution>{dpi}</scan:XResolution><scan:YResolution>{dpi}</scan:YResolution>"
            "<scan:ColorMode>RGB24</scan:ColorMode>" + MARGINS
            + "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:ScanSettings>")


def region(height, width, x, y):
    return (f"<pwg:ScanRegions><pwg:ScanRegion><pwg:Height>{height}</pwg:Height>"
            "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
            f"<pwg:Width>{width}</pwg:Width><pwg:XOffset>{x}</pwg:XOffset><pwg:YOffset>{y}</pwg:YOffset>"
            "</pwg:ScanRegion></pwg:ScanRegions>")


def sent_region(post):
    """The region of a POST as (x, y, width, height)."""
    m = re.search(rb"<pwg:Height>(\d+)</pwg:Height>.*<pwg:Width>(\d+)</pwg:Width><pwg:XOffset>(\d+)"
                  rb"</pwg:XOffset><pwg:YOffset>(\d+)</pwg:YOffset>", post)
    assert m, post
    h, w, x, y = (int(v) for v in m.groups())
    return x, y, w, h


def mm(v):
    return int(v * 25.4 / 300 + 0.5)


def image_size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
    return tuple(int(v) for v in out.stdout.split())


def start(desk, drawer):
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL)
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    app = atspi_app()
    atspi_wait_text(atspi_find(app, "Status", role="text"), "Idle")
    return proc, app


def area_label(app):
    def find(node, depth=0):
        if node is None or depth > 40:
            return None
        try:
            if node.getRoleName() == "label" and (node.name or "").startswith("Area: "):
                return node
            for i in range(node.childCount):
                found = find(node.getChildAtIndex(i), depth + 1)
                if found:
                    return found
        except Exception:
            return None
        return None
    return wait_for(lambda: find(app), what="the area label")


def scan(desk, app, count):
    """Scan, until `count` JPEG pages are stored and the status is Idle; the newest page."""
    desk.click(atspi_find(app, "Scan", role="push button"))
    wait_for(lambda: len(pages(ram_dir(), ".jpg")) >= count, timeout=SCAN_LIMIT, what=f"page {count}")
    atspi_wait_text(atspi_find(app, "Status", role="text"), "Idle", timeout=SCAN_LIMIT)
    return os.path.join(ram_dir(), pages(ram_dir(), ".jpg")[-1])


def drag(desk, pane, picture, start, end):
    """A real drag with the left button from one fraction of the picture to
    another; the picture is fitted into the pane and centred."""
    e = pane.queryComponent().getExtents(0)
    scale = min(e.width / picture[0], e.height / picture[1])
    fw, fh = picture[0] * scale, picture[1] * scale
    left, top = e.x + (e.width - fw) / 2, e.y + (e.height - fh) / 2
    points = [(int(left + f[0] * fw), int(top + f[1] * fh)) for f in (start, end)]
    desk.xdotool("mousemove", "--sync", str(points[0][0]), str(points[0][1]))
    desk.xdotool("mousedown", "1")
    for step in range(1, 6):
        x = points[0][0] + (points[1][0] - points[0][0]) * step // 5
        y = points[0][1] + (points[1][1] - points[0][1]) * step // 5
        desk.xdotool("mousemove", "--sync", str(x), str(y))
    desk.xdotool("mouseup", "1")


def test_preview_and_a_scanned_area():
    desktop.need("xdotool", "import", "identify")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    sims = Simulators(os.environ["XDG_RUNTIME_DIR"])
    try:
        glass_log = sims.start(*GLASS)
        sizeless_log = sims.start(*SIZELESS)
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                run_session(desk, glass_log, sizeless_log)
            except Exception:
                os.makedirs(ARTIFACTS, exist_ok=True)
                desk.screenshot(os.path.join(ARTIFACTS, "e2e-preview-failure.png"))
                raise
    finally:
        sims.stop()


def run_session(desk, glass_log, sizeless_log):
    import pyatspi
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(STORED)
    proc, app = start(desk, drawer)
    status = atspi_find(app, "Status", role="text")
    label = area_label(app)
    assert label.name == "Area: whole page", label.name

    # 1. Preview: "Stop" while it runs, then the picture in its tab.
    desk.click(atspi_find(app, "Preview", role="push button"))
    atspi_find(app, "Stop", role="push button", timeout=30)
    atspi_wait_text(status, "Idle", timeout=SCAN_LIMIT)
    atspi_find(app, "Preview", role="push button")
    posts = job_requests(glass_log)
    assert posts == [job_request(GLASS[0], body(100, WHOLE_AREA))], posts
    with open(glass_log, "rb") as f:
        assert re.search(rb"DELETE /eSCL/ScanJobs/[^ ]+ HTTP/1.1", f.read()), "the preview's job deleted"
    assert pages(ram_dir(), "") == [] or all(not p.startswith("Scan") for p in pages(ram_dir(), "")), \
        pages(ram_dir(), "")
    assert glob.glob(os.path.join(ram_dir(), "T", "quillet-preview-*")) == [], "the private directory removed"
    atspi_find(app, "Preview", role="page tab")
    pane = atspi_find(app, "Preview picture")
    view = atspi_find(app, "Scanned pages", role="list")
    wait_for(lambda: pane.getState().contains(pyatspi.STATE_SHOWING)
             and not view.getState().contains(pyatspi.STATE_SHOWING), what="the Preview tab shown")
    wait_for(lambda: picture_colours(desk, pane) >= PICTURE_COLOURS, what="the preview's picture")
    assert heading_label(app).name == "0 pages", "a preview is no scanned page"

    # 2. A dragged area, and a Scan of exactly it.
    drag(desk, pane, (WIDTH, HEIGHT), (0.2, 0.3), (0.7, 0.6))
    wait_for(lambda: re.fullmatch(r"Area: \d+ × \d+ mm", label.name or ""), what="the area's size")
    os.makedirs(ARTIFACTS, exist_ok=True)
    time.sleep(0.4)
    desk.screenshot_framed(os.path.join(ARTIFACTS, "e2e-preview.png"), desk.visible_window("Quillet"))
    page = scan(desk, app, 1)
    post = job_requests(glass_log)[-1]
    x, y, w, h = sent_region(post)
    assert post == job_request(GLASS[0], body(300, region(h, w, x, y))), post
    for got, want in ((x, 0.2 * WIDTH), (y, 0.3 * HEIGHT), (w, 0.5 * WIDTH), (h, 0.3 * HEIGHT)):
        assert abs(got - want) < 0.03 * HEIGHT, (x, y, w, h)
    assert label.name == f"Area: {mm(w)} × {mm(h)} mm", label.name
    assert image_size(page) == (w, h), image_size(page)

    # 3. The area after a restart, sent again.
    desk.close_window("Quillet")
    assert proc.wait(timeout=15) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        stored = parse(f.read())["records"]
    assert stored[0]["area"] == (x, y, w, h), stored[0]
    assert stored[0]["sizes"] is not None and stored[1]["area"] is None, stored
    proc, app = start(desk, drawer)
    label = area_label(app)
    wait_for(lambda: label.name == f"Area: {mm(w)} × {mm(h)} mm", what="the remembered area")
    scan(desk, app, 2)
    assert job_requests(glass_log)[-1] == post

    # 4. The whole page again.
    desk.click(atspi_find(app, "Whole page", role="push button"))
    wait_for(lambda: label.name == "Area: whole page", what="the whole page")
    page = scan(desk, app, 3)
    assert job_requests(glass_log)[-1] == job_request(GLASS[0], body(300, WHOLE_AREA))
    assert image_size(page) == (WIDTH, HEIGHT), image_size(page)

    # 5. A scanner without sizes gets no region.
    desk.click(atspi_row_cell(atspi_find(app, "Scanners"), SIZELESS[0]))
    scan(desk, app, 4)
    assert job_requests(sizeless_log) == [job_request(SIZELESS[0], body(300))], job_requests(sizeless_log)
    desk.close_window("Quillet")
    assert proc.wait(timeout=15) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        stored = parse(f.read())["records"]
    assert stored[0]["area"] is None and stored[1]["sizes"] is None, stored


if __name__ == "__main__":
    run_tests([test_preview_and_a_scanned_area])
