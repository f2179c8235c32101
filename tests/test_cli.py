"""quillet-scan, the command-line face, against the project's scanner
simulator on 127.0.0.1 in the network namespace that CTest made for this
test (run-isolated --netns): every command and option, the request bytes
they lead to (the simulator's log), the files, the JSON lines, each exit
code, the signals, the search, and the settings lock held by the real
window (offscreen)."""

import fcntl
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from desktop import Skip, make_drawer, run_tests, tempdir, wait_for  # noqa: E402
from settings_file import record, settings  # noqa: E402

DRAWER = sys.argv[1]
BUILD = sys.argv[2]
CLI = os.path.join(DRAWER, "quillet-scan")
SIM = os.path.join(BUILD, "quillet-scanner-sim")
TLS_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "tls")
WINDOW_RUNS = "Quillet is running; change the scanners in its window"
KEY_CHANGED = ("The scanner's certificate has changed. Remove the scanner and add it again if you "
               "trust it.")
RUN_LIMIT = 120  # seconds a command may take in the sanitizer build


class Sim:
    """One simulator; its log keeps every request it received."""

    def __init__(self, *args, listen="127.0.0.1:80"):
        self.dir = tempdir()
        self.log = os.path.join(self.dir, "log")
        ready = os.path.join(self.dir, "ready")
        self.proc = subprocess.Popen([SIM, "--listen", listen, "--log", self.log, "--ready-file", ready, *args],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(ready) and open(ready).read().strip(), timeout=30,
                 what="the simulator")

    def requests(self):
        if not os.path.exists(self.log):
            return b""
        with open(self.log, "rb") as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def cli(*args, check=None):
    """Runs quillet-scan; (exit code, stdout, stderr)."""
    r = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=RUN_LIMIT)
    if check is not None:
        assert r.returncode == check, (args, r.returncode, r.stdout, r.stderr)
    return r.returncode, r.stdout, r.stderr


def settings_file(records=(), format_index=0, resolution_index=0):
    path = os.path.join(tempdir(), "Quillet.settings")
    with open(path, "wb") as f:
        f.write(settings(format_index, resolution_index, list(records)))
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def spki_sha256(key):
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], capture_output=True,
                         check=True).stdout
    return ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest())


def test_help_and_bad_usage():
    code, out, _ = cli("--help", check=0)
    assert "Usage: quillet-scan COMMAND" in out
    for line in ("0  done: all pages stored", "2  bad usage", "3  the scanner is busy", "4  no connection",
                 "5  stopped by a signal"):
        assert line in out, line
    one = settings_file([record("Office", "127.0.0.1")])
    two = settings_file([record("Twin", "127.0.0.1"), record("Twin", "127.0.0.2")])
    cases = [
        ((), "no command given"),
        (("print",), 'unknown command "print"'),
        (("list", "--format", "pdf"), "--format is not an option of quillet-scan list"),
        (("scan", "--settings", one, "--format", "tiff"), "--format takes pdf or jpeg"),
        (("scan", "--settings", one, "--colour", "red"), "--colour takes colour, grey or bw"),
        (("scan", "--settings", one, "--source", "tray"), "--source takes flatbed, feeder or duplex"),
        (("scan", "--settings", one, "--resolution", "0"), "--resolution takes a resolution in dpi"),
        (("scan", "--settings", one, "--json=yes"), "--json takes no value"),
        (("scan", "--settings", one, "--output"), "--output needs a value"),
        (("search", "--seconds", "-1"), "--seconds takes a number of seconds"),
        (("add",), "needs the scanner's URL or address"),
        (("add", "scanner.local"), "Not a scanner address. Type a.b.c.d, a.b.c.d:port or a URL"),
        (("remove", "--settings", one, "3"), "there is no scanner number 3 (1 known)"),
        (("scan", "--settings", two), "2 scanners are known: choose one with --scanner"),
        (("scan", "--settings", two, "--scanner", "Twin"), 'two scanners are named "Twin"'),
        (("scan", "--settings", one, "--scanner", "http://127.0.0.9/eSCL"), "no scanner is at http://127.0.0.9"),
    ]
    for args, said in cases:
        code, out, err = cli(*args)
        assert code == 2, (args, code, err)
        assert said in err, (args, err)
        assert out == "", (args, out)


