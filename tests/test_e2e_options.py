"""Colour, source and what each scanner offers, end to end: the real program
under Xvfb with a window manager, driven by real clicks (xdotool) and read
through the accessibility interface (AT-SPI), against three scanner
simulators on port 80 of 127.0.0.1 to 127.0.0.3, all in the network
namespace that CTest made for this test (run-isolated --netns).

- A feeder of three sheets, both sides, in grey: six grey pages named on
  from Scan_0000.
- A scanner without a feeder: its "Feeder" entries are disabled (the menu
  items' state as AT-SPI reads it), the text beside "Source" keeps the
  choice and its description says the flatbed that the job sends; 600 dpi on a scanner that lists only 300
  sends 300.
- A JPEG-only scanner: "The scanner does not offer PDF" before anything is
  sent.
- The exact ScanSettings bytes of three jobs, as the simulators logged them.
- The choices survive a restart: the settings file holds them, and the
  choosers show them at the second start.
Keeps a screenshot of the main window under build/artifacts/."""

import os
import re
import subprocess
import time
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import (Skip, atspi_app, atspi_find, atspi_row_cell, atspi_text,  # noqa: E402
                     atspi_wait_text, make_drawer, run_tests, tempdir, wait_for)
from settings_file import SOURCE_PLATEN, parse  # noqa: E402
# The helpers of the whole-job test: the simulators, "Scanner Search", the
# message requester and the screenshots.
from test_e2e import (SIM, Simulators, add_through_search_window, dismiss_message,  # noqa: E402
                      enabled, in_private_namespace, pages, ram_dir, shot)

BUILD_DRAWER = sys.argv[1]

# The scanners: (address, make and model, simulator options).
FEEDER = ("127.0.0.1", "Office Feeder MFP", ["--adf", "3"])
FLATBED = ("127.0.0.2", "Flatbed Photo Scanner", ["--resolutions", "300", "--pages", "1"])
JPEG_ONLY = ("127.0.0.3", "JPEG Only Scanner", ["--formats", "image/jpeg", "--pages", "1"])

SCAN_LIMIT = 120.0  # seconds a whole job may take in the sanitizer build

# The ScanSettings bytes of the three jobs (a scanner of version 2.63).
HEAD = ('<?xml version="1.1" encoding="UTF-8"?>'
        '<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" '
        'xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.6</pwg:Version>')
# The simulators give their sizes, so every job sends the whole area of its
# source (2550 by 3508 300ths of an inch on the glass and in the feeder).
WHOLE_AREA = ("<pwg:ScanRegions><pwg:ScanRegion><pwg:Height>3508</pwg:Height>"
              "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
              "<pwg:Width>2550</pwg:Width><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
              "</pwg:ScanRegion></pwg:ScanRegions>")
MARGINS = ("<scan:RiskyLeftMargin>30</scan:RiskyLeftMargin><scan:RiskyRightMargin>0</scan:RiskyRightMargin>"
           "<scan:RiskyTopMargin>0</scan:RiskyTopMargin><scan:RiskyBottomMargin>0</scan:RiskyBottomMargin>")
GREY_BOTH_SIDES_JPEG_300 = (
    HEAD + WHOLE_AREA + "<scan:Intent>Photo</scan:Intent><pwg:InputSource>Feeder</pwg:InputSource>"
    "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
    "<scan:ColorMode>Grayscale8</scan:ColorMode><scan:Duplex>true</scan:Duplex>" + MARGINS
    + "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:ScanSettings>")
GREY_FLATBED_JPEG_300 = (
    HEAD + WHOLE_AREA + "<scan:Intent>Photo</scan:Intent><pwg:InputSource>Platen</pwg:InputSource>"
    "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
    "<scan:ColorMode>Grayscale8</scan:ColorMode>" + MARGINS
    + "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt></scan:ScanSettings>")
BLACK_AND_WHITE_FLATBED_PDF_300 = (
    HEAD + WHOLE_AREA + "<scan:Intent>Document</scan:Intent><pwg:InputSource>Platen</pwg:InputSource>"
    "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>"
    "<scan:ColorMode>BlackAndWhite1</scan:ColorMode>" + MARGINS
    + "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt></scan:ScanSettings>")


def job_requests(log):
    """Every POST of a simulator's log, head and body, byte for byte."""
    with open(log, "rb") as f:
        data = f.read()
    out = []
    for match in re.finditer(rb"POST [^\r]*\r\n(?:[^\r]*\r\n)*?\r\n", data):
        length = re.search(rb"Content-Length: (\d+)\r\n", match.group(0))
        size = int(length.group(1)) if length else 0
        out.append(data[match.start():match.end() + size])
    return out


