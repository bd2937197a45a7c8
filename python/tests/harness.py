"""Runs sidecar scripts as Talvero does: a child process spoken to in JSON lines."""

from __future__ import annotations

import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "python" / "transcribe_sidecar.py"
FIXTURES = ROOT / "tests" / "fixtures"
RECOGNIZER = FIXTURES / "recognizer"
FAKE_SIDECAR = FIXTURES / "fake_sidecar.py"

sys.path.insert(0, str(FIXTURES))
sys.path.insert(0, str(RECOGNIZER))
sys.path.insert(0, str(ROOT / "python"))

import model_cache  # noqa: E402
import tone_wav  # noqa: E402

TIMEOUT = 10.0


def temp_dir(test: unittest.TestCase) -> Path:
    path = Path(tempfile.mkdtemp(prefix="talvero-py-"))
    test.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def sidecar_env(home: Path, engine: str, *, models: bool = True, **extra: str) -> dict[str, str]:
    """The environment Talvero gives the sidecar, with the test recognizers on PYTHONPATH."""
    model_home = home / "models"
    if models:
        model_cache.make_model_cache(str(model_home))
    onnx_dir = str(model_home / "onnx" / "parakeet-tdt-0.6b-v3")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TALVERO_", "HF_"))}
    env.update({
        "PYTHONPATH": str(RECOGNIZER),
        "PYTHONIOENCODING": "utf-8",
        "PYTHONUTF8": "1",
        "TALVERO_TRANSCRIBE_ENGINE": engine,
        "TALVERO_MODEL_HOME": str(model_home),
        "TALVERO_PARAKEET_CACHE": onnx_dir,
        "TALVERO_PARAKEET_ONNX_DIR": onnx_dir,
        "TALVERO_PARAKEET_TRANSFORMERS": str(home / "data" / "models" / "parakeet_transformers"),
        "TALVERO_PROFILE": str(home / "data" / "config" / "profile.json"),
        "HF_HOME": str(model_home),
        "HF_HUB_CACHE": str(model_home),
        "HF_HUB_DISABLE_TELEMETRY": "1",
        "HF_HUB_OFFLINE": "1",
        "TRANSFORMERS_OFFLINE": "1",
        "TALVERO_FAKE_ASR_LOG": str(home / "calls.jsonl"),
    })
    env.update(extra)
    return {k: v for k, v in env.items() if v is not None}


def read_calls(home: Path, call: str) -> list[dict[str, Any]]:
    path = home / "calls.jsonl"
    if not path.exists():
        return []
    calls = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
    return [c for c in calls if c["call"] == call]


def write_profile(home: Path, content: str | bytes) -> None:
    path = home / "data" / "config" / "profile.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)


class Child:
    """A running script: lines to its stdin, its stdout lines and stderr text collected."""

    def __init__(self, script: Path, env: dict[str, str], cwd: Path | None = None) -> None:
        self.proc = subprocess.Popen([sys.executable, "-u", str(script)], env=env, cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self._lines: queue.Queue[bytes | None] = queue.Queue()
        self._pending: list[bytes | None] = []
        self._stderr: list[bytes] = []
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()
        self._next_id = 1

    def _read_stdout(self) -> None:
        for line in self.proc.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def _read_stderr(self) -> None:
        for line in self.proc.stderr:
            self._stderr.append(line)

    def send(self, data: bytes) -> None:
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def line(self, timeout: float = TIMEOUT) -> bytes | None:
        """The next stdout line (None at its end); fails the test when none comes in time."""
        if self._pending:
            return self._pending.pop()
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no output line within {timeout}s; stderr:\n{self.stderr()}")

    def no_line_within(self, seconds: float) -> bool:
        if self._pending:
            return False
        try:
            self._pending.append(self._lines.get(timeout=seconds))
        except queue.Empty:
            return True
        return False

    def answer(self, timeout: float = TIMEOUT) -> dict[str, Any]:
        line = self.line(timeout)
        if line is None:
            raise AssertionError(f"output ended; stderr:\n{self.stderr()}")
        return json.loads(line.decode("utf-8"))

    def ask(self, cmd: str, timeout: float = TIMEOUT, **members: Any) -> dict[str, Any]:
        """Sends a request as Talvero writes it and returns the answer; checks the echoed id."""
        request_id = str(self._next_id)
        self._next_id += 1
        request = {"id": request_id, "cmd": cmd, **members}
        self.send(json.dumps(request, ensure_ascii=False, separators=(",", ":")).encode() + b"\n")
        answer = self.answer(timeout)
        assert answer.get("id") == request_id, (request_id, answer)
        return answer

    def wait_ready(self, timeout: float = TIMEOUT) -> dict[str, Any]:
        deadline = time.monotonic() + timeout
        while True:
            answer = self.ask("ping")
            if answer["ok"] and answer.get("ready"):
                return answer
            if time.monotonic() > deadline:
                raise AssertionError(f"not ready after {timeout}s: {answer}\n{self.stderr()}")
            time.sleep(0.02)

    def close(self, timeout: float = TIMEOUT) -> int:
        """Closes stdin and returns the exit code."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        code = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return code

    def kill(self) -> None:
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def stderr(self) -> str:
        return b"".join(self._stderr).decode("utf-8", "replace")