def test_add_list_remove_with_the_window_rules():
    path = os.path.join(tempdir(), "Quillet.settings")
    key = os.path.join(TLS_DATA, "sim-key1.pem")
    with Sim("--make-model", "Plain MFP"), Sim("--make-model", "Secure MFP", "--tls-key", key,
                                               listen="127.0.0.2:443,tls"):
        _, out, _ = cli("add", "127.0.0.1", "--settings", path, check=0)
        assert out == "1\tPlain MFP\thttp://127.0.0.1/eSCL\n", out
        # The bare address finds TLS on port 443; its key is recorded.
        _, out, _ = cli("add", "127.0.0.2", "--settings", path, check=0)
        assert out == f"2\tSecure MFP\thttps://127.0.0.2/eSCL\nSHA-256 fingerprint {spki_sha256(key)}\n", out
        for again in ("127.0.0.1", "http://127.0.0.1/eSCL", "https://127.0.0.2"):
            code, out, err = cli("add", again, "--settings", path)
            assert (code, out, err) == (1, "", "This scanner is already in the list.\n"), (again, code, err)
        _, out, _ = cli("list", "--settings", path, check=0)
        assert out == "1\tPlain MFP\thttp://127.0.0.1/eSCL\n2\tSecure MFP\thttps://127.0.0.2/eSCL\n", out
        cli("remove", "Plain MFP", "--settings", path, check=0)
        _, out, _ = cli("list", "--settings", path, check=0)
        assert out == "1\tSecure MFP\thttps://127.0.0.2/eSCL\n", out
        cli("remove", "1", "--settings", path, check=0)
        assert read(path) == settings(), read(path)

    # Ten known: nothing is asked, nothing written.
    full = settings_file([record(f"Scanner {n}", f"127.0.1.{n}") for n in range(10)])
    before = read(full)
    code, _, err = cli("add", "127.0.0.1", "--settings", full)
    assert (code, err) == (1, "The scanner list is full. Remove a scanner first.\n"), (code, err)
    assert read(full) == before
    # Nothing answers at 127.0.0.3.
    code, _, err = cli("add", "127.0.0.3", "--settings", path)
    assert (code, err) == (4, "Could not connect to IP address\nTried 127.0.0.3 on ports 80 and 443\n"), err
    code, _, err = cli("add", "127.0.0.3:8080", "--settings", path)
    assert (code, err) == (4, "Could not connect to IP address\n"), err
    # An eSCL 1.0 scanner is said so, as in the window.
    with Sim("--caps-style", "escl1", listen="127.0.0.4:80"):
        code, _, err = cli("add", "127.0.0.4", "--settings", path)
        assert (code, err) == (1, "This scanner speaks eSCL 1.0, which Quillet cannot use\n"), (code, err)


def page_files(directory):
    return sorted(n for n in os.listdir(directory) if not n.startswith("."))


def test_scan_options_reach_the_request_and_the_files():
    with Sim("--adf", "2", "--pages", "2") as sim:
        path = settings_file([record("Feeder MFP", "127.0.0.1")], format_index=0, resolution_index=2)
        stored = read(path)
        cases = [
            # options, the body's parts, the files
            ((), ["application/pdf", "<scan:XResolution>300<", "RGB24", "<pwg:InputSource>Platen<"],
             ["Scan_0000.pdf", "Scan_0001.pdf"]),
            (("--format", "jpeg", "--resolution", "580", "--colour", "grey", "--source", "feeder",
              "--name", "Letter"),
             ["image/jpeg", "<scan:XResolution>600<", "Grayscale8", "<pwg:InputSource>Feeder<"],
             ["Letter_0000.jpg", "Letter_0001.jpg"]),
            (("--colour", "bw", "--source", "duplex", "--resolution", "140"),
             ["<scan:XResolution>150<", "BlackAndWhite1", "<scan:Duplex>true<"],
             ["Scan_0000.pdf", "Scan_0001.pdf", "Scan_0002.pdf", "Scan_0003.pdf"]),
        ]
        for options, parts, files in cases:
            out_dir = tempdir()
            before = len(sim.requests())
            code, out, err = cli("scan", "--settings", path, "--output", out_dir, *options)
            assert code == 0, (options, code, err)
            body = sim.requests()[before:].decode(errors="replace")
            for part in parts:
                assert part in body, (options, part, body[-2000:])
            assert page_files(out_dir) == files, (options, page_files(out_dir))
            assert out == "".join(os.path.join(out_dir, f) + "\n" for f in files), (options, out)
            lines = err.splitlines()
            assert [line.split(",")[0] for line in lines] == [f"page {n + 1} stored" for n in range(len(files))], err
            assert all(line.endswith(" KiB") or line.endswith(" MiB") for line in lines), err
        # The scanner chosen by number, name and URL.
        for scanner in ("1", "Feeder MFP", "127.0.0.1", "http://127.0.0.1/eSCL"):
            out_dir = tempdir()
            cli("scan", "--settings", path, "--output", out_dir, "--scanner", scanner, check=0)
            assert page_files(out_dir) == ["Scan_0000.pdf", "Scan_0001.pdf"], scanner
        # A scan never writes the settings file (its capabilities were read
        # and are not kept).
        assert read(path) == stored