def job_request(host, body):
    return (f"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
            f"Content-Type: text/xml\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()


class MenuWatch:
    """The accessible of the pop-up menu item that last took the focus, from
    the focus events of the accessibility bus: Qt does not list pop-up menus
    among the application's children, so a menu is reached through its
    item's event."""

    def __init__(self):
        import pyatspi
        self.item = None
        self._listener = lambda event: self._seen(event)
        pyatspi.Registry.registerEventListener(self._listener, "object:state-changed:focused")

    def _seen(self, event):
        try:
            if event.detail1 == 1 and event.source.getRoleName() == "menu item":
                self.item = event.source
        except Exception:
            pass

    def pump(self):
        from gi.repository import GLib
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return self.item


def open_menu(desk, app, watch, chooser):
    """Opens a chooser's pop-up menu with a click and moves into it with
    Down (the first entry that can be picked takes the focus); its entries
    by name."""
    import pyatspi
    watch.pump()  # the events of an earlier menu are not this one's
    watch.item = None
    desk.click(atspi_find(app, chooser, role="push button"))
    time.sleep(0.3)  # the menu is up
    desk.key("Down")

    def entry_of_shown_menu():
        item = watch.pump()
        try:
            return item is not None and item.parent.getState().contains(pyatspi.STATE_SHOWING) and item
        except Exception:
            return None
    item = wait_for(entry_of_shown_menu, what=f"an entry of {chooser!r} to take the focus")
    menu = item.parent
    items = {}
    for i in range(menu.childCount):
        child = menu.getChildAtIndex(i)
        if child is not None and child.getRoleName() == "menu item":
            items[child.name] = child
    return items


def sensitive(item):
    import pyatspi
    return item.getState().contains(pyatspi.STATE_SENSITIVE)


def pick(desk, app, watch, chooser, entry, text_name):
    """Picks `entry` from the chooser's menu with a real click on it; the
    text beside the chooser then reads it."""
    items = open_menu(desk, app, watch, chooser)
    assert entry in items, f"{entry!r} not in {sorted(items)}"
    assert sensitive(items[entry]), f"{entry!r} is disabled"
    desk.click(items[entry])
    atspi_wait_text(atspi_find(app, text_name, role="text"), entry)


def entry_states(desk, app, watch, chooser, screenshot=None):
    """{entry: sensitive} of a chooser's menu; the menu is closed again."""
    items = open_menu(desk, app, watch, chooser)
    states = {name: sensitive(item) for name, item in items.items()}
    if screenshot:
        desk.screenshot(os.path.join(os.path.dirname(SIM), "artifacts", screenshot))
    desk.key("Escape")
    time.sleep(0.3)  # the menu is gone
    return states


def text_of(app, name):
    return atspi_text(atspi_find(app, name, role="text"))


def sent(app, name):
    """What a job sends for a chooser: its text's accessible description."""
    return atspi_find(app, name, role="text").description


def scan_and_wait(desk, app, extension, count):
    status = atspi_find(app, "Status", role="text")
    desk.click(atspi_find(app, "Scan", role="push button"))
    wait_for(lambda: len(pages(ram_dir(), extension)) >= count, timeout=SCAN_LIMIT, step=0.2,
             what=f"{count} {extension} pages")
    atspi_wait_text(status, "Idle", timeout=SCAN_LIMIT)
    wait_for(lambda: enabled(atspi_find(app, "Scan", role="push button")), what="Scan again")


def grey_jpeg(path):
    """True when djpeg decodes the page into a grey picture (PGM)."""
    out = subprocess.run(["djpeg", "-pnm", path], capture_output=True, check=True).stdout
    return out.startswith(b"P5\n")


def test_options_follow_the_scanner_and_survive_a_restart():
    desktop.need("xdotool", "import", "djpeg", "pdfinfo")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    sims = Simulators(os.environ["XDG_RUNTIME_DIR"])
    try:
        logs = [sims.start(*FEEDER), sims.start(*FLATBED), sims.start(*JPEG_ONLY)]
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                run_session(desk, *logs)
            except Exception:
                desk.screenshot(os.path.join(os.path.dirname(SIM), "artifacts",
                                             "e2e-options-failure.png"))
                raise
    finally:
        sims.stop()


def start(desk, drawer):
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL)
    wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    app = atspi_app()
    atspi_wait_text(atspi_find(app, "Status", role="text"), "Idle")
    return proc, app


