#!/usr/bin/env python3
"""fernhand.exe, the Windows build, under Wine on a private Xvfb: its argument and read errors
through Wine's standard streams, the clipboard it leaves (read back by wine_probe.exe), and
pastes into paste_target.exe windows.

    test_fernhand_wine.py BUILD_DIR     (BUILD_DIR/bin holds the three .exe files)

One Xvfb and one WINEPREFIX (made here, removed at the end) serve the whole run. A windowless
wine_probe.exe lives from start to end: Wine drops its clipboard when its last process ends.
With FERNHAND_WINE_SKIP set to a reason, every test is reported as skipped. The output ends
with "fernhand-wine: N passed, N failed" (", N skipped" when any were skipped).
"""

import os
import queue
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

SKIP_REASON = os.environ.get("FERNHAND_WINE_SKIP", "")
BIN = Path(sys.argv[1] if len(sys.argv) > 1 else "build/mingw").resolve() / "bin"

# Limits for what normally takes a fraction of a second; the first start makes the prefix.
FIRST_START_LIMIT = 180
START_LIMIT = 60
RUN_LIMIT = 60
QUIET = 0.5  # how long a window must stay silent to count as having received nothing

# German umlauts, an emoji above U+FFFF and line feeds: 26 scalars, 27 UTF-16 units.
TEXT = "Grüße aus Köln 😀\nZeile 2\n\n"
TEXT_CHARS = 26
MARKS = ("ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
         "CanUploadToCloudClipboard")
# Ctrl down, V down, V up, Ctrl up, by scan code.
CTRL_V_KEYS = [("down", "1d"), ("down", "2f"), ("up", "2f"), ("up", "1d")]
ACTIVATION_TAGS = ["read_text:start", "clipboard:start", "activate:start",
                   "activate:is_window_ok", "activate:set_foreground", "activate:sleep",
                   "sendinput:start", "done"]


def windows_path(path):
    """The path as Wine's Z: drive (the Unix root) shows it."""
    return "Z:" + str(path).replace("/", "\\")


