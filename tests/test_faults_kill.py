"""The real program killed (SIGKILL) while it saves its settings: a bounded
loop of kills at random moments around the save, each time checking that
the settings file is whole, either the old one or the new one, and that the
program then starts and saves as before.

The old file declares two scanners but holds one; the program reads it with
an empty second record and writes both back, so the new file is the old
one with 88 zero bytes more. Both are easy to tell apart, and anything else
(a cut, an empty or a mixed file) is damage.
"""

import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from desktop import make_drawer, run_tests, tempdir, wait_for  # noqa: E402
from settings_file import record, settings  # noqa: E402

BUILD_DRAWER = sys.argv[1]

KILLS = 60            # the bounded loop
CALIBRATION_RUNS = 3  # ends without a kill, to learn how long the end takes

ONE = record("Flatbed One", "10.0.0.5")
OLD = bytearray(settings(1, 2, [ONE]))
OLD[16:20] = (2).to_bytes(4, "big")  # N = 2, one record held
OLD = bytes(OLD)
NEW = OLD + bytes(88)


def env():
    e = dict(os.environ)
    e["QT_QPA_PLATFORM"] = "offscreen"
    return e


def settings_path(drawer):
    return os.path.join(drawer, "Quillet.settings")


def put_old(drawer):
    with open(settings_path(drawer), "wb") as f:
        f.write(OLD)
    try:
        os.remove(settings_path(drawer) + ".new")
    except FileNotFoundError:
        pass


def start(drawer):
    proc = subprocess.Popen([os.path.join(drawer, "quillet")], env=env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def waiting():  # up and asleep in its event loop
        try:
            with open(f"/proc/{proc.pid}/stat") as f:
                return f.read().split(") ")[1].startswith("S")
        except FileNotFoundError:
            return False
    wait_for(waiting, timeout=30, step=0.01, what="the program to wait for events")
    return proc


def test_kill_around_the_save_leaves_the_old_or_the_new_file_whole():
    drawer = make_drawer(BUILD_DRAWER, tempdir())

    # How long the program takes from SIGTERM to its end (settings saved,
    # window and toolkit released): the kills fall in that span.
    spans = []
    for _ in range(CALIBRATION_RUNS):
        put_old(drawer)
        proc = start(drawer)
        began = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        spans.append(time.monotonic() - began)
        with open(settings_path(drawer), "rb") as f:
            assert f.read() == NEW, "an undisturbed end writes the new file"
    span = max(spans)

    rng = random.Random(7)  # the same moments on every run
    outcomes = {"old": 0, "new": 0}
    killed = 0
    for i in range(KILLS):
        put_old(drawer)
        proc = start(drawer)
        proc.send_signal(signal.SIGTERM)
        # Denser early on, where the save comes before the teardown.
        time.sleep(span * rng.random() ** 2)
        proc.send_signal(signal.SIGKILL)
        code = proc.wait(timeout=30)
        killed += code == -signal.SIGKILL
        with open(settings_path(drawer), "rb") as f:
            content = f.read()
        if content == OLD:
            outcomes["old"] += 1
        elif content == NEW:
            outcomes["new"] += 1
        else:
            raise AssertionError(f"kill {i}: the settings file is damaged: {len(content)} bytes")

    print(f"    {KILLS} kills within {span * 1000:.1f} ms of SIGTERM: {killed} before the end, "
          f"file old {outcomes['old']} times, new {outcomes['new']} times")

    # The program starts from whatever a kill left, and saves as before.
    proc = start(drawer)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 0
    with open(settings_path(drawer), "rb") as f:
        assert f.read() == NEW


if __name__ == "__main__":
    run_tests([test_kill_around_the_save_leaves_the_old_or_the_new_file_whole])