def test_json_lines():
    with Sim("--pages", "2", "--page-size-mib", "1"):
        path = settings_file([record("JSON MFP", "127.0.0.1")])
        out_dir = tempdir()
        stem = 'Quote"Back\\slash é'
        code, out, err = cli("scan", "--settings", path, "--output", out_dir, "--name", stem, "--json")
        assert code == 0, err
        lines = [json.loads(line) for line in out.splitlines()]
        assert len(lines) == 3, out
        for n, line in enumerate(lines[:2]):
            assert set(line) == {"path", "pages", "bytes"}, line
            assert line["path"] == os.path.join(out_dir, f"{stem}_{n:04d}.pdf"), line
            assert line["pages"] == n + 1
            assert line["bytes"] == os.path.getsize(line["path"]) >= 1024 * 1024
        assert lines[2] == {"end": "done", "pages": 2, "message": ""}, lines[2]
        assert "page 2 stored, 1.0 MiB" in err, err


def test_a_document_scan_gives_one_pdf():
    with Sim("--adf", "3", "--pages", "3") as sim:
        path = settings_file([record("Document MFP", "127.0.0.1")])
        out_dir = tempdir()
        code, out, err = cli("scan", "--settings", path, "--output", out_dir, "--document",
                             "--source", "duplex", "--format", "jpeg", "--json")
        assert code == 0, err
        lines = [json.loads(line) for line in out.splitlines()]
        document = os.path.join(out_dir, "Scan_0000.pdf")
        assert lines == [{"path": document, "pages": 6, "bytes": os.path.getsize(document)},
                         {"end": "done", "pages": 6, "message": ""}], lines
        assert page_files(out_dir) == ["Scan_0000.pdf"]
        assert not [n for n in os.listdir(out_dir) if n.startswith(".quillet-")], os.listdir(out_dir)
        info = subprocess.run(["pdfinfo", document], capture_output=True, text=True)
        assert "Pages:           6" in info.stdout, info.stdout
        assert "page 6 stored" in err, err
        assert b"image/jpeg" in sim.requests()
        # An unfinished scan of the window in the output directory is left
        # alone and named.
        kept = os.path.join(out_dir, ".quillet-job-0123456789ab")
        os.makedirs(kept)
        with open(os.path.join(kept, "manifest"), "w") as f:
            f.write("unused\n")
        open(os.path.join(kept, "lock"), "w").close()
        code, _, err = cli("scan", "--settings", path, "--output", out_dir, "--document")
        assert code == 0, err
        assert ".quillet-job-0123456789ab holds an unfinished scan" in err, err
        assert os.path.isdir(kept)


def test_each_ending_has_its_exit_code_and_message():
    out_dir = tempdir()
    pdf1 = "Page 1 was stored in " + out_dir + "."
    cases = [
        # simulator options, scan options, exit code, the message, pages, requests sent
        (["--state", "Processing"], [], 3, "Scanner is busy", 0, True),
        (None, [], 4, "Could not connect to Scanner", 0, False),
        (["--adf", "0"], ["--source", "feeder"], 1, "The feeder is empty", 0, True),
        (["--page-error", "1"], [], 1, "The scanner ended the scan with an error (HTTP 500). " + pdf1, 1, True),
        ([], ["--output", "/nonexistent/Scans"],
         1, "Cannot store pages in /nonexistent/Scans: No such file or directory", 0, False),
        ([], ["--name", "a/b"], 1, 'The file name cannot contain "/"', 0, False),
    ]
    path = settings_file([record("Endings MFP", "127.0.0.1")])
    for sim_args, options, exit_code, message, pages, sent in cases:
        for name in os.listdir(out_dir):
            os.remove(os.path.join(out_dir, name))
        sim = Sim(*sim_args) if sim_args is not None else None
        try:
            code, out, err = cli("scan", "--settings", path, "--output", out_dir, *options, "--json")
            lines = [json.loads(line) for line in out.splitlines()]
            assert code == exit_code, (sim_args, options, code, err)
            assert err.splitlines()[-1] == message or err.endswith(message + "\n"), (sim_args, err)
            assert lines[-1] == {"end": "failed", "pages": pages, "message": message}, (sim_args, lines)
            assert len(page_files(out_dir)) == pages
            if sim is not None:
                assert bool(sim.requests()) == sent, (sim_args, options, sim.requests()[:200])
        finally:
            if sim is not None:
                sim.stop()


def test_a_changed_key_is_refused():
    path = os.path.join(tempdir(), "Quillet.settings")
    with Sim("--tls-key", os.path.join(TLS_DATA, "sim-key1.pem"), listen="127.0.0.1:443,tls"):
        cli("add", "https://127.0.0.1", "--settings", path, check=0)
    with Sim("--tls-key", os.path.join(TLS_DATA, "sim-key2.pem"), listen="127.0.0.1:443,tls") as sim:
        code, out, err = cli("scan", "--settings", path, "--output", tempdir())
        assert (code, out, err) == (1, "", KEY_CHANGED + "\n"), (code, err)
        assert sim.requests() == b""


