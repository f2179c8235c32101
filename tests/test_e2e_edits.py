"""Editing a document's pages end to end: the real program under Xvfb with
a window manager, driven by real clicks, key presses and a drag (xdotool)
and read through the accessibility interface, against a feeder scanner
simulator on 127.0.0.1:80 in the network namespace that CTest made for
this test (run-isolated --netns).

A four-page document scan, then every edit through the window: "Rotate
right" and "Rotate left" on a selection of several pages, Delete, Alt+Up,
"Move down", a drag to the front, Ctrl+Z and "Undo", "Rotate even pages",
"Interleave", and Undo down to the scan as it came. After each, the
document on disk is read with qpdf: the pages in order by the hash of
their picture (each the very bytes of the JPEG that the simulator sent,
--save-pages), their /Rotate, and the view's count.

Then the document is replaced on disk by someone else before an edit: it
is left as it is, the edit takes the next name with one message, and the
view opens the new one. All pages selected: "Delete page" is disabled and
Delete does nothing. "Add to document" joins a second scan (at another
resolution, so its pictures differ) and Interleave takes the first scan's
pages as the fronts; a scan into another directory, and one after the
document was replaced, stay on their own with one message each. The
check box is remembered after a restart, and disabled in "One file per
page". Keeps a screenshot of the window with its edit rows under
build/artifacts/.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import desktop  # noqa: E402
from desktop import (Skip, atspi_app, atspi_center, atspi_find, atspi_rows,  # noqa: E402
                     atspi_wait_text, make_drawer, run_tests, tempdir, wait_for)
from settings_file import (PAGES_DOCUMENT, SOURCE_FEEDER, block, pages, parse, record,  # noqa: E402
                           save_directory, settings, source)
from test_e2e import (SIM, Simulators, choose, dismiss_message, enabled,  # noqa: E402
                      in_private_namespace, stub_xdg_open)
from test_e2e_documents import pdf_pages  # noqa: E402
from test_e2e_endings import files_in, shown, type_into  # noqa: E402
from test_e2e_pages import heading_label, items  # noqa: E402

BUILD_DRAWER = sys.argv[1]
ARTIFACTS = os.path.join(os.path.dirname(SIM), "artifacts")

SCANNER = ("127.0.0.1", "Duplex Feeder MFP", ["--adf", "4"])
SCAN_LIMIT = 120.0  # seconds a job or an edit may take to its end in the sanitizer build
FORMAT_JPEG, RESOLUTION_100 = 1, 0
WINDOW_SIZE = ("1200", "860")
STORED_BLOCK = [source(SOURCE_FEEDER), pages(PAGES_DOCUMENT)]
SOMEONE_ELSES = b"%PDF-1.4\n% a document that another program wrote here\n"

# The edits of the first scan's pages A B C D, in order: what is selected
# (page numbers as the view shows them; the first plain click, the rest
# with Ctrl), what is done (a button's name, "key:" keys, "drag:" the row
# to drop before), and the document afterwards (page, /Rotate).
EDITS = [
    ([1], "Rotate right", [("A", 90), ("B", 0), ("C", 0), ("D", 0)]),
    ([1, 3], "Rotate left", [("A", 0), ("B", 0), ("C", 270), ("D", 0)]),
    ([2], "key:Delete", [("A", 0), ("C", 270), ("D", 0)]),
    ([3], "key:alt+Up", [("A", 0), ("D", 0), ("C", 270)]),
    ([1], "Move down", [("D", 0), ("A", 0), ("C", 270)]),
    ([3], "drag:1", [("C", 270), ("D", 0), ("A", 0)]),
    ([], "key:ctrl+z", [("D", 0), ("A", 0), ("C", 270)]),
    ([], "Undo", [("A", 0), ("D", 0), ("C", 270)]),
    ([], "Rotate even pages", [("A", 0), ("D", 180), ("C", 270)]),
    # Three pages, no join: two fronts, one back.
    ([], "Interleave", [("A", 0), ("C", 270), ("D", 180)]),
]
AS_SCANNED = [("A", 0), ("B", 0), ("C", 0), ("D", 0)]
# Undo after those, one by one: the drag and "Move down" were taken back
# already.
UNDONE = [
    [("A", 0), ("D", 180), ("C", 270)],
    [("A", 0), ("D", 0), ("C", 270)],
    [("A", 0), ("C", 270), ("D", 0)],
    [("A", 0), ("B", 0), ("C", 270), ("D", 0)],
    [("A", 90), ("B", 0), ("C", 0), ("D", 0)],
    AS_SCANNED,
]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def sent(saved, letters):
    """The hashes of the pages the simulator sent since `saved` was emptied,
    by their letters in order."""
    names = sorted(os.listdir(saved), key=lambda n: int(n.rsplit("-page", 1)[1].split(".")[0]))
    assert len(names) == len(letters), names
    result = {}
    for letter, name in zip(letters, names):
        with open(os.path.join(saved, name), "rb") as f:
            result[sha(f.read())] = letter
    return result


def empty(saved):
    for name in os.listdir(saved):
        os.remove(os.path.join(saved, name))


def document(path, letters):
    """The document's pages as (letter, /Rotate); a picture that is not a
    page sent shows as "?"."""
    check = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
    assert check.returncode == 0, f"qpdf --check {path}: {check.stdout}{check.stderr}"
    result = []
    for page in pdf_pages(path):
        assert len(page["images"]) == 1, page["images"]
        result.append((letters.get(sha(page["images"][0][2]), "?"), page["rotate"]))
    return result


def wait_document(path, letters, expected, what):
    last = [None]

    def check():
        try:
            last[0] = document(path, letters)
        except (AssertionError, subprocess.CalledProcessError, ValueError, KeyError):
            return False
        return last[0] == expected
    try:
        wait_for(check, timeout=SCAN_LIMIT, step=0.1, what=what)
    except AssertionError:
        raise AssertionError(f"{what}: the document holds {last[0]}, expected {expected}")


def state(node, name):
    import pyatspi
    return node.getState().contains(getattr(pyatspi, name))


def select(desk, view, rows):
    for n, row in enumerate(rows):
        desk.click(items(view)[row - 1], modifiers="ctrl" if n else None)
    wait_for(lambda: [i + 1 for i, item in enumerate(items(view)) if state(item, "STATE_SELECTED")]
             == rows, what=f"pages {rows} selected")


def drag(desk, item, before):
    """Drags `item` with the mouse to the left edge of `before`."""
    x, y = atspi_center(item)
    extents = before.queryComponent().getExtents(0)
    tx, ty = extents.x + extents.width // 6, extents.y + extents.height // 2
    desk.xdotool("mousemove", "--sync", str(x), str(y))
    desk.xdotool("mousedown", "1")
    steps = 12
    for i in range(1, steps + 1):
        desk.xdotool("mousemove", "--sync", str(x + (tx - x) * i // steps), str(y + (ty - y) * i // steps))
        time.sleep(0.05)
    time.sleep(0.2)
    desk.xdotool("mouseup", "1")


def button(app, name):
    return atspi_find(app, name, role="push button")


def wait_idle(app):
    """The scan or edit has ended: the controls are unlocked again."""
    atspi_wait_text(atspi_find(app, "Status", role="text"), "Idle", timeout=SCAN_LIMIT)
    def unlocked():
        try:
            return enabled(atspi_find(app, "Scan", role="push button", timeout=0.5))
        except AssertionError:
            return False  # it reads "Stop" still
    wait_for(unlocked, timeout=SCAN_LIMIT, what="Scan unlocked")


def scan(desk, app, directory, known):
    """Presses Scan and waits for the scan's end; the new file's path."""
    desk.click(button(app, "Scan"))
    path = new_file(directory, known)
    wait_idle(app)
    return path


def new_file(directory, known):
    """The one file of `directory` that is not in `known`, once there."""
    return os.path.join(directory, wait_for(
        lambda: ([n for n in files_in(directory) if n not in known and not n.startswith(".")]
                 or [None])[0], timeout=SCAN_LIMIT, what=f"a new file in {directory}"))


def start(desk, drawer, bin_dir):
    proc = desk.start_program(drawer, stderr=subprocess.DEVNULL,
                              extra_env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]})
    window = wait_for(lambda: desk.visible_window("Quillet"), what="the main window")
    # Room for every page of the view in sight, as a user makes it.
    desk.xdotool("windowsize", "--sync", window, *WINDOW_SIZE)
    app = atspi_app()
    atspi_wait_text(atspi_find(app, "Status", role="text"), "Idle")
    return proc, app


def test_editing_documents_through_the_window():
    desktop.need("xdotool", "import", "qpdf")
    if not in_private_namespace():
        raise Skip("needs a network namespace of its own (run it through CTest)")
    if not os.access(SIM, os.X_OK):
        raise Skip(f"the scanner simulator was not built: {SIM}")
    sims = Simulators(os.environ["XDG_RUNTIME_DIR"])
    try:
        saved = tempdir()
        address, model, options = SCANNER
        sims.start(address, model, options + ["--save-pages", saved])
        with desktop.Desktop(wm=True, tray=False, accessibility=True) as desk:
            try:
                run_session(desk, saved)
            except Exception:
                os.makedirs(ARTIFACTS, exist_ok=True)
                desk.screenshot(os.path.join(ARTIFACTS, "e2e-edits-failure.png"))
                raise
    finally:
        sims.stop()


def run_session(desk, saved):
    runtime = os.environ["XDG_RUNTIME_DIR"]
    bin_dir, opened = stub_xdg_open(runtime)
    drawer = make_drawer(BUILD_DRAWER, tempdir())
    directory = tempdir()
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(settings(FORMAT_JPEG, RESOLUTION_100, [record(SCANNER[1], SCANNER[0])],
                         block=block([save_directory(directory)] + STORED_BLOCK)))
    proc, app = start(desk, drawer, bin_dir)
    view = atspi_find(app, "Scanned pages")
    label = heading_label(app)
    add_box = atspi_find(app, "Add to document", role="check box")
    assert enabled(add_box) and not state(add_box, "STATE_CHECKED")
    assert not enabled(button(app, "Undo")), "nothing to edit before a scan"

    # 1. The first scan, then each edit in the rewritten document.
    first = scan(desk, app, directory, [])
    letters = sent(saved, "ABCD")
    assert document(first, letters) == AS_SCANNED
    pictures = {page["images"][0][2] for page in pdf_pages(first)}
    wait_for(lambda: label.name == "4 pages", what="four pages in the view")
    for rows, action, expected in EDITS:
        print(f"edit {action!r} on {rows}")
        sys.stdout.flush()
        if rows:
            select(desk, view, rows)
        if action.startswith("key:"):
            desk.key(action[4:])
        elif action.startswith("drag:"):
            drag(desk, items(view)[rows[0] - 1], items(view)[int(action[5:]) - 1])
        else:
            desk.click(button(app, action))
        wait_document(first, letters, expected, f"{action} on {rows}")
        wait_idle(app)
        assert files_in(directory) == [os.path.basename(first)], files_in(directory)
        wait_for(lambda: label.name == f"{len(expected)} pages", what=f"{len(expected)} pages shown")
        assert atspi_rows(view) == [f"Page {n}" for n in range(1, len(expected) + 1)]
    os.makedirs(ARTIFACTS, exist_ok=True)
    time.sleep(0.4)  # the last paint reaches the X server
    desk.screenshot_framed(os.path.join(ARTIFACTS, "e2e-edits-turned.png"), desk.visible_window("Quillet"))
    # Every picture is the one that was sent, never re-encoded.
    assert {page["images"][0][2] for page in pdf_pages(first)} <= pictures
    # Undo one by one, back to the scan as it came (the deleted page too).
    for expected in UNDONE:
        desk.click(button(app, "Undo"))
        wait_document(first, letters, expected, "Undo")
        wait_idle(app)
    assert not enabled(button(app, "Undo")), "Undo after the scan as it came"
    wait_for(lambda: label.name == "4 pages", what="four pages again")
    # The edit row follows the view in the Tab order.
    desk.click(items(view)[0])
    desk.key("Tab")
    wait_for(lambda: state(button(app, "Rotate left"), "STATE_FOCUSED"), what="Tab to Rotate left")

    # 2. Someone else replaces the document before an edit: theirs stays,
    # the edit takes the next name, and the view opens that.
    theirs = first + ".theirs"
    with open(theirs, "wb") as f:
        f.write(SOMEONE_ELSES)
    os.replace(theirs, first)
    select(desk, view, [4])
    desk.key("Delete")
    # The next free name after the document's own number.
    number = int(os.path.basename(first)[5:9])
    second = os.path.join(directory, f"Scan_{number + 1:04d}.pdf")
    dismiss_message(desk, app, f"{shown(first)} was changed on disk since Quillet stored it, so it "
                               f"was left as it is. The edited document is {shown(second)}")
    wait_idle(app)
    with open(first, "rb") as f:
        assert f.read() == SOMEONE_ELSES, "someone else's document was overwritten"
    assert document(second, letters) == AS_SCANNED[:3]
    assert files_in(directory) == sorted([os.path.basename(first), os.path.basename(second)])
    wait_for(lambda: label.name == "3 pages", what="three pages shown")
    desk.click(items(view)[0])
    desk.key("Return")
    wait_for(lambda: os.path.exists(opened), what="the page to be opened")
    with open(opened) as f:
        assert f.read().split() == ["file://" + second]

    # 3. All pages selected: the last page cannot be deleted.
    desk.click(items(view)[0])
    desk.key("ctrl+a")
    wait_for(lambda: all(state(item, "STATE_SELECTED") for item in items(view)), what="all selected")
    wait_for(lambda: not enabled(button(app, "Delete page")), what="Delete page disabled")
    assert enabled(button(app, "Rotate left"))
    desk.key("Delete")
    select(desk, view, [2])
    wait_for(lambda: enabled(button(app, "Delete page")), what="Delete page enabled again")
    assert document(second, letters) == AS_SCANNED[:3]

    # 4. "Add to document": a second scan joins the document shown, and
    # Interleave takes the first scan's three pages as the fronts.
    desk.click(add_box)
    wait_for(lambda: state(add_box, "STATE_CHECKED"), what="Add to document ticked")
    choose(desk, app, "Resolution", "Chosen resolution", 2, "200")
    empty(saved)
    desk.click(button(app, "Scan"))
    wait_for(lambda: len(os.listdir(saved)) == 4, timeout=SCAN_LIMIT, what="the second scan's pages")
    wait_idle(app)
    letters.update(sent(saved, "EFGH"))
    joined = AS_SCANNED[:3] + [(c, 0) for c in "EFGH"]
    assert document(second, letters) == joined
    assert files_in(directory) == sorted([os.path.basename(first), os.path.basename(second)]), \
        files_in(directory)
    wait_for(lambda: label.name == "7 pages", what="seven pages shown")
    desk.click(button(app, "Interleave"))
    wait_document(second, letters, [(c, 0) for c in "AHBGCFE"], "Interleave after the join")
    wait_idle(app)
    time.sleep(0.5)
    os.makedirs(ARTIFACTS, exist_ok=True)
    desk.screenshot_framed(os.path.join(ARTIFACTS, "e2e-edits.png"), desk.visible_window("Quillet"))

    # 5. The next scan goes to another directory: it stays on its own.
    other = tempdir()
    type_into(desk, app, "Save Directory", other)
    empty(saved)
    desk.click(button(app, "Scan"))
    own = new_file(other, [])
    dismiss_message(desk, app, f"The new pages were not added to {shown(second)}: it is in another "
                               f"directory. They are in {shown(own)}")
    wait_idle(app)
    assert document(second, letters) == [(c, 0) for c in "AHBGCFE"]
    assert files_in(other) == [os.path.basename(own)], files_in(other)
    wait_for(lambda: label.name == "4 pages", what="the new document alone")
    # And when the document shown was replaced meanwhile, so does the next.
    theirs = own + ".theirs"
    with open(theirs, "wb") as f:
        f.write(SOMEONE_ELSES)
    os.replace(theirs, own)
    empty(saved)
    desk.click(button(app, "Scan"))
    newer = new_file(other, [os.path.basename(own)])
    dismiss_message(desk, app, f"The new pages were not added to {shown(own)}: it is no longer the "
                               f"document Quillet stored. They are in {shown(newer)}")
    wait_idle(app)
    with open(own, "rb") as f:
        assert f.read() == SOMEONE_ELSES
    assert len(pdf_pages(newer)) == 4
    wait_for(lambda: label.name == "4 pages", what="the newer document alone")
    assert not desk.visible_window("Error"), "a second message"

    # 6. The check box after a restart; disabled in "One file per page".
    desk.close_window("Quillet")
    assert proc.wait(timeout=30) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        assert parse(f.read())["add_to_document"] == 1
    proc, app = start(desk, drawer, bin_dir)
    add_box = atspi_find(app, "Add to document", role="check box")
    assert state(add_box, "STATE_CHECKED") and enabled(add_box)
    choose(desk, app, "Pages", "Chosen pages", 1, "One file per page")
    wait_for(lambda: not enabled(add_box), what="Add to document disabled")
    desk.close_window("Quillet")
    assert proc.wait(timeout=30) == 0
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        stored = parse(f.read())
    assert stored["add_to_document"] == 1 and stored["pages_index"] == 0, stored
    shutil.rmtree(other, ignore_errors=True)


if __name__ == "__main__":
    run_tests([test_editing_documents_through_the_window])
