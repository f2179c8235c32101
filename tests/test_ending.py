"""Ending the real program at any moment, under Xvfb with a window manager:
SIGTERM, SIGHUP and SIGINT end it within a few seconds also while a message
box or the directory requester is open, exit code 0, with the settings file
written first. All in one desktop, whose accessibility bus this process
keeps for its whole run."""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import make_drawer, run_tests, tempdir, wait_for  # noqa: E402

BUILD_DRAWER = sys.argv[1]
ARTIFACTS = os.path.join(sys.argv[2], "artifacts")

END_LIMIT = 5.0  # seconds from the signal to the program's end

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


def test_sighup_ends_the_idle_program_with_the_settings_written():
    drawer, proc = start_without_settings()
    expect_ended_with_settings(proc, drawer, signal.SIGHUP)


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
            test_sighup_ends_the_idle_program_with_the_settings_written,
            test_sigint_in_scanner_search_closes_only_that_window,
            test_the_close_button_ends_the_program_while_scanner_search_is_open,
            test_no_runtime_directory_warning_at_start,
        ])
    finally:
        if _desk is not None:
            _desk.close()
