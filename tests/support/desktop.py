"""A private desktop for tests of the real program.

Starts an X server (Xvfb, on a display it picks itself), optionally a
window manager (openbox) and a system tray (trayer), a private D-Bus session
with the accessibility bus, and the program from a private copy of its
drawer. Everything is stopped by its process id when the desktop closes.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time


class Skip(Exception):
    """Raised when something the test needs is missing on this machine."""


def need(*programs):
    for program in programs:
        if shutil.which(program) is None:
            raise Skip(f"{program} is not installed")


def wait_for(predicate, timeout=10.0, step=0.05, what="condition"):
    """Polls `predicate` until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def make_drawer(build_drawer, into):
    """Copies the program's drawer (program, PDF renderer and document
    writer modules, icon, pictures) into `into`."""
    drawer = os.path.join(into, "Quillet")
    os.makedirs(drawer)
    shutil.copy2(os.path.join(build_drawer, "quillet"), drawer)
    shutil.copy2(os.path.join(build_drawer, "quillet-poppler.so"), drawer)
    shutil.copy2(os.path.join(build_drawer, "quillet-qpdf.so"), drawer)
    shutil.copy2(os.path.join(build_drawer, "Quillet.png"), drawer)
    shutil.copytree(os.path.join(build_drawer, "gadgets"), os.path.join(drawer, "gadgets"))
    return drawer


class Desktop:
    def __init__(self, wm=True, tray=False, accessibility=False, size="1280x900"):
        need("Xvfb")
        self.procs = []
        self.env = dict(os.environ)
        for key in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                    "AT_SPI_BUS_ADDRESS"):
            self.env.pop(key, None)
        self.env["QT_QPA_PLATFORM"] = "xcb"
        self._start_x(size)
        if wm:
            need("openbox")
            self._spawn(["openbox", "--sm-disable"])
            time.sleep(0.3)
        if tray:
            need("trayer")
            self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                         "request", "--height", "32", "--SetDockType", "true"])
            wait_for(lambda: self.xdotool("search", "--class", "trayer", check=False),
                     what="the tray")
        if accessibility:
            self._start_accessibility()

    # --- processes -----------------------------------------------------

    def _spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, env=kw.pop("env", self.env), stdout=kw.pop("stdout", subprocess.DEVNULL),
                                stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.procs.append(proc)
        return proc

    def _start_x(self, size):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise Skip("Xvfb did not start")
                number += chunk
        self.procs.append(self.xvfb)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display

    def _start_accessibility(self):
        need("dbus-daemon")
        launcher = "/usr/libexec/at-spi-bus-launcher"
        if not os.path.exists(launcher):
            raise Skip("at-spi2-core is not installed")
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                          stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise Skip("no D-Bus session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.env["NO_AT_BRIDGE"] = "0"
        self._spawn([launcher, "--launch-immediately"])
        time.sleep(0.5)
        os.environ["DISPLAY"] = self.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address

    def start_program(self, drawer, extra_env=None, stderr=subprocess.PIPE, unset_env=()):
        """`unset_env` names variables the program must not see at all (Qt
        turns the accessibility bridge on when QT_LINUX_ACCESSIBILITY_ALWAYS_ON
        is set to anything, 0 included)."""
        env = dict(self.env)
        if extra_env:
            env.update(extra_env)
        for key in unset_env:
            env.pop(key, None)
        return self._spawn([os.path.join(drawer, "quillet")], env=env, stderr=stderr)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- X tools -------------------------------------------------------

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True)
        if check and result.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout.strip() if result.returncode == 0 else ""

    def visible_window(self, title):
        """The id of a mapped window with exactly this title, or ''."""
        out = self.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False)
        return out.split("\n")[0] if out else ""

    def screenshot(self, path, window=None):
        need("import")
        target = window if window else "root"
        subprocess.run(["import", "-window", target, path], env=self.env, check=True,
                       capture_output=True)

    def screenshot_framed(self, path, window):
        """A picture of the window with the frame that the window manager
        drew around it (title bar and borders), cut from the screen."""
        need("import", "xprop", "xwininfo")
        info = subprocess.run(["xwininfo", "-id", window], env=self.env, capture_output=True,
                              text=True, check=True).stdout
        geometry = {}
        for line in info.split("\n"):
            key, _, value = line.strip().partition(":")
            if key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                geometry[key.split()[-1].upper()] = int(value)
        left = right = top = bottom = 0
        frame = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], env=self.env,
                               capture_output=True, text=True).stdout
        if "=" in frame:
            left, right, top, bottom = (int(v) for v in frame.split("=")[1].split(","))
        width = geometry["WIDTH"] + left + right
        height = geometry["HEIGHT"] + top + bottom
        x = geometry["X"] - left
        y = geometry["Y"] - top
        subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                        path], env=self.env, check=True, capture_output=True)

    # --- driving controls as a person would -----------------------------

    def click(self, node, modifiers=None):
        """A real mouse click in the middle of an accessible, with keys such
        as "ctrl" held down meanwhile."""
        x, y = atspi_center(node)
        self.xdotool("mousemove", "--sync", str(x), str(y))
        if modifiers:
            self.xdotool("keydown", modifiers)
        self.xdotool("click", "1")
        if modifiers:
            self.xdotool("keyup", modifiers)

    def type_text(self, text):
        """Real key presses for `text`, into the focused control."""
        self.xdotool("type", "--delay", "30", text)

    def key(self, *keys):
        """Real key presses, e.g. key("ctrl+a"), key("Return")."""
        self.xdotool("key", "--delay", "30", *keys)

    def close_window(self, title):
        """Closes the visible window with this title as its close button
        would: through the window manager (openbox closes the active window
        on Alt+F4)."""
        window = wait_for(lambda: self.visible_window(title), what=f"window {title!r}")
        self.xdotool("windowactivate", "--sync", window, check=False)
        self.xdotool("key", "alt+F4")


