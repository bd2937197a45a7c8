#!/usr/bin/env python3
"""Talvero's speech recognizer process.

Talvero runs this script with the Python of the active package ("python -u transcribe_sidecar.py"),
keeps it alive, and talks to it in JSON lines: one request object per line on standard input, one
answer object per request on standard output (UTF-8, compact, ended by a line feed, flushed at
once). Nothing else ever reaches standard output: the real descriptor is kept for the answers and
descriptor 1 points at standard error, so chatter of native libraries cannot break the protocol.
Diagnostics go to standard error as "[area] message" lines; Talvero puts them into its session log.

Requests: {"id": "7", "cmd": ..., ...}; every answer starts {"id": "7", "ok": true|false, ...}.
A failed request answers {"id", "ok": false, "error": "<text>"}. A blank line is ignored; a line
that is not UTF-8, not a JSON object, or has no string "id" is answered with "id" "" and "ok" false.

- "ping" -> {"ready": bool}. Answers at once, also while the model loads ("ready" false); once
  loading has failed, "ok" is false and "error" says why.
- "transcribe" {"wav_path", "language", "profile": {"language_bias", "vocabulary"}} ->
  {"text", "skipped"?, "language"?, "duration_s", "latency_ms", "timings"}. "skipped" replaces an
  empty "text" with the reason: "silence ..." (no signal), "has_speech=false ..." (the voice check
  found no speech) or "empty transcript". "language" is the language name (as in Talvero's
  settings, e.g. "German") that was asked for or recognised; absent when unknown.
- "transcribe_window" {"wav_path", "language"} -> {"text", "duration_s", "latency_ms"}: one stretch
  of a recording that is still running; silence gives an empty "text".
- "finish_text" {"text", "duration_s", "profile"} -> {"text", "skipped"?, "duration_s"?}: the final
  form of a text joined from windows: white space runs made single blanks, vocabulary spellings
  applied; an empty result carries "skipped" "empty transcript".
Audio is a WAV file of 16-bit PCM, mono, 16000 Hz; anything else is an error. Requests that need
the model wait for it to finish loading.

"language" is a name from Talvero's language list ("German") or a language code ("de"), in any
case; "Auto", empty or absent detect the language. With "Auto" a profile "language_bias" that
names a language is used instead; any other "language_bias" text is context for the model.

Engines (TALVERO_TRANSCRIBE_ENGINE):
- "whisper": openai/whisper-large-v3-turbo through the transformers pipeline on the GPU ("cuda:0",
  float16), loaded from the hub cache in TALVERO_MODEL_HOME. The language goes to the model; the
  context and the vocabulary become its prompt (the previous-text slot, at most 224 ids; words at
  the end of the vocabulary give way first). Silero VAD, when installed, skips audio without
  speech before the model can invent text for it.
- "parakeet": nemo-parakeet-tdt-0.6b-v3 through onnx_asr on the CPU, from TALVERO_PARAKEET_ONNX_DIR
  (else TALVERO_PARAKEET_CACHE). The model takes neither a language nor a prompt (it detects the
  language itself), so the profile reaches its results only through the spelling pass below.
Spelling pass (both engines, "transcribe" and "finish_text"): a word or phrase that matches a
vocabulary entry regardless of case is written as the entry is, except that a capital first
letter of a lower-case entry stays. Windows are left as recognised; their joined text is finished.

Environment: TALVERO_TRANSCRIBE_ENGINE, TALVERO_MODEL_HOME, TALVERO_PARAKEET_ONNX_DIR,
TALVERO_PARAKEET_CACHE, TALVERO_PROFILE (the profile file, read for "language_bias" and, when a
request carries no profile, "vocabulary"), HF_HUB_OFFLINE and TRANSFORMERS_OFFLINE (either true:
only files already in the cache are used; otherwise the libraries may download). HF_HOME,
HF_HUB_CACHE and HF_HUB_DISABLE_TELEMETRY are read by the hub library itself.
TALVERO_PARAKEET_TRANSFORMERS is not used: Parakeet runs through ONNX only.

The script ends when standard input ends.
"""

from __future__ import annotations

import json
import math
import os
import re
import sys
import threading
import time
import traceback
import wave
from array import array
from dataclasses import dataclass, field
from typing import Any, BinaryIO, Callable, Mapping, Protocol

