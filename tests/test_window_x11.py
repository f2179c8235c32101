"""The real program in a real window under Xvfb with a window manager: the
window shows the stored scanners and choices, iconifies to the system tray
(or minimises without one) and reopens, "Scanner Search" stays with it as
its dialog and closes on Escape, and SIGTERM ends it with the settings file
holding the same bytes. Keeps a screenshot under build/."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import make_drawer, run_tests, tempdir, wait_for  # noqa: E402
from settings_file import record, settings  # noqa: E402

BUILD_DRAWER = sys.argv[1]
ARTIFACTS = os.path.join(sys.argv[2], "artifacts")

STORED = settings(1, 2, [record("HP OfficeJet Pro 9010", "192.168.1.20"),
                         record("Canon imageCLASS MF445", "192.168.1.31", 443, 2, 0)])


_accessible = None


def accessible_desktop():
    """The one desktop with a tray and an accessibility bus of this run, made
    at first use: this process can follow only one accessibility bus."""
    global _accessible
    if _accessible is None:
        _accessible = desktop.Desktop(wm=True, tray=True, accessibility=True)
    return _accessible


def start(desk):
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(STORED)
    proc = desk.start_program(drawer)
    window = wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    return drawer, proc, window


def end_with_sigterm(proc, drawer):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=20) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        assert f.read() == STORED


def test_window_shows_the_stored_state_and_iconifies_to_the_tray():
    desktop.need("xdotool", "import", "trayer")
    desk = accessible_desktop()
    drawer, proc, window = start(desk)
    app = desktop.atspi_app()
    assert desktop.atspi_text(desktop.atspi_find(app, "Chosen data format", role="text")) == "JPEG/Exif"
    assert desktop.atspi_text(desktop.atspi_find(app, "Chosen resolution", role="text")) == "300"
    assert desktop.atspi_text(desktop.atspi_find(app, "Status", role="text")) == "Idle"
    assert desktop.atspi_text(desktop.atspi_find(app, "Save Directory", role="text")) == "RAM:"
    scanners = desktop.atspi_find(app, "Scanners")
    rows = desktop.atspi_rows(scanners)
    assert rows[-2:] == ["HP OfficeJet Pro 9010", "Canon imageCLASS MF445"], rows
    # The first row is selected at start; the file stays a version-1.0 file.
    import pyatspi
    cells = [c for c in (scanners.getChildAtIndex(i) for i in range(scanners.childCount))
             if c is not None and c.name == "HP OfficeJet Pro 9010"]
    assert cells and cells[0].getState().contains(pyatspi.STATE_SELECTED)
    os.makedirs(ARTIFACTS, exist_ok=True)
    time.sleep(0.3)
    desk.screenshot(os.path.join(ARTIFACTS, "main-window.png"), window)

    # Minimising iconifies: the window goes, the tray icon "Quillet" comes.
    desk.xdotool("windowminimize", window)
    wait_for(lambda: not desk.visible_window("Quillet"), what="the window to hide")
    # The tray is trayer's visible panel; the icon is its only content.
    def tray_geometry():
        panel = desk.xdotool("search", "--onlyvisible", "--class", "trayer", check=False)
        if not panel:
            return None
        lines = desk.xdotool("getwindowgeometry", "--shell", panel.split("\n")[0])
        values = {k: int(v) for k, v in (line.split("=") for line in lines.split("\n"))}
        return values if values["WIDTH"] >= 16 else None
    geometry = wait_for(tray_geometry, what="the tray icon")
    x = geometry["X"] + geometry["WIDTH"] // 2
    y = geometry["Y"] + geometry["HEIGHT"] // 2
    # Activating the tray icon reopens the window.
    desk.xdotool("mousemove", "--sync", str(x), str(y), "click", "1")
    wait_for(lambda: desk.visible_window("Quillet"), what="the window to reopen")
    end_with_sigterm(proc, drawer)


def test_without_a_tray_the_window_minimises_and_restores():
    desktop.need("xdotool")
    with desktop.Desktop(wm=True, tray=False) as desk:
        drawer, proc, window = start(desk)
        desk.xdotool("windowminimize", window)
        wait_for(lambda: not desk.visible_window("Quillet"), what="the window to minimise")
        desk.xdotool("windowactivate", window)
        wait_for(lambda: desk.visible_window("Quillet"), what="the window to restore")
        time.sleep(0.3)
        assert proc.poll() is None, "the program still runs"
        end_with_sigterm(proc, drawer)


def xprop_windows(desk, *args):
    """The window ids of an xprop property of type WINDOW, in order."""
    out = subprocess.run(["xprop", *args], env=desk.env, capture_output=True, text=True).stdout
    if "#" not in out:
        return []
    return [int(v, 16) for v in out.split("#", 1)[1].split(",")]


def geometry(desk, window):
    lines = desk.xdotool("getwindowgeometry", "--shell", window)
    return {k: int(v) for k, v in (line.split("=") for line in lines.split("\n"))}


def test_scanner_search_stays_above_the_main_window_and_escape_closes_it():
    desktop.need("xdotool", "xprop", "trayer")
    desk = accessible_desktop()
    drawer, proc, main = start(desk)
    app = desktop.atspi_app()
    desktop.atspi_press(desktop.atspi_find(app, "Add scanner", role="push button"))
    search = wait_for(lambda: desk.visible_window("Scanner Search"), what="Scanner Search")
    assert xprop_windows(desk, "-id", search, "WM_TRANSIENT_FOR") == [int(main)]

    # A click on a part of the main window that the search window does
    # not cover brings both up, the search window still on top.
    m, s = geometry(desk, main), geometry(desk, search)
    spots = [(m["X"] + dx, m["Y"] + dy) for dx in (8, m["WIDTH"] - 8) for dy in (8, m["HEIGHT"] - 8)]
    free = [(x, y) for x, y in spots
            if not (s["X"] <= x < s["X"] + s["WIDTH"] and s["Y"] <= y < s["Y"] + s["HEIGHT"])]
    assert free, (m, s)
    desk.xdotool("mousemove", "--sync", str(free[0][0]), str(free[0][1]), "click", "1")
    time.sleep(0.5)
    stack = xprop_windows(desk, "-root", "_NET_CLIENT_LIST_STACKING")
    assert int(search) in stack and int(main) in stack, stack
    assert stack.index(int(search)) > stack.index(int(main)), "the main window came up alone"
    assert desk.visible_window("Scanner Search")

    # Escape closes it while nothing runs; the program goes on.
    desk.xdotool("windowactivate", "--sync", search, check=False)
    desk.key("Escape")
    wait_for(lambda: not desk.visible_window("Scanner Search"), what="Escape to close Scanner Search")
    assert proc.poll() is None, "the program still runs"
    assert desk.visible_window("Quillet")
    end_with_sigterm(proc, drawer)


if __name__ == "__main__":
    try:
        run_tests([
            test_window_shows_the_stored_state_and_iconifies_to_the_tray,
            test_without_a_tray_the_window_minimises_and_restores,
            test_scanner_search_stays_above_the_main_window_and_escape_closes_it,
        ])
    finally:
        if _accessible is not None:
            _accessible.close()
