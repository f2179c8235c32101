"""scripts/install with HOME pointing to a fresh directory: the drawer, the
desktop entry and the icon land where the desktop finds them, the installed
program writes its settings file beside itself, and an existing settings
file survives a second installation. Also with PREFIX."""

import filecmp
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from desktop import run_tests, tempdir, wait_for  # noqa: E402
from settings_file import record, settings  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTALL = os.path.join(SOURCE, "scripts", "install")
BUILD = sys.argv[1]
BUILD_DRAWER = os.path.join(BUILD, "Quillet")
PICTURES = sorted(os.listdir(os.path.join(BUILD_DRAWER, "gadgets")))


def install(home, prefix=None):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "PREFIX")}
    env["HOME"] = home
    if prefix is not None:
        env["PREFIX"] = prefix
    result = subprocess.run(["sh", INSTALL, BUILD], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


def desktop_entry(home):
    path = os.path.join(home, ".local/share/applications/quillet.desktop")
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[0] == "[Desktop Entry]", lines[0]
    return dict(line.split("=", 1) for line in lines[1:] if "=" in line)


def check_drawer(drawer):
    for program in ("quillet", "quillet-scan"):
        assert filecmp.cmp(os.path.join(BUILD_DRAWER, program), os.path.join(drawer, program), shallow=False)
        assert os.access(os.path.join(drawer, program), os.X_OK)
    # The PDF renderer and document writer modules, which the program opens beside itself.
    for module in ("quillet-poppler.so", "quillet-qpdf.so"):
        assert filecmp.cmp(os.path.join(BUILD_DRAWER, module), os.path.join(drawer, module), shallow=False)
    assert filecmp.cmp(os.path.join(BUILD_DRAWER, "Quillet.png"), os.path.join(drawer, "Quillet.png"),
                       shallow=False)
    assert sorted(os.listdir(os.path.join(drawer, "gadgets"))) == PICTURES
    for picture in PICTURES:
        assert filecmp.cmp(os.path.join(BUILD_DRAWER, "gadgets", picture),
                           os.path.join(drawer, "gadgets", picture), shallow=False)


def check_command(home, drawer):
    """~/.local/bin/quillet-scan is a link into the drawer, and through it
    the command reads the drawer's settings file."""
    link = os.path.join(home, ".local/bin/quillet-scan")
    assert os.readlink(link) == os.path.join(drawer, "quillet-scan"), os.readlink(link)
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(settings(0, 0, [record("Drawer Scanner", "192.168.1.41")]))
    listed = subprocess.run([link, "list"], capture_output=True, text=True, timeout=60)
    assert (listed.returncode, listed.stdout) == (0, "1\tDrawer Scanner\thttp://192.168.1.41/eSCL\n"), listed
    os.remove(os.path.join(drawer, "Quillet.settings"))


def run_installed(drawer):
    """Starts the installed program offscreen, ends it with SIGTERM as a
    logout would; it writes its settings file beside itself."""
    env = dict(os.environ)
    env["QT_QPA_PLATFORM"] = "offscreen"
    proc = subprocess.Popen([os.path.join(drawer, "quillet")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def waiting():
        try:
            with open(f"/proc/{proc.pid}/stat") as f:
                return f.read().split(") ")[1].startswith("S")
        except FileNotFoundError:
            return False
    wait_for(waiting, timeout=30, what="the program to wait for events")
    time.sleep(0.5)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 0


def test_default_install_puts_drawer_entry_and_icon_in_the_home():
    home = tempdir()
    out = install(home)
    drawer = os.path.join(home, ".local/share/quillet")
    check_drawer(drawer)
    check_command(home, drawer)
    assert drawer in out
    icon = os.path.join(home, ".local/share/icons/hicolor/64x64/apps/quillet.png")
    assert filecmp.cmp(os.path.join(BUILD_DRAWER, "Quillet.png"), icon, shallow=False)
    entry = desktop_entry(home)
    assert entry["Type"] == "Application"
    assert entry["Name"] == "Quillet"
    assert entry["Exec"] == f'"{drawer}/quillet"', entry["Exec"]
    assert entry["TryExec"] == f"{drawer}/quillet"
    assert entry["Icon"] == "quillet"
    assert entry["Terminal"] == "false"
    if subprocess.run(["sh", "-c", "command -v desktop-file-validate"],
                      capture_output=True).returncode == 0:
        path = os.path.join(home, ".local/share/applications/quillet.desktop")
        subprocess.run(["desktop-file-validate", path], check=True)

    # The installed program finds its pictures and writes its settings
    # file in its drawer.
    run_installed(drawer)
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        assert f.read() == settings()


def test_installing_again_keeps_the_settings_file():
    home = tempdir()
    install(home)
    drawer = os.path.join(home, ".local/share/quillet")
    stored = settings(1, 2, [record("Office Scanner", "192.168.1.40")])
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(stored)
    # A stale picture is replaced by the build's.
    with open(os.path.join(drawer, "gadgets", PICTURES[0]), "wb") as f:
        f.write(b"old")
    out = install(home)
    assert "kept" in out
    with open(os.path.join(drawer, "Quillet.settings"), "rb") as f:
        assert f.read() == stored
    check_drawer(drawer)
    leftovers = [name for name in os.listdir(drawer) if ".new." in name]
    assert not leftovers, leftovers


def test_prefix_chooses_the_drawer():
    home = tempdir()
    prefix = os.path.join(tempdir(), "Programs", "My Quillet")
    install(home, prefix)
    check_drawer(prefix)
    check_command(home, prefix)
    assert not os.path.exists(os.path.join(home, ".local/share/quillet"))
    assert desktop_entry(home)["Exec"] == f'"{prefix}/quillet"'


def test_a_drawer_path_the_menu_cannot_read_is_refused():
    home = tempdir()
    prefix = os.path.join(tempdir(), 'odd"name')
    env = {k: v for k, v in os.environ.items() if k != "XDG_DATA_HOME"}
    env.update(HOME=home, PREFIX=prefix)
    result = subprocess.run(["sh", INSTALL, BUILD], env=env, capture_output=True, text=True)
    assert result.returncode == 1
    assert "choose another PREFIX" in result.stderr
    assert not os.path.exists(prefix)
    assert not os.path.exists(os.path.join(home, ".local"))


if __name__ == "__main__":
    run_tests([
        test_default_install_puts_drawer_entry_and_icon_in_the_home,
        test_installing_again_keeps_the_settings_file,
        test_prefix_chooses_the_drawer,
        test_a_drawer_path_the_menu_cannot_read_is_refused,
    ])
