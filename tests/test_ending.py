"""Ending the real program at any moment, under Xvfb with a window manager:
SIGTERM, SIGHUP and SIGINT end it within a few seconds also while a message
box or the directory requester is open, exit code 0, with the settings file
written first; when its X server is killed it ends with exit code 1 and the
settings file still holds the changes made in the window. All in one
desktop, whose accessibility bus this process keeps for its whole run (the
X server that is killed is a second one, whose program joins that bus)."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
import settings_file  # noqa: E402
from desktop import atspi_find, atspi_wait_text, make_drawer, run_tests, tempdir, wait_for  # noqa: E402

BUILD_DRAWER = sys.argv[1]
ARTIFACTS = os.path.join(sys.argv[2], "artifacts")

END_LIMIT = 5.0  # seconds from the signal to the program's end
JPEG_INDEX = 1  # "JPEG/Exif" in the data-format chooser, as the file stores it

_desk = None


def desk():
    """The one desktop of this run, made at first use."""
    global _desk
    if _desk is None:
        desktop.need("xdotool", "import")
        _desk = desktop.Desktop(wm=True, accessibility=True)
    return _desk


def start_without_settings():
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    proc = desk().start_program(drawer)
    wait_for(lambda: desk().visible_window("Quillet"), what="the main window")
    return drawer, proc


def expect_ended_with_settings(proc, drawer, sig):
    proc.send_signal(sig)
    try:
        code = proc.wait(timeout=END_LIMIT)
    except Exception:
        proc.kill()
        proc.wait()
        raise AssertionError(f"{sig.name}: still running {END_LIMIT} s after the signal")
    assert code == 0, f"{sig.name}: exit code {code}"
    path = os.path.join(drawer, "Quillet.settings")
    assert os.path.exists(path), f"{sig.name}: the settings file is written"
    with open(path, "rb") as f:
        assert f.read()[:4] == b"Quil"
    wait_for(lambda: not desk().visible_window("Quillet"), what="the window to go")


def test_signals_end_the_program_while_a_message_box_is_open():
    # SIGINT as well: a command of the main window (its message) runs and no
    # other window is open.
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        drawer, proc = start_without_settings()
        app = desktop.atspi_app()
        desktop.atspi_press(desktop.atspi_find(app, "Scan", role="push button"))
        text, _ = desktop.atspi_message(app)
        assert text == "No scanner is selected", text
        if sig == signal.SIGTERM:
            os.makedirs(ARTIFACTS, exist_ok=True)
            desk().screenshot(os.path.join(ARTIFACTS, "message-before-sigterm.png"))
        expect_ended_with_settings(proc, drawer, sig)


def test_sigterm_ends_the_program_while_the_directory_requester_is_open():
    drawer, proc = start_without_settings()
    app = desktop.atspi_app()
    desktop.atspi_press(desktop.atspi_find(app, "Choose directory", role="push button"))
    wait_for(lambda: desk().visible_window("Choose directory"), what="the directory requester")
    expect_ended_with_settings(proc, drawer, signal.SIGTERM)


def change_in_the_window(on_desk, app):
    """Chooses "JPEG/Exif" in the data-format chooser and types a fresh
    Save Directory, with real clicks and key presses; returns the directory."""
    on_desk.click(atspi_find(app, "Data format", role="push button"))
    time.sleep(0.5)  # the menu is up
    on_desk.key("Down", "Down", "Return")
    atspi_wait_text(atspi_find(app, "Chosen data format", role="text"), "JPEG/Exif")
    directory = tempdir()
    field = atspi_find(app, "Save Directory", role="text")
    on_desk.click(field)
    on_desk.key("ctrl+a")
    on_desk.type_text(directory)
    atspi_wait_text(field, directory)
    return directory


def expect_the_change_in_the_file(drawer, directory, what):
    path = os.path.join(drawer, "Quillet.settings")
    assert os.path.exists(path), f"{what}: the settings file is written"
    with open(path, "rb") as f:
        state = settings_file.parse(f.read())
    assert state["format_index"] == JPEG_INDEX, \
        f"{what}: format index {state['format_index']}"
    assert state["save_directory"] == directory, f"{what}: save directory {state['save_directory']!r}"


def test_sighup_ends_the_idle_program_with_a_change_made_in_the_window_written():
    drawer, proc = start_without_settings()
    directory = change_in_the_window(desk(), desktop.atspi_app())
    expect_ended_with_settings(proc, drawer, signal.SIGHUP)
    expect_the_change_in_the_file(drawer, directory, "SIGHUP")


def test_a_killed_x_server_ends_the_program_with_the_settings_written():
    # A second X server of its own, so that killing it leaves the shared
    # desktop; the program reaches the shared accessibility bus through the
    # session bus.
    shared = desk().env
    lost = desktop.Desktop(wm=True)
    try:
        drawer = make_drawer(BUILD_DRAWER, tempdir())
        proc = lost.start_program(drawer, extra_env={
            key: shared[key] for key in ("DBUS_SESSION_BUS_ADDRESS",
                                         "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "NO_AT_BRIDGE")})
        wait_for(lambda: lost.visible_window("Quillet"), what="the main window")
        directory = change_in_the_window(lost, desktop.atspi_app())
        os.kill(lost.xvfb.pid, signal.SIGKILL)
        lost.xvfb.wait()
        try:
            code = proc.wait(timeout=END_LIMIT)
        except Exception:
            proc.kill()
            proc.wait()
            raise AssertionError(f"still running {END_LIMIT} s after its X server was killed")
        err = proc.stderr.read().decode(errors="replace")
        # A sanitizer's report would end the asan build with code 1 as well.
        assert code == 1 and "Sanitizer" not in err, f"exit code {code}: {err}"
        expect_the_change_in_the_file(drawer, directory, "X server killed")
    finally:
        lost.close()


def open_scanner_search(app):
    desktop.atspi_press(desktop.atspi_find(app, "Add scanner", role="push button"))
    wait_for(lambda: desk().visible_window("Scanner Search"), what="Scanner Search")


def test_sigint_in_scanner_search_closes_only_that_window():
    drawer, proc = start_without_settings()
    app = desktop.atspi_app()
    open_scanner_search(app)
    proc.send_signal(signal.SIGINT)
    wait_for(lambda: not desk().visible_window("Scanner Search"), what="Scanner Search to close")
    assert proc.poll() is None, "the program goes on"
    assert desk().visible_window("Quillet")
    expect_ended_with_settings(proc, drawer, signal.SIGTERM)


def test_the_close_button_ends_the_program_while_scanner_search_is_open():
    drawer, proc = start_without_settings()
    app = desktop.atspi_app()
    open_scanner_search(app)
    desk().close_window("Quillet")
    try:
        code = proc.wait(timeout=END_LIMIT)
    except Exception:
        proc.kill()
        proc.wait()
        raise AssertionError(f"still running {END_LIMIT} s after the close button")
    assert code == 0, code
    assert os.path.exists(os.path.join(drawer, "Quillet.settings")), "the settings file is written"


def test_no_runtime_directory_warning_at_start():
    env = {"XDG_RUNTIME_DIR": ""}
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    proc = desk().start_program(drawer, extra_env=env)
    wait_for(lambda: desk().visible_window("Quillet"), what="the main window")
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=END_LIMIT)
    assert b"XDG_RUNTIME_DIR" not in err, err


if __name__ == "__main__":
    try:
        run_tests([
            test_signals_end_the_program_while_a_message_box_is_open,
            test_sigterm_ends_the_program_while_the_directory_requester_is_open,
            test_sighup_ends_the_idle_program_with_a_change_made_in_the_window_written,
            test_a_killed_x_server_ends_the_program_with_the_settings_written,
            test_sigint_in_scanner_search_closes_only_that_window,
            test_the_close_button_ends_the_program_while_scanner_search_is_open,
            test_no_runtime_directory_warning_at_start,
        ])
    finally:
        if _desk is not None:
            _desk.close()