# --- accessibility ---------------------------------------------------------

def atspi_app(name="Quillet", timeout=15.0):
    """The accessible application called `name` (pyatspi is imported late,
    after the desktop exported its bus address)."""
    import pyatspi

    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        return None
    return wait_for(find, timeout=timeout, step=0.2, what=f"accessible application {name}")


def atspi_find(root, name, role=None, timeout=10.0):
    """The first accessible below `root` with this name (and role name)."""
    def search(node, depth=0):
        if node is None or depth > 40:
            return None
        try:
            if node.name == name and (role is None or node.getRoleName() == role):
                return node
            for i in range(node.childCount):
                found = search(node.getChildAtIndex(i), depth + 1)
                if found is not None:
                    return found
        except Exception:
            return None
        return None
    return wait_for(lambda: search(root), timeout=timeout, step=0.2, what=f"accessible {name!r}")


def atspi_text(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


CELL_ROLES = ("table cell", "list item", "tree item")


def atspi_table(node):
    """The texts of a list view's cells: one list of its columns per row."""
    columns = 1
    try:
        columns = max(1, node.queryTable().nColumns)
    except Exception:
        pass
    cells = []
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None and child.getRoleName() in CELL_ROLES:
            cells.append(child.name)
    return [cells[i:i + columns] for i in range(0, len(cells), columns)]


def atspi_rows(node):
    """The texts of a list view's first column, row by row."""
    return [row[0] for row in atspi_table(node)]


def tempdir():
    return tempfile.mkdtemp(prefix="quillet-", dir=os.environ.get("XDG_RUNTIME_DIR"))


def run_tests(tests):
    """Runs each test function in order; prints a line per test. Exits 0
    when all passed, 77 when all were skipped, 1 on any failure."""
    import sys
    import traceback
    failed = skipped = 0
    for test in tests:
        try:
            test()
            print(f"PASS {test.__name__}")
        except Skip as why:
            skipped += 1
            print(f"SKIP {test.__name__}: {why}")
        except Exception:
            failed += 1
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
        sys.stdout.flush()
    if failed:
        sys.exit(1)
    sys.exit(77 if skipped == len(tests) else 0)


def atspi_message(app, timeout=15.0):
    """The open message requester of `app`: (its text, its "Ok" button)."""
    box = atspi_find(app, "Error", role="alert", timeout=timeout)
    texts = []

    def collect(node, depth=0):
        if node is None or depth > 10:
            return
        if node.getRoleName() == "label" and node.name:
            texts.append(node.name)
        for i in range(node.childCount):
            collect(node.getChildAtIndex(i), depth + 1)
    collect(box)
    ok = atspi_find(box, "Ok", role="push button", timeout=timeout)
    return "\n".join(texts), ok


def atspi_press(node):
    """Runs the node's first action (a button's press)."""
    node.queryAction().doAction(0)


# --- driving controls as a person would -----------------------------------

def atspi_center(node):
    """The screen coordinates of the middle of an accessible."""
    extents = node.queryComponent().getExtents(0)  # 0: desktop coordinates
    return extents.x + extents.width // 2, extents.y + extents.height // 2


def atspi_window(app, title, timeout=15.0):
    """The top-level accessible of `app` with this title (a window or a
    dialog)."""
    def find():
        for i in range(app.childCount):
            child = app.getChildAtIndex(i)
            if child is not None and child.name == title:
                return child
        return None
    return wait_for(find, timeout=timeout, step=0.2, what=f"window {title!r}")


def atspi_wait_text(node, expected, timeout=15.0):
    """Waits until the text of `node` reads `expected` (the program answers
    only between the ticks of a running command, so reads may lag)."""
    last = [None]

    def check():
        try:
            last[0] = atspi_text(node)
        except Exception:
            return False
        return last[0] == expected
    try:
        return wait_for(check, timeout=timeout, step=0.1, what=f"text {expected!r}")
    except AssertionError:
        raise AssertionError(f"timed out waiting for text {expected!r}; it reads {last[0]!r}")


def atspi_row_cell(listview, text, timeout=15.0):
    """The cell of a list view that shows `text`."""
    def find():
        for i in range(listview.childCount):
            child = listview.getChildAtIndex(i)
            if child is not None and child.getRoleName() in ("table cell", "list item", "tree item") \
                    and child.name == text:
                return child
        return None
    return wait_for(find, timeout=timeout, step=0.2, what=f"row {text!r}")