def run_session(desk, feeder_log, flatbed_log, jpeg_log):
    os.makedirs(os.path.join(os.path.dirname(SIM), "artifacts"), exist_ok=True)
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    proc, app = start(desk, drawer)
    scanners = atspi_find(app, "Scanners")
    watch = MenuWatch()

    # New settings: "Colour" and "Flatbed".
    assert text_of(app, "Chosen colour") == "Colour"
    assert text_of(app, "Chosen source") == "Flatbed"
    add_through_search_window(desk, app, FEEDER[0], FEEDER[1])
    add_through_search_window(desk, app, FLATBED[0], FLATBED[1], previous=FEEDER[0])
    add_through_search_window(desk, app, JPEG_ONLY[0], JPEG_ONLY[1], previous=FLATBED[0])

    # 1. Grey, "Feeder, both sides", JPEG, 300 dpi: three sheets give six
    # grey pages.
    desk.click(atspi_row_cell(scanners, FEEDER[1]))
    pick(desk, app, watch, "Colour", "Grey", "Chosen colour")
    pick(desk, app, watch, "Source", "Feeder, both sides", "Chosen source")
    pick(desk, app, watch, "Data format", "JPEG/Exif", "Chosen data format")
    pick(desk, app, watch, "Resolution", "300", "Chosen resolution")
    scan_and_wait(desk, app, ".jpg", 6)
    names = [f"Scan_{n:04d}.jpg" for n in range(6)]
    assert pages(ram_dir(), ".jpg") == names, pages(ram_dir(), ".jpg")
    for name in names:
        assert grey_jpeg(os.path.join(ram_dir(), name)), f"{name} is not grey"
    assert job_requests(feeder_log) == [job_request(FEEDER[0], GREY_BOTH_SIDES_JPEG_300)], \
        job_requests(feeder_log)

    # 2. The scanner without a feeder: both feeder entries disabled, the
    # choice kept and shown, the flatbed said as the source sent.
    desk.click(atspi_row_cell(scanners, FLATBED[1]))
    wait_for(lambda: sent(app, "Chosen source") == "Sent as Flatbed", what="the flatbed as the source sent")
    assert text_of(app, "Chosen source") == "Feeder, both sides"
    assert entry_states(desk, app, watch, "Source", screenshot="e2e-options-source-menu.png") == {
        "Flatbed": True, "Feeder": False, "Feeder, both sides": False}
    assert entry_states(desk, app, watch, "Colour") == {
        "Colour": True, "Grey": True, "Black and White": True}
    assert text_of(app, "Chosen colour") == "Grey"
    # 600 dpi on a scanner that lists only 300 sends 300.
    pick(desk, app, watch, "Resolution", "600", "Chosen resolution")
    shot(desk, "e2e-options-main-window.png", "Quillet")
    scan_and_wait(desk, app, ".jpg", 7)
    assert pages(ram_dir(), ".jpg")[-1] == "Scan_0006.jpg", pages(ram_dir(), ".jpg")
    assert grey_jpeg(os.path.join(ram_dir(), "Scan_0006.jpg"))
    # Black and white PDF on the same scanner.
    pick(desk, app, watch, "Colour", "Black and White", "Chosen colour")
    pick(desk, app, watch, "Data format", "PDF", "Chosen data format")
    scan_and_wait(desk, app, ".pdf", 1)
    # The counter stands at the number it gave last, free for a PDF.
    assert pages(ram_dir(), ".pdf") == ["Scan_0006.pdf"], pages(ram_dir(), ".pdf")
    subprocess.run(["pdfinfo", os.path.join(ram_dir(), "Scan_0006.pdf")], check=True,
                   capture_output=True)
    assert job_requests(flatbed_log) == [job_request(FLATBED[0], GREY_FLATBED_JPEG_300),
                                         job_request(FLATBED[0], BLACK_AND_WHITE_FLATBED_PDF_300)], \
        job_requests(flatbed_log)

    # 3. The JPEG-only scanner with PDF chosen: the message before anything
    # is sent (the capabilities were read at "Add Scanner").
    with open(jpeg_log, "rb") as f:
        before = f.read()
    desk.click(atspi_row_cell(scanners, JPEG_ONLY[1]))
    assert entry_states(desk, app, watch, "Data format") == {"PDF": False, "JPEG/Exif": True}
    assert text_of(app, "Chosen data format") == "PDF"
    desk.click(atspi_find(app, "Scan", role="push button"))
    dismiss_message(desk, app, "The scanner does not offer PDF")
    assert text_of(app, "Status") == "Idle"
    with open(jpeg_log, "rb") as f:
        assert f.read() == before, "nothing was sent to the JPEG-only scanner"

    # 4. The choices survive a restart.
    desk.close_window("Quillet")
    assert proc.wait(timeout=15) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        stored = parse(f.read())
    assert (stored["format_index"], stored["resolution_index"], stored["colour_index"],
            stored["source_index"]) == (0, 3, 2, 2), stored
    assert sorted(stored["records"][1]["caps"]) == [SOURCE_PLATEN], stored["records"][1]
    proc, app = start(desk, drawer)
    assert text_of(app, "Chosen colour") == "Black and White"
    assert text_of(app, "Chosen source") == "Feeder, both sides"
    assert text_of(app, "Chosen data format") == "PDF"
    assert text_of(app, "Chosen resolution") == "600"
    # And what the scanners offer with them.
    desk.click(atspi_row_cell(atspi_find(app, "Scanners"), FLATBED[1]))
    wait_for(lambda: sent(app, "Chosen source") == "Sent as Flatbed", what="the flatbed as the source sent")
    assert entry_states(desk, app, watch, "Source")["Feeder"] is False
    desk.close_window("Quillet")
    assert proc.wait(timeout=15) == 0


if __name__ == "__main__":
    run_tests([test_options_follow_the_scanner_and_survive_a_restart])