def wait_for_request(sim, text):
    wait_for(lambda: text in sim.requests(), timeout=60, what=f"{text!r} in the simulator's log")


def test_a_signal_mid_page_stops_the_job():
    path = settings_file([record("Slow MFP", "127.0.0.1")])
    for sig in (signal.SIGINT, signal.SIGTERM):
        with Sim("--hold-page", "5000") as sim:
            out_dir = tempdir()
            proc = subprocess.Popen([CLI, "scan", "--settings", path, "--output", out_dir, "--json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            wait_for_request(sim, b"/NextDocument")
            proc.send_signal(sig)
            out, err = proc.communicate(timeout=RUN_LIMIT)
            assert proc.returncode == 5, (sig, proc.returncode, err)
            assert json.loads(out.splitlines()[-1]) == {"end": "stopped", "pages": 0, "message": ""}, out
            assert err == "", err
            wait_for_request(sim, b"DELETE /eSCL/ScanJobs/")
            assert page_files(out_dir) == []


def test_search_finds_uscan_and_uscans():
    with Sim("--mdns", "--mdns-name", "Plain Sim", "--make-model", "Plain Sim"), \
            Sim("--mdns", "--mdns-name", "Secure Sim", "--make-model", "Secure Sim", "--mdns-host", "sim-tls",
                listen="127.0.0.1:443,tls"):
        code, out, err = cli("search", "--seconds", "3")
        assert code == 0, err
        lines = sorted(out.splitlines())
        assert lines == ["Plain Sim\thttp://127.0.0.1/eSCL", "Secure Sim\thttps://127.0.0.1/eSCL"], out


def test_the_window_holds_the_settings_lock():
    """The real program (offscreen) in a drawer with quillet-scan beside it,
    which finds the drawer's settings file by itself: add and remove are
    refused while the window runs, list is not."""
    drawer = make_drawer(DRAWER, tempdir())
    tool = os.path.join(drawer, "quillet-scan")
    subprocess.run(["cp", CLI, tool], check=True)
    stored = settings(0, 0, [record("Window MFP", "127.0.0.1")])
    with open(os.path.join(drawer, "Quillet.settings"), "wb") as f:
        f.write(stored)
    lock = os.path.join(drawer, "Quillet.settings.lock")

    def held():
        if not os.path.exists(lock):
            return False
        with open(lock) as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            fcntl.flock(f, fcntl.LOCK_UN)
            return False

    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    window = subprocess.Popen([os.path.join(drawer, "quillet")], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for(held, timeout=60, what="the window's lock")
        for args in (("add", "127.0.0.1"), ("remove", "1")):
            r = subprocess.run([tool, *args], capture_output=True, text=True, timeout=RUN_LIMIT)
            assert (r.returncode, r.stderr) == (1, WINDOW_RUNS + "\n"), (args, r.returncode, r.stderr)
        r = subprocess.run([tool, "list"], capture_output=True, text=True, timeout=RUN_LIMIT)
        assert (r.returncode, r.stdout) == (0, "1\tWindow MFP\thttp://127.0.0.1/eSCL\n"), r
    finally:
        window.send_signal(signal.SIGTERM)
        assert window.wait(timeout=60) == 0
    r = subprocess.run([tool, "remove", "1"], capture_output=True, text=True, timeout=RUN_LIMIT)
    assert r.returncode == 0, r.stderr
    assert read(os.path.join(drawer, "Quillet.settings")) == settings(), "remove wrote the drawer's file"


def test_links_no_qt_library():
    if subprocess.run(["sh", "-c", "command -v ldd"], capture_output=True).returncode != 0:
        raise Skip("ldd is not installed")
    libraries = subprocess.run(["ldd", CLI], capture_output=True, text=True, check=True).stdout
    assert "libQt" not in libraries, libraries
    assert "libX" not in libraries and "libxcb" not in libraries, libraries


if __name__ == "__main__":
    if not os.access(CLI, os.X_OK) or not os.access(SIM, os.X_OK):
        print(f"SKIP: {CLI} or {SIM} was not built")
        sys.exit(77)
    run_tests([
        test_help_and_bad_usage,
        test_add_list_remove_with_the_window_rules,
        test_scan_options_reach_the_request_and_the_files,
        test_a_document_scan_gives_one_pdf,
        test_json_lines,
        test_each_ending_has_its_exit_code_and_message,
        test_a_changed_key_is_refused,
        test_a_signal_mid_page_stops_the_job,
        test_search_finds_uscan_and_uscans,
        test_the_window_holds_the_settings_lock,
        test_links_no_qt_library,
    ])