class Child:
    """A running program with its stdout read line by line in the background."""

    def __init__(self, argv, env):
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def read_line(self, timeout):
        """The next line, or None on end of output or after `timeout` seconds."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def close(self):
        """Closing its input ends it; a program that does not end is killed."""
        try:
            self.process.stdin.close()
            self.process.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


class WineDesktop:
    """Xvfb, a private WINEPREFIX and the process that keeps Wine's desktop alive."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="fernhand-wine-"))
        self.xvfb = None
        self.keeper = None
        try:
            display = self._start_xvfb()
            self.env = dict(os.environ, DISPLAY=display, WINEPREFIX=str(self.dir / "prefix"),
                            WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                            LC_ALL="C.UTF-8")
            self.env.pop("FERNHAND_DEBUG", None)
            self.keeper = self.start("wine_probe.exe", "wait")
            if self.keeper.read_line(FIRST_START_LIMIT) != "waiting":
                raise RuntimeError("Wine did not start")
        except BaseException:
            self.close()
            raise

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten",
             "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], deadline - time.monotonic())
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.endswith(b"\n"):
            raise RuntimeError("Xvfb did not start")
        return ":" + number.decode().strip()

    def start(self, program, *args, env=None):
        return Child(["wine", str(BIN / program), *args], dict(self.env, **(env or {})))

    def run(self, program, *args, env=None):
        """Runs a program to its end: (exit code, stdout, stderr) as text."""
        done = subprocess.run(["wine", str(BIN / program), *args],
                              env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_LIMIT)
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")

    def close(self):
        if self.keeper is not None:
            self.keeper.close()
        if self.xvfb is not None:
            if getattr(self, "env", None):
                subprocess.run(["wineserver", "-k"], env=self.env, timeout=60,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.xvfb.kill()
            self.xvfb.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


DESKTOP = None


def setUpModule():
    global DESKTOP
    if not SKIP_REASON:
        DESKTOP = WineDesktop()


def tearDownModule():
    if DESKTOP is not None:
        DESKTOP.close()


class Target:
    """A paste_target.exe window: its handles and what it reports."""

    def __init__(self, child, ready):
        self.child = child
        match = re.fullmatch(r"ready top=(\d+) child=(\d+)", ready or "")
        if match is None:
            child.close()
            raise AssertionError(f"paste_target did not get ready: {ready!r}")
        self.top, self.edit = int(match[1]), int(match[2])

    def says(self, timeout=RUN_LIMIT):
        return self.child.read_line(timeout)

    def keys(self, text):
        """The four key messages of one Ctrl+V as (down|up, scan code); a paste that Wine makes
        of them, if it does, must be the whole `text`."""
        keys = []
        while len(keys) < 4:
            line = self.says()
            if line is None:
                break
            key = re.fullmatch(r"key (down|up) scan=([0-9a-f]+) vk=[0-9a-f]+", line)
            if key:
                keys.append((key[1], key[2]))
            elif line != f"pasted {len(text.encode())}":
                raise AssertionError(f"unexpected report: {line}")
        return keys


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class FernhandWineTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="case-", dir=DESKTOP.dir))
        self.targets = []
        self.files = 0

    def tearDown(self):
        self.close_targets()

    def close_targets(self):
        for target in self.targets:
            target.child.close()
        self.targets = []

    def text_file(self, content, name=None):
        """A file with `content` (text as UTF-8, or bytes) and its Windows path."""
        self.files += 1
        path = self.dir / (name or f"text-{self.files}.txt")
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return windows_path(path)

    def fernhand(self, *args, debug=False):
        return DESKTOP.run("fernhand.exe", *args, env={"FERNHAND_DEBUG": "1"} if debug else None)

    def probe(self, *args):
        code, out, err = DESKTOP.run("wine_probe.exe", *args)
        self.assertEqual(code, 0, err)
        return out.splitlines()

    def foreground(self):
        return int(self.probe("foreground")[0])

    def clipboard(self):
        """{"text": (block size, text) or None, mark name: (size, value) or None}."""
        seen = {}
        for line in self.probe("clipboard"):
            if line == "text missing":
                seen["text"] = None
            elif text := re.fullmatch(r"text size=(\d+) utf8=([0-9a-f]*)", line):
                seen["text"] = (int(text[1]), bytes.fromhex(text[2]).decode())
            elif mark := re.fullmatch(r"mark (\w+) (?:size=(\d+) value=(\d+)|missing)", line):
                seen[mark[1]] = (int(mark[2]), int(mark[3])) if mark[2] else None
        return seen

    def clipboard_text(self):
        text = self.clipboard()["text"]
        return text and text[1]

    def start_target(self, *options):
        out = self.dir / f"pasted-{len(self.targets)}"
        child = DESKTOP.start("paste_target.exe", "--out", windows_path(out), *options)
        target = Target(child, child.read_line(START_LIMIT))
        self.targets.append(target)
        return target

    def assert_failure(self, run, text):
        self.assertEqual(run, (1, "", f"paste: error: {text}\n"))

    def test_is_a_console_program_for_x86_64(self):
        image = (BIN / "fernhand.exe").read_bytes()
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        self.assertEqual(image[pe:pe + 4], b"PE\0\0")
        self.assertEqual(struct.unpack_from("<H", image, pe + 4)[0], 0x8664)  # AMD64
        optional = pe + 24
        self.assertEqual(struct.unpack_from("<H", image, optional)[0], 0x20B)  # PE32+
        self.assertEqual(struct.unpack_from("<H", image, optional + 68)[0], 3)  # console

    def test_argument_errors(self):
        cases = [
            ([], "missing --hwnd"),
            (["--clipboard-only"], "missing text file"),
            (["--hwnd=1"], "missing text file"),
            (["--method=ctrl+v", "f"], "missing --hwnd"),
            (["--hwnd=0x1F", "f"], "invalid hwnd: 0x1F"),
            (["--hwnd= 5", "f"], "invalid hwnd:  5"),
            (["--hwnd=-9223372036854775809", "f"], "invalid hwnd: -9223372036854775809"),
            (["--hwnd=1", "--method=Paste", "f"], "unsupported paste method: paste"),
            (["--hwnd=1", "--method=", "f"], "unsupported paste method: "),
            (["--hwnd=1", "--method=STRG+Ä", "f"], "unsupported paste method: strg+Ä"),
            # Unicode white space is trimmed, so the method is fine and the hwnd is not.
            (["--method=\u00a0CTRL+V\u3000", "--hwnd=x"], "invalid hwnd: x"),
            (["--hwnd=1", "--HWND=5", "zweiter Pfad"], "unexpected argument: zweiter Pfad"),
            (["--hwnd=1", "", "b"], "unexpected argument: b"),
            (["a", "b", "--hwnd=x"], "unexpected argument: b"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assert_failure(self.fernhand(*args, debug=True), text)

    def test_read_errors_carry_the_system_message(self):
        (self.dir / "folder").mkdir()
        cases = [
            (windows_path(self.dir / "nope.txt"), 2),
            (windows_path(self.dir / "folder"), 5),
        ]
        for path, code in cases:
            with self.subTest(code=code):
                message = self.probe("message", str(code))[0]
                self.assertTrue(message)
                self.assert_failure(self.fernhand("--clipboard-only", path),
                                    f"read text file failed: {message} (os error {code})")
        self.assert_failure(self.fernhand("--clipboard-only", self.text_file(b"ok \xe2\x82")),
                            "read text file failed: stream did not contain valid UTF-8")

    def test_clipboard_only_leaves_the_text_and_the_marks(self):
        cases = [
            (TEXT, None, TEXT_CHARS, 27),
            ("", None, 0, 0),
            ("\ufeffmit BOM\r\n", None, 10, 10),
            ("Pfad mit Umlaut", "Grüße 😀.txt", 15, 15),
        ]
        for text, name, chars, units in cases:
            with self.subTest(text=text, name=name):
                code, out, err = self.fernhand("--clipboard-only", self.text_file(text, name),
                                               debug=True)
                self.assertEqual(code, 0, err)
                self.assertEqual(out, f"paste: clipboard-only chars={chars}\n")
                self.assertEqual(err.splitlines(), ["read_text:start", "clipboard:start", "done"])
                seen = self.clipboard()
                self.assertEqual(seen["text"], (2 * units + 2, text))
                for mark in MARKS:
                    self.assertEqual(seen[mark], (4, 0), mark)

    def test_a_clipboard_held_elsewhere_fails_after_the_retries(self):
        self.assertEqual(self.fernhand("--clipboard-only", self.text_file("vorher"))[0], 0)
        holder = DESKTOP.start("wine_probe.exe", "hold")
        try:
            self.assertEqual(holder.read_line(START_LIMIT), "holding")
            code, out, err = self.fernhand("--clipboard-only", self.text_file("nachher"))
        finally:
            holder.close()
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"^paste: error: OpenClipboard failed: \d+\n$")
        self.assertEqual(self.clipboard_text(), "vorher")
        self.assertEqual(self.fernhand("--clipboard-only", self.text_file("nachher"))[0], 0)
        self.assertEqual(self.clipboard_text(), "nachher")

    def test_paste_activates_the_top_level_window_and_types_ctrl_v(self):
        for handle in ("top", "edit"):
            with self.subTest(handle=handle):
                target = self.start_target("--at", "100", "100")
                other = self.start_target("--at", "600", "100")
                self.assertEqual(self.foreground(), other.top)
                hwnd = getattr(target, handle)
                code, out, err = self.fernhand(f"--hwnd={hwnd}", "--method=ctrl+v",
                                               self.text_file(TEXT), debug=True)
                self.assertEqual(code, 0, err)
                self.assertEqual(out, f"paste: ok hwnd={hwnd} chars={TEXT_CHARS} method=CtrlV\n")
                self.assertEqual(err.splitlines(), ACTIVATION_TAGS)
                self.assertEqual(target.keys(TEXT), CTRL_V_KEYS)
                self.assertEqual(self.foreground(), target.top)
                self.assertIsNone(other.says(QUIET))
                self.assertEqual(self.clipboard_text(), TEXT)
                self.close_targets()

    def test_target_in_front_gets_the_input_at_once(self):
        target = self.start_target()
        self.assertEqual(self.foreground(), target.top)
        code, out, err = self.fernhand(f"--hwnd={target.top}", self.text_file(""), debug=True)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, f"paste: ok hwnd={target.top} chars=0 method=CtrlV\n")
        self.assertEqual(err.splitlines(), ["read_text:start", "clipboard:start", "activate:start",
                                            "activate:is_window_ok",
                                            "activate:already_foreground", "sendinput:start",
                                            "done"])
        self.assertEqual(target.keys(""), CTRL_V_KEYS)

    def test_minimised_target_is_restored_first(self):
        target = self.start_target("--minimized")
        self.assertEqual(self.probe("iconic", str(target.top)), ["1"])
        code, out, err = self.fernhand(f"--hwnd={target.top}", self.text_file(TEXT), debug=True)
        self.assertEqual(code, 0, err)
        self.assertEqual(err.splitlines(), ACTIVATION_TAGS[:4] + ["activate:restore"] +
                         ACTIVATION_TAGS[4:])
        self.assertEqual(self.probe("iconic", str(target.top)), ["0"])
        self.assertEqual(self.foreground(), target.top)
        self.assertEqual(target.keys(TEXT), CTRL_V_KEYS)

    def test_right_click_lands_where_the_cursor_is(self):
        target = self.start_target("--at", "100", "100", "--cursor-inside")
        other = self.start_target("--at", "600", "100")
        code, out, err = self.fernhand(f"--hwnd={target.top}", "--method=right-click",
                                       self.text_file("x"))
        self.assertEqual(code, 0, err)
        self.assertEqual(out, f"paste: ok hwnd={target.top} chars=1 method=RightClick\n")
        self.assertEqual(target.says(), "right click")
        self.assertIsNone(other.says(QUIET))

    def test_handles_that_are_no_window_fail_and_keep_the_clipboard(self):
        ended = self.start_target()
        ended_hwnd = ended.top
        ended.child.close()
        self.targets.remove(ended)
        bystander = self.start_target()
        for hwnd in (0, -1, ended_hwnd):
            with self.subTest(hwnd=hwnd):
                self.assert_failure(self.fernhand(f"--hwnd={hwnd}", self.text_file("bleibt")),
                                    f"invalid target hwnd: {hwnd}")
                self.assertEqual(self.clipboard_text(), "bleibt")
        self.assertIsNone(bystander.says(QUIET))


def main():
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
    ids = {test.id() for test in suite_tests(suite)}  # the suite forgets its tests as they run
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)

    def test_id(test):
        return getattr(test, "test_case", test).id()  # a subtest counts as its test

    # A failed module set-up is one failure, of no test that ran.
    failed = {test_id(t) for t, _ in result.failures + result.errors}
    failed |= {test_id(t) for t in result.unexpectedSuccesses}
    skipped = {test_id(t) for t, _ in result.skipped}
    passed = result.testsRun - len(failed & ids) - len(skipped)
    line = f"fernhand-wine: {passed} passed, {len(failed)} failed"
    if skipped:
        line += f", {len(skipped)} skipped"
    print(line)
    return 0 if not failed else 1


def suite_tests(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from suite_tests(item)
        else:
            yield item


if __name__ == "__main__":
    sys.exit(main())