WHISPER_MODEL = "openai/whisper-large-v3-turbo"
PARAKEET_MODEL = "nemo-parakeet-tdt-0.6b-v3"
PARAKEET_FILES = ("config.json", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt")
RATE = 16000
# Whisper's previous-text slot holds half its 448-position text context.
MAX_PROMPT_IDS = 224
# Below this peak (about -46 dBFS) a recording holds no voice, only a closed or muted microphone.
SILENCE_PEAK = 0.005

# Talvero's language list (names as its settings store them) and their codes.
LANGUAGES = (
    ("English", "en"), ("German", "de"), ("Spanish", "es"), ("Portuguese", "pt"),
    ("Russian", "ru"), ("French", "fr"), ("Italian", "it"), ("Polish", "pl"),
    ("Ukrainian", "uk"), ("Dutch", "nl"), ("Romanian", "ro"), ("Greek", "el"),
    ("Hungarian", "hu"), ("Czech", "cs"), ("Swedish", "sv"), ("Bulgarian", "bg"),
    ("Danish", "da"), ("Finnish", "fi"), ("Slovak", "sk"), ("Croatian", "hr"),
    ("Lithuanian", "lt"), ("Slovenian", "sl"), ("Latvian", "lv"), ("Estonian", "et"),
    ("Maltese", "mt"),
)


def log(area: str, message: str) -> None:
    sys.stderr.write(f"[{area}] {message}\n")
    sys.stderr.flush()


def elapsed_ms(since: float) -> float:
    return round((time.monotonic() - since) * 1000, 1)


class RequestError(Exception):
    """A request that cannot be served; its text goes back as the answer's "error"."""


# ---------------------------------------------------------------------------------------------
# Configuration


def is_true(value: str | None) -> bool:
    return (value or "").strip().upper() in {"1", "ON", "YES", "TRUE"}


@dataclass(frozen=True)
class Config:
    engine: str
    model_home: str | None
    parakeet_dir: str | None
    profile_path: str | None
    offline: bool

    @classmethod
    def from_env(cls, env: Mapping[str, str]) -> "Config":
        model_home = env.get("TALVERO_MODEL_HOME") or None
        parakeet_dir = env.get("TALVERO_PARAKEET_ONNX_DIR") or env.get("TALVERO_PARAKEET_CACHE")
        if not parakeet_dir and model_home:
            parakeet_dir = os.path.join(model_home, "onnx", "parakeet-tdt-0.6b-v3")
        return cls(
            engine=env.get("TALVERO_TRANSCRIBE_ENGINE", "").strip().lower(),
            model_home=model_home,
            parakeet_dir=parakeet_dir or None,
            profile_path=env.get("TALVERO_PROFILE") or None,
            offline=is_true(env.get("HF_HUB_OFFLINE")) or is_true(env.get("TRANSFORMERS_OFFLINE")),
        )


# ---------------------------------------------------------------------------------------------
# Languages and the profile


@dataclass(frozen=True)
class Language:
    name: str
    code: str


def resolve_language(value: str | None) -> Language | None:
    """The language a name or code stands for; None for "Auto", empty and unknown values."""
    wanted = (value or "").strip().casefold()
    for name, code in LANGUAGES:
        if wanted in (name.casefold(), code):
            return Language(name, code)
    return None


def is_auto(value: str | None) -> bool:
    return (value or "").strip().casefold() in ("", "auto")


@dataclass(frozen=True)
class Hints:
    """What the profile tells the model: vocabulary, free-text context and a language."""

    vocabulary: tuple[str, ...] = ()
    context: str = ""
    language: Language | None = None

    @classmethod
    def make(cls, vocabulary: list[str], language_bias: str) -> "Hints":
        words: dict[str, str] = {}
        for entry in vocabulary:
            word = " ".join(entry.split())
            if word and word.casefold() not in words:
                words[word.casefold()] = word
        language = resolve_language(language_bias)
        context = "" if language else " ".join(language_bias.split())
        return cls(tuple(words.values()), context, language)


class ProfileFile:
    """Reads the profile file afresh for every request; a broken file counts as empty."""

    def __init__(self, path: str | None) -> None:
        self._path = path
        self._last_problem: str | None = None

    def read(self) -> tuple[list[str] | None, str]:
        """The file's vocabulary (None when it has none) and its language_bias ("" when none)."""
        data, problem = self._load()
        if problem != self._last_problem and problem:
            log("profile", f"ignoring {self._path}: {problem}")
        self._last_problem = problem
        vocabulary = data.get("vocabulary")
        if not isinstance(vocabulary, list):
            vocabulary = None
        else:
            vocabulary = [w for w in vocabulary if isinstance(w, str)]
        bias = data.get("language_bias")
        return vocabulary, bias if isinstance(bias, str) else ""

    def _load(self) -> tuple[dict, str | None]:
        if not self._path:
            return {}, None
        try:
            with open(self._path, "rb") as f:
                text = f.read().decode("utf-8").lstrip("\ufeff")
        except FileNotFoundError:
            return {}, None
        except (OSError, UnicodeDecodeError) as e:
            return {}, str(e)
        try:
            data = json.loads(text)
        except json.JSONDecodeError as e:
            return {}, f"not JSON: {e}"
        if not isinstance(data, dict):
            return {}, "not a JSON object"
        return data, None


def apply_vocabulary(text: str, vocabulary: tuple[str, ...]) -> str:
    """Writes every case-insensitive match of a vocabulary entry the way the entry is written."""
    for entry in sorted(vocabulary, key=len, reverse=True):
        words = entry.split()
        pattern = r"(?<!\w)" + r"\s+".join(re.escape(w) for w in words) + r"(?!\w)"

        def spell(match: re.Match, entry: str = entry) -> str:
            found = match.group(0)
            if entry[:1].islower() and found[:1].isupper() and found[1:] == entry[1:]:
                return found  # a sentence start or a noun keeps its capital
            return entry

        text = re.sub(pattern, spell, text, flags=re.IGNORECASE)
    return text


# ---------------------------------------------------------------------------------------------
# Audio


@dataclass(frozen=True)
class Audio:
    pcm: bytes  # little-endian signed 16-bit, mono, 16000 Hz

    @property
    def frames(self) -> int:
        return len(self.pcm) // 2

    @property
    def duration_s(self) -> float:
        return self.frames / RATE

    def peak(self) -> float:
        values = self._ints()
        return max(max(values), -min(values)) / 32768 if values else 0.0

    def floats(self) -> Any:
        """The samples in [-1, 1) as the engines take them: a float32 numpy array."""
        try:
            import numpy as np
        except ImportError:  # both engines' environments have numpy; keep working without it
            return array("f", (v / 32768 for v in self._ints()))
        return np.frombuffer(self.pcm[: self.frames * 2], dtype="<i2").astype(np.float32) / 32768

    def _ints(self) -> array:
        values = array("h")
        values.frombytes(self.pcm[: self.frames * 2])
        if sys.byteorder == "big":
            values.byteswap()
        return values


def read_wav(path: str) -> Audio:
    try:
        with wave.open(path, "rb") as wav:
            shape = (wav.getnchannels(), wav.getsampwidth(), wav.getframerate())
            if shape != (1, 2, RATE):
                raise RequestError(
                    f"unsupported WAV format in {path}: {shape[0]} channel(s), {shape[2]} Hz, "
                    f"{shape[1] * 8}-bit (expected mono 16000 Hz 16-bit PCM)")
            return Audio(wav.readframes(wav.getnframes()))
    except (OSError, EOFError, wave.Error) as e:
        raise RequestError(f"cannot read WAV file {path}: {e}") from None


def silence_reason(audio: Audio) -> str | None:
    if audio.frames == 0:
        return "silence (empty recording)"
    peak = audio.peak()
    if peak == 0:
        return "silence (no signal)"
    if peak < SILENCE_PEAK:
        return f"silence (peak {20 * math.log10(peak):.1f} dBFS)"
    return None


# ---------------------------------------------------------------------------------------------
# Engines


@dataclass
class Recognition:
    text: str
    language: str | None = None  # a language name as in LANGUAGES
    skipped: str | None = None
    timings: dict[str, float] = field(default_factory=dict)


class Engine(Protocol):
    def load(self) -> None: ...

    def warm_up(self) -> None: ...

    def recognize(self, audio: Audio, language: Language | None, hints: Hints) -> Recognition: ...


class LoadError(Exception):
    pass


def display_language(name: str) -> str:
    """Whisper's "german" or "de" as Talvero's "German"."""
    known = resolve_language(name)
    return known.name if known else name.strip().title()


class WhisperEngine:
    def __init__(self, config: Config) -> None:
        self._config = config
        self._pipe: Any = None
        self._vad: tuple[Any, Callable[..., list]] | None = None
        self._prompts: dict[tuple[str, tuple[str, ...]], Any] = {}

    def load(self) -> None:
        from transformers import pipeline

        model_kwargs: dict[str, Any] = {"local_files_only": self._config.offline}
        if self._config.model_home:
            model_kwargs["cache_dir"] = self._config.model_home
        log("model", f"loading {WHISPER_MODEL} on cuda:0 from "
                     f"{self._config.model_home or 'the default hub cache'}"
                     f"{' (offline)' if self._config.offline else ''}")
        self._pipe = pipeline("automatic-speech-recognition", model=WHISPER_MODEL,
                              dtype="float16", device="cuda:0", model_kwargs=model_kwargs)
        try:
            import silero_vad

            self._vad = (silero_vad.load_silero_vad(), silero_vad.get_speech_timestamps)
        except Exception as e:  # the voice check only saves work; recognition runs without it
            log("model", f"silero-vad unavailable, no voice check: {type(e).__name__}: {e}")

    def warm_up(self) -> None:
        self._pipe({"raw": Audio(bytes(RATE)).floats(), "sampling_rate": RATE},
                   generate_kwargs={"task": "transcribe"})

    def recognize(self, audio: Audio, language: Language | None, hints: Hints) -> Recognition:
        samples = audio.floats()
        timings: dict[str, float] = {}
        if self._vad is not None:
            started = time.monotonic()
            vad_model, speech_timestamps = self._vad
            speech = speech_timestamps(samples, vad_model, sampling_rate=RATE)
            timings["vad_ms"] = elapsed_ms(started)
            if not speech:
                return Recognition("", skipped="has_speech=false (silero-vad)", timings=timings)
        generate: dict[str, Any] = {"task": "transcribe"}
        if language:
            generate["language"] = language.code
        prompt_ids = self._prompt_ids(hints)
        if prompt_ids is not None:
            generate["prompt_ids"] = prompt_ids
        started = time.monotonic()
        result = self._pipe({"raw": samples, "sampling_rate": RATE}, return_language=True,
                            generate_kwargs=generate)
        timings["model_ms"] = elapsed_ms(started)
        detected = None
        chunks = result.get("chunks") or []
        if chunks and isinstance(chunks[0], dict) and chunks[0].get("language"):
            detected = display_language(str(chunks[0]["language"]))
        text = str(result.get("text") or "").strip()
        return Recognition(text, language.name if language else detected, timings=timings)

    def _prompt_ids(self, hints: Hints) -> Any:
        key = (hints.context, hints.vocabulary)
        if key not in self._prompts:
            self._prompts[key] = self._fit_prompt(hints.context, list(hints.vocabulary))
        return self._prompts[key]

    def _fit_prompt(self, context: str, words: list[str]) -> Any:
        """Prompt ids for the context and vocabulary, with trailing words dropped to fit."""
        total = len(words)
        while True:
            parts = [context] if context else []
            if words:
                parts.append(", ".join(words) + ".")
            if not parts:
                return None
            ids = self._pipe.tokenizer.get_prompt_ids(" ".join(parts), return_tensors="pt")
            if len(ids) <= MAX_PROMPT_IDS:
                break
            if words:
                words = words[: min(len(words) - 1, len(words) * 3 // 4)]
            else:
                context = ""
        if len(words) < total:
            log("transcribe", f"prompt holds {len(words)} of {total} vocabulary words")
        return ids.to(self._pipe.device)


class ParakeetEngine:
    def __init__(self, config: Config) -> None:
        self._config = config
        self._model: Any = None

    def load(self) -> None:
        folder = self._config.parakeet_dir
        if not folder:
            raise LoadError("no Parakeet model folder: TALVERO_PARAKEET_ONNX_DIR is not set")
        missing = [n for n in PARAKEET_FILES if not os.path.isfile(os.path.join(folder, n))]
        if missing and self._config.offline:
            raise LoadError(f"Parakeet model files missing in {folder}: {', '.join(missing)}")
        import onnx_asr

        log("model", f"loading {PARAKEET_MODEL} on the CPU from {folder}")
        self._model = onnx_asr.load_model(PARAKEET_MODEL, folder,
                                          providers=["CPUExecutionProvider"])

    def warm_up(self) -> None:
        self._model.recognize(Audio(bytes(RATE)).floats(), sample_rate=RATE)

    def recognize(self, audio: Audio, language: Language | None, hints: Hints) -> Recognition:
        started = time.monotonic()
        text = self._model.recognize(audio.floats(), sample_rate=RATE)
        timings = {"model_ms": elapsed_ms(started)}
        return Recognition(str(text or "").strip(), language.name if language else None,
                           timings=timings)


def make_engine(config: Config) -> Engine:
    if config.engine == "whisper":
        return WhisperEngine(config)
    if config.engine == "parakeet":
        return ParakeetEngine(config)
    raise LoadError(f"unknown engine {config.engine!r} (expected whisper or parakeet)")


class ModelHost:
    """Loads the engine on a background thread, so that pings answer while it loads."""

    def __init__(self, config: Config) -> None:
        self._config = config
        self._done = threading.Event()
        self._engine: Engine | None = None
        self._error: str | None = None

    def start(self) -> None:
        threading.Thread(target=self._load, name="model-loader", daemon=True).start()

    def status(self) -> tuple[bool, str | None]:
        """(ready, error): both empty while loading."""
        return self._engine is not None and self._done.is_set(), self._error

    def wait(self) -> Engine:
        self._done.wait()
        if self._engine is None:
            raise RequestError(self._error or "model not loaded")
        return self._engine

    def _load(self) -> None:
        started = time.monotonic()
        try:
            engine = make_engine(self._config)
            engine.load()
            log("model", f"loaded in {elapsed_ms(started):.0f}ms")
            warm = time.monotonic()
            try:
                engine.warm_up()
                log("model", f"warm-up took {elapsed_ms(warm):.0f}ms")
            except Exception as e:  # only the first request gets slower
                log("model", f"warm-up failed: {type(e).__name__}: {e}")
            self._engine = engine
        except BaseException as e:
            self._error = f"model load failed: {type(e).__name__}: {e}"
            log("model", f"{self._error} (after {elapsed_ms(started):.0f}ms)")
            traceback.print_exc(file=sys.stderr)
        finally:
            self._done.set()


# ---------------------------------------------------------------------------------------------
# The protocol


def _string(request: dict, key: str, *, required: bool = False) -> str | None:
    value = request.get(key)
    if value is None:
        if required:
            raise RequestError(f"{request.get('cmd')} needs {key}")
        return None
    if not isinstance(value, str):
        raise RequestError(f"{key} must be a string")
    return value


def _number(request: dict, key: str) -> float | None:
    value = request.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise RequestError(f"{key} must be a finite number")
    return value


class Sidecar:
    def __init__(self, config: Config, host: ModelHost) -> None:
        self._host = host
        self._profile = ProfileFile(config.profile_path)
        self._commands: dict[str, Callable[[dict, float], dict]] = {
            "ping": self._ping,
            "transcribe": self._transcribe,
            "transcribe_window": self._transcribe_window,
            "finish_text": self._finish_text,
        }

    def handle_line(self, raw: bytes) -> dict | None:
        """The answer to one input line; None for a blank line."""
        if not raw.strip():
            return None
        started = time.monotonic()
        request, problem = self._parse(raw)
        if problem:
            log("sidecar", f"unreadable request ({len(raw)} bytes): {problem}")
            return {"id": "", "ok": False, "error": problem}
        request_id, cmd = request["id"], request.get("cmd")
        try:
            if not isinstance(cmd, str):
                raise RequestError("request has no string cmd")
            handler = self._commands.get(cmd)
            if handler is None:
                raise RequestError(f"unknown command: {cmd}")
            members = handler(request, started)
        except RequestError as e:
            if cmd != "ping":  # pings repeat twice a second while a failed load stays failed
                log("transcribe", f"id={request_id} {cmd} failed: {e}")
            return {"id": request_id, "ok": False, "error": str(e)}
        except Exception as e:
            log("transcribe", f"id={request_id} {cmd} crashed: {type(e).__name__}: {e}")
            traceback.print_exc(file=sys.stderr)
            return {"id": request_id, "ok": False, "error": f"{type(e).__name__}: {e}"}
        if cmd != "ping":
            log("transcribe", f"id={request_id} {cmd} ok in {elapsed_ms(started):.0f}ms")
        return {"id": request_id, "ok": True, **members}

    @staticmethod
    def _parse(raw: bytes) -> tuple[dict, str | None]:
        try:
            request = json.loads(raw.decode("utf-8"))
        except UnicodeDecodeError as e:
            return {}, f"request is not UTF-8: {e}"
        except json.JSONDecodeError as e:
            return {}, f"request is not JSON: {e}"
        if not isinstance(request, dict):
            return {}, "request is not a JSON object"
        if not isinstance(request.get("id"), str):
            return {}, "request has no string id"
        return request, None

    def _ping(self, request: dict, started: float) -> dict:
        ready, error = self._host.status()
        if error:
            raise RequestError(error)
        return {"ready": ready}

    def _transcribe(self, request: dict, started: float) -> dict:
        audio, hints, result = self._recognize_file(request, profile_in_request=True)
        text = apply_vocabulary(result.text, hints.vocabulary)
        members: dict[str, Any] = {"text": text}
        if not text:
            members["skipped"] = result.skipped or "empty transcript"
        if result.language:
            members["language"] = result.language
        members.update(duration_s=audio.duration_s, latency_ms=elapsed_ms(started),
                       timings=result.timings)
        return members

    def _transcribe_window(self, request: dict, started: float) -> dict:
        audio, _, result = self._recognize_file(request, profile_in_request=False)
        return {"text": result.text, "duration_s": audio.duration_s,
                "latency_ms": elapsed_ms(started)}

    def _finish_text(self, request: dict, started: float) -> dict:
        text = _string(request, "text", required=True)
        duration = _number(request, "duration_s")
        hints = self._hints(request, from_request=True)
        final = apply_vocabulary(" ".join(text.split()), hints.vocabulary)
        members: dict[str, Any] = {"text": final}
        if not final:
            members["skipped"] = "empty transcript"
        if duration is not None:
            members["duration_s"] = duration
        return members

    def _recognize_file(self, request: dict, *,
                        profile_in_request: bool) -> tuple[Audio, Hints, Recognition]:
        path = _string(request, "wav_path", required=True)
        language = self._language(request)
        hints = self._hints(request, from_request=profile_in_request)
        audio = read_wav(path)
        reason = silence_reason(audio)
        if reason:
            return audio, hints, Recognition("", skipped=reason)
        started = time.monotonic()
        engine = self._host.wait()
        waited = elapsed_ms(started)
        result = engine.recognize(audio, language or hints.language, hints)
        result.timings = {"wait_ms": waited, **result.timings}
        return audio, hints, result

    @staticmethod
    def _language(request: dict) -> Language | None:
        value = _string(request, "language")
        language = resolve_language(value)
        if language is None and not is_auto(value):
            log("transcribe", f"unknown language {value!r}, detecting it instead")
        return language

    def _hints(self, request: dict, *, from_request: bool) -> Hints:
        """The profile of the request, completed from the profile file."""
        vocabulary, bias = None, ""
        profile = request.get("profile") if from_request else None
        if profile is not None:
            if not isinstance(profile, dict):
                raise RequestError("profile must be an object")
            vocabulary = profile.get("vocabulary")
            if vocabulary is not None and (not isinstance(vocabulary, list) or not all(
                    isinstance(w, str) for w in vocabulary)):
                raise RequestError("profile.vocabulary must be an array of strings")
            bias = _string(profile, "language_bias") or ""
        if vocabulary is None or not bias.strip():
            file_vocabulary, file_bias = self._profile.read()
            vocabulary = file_vocabulary if vocabulary is None else vocabulary
            bias = bias if bias.strip() else file_bias
        return Hints.make(vocabulary or [], bias)


class AnswerWriter:
    def __init__(self, stream: BinaryIO) -> None:
        self._stream = stream

    @classmethod
    def claim_stdout(cls) -> "AnswerWriter":
        """Keeps the real standard output for answers and sends descriptor 1 to standard error."""
        sys.stdout.flush()
        answers = os.dup(1)
        os.dup2(2, 1)
        sys.stdout = sys.stderr
        return cls(os.fdopen(answers, "wb"))

    def write(self, answer: dict) -> None:
        line = json.dumps(answer, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        # A lone surrogate from a request's escapes must not make the line invalid UTF-8.
        self._stream.write(line.encode("utf-8", "replace") + b"\n")
        self._stream.flush()


def main() -> int:
    writer = AnswerWriter.claim_stdout()
    config = Config.from_env(os.environ)
    log("sidecar", f"started pid={os.getpid()} engine={config.engine or '(none)'} "
                   f"python={sys.version.split()[0]} offline={config.offline}")
    host = ModelHost(config)
    host.start()
    sidecar = Sidecar(config, host)
    try:
        for raw in sys.stdin.buffer:
            answer = sidecar.handle_line(raw)
            if answer is not None:
                writer.write(answer)
    except BrokenPipeError:
        log("sidecar", "answer pipe closed")
    log("sidecar", "input closed, exiting")
    sys.stderr.flush()
    # The loader thread may sit inside a native library; do not wait for it.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
