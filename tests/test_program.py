"""Start-up and shutdown of the real program, from a private copy of its
drawer: exit codes, start-up failures, signals, and the settings file."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import Skip, make_drawer, run_tests, tempdir, wait_for  # noqa: E402
from settings_file import record, settings  # noqa: E402

BUILD_DRAWER = sys.argv[1]

STORED = settings(1, 3, [record("Flatbed One", "10.0.0.5"), record("Photo Two", "10.0.0.6", 443, 2, 0)])


def fresh_drawer(settings_bytes=None):
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    if settings_bytes is not None:
        with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
            f.write(settings_bytes)
    return drawer


def read_settings(drawer):
    path = os.path.join(drawer, "Quillet.settings")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def offscreen_env():
    env = dict(os.environ)
    env["QT_QPA_PLATFORM"] = "offscreen"
    return env


def start_offscreen(drawer):
    proc = subprocess.Popen([os.path.join(drawer, "quillet")], env=offscreen_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Up and waiting for events once the process sleeps.
    def idle():
        try:
            with open(f"/proc/{proc.pid}/stat") as f:
                return f.read().split(") ")[1].startswith("S")
        except FileNotFoundError:
            return False
    wait_for(idle, what="the program to wait for events")
    time.sleep(0.5)
    return proc


def test_break_signals_end_the_run_and_write_the_settings():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        drawer = fresh_drawer(STORED)
        os.utime(os.path.join(drawer, "Quillet.settings"), (0, 0))
        proc = start_offscreen(drawer)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=20)
        assert proc.returncode == 0, (sig, proc.returncode, err)
        assert read_settings(drawer) == STORED, sig
        assert os.stat(os.path.join(drawer, "Quillet.settings")).st_mtime > 0, "the file was written"


def test_first_run_creates_a_twenty_byte_file():
    drawer = fresh_drawer()
    proc = start_offscreen(drawer)
    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=20)
    assert proc.returncode == 0
    assert read_settings(drawer) == settings(0, 0, [])


def test_version_header_is_replaced_by_a_fresh_file():
    drawer = fresh_drawer(settings(1, 2, [record("Old", "10.0.0.1")], version=(1, 1)))
    proc = start_offscreen(drawer)
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=20)
    assert proc.returncode == 0
    assert read_settings(drawer) == settings(0, 0, [])


def test_no_display_reports_on_the_error_stream():
    drawer = fresh_drawer(STORED)
    env = dict(os.environ)
    for key in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(key, None)
    result = subprocess.run([os.path.join(drawer, "quillet")], env=env, capture_output=True,
                            timeout=20)
    assert result.returncode == 20, result
    assert result.stderr == b"Exiting classes\n", result.stderr
    assert read_settings(drawer) == STORED


def test_missing_picture_stops_the_start_up():
    drawer = fresh_drawer(STORED)
    os.remove(os.path.join(drawer, "gadgets", "add_s"))
    with desktop.Desktop(wm=True, accessibility=True) as desk:
        proc = desk.start_program(drawer)
        text, ok = desktop.atspi_message(desktop.atspi_app())
        assert text.startswith("Exiting objects"), repr(text)
        assert not desk.visible_window("Quillet"), "no main window opens"
        desktop.atspi_press(ok)
        assert proc.wait(timeout=20) == 20
    assert read_settings(drawer) == STORED


def test_version_text_is_in_the_binary():
    with open(os.path.join(BUILD_DRAWER, "quillet"), "rb") as f:
        assert b"$VER:Quillet V1.0A" in f.read()


if __name__ == "__main__":
    run_tests([
        test_version_text_is_in_the_binary,
        test_no_display_reports_on_the_error_stream,
        test_break_signals_end_the_run_and_write_the_settings,
        test_first_run_creates_a_twenty_byte_file,
        test_version_header_is_replaced_by_a_fresh_file,
        test_missing_picture_stops_the_start_up,
    ])
