"""transcribe_sidecar.py end to end: the real script as a child process, spoken to in JSON lines,
with the tone-code recognizers in place of onnx_asr, transformers and silero_vad."""

import json
import time
import unittest
import wave

from harness import SCRIPT, Child, read_calls, sidecar_env, temp_dir, tone_wav, write_profile

import tonecode

SENTENCE = "Das ist ein Test und dann weiter. Guten Morgen München"
HEARD = "Das ist ein Test und dann weiter. Guten Morgen München."


def write_samples(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(tonecode.pcm16(samples))


class SidecarCase(unittest.TestCase):
    ENGINE = "parakeet"

    def setUp(self):
        self.home = temp_dir(self)

    def start(self, engine=None, **env):
        child = Child(SCRIPT, sidecar_env(self.home, engine or self.ENGINE, **env), cwd=self.home)
        self.addCleanup(child.kill)
        return child

    def wav(self, text, name="speech.wav", **options):
        path = self.home / name
        tone_wav.write_audio(str(path), text, **options)
        return str(path)


class EngineProtocol:
    """What both engines answer alike; mixed into one test class per engine."""

    def test_ping_is_not_ready_until_the_model_has_loaded(self):
        child = self.start(TALVERO_FAKE_ASR_LOAD_SECONDS="1")
        started = time.monotonic()
        # An answer while loading: a ping that waited for the model would say ready.
        self.assertEqual(child.ask("ping"), {"id": "1", "ok": True, "ready": False})
        ready = child.wait_ready()
        self.assertGreaterEqual(time.monotonic() - started, 1)
        self.assertEqual((ready["ok"], ready["ready"]), (True, True))
        self.assertEqual(child.close(), 0)

    def test_transcribe_gives_the_sentence_with_its_measures(self):
        child = self.start()
        child.wait_ready()
        path = self.wav(SENTENCE)
        answer = child.ask("transcribe", wav_path=path, language="German",
                           profile={"language_bias": "", "vocabulary": []})
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["text"], HEARD)
        self.assertEqual(answer["language"], "German")
        self.assertNotIn("skipped", answer)
        with wave.open(path, "rb") as w:
            self.assertEqual(answer["duration_s"], w.getnframes() / 16000)
        self.assertGreater(answer["latency_ms"], 0)
        self.assertIn("model_ms", answer["timings"])

    def test_transcribe_sent_while_loading_waits_for_the_model(self):
        # A restarted sidecar gets the request that found the old one dead.
        child = self.start(TALVERO_FAKE_ASR_LOAD_SECONDS="0.5")
        answer = child.ask("transcribe", wav_path=self.wav("Hallo Welt"), language="Auto",
                           profile={"language_bias": "", "vocabulary": []})
        self.assertEqual(answer["text"], "Hallo Welt.")
        self.assertGreaterEqual(answer["timings"]["wait_ms"], 200)

    def test_windows_of_a_running_recording_and_the_finished_text(self):
        child = self.start()
        child.wait_ready()
        samples = tonecode.encode("Das ist ein Test. Guten Morgen talvero")
        ms = 16  # samples per millisecond
        # Das 200-300 ms, ist 450-570, ein 720-860, Test 1010-1170, pause to 1770, Guten ...
        first, second = self.home / "w1.wav", self.home / "w2.wav"
        write_samples(first, samples[:1470 * ms])
        write_samples(second, samples[790 * ms:])  # starts inside "ein": that word is cut off
        one = child.ask("transcribe_window", wav_path=str(first), language="Auto")
        two = child.ask("transcribe_window", wav_path=str(second), language="Auto")
        self.assertEqual((one["ok"], one["text"]), (True, "Das ist ein Test."))
        self.assertEqual((two["ok"], two["text"]), (True, "Test. Guten Morgen talvero."))
        self.assertEqual(one["duration_s"], 1.47)
        joined = "Das ist ein Test.  Guten Morgen talvero."
        final = child.ask("finish_text", text=joined, duration_s=3.9,
                          profile={"language_bias": "", "vocabulary": ["Talvero"]})
        self.assertEqual(final, {"id": final["id"], "ok": True,
                                 "text": "Das ist ein Test. Guten Morgen Talvero.",
                                 "duration_s": 3.9})

    def test_no_speech_is_skipped_with_its_reason(self):
        child = self.start()
        child.wait_ready()
        quiet = "has_speech=false" if self.ENGINE == "whisper" else "empty transcript"
        cases = [
            ("digital silence", self.wav("", "zero.wav", lead_in_ms=1000), "silence"),
            ("no frames", self.wav("", "empty.wav", lead_in_ms=0, tail_ms=0), "silence"),
            ("faint", self.wav("Hallo", "faint.wav", amplitude=0.003), "silence (peak -50.5 dBFS)"),
            # A tone too soft to be a word, loud enough to pass the silence check.
            ("soft hum", self.wav("Hallo Welt", "hum.wav", amplitude=0.05), quiet),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                answer = child.ask("transcribe", wav_path=path, language="Auto",
                                   profile={"language_bias": "", "vocabulary": []})
                self.assertTrue(answer["ok"], answer)
                self.assertEqual(answer["text"], "")
                self.assertIn(reason, answer["skipped"])
                window = child.ask("transcribe_window", wav_path=path, language="Auto")
                self.assertEqual((window["ok"], window["text"]), (True, ""))

    def test_missing_model_is_reported_by_ping_and_requests(self):
        expected = {"whisper": "not in the cache", "parakeet": "Parakeet model files missing in"}
        child = self.start(models=False)
        deadline = time.monotonic() + 5
        while (ping := child.ask("ping"))["ok"] and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(ping["ok"])
        self.assertTrue(ping["error"].startswith("model load failed: "), ping)
        self.assertIn(expected[self.ENGINE], ping["error"])
        answer = child.ask("transcribe", wav_path=self.wav("Hallo"), language="Auto",
                           profile={"language_bias": "", "vocabulary": []})
        self.assertEqual((answer["ok"], answer["error"]), (False, ping["error"]))
        self.assertTrue(child.ask("finish_text", text="Hallo", duration_s=1.0)["ok"])

    def test_a_failing_recognition_is_answered_and_survived(self):
        child = self.start(TALVERO_FAKE_ASR_FAIL="recognize")
        child.wait_ready()
        answer = child.ask("transcribe", wav_path=self.wav("Hallo"), language="Auto",
                           profile={"language_bias": "", "vocabulary": []})
        self.assertFalse(answer["ok"])
        self.assertIn("fake failure while recognising", answer["error"])
        self.assertEqual(child.ask("ping")["ready"], True)

    def test_library_chatter_never_reaches_the_answers(self):
        child = self.start(TALVERO_FAKE_ASR_STDOUT_NOISE="1")
        child.wait_ready()
        answer = child.ask("transcribe", wav_path=self.wav("Hallo Welt"), language="Auto",
                           profile={"language_bias": "", "vocabulary": []})
        self.assertEqual(answer["text"], "Hallo Welt.")
        self.assertEqual(child.close(), 0)
        self.assertIsNone(child.line())  # nothing but the answers came out
        self.assertIn("native chatter while recognising", child.stderr())
        self.assertIn("fake library chatter while loading", child.stderr())

    def test_exits_when_its_input_closes_even_while_loading(self):
        child = self.start(TALVERO_FAKE_ASR_LOAD_SECONDS="30")
        self.assertEqual(child.ask("ping")["ready"], False)
        started = time.monotonic()
        self.assertEqual(child.close(timeout=5), 0)
        self.assertLess(time.monotonic() - started, 3)
        self.assertIn("[sidecar] input closed", child.stderr())


class ParakeetProtocolTest(EngineProtocol, SidecarCase):
    ENGINE = "parakeet"

    def test_loads_from_the_onnx_folder_on_the_cpu_and_gets_no_language(self):
        child = self.start()
        child.wait_ready()
        child.ask("transcribe", wav_path=self.wav("Hallo"), language="German",
                  profile={"language_bias": "", "vocabulary": ["Hallo"]})
        (load,) = read_calls(self.home, "onnx_asr.load_model")
        self.assertEqual(load["model"], "nemo-parakeet-tdt-0.6b-v3")
        self.assertEqual(load["path"], str(self.home / "models" / "onnx" / "parakeet-tdt-0.6b-v3"))
        self.assertEqual(load["providers"], ["CPUExecutionProvider"])
        recognized = read_calls(self.home, "onnx_asr.recognize")
        self.assertEqual([c["language"] for c in recognized], [None, None])  # warm-up, request


class WhisperProtocolTest(EngineProtocol, SidecarCase):
    ENGINE = "whisper"

    def generate_kwargs(self):
        calls = read_calls(self.home, "transformers.pipeline.__call__")
        return calls[-1]["generate_kwargs"]

    def test_loads_on_the_gpu_from_the_model_home_as_the_environment_allows(self):
        cases = [
            ("both offline", {}, True),
            ("hub offline only", {"TRANSFORMERS_OFFLINE": None}, True),
            ("transformers offline only", {"HF_HUB_OFFLINE": None}, True),
            ("downloads allowed", {"HF_HUB_OFFLINE": None, "TRANSFORMERS_OFFLINE": None}, False),
            ("offline switched off", {"HF_HUB_OFFLINE": "0", "TRANSFORMERS_OFFLINE": "0"}, False),
        ]
        for name, env, offline in cases:
            with self.subTest(name):
                (self.home / "calls.jsonl").unlink(missing_ok=True)
                child = self.start(**env)
                child.wait_ready()
                child.close()
                (load,) = read_calls(self.home, "transformers.pipeline")
                self.assertEqual(load["task"], "automatic-speech-recognition")
                self.assertEqual(load["model"], "openai/whisper-large-v3-turbo")
                self.assertEqual((load["device"], load["dtype"]), ("cuda:0", "float16"))
                self.assertEqual(load["model_kwargs"], {"local_files_only": offline,
                                                        "cache_dir": str(self.home / "models")})

    def test_language_reaches_the_model_or_is_detected(self):
        child = self.start()
        child.wait_ready()
        english = self.wav("hello world. the quick brown fox")
        cases = [("German", "de", "German"), ("de", "de", "German"), (" english ", "en", "English"),
                 ("Auto", None, "English"), ("Klingon", None, "English")]
        for requested, code, reported in cases:
            with self.subTest(requested):
                answer = child.ask("transcribe", wav_path=english, language=requested,
                                   profile={"language_bias": "", "vocabulary": []})
                self.assertEqual(answer["language"], reported)
                self.assertEqual(self.generate_kwargs().get("language"), code)
                self.assertEqual(self.generate_kwargs()["task"], "transcribe")
        self.assertIn("unknown language 'Klingon'", child.stderr())

    def test_the_profile_becomes_the_prompt(self):
        child = self.start()
        child.wait_ready()
        speech = self.wav("Hallo talvero")
        answer = child.ask("transcribe", wav_path=speech, language="Auto",
                           profile={"language_bias": "", "vocabulary": ["Talvero", " Kubernetes "]})
        self.assertEqual(answer["text"], "Hallo Talvero.")
        self.assertEqual(self.generate_kwargs()["prompt"], " Talvero, Kubernetes.")

        # Windows carry no profile: the file (with a byte-order mark) gives vocabulary and context.
        write_profile(self.home, "\ufeff" + json.dumps({
            "version": 1, "user": "Du", "language_bias": "Radiologischer Befund",
            "vocabulary": ["Befund", "Talvero"]}))
        child.ask("transcribe_window", wav_path=speech, language="Auto")
        self.assertEqual(self.generate_kwargs()["prompt"],
                         " Radiologischer Befund Befund, Talvero.")

        # A language_bias that names a language picks the language when the request says Auto.
        write_profile(self.home, json.dumps({"language_bias": "German", "vocabulary": None}))
        answer = child.ask("transcribe", wav_path=speech, language="Auto",
                           profile={"language_bias": "", "vocabulary": []})
        self.assertEqual((answer["language"], self.generate_kwargs().get("language")),
                         ("German", "de"))
        self.assertIsNone(self.generate_kwargs()["prompt"])

        write_profile(self.home, "{not json")
        window = child.ask("transcribe_window", wav_path=speech, language="Auto")
        self.assertEqual(window["text"], "Hallo talvero.")
        self.assertIsNone(self.generate_kwargs()["prompt"])
        self.assertIn("[profile] ignoring", child.stderr())

    def test_a_long_vocabulary_is_cut_to_fit_the_prompt(self):
        child = self.start()
        child.wait_ready()
        vocabulary = [f"Fachwort{i}" for i in range(400)]
        answer = child.ask("transcribe", wav_path=self.wav("Hallo"), language="Auto",
                           profile={"language_bias": "", "vocabulary": vocabulary})
        self.assertTrue(answer["ok"], answer)  # the fake model refuses prompts over 224 ids
        prompt = self.generate_kwargs()["prompt"]
        kept = prompt.strip().rstrip(".").split(", ")
        self.assertEqual(kept, vocabulary[:len(kept)])
        self.assertGreater(len(kept), 50)
        self.assertIn(f"prompt holds {len(kept)} of 400 vocabulary words", child.stderr())


class RequestHandlingTest(SidecarCase):
    def test_bad_requests_are_answered_and_survived(self):
        stereo = self.wav("Hallo", "stereo.wav", rate=44100, channels=2)
        not_wav = self.home / "note.txt"
        not_wav.write_text("hello")
        cases = [
            (b"not json", "", "request is not JSON"),
            (b"[1, 2]", "", "request is not a JSON object"),
            (b'{"cmd": "ping"}', "", "request has no string id"),
            (b'{"id": 5, "cmd": "ping"}', "", "request has no string id"),
            (b'\xff\xfe{"id": "u", "cmd": "ping"}', "", "request is not UTF-8"),
            (b'{"id": "a"}', "a", "request has no string cmd"),
            (b'{"id": "b", "cmd": "sing"}', "b", "unknown command: sing"),
            (b'{"id": "c", "cmd": "transcribe"}', "c", "transcribe needs wav_path"),
            (b'{"id": "d", "cmd": "transcribe", "wav_path": 5}', "d", "wav_path must be a string"),
            (b'{"id": "e", "cmd": "transcribe", "wav_path": "/no/such.wav"}', "e",
             "cannot read WAV file /no/such.wav: [Errno 2]"),
            (json.dumps({"id": "f", "cmd": "transcribe_window", "wav_path": stereo}).encode(), "f",
             f"unsupported WAV format in {stereo}: 2 channel(s), 44100 Hz, 16-bit"),
            (json.dumps({"id": "g", "cmd": "transcribe", "wav_path": str(not_wav)}).encode(), "g",
             f"cannot read WAV file {not_wav}"),
            (b'{"id": "h", "cmd": "transcribe_window", "wav_path": "x.wav", "language": 1}', "h",
             "language must be a string"),
            (b'{"id": "i", "cmd": "finish_text"}', "i", "finish_text needs text"),
            (b'{"id": "j", "cmd": "finish_text", "text": "x", "duration_s": "1"}', "j",
             "duration_s must be a finite number"),
            (b'{"id": "k", "cmd": "finish_text", "text": "x", "duration_s": NaN}', "k",
             "duration_s must be a finite number"),
            (b'{"id": "l", "cmd": "finish_text", "text": "x", "profile": []}', "l",
             "profile must be an object"),
            (b'{"id": "m", "cmd": "finish_text", "text": "x", "profile": {"vocabulary": [1]}}',
             "m", "profile.vocabulary must be an array of strings"),
        ]
        child = self.start()
        child.wait_ready()
        for line, request_id, error in cases:
            with self.subTest(line=line):
                child.send(line + b"\n")
                answer = child.answer()
                self.assertEqual((answer["id"], answer["ok"]), (request_id, False))
                self.assertTrue(answer["error"].startswith(error), answer["error"])
        # Blank lines are no requests: the next answer is the ping's.
        child.send(b"\n   \r\n\t\n")
        self.assertTrue(child.ask("ping")["ready"])

    def test_answers_are_single_utf8_lines(self):
        child = self.start()
        cases = [
            ("Grüße aus Köln,\nschön", "Grüße aus Köln, schön"),
            ("Zeile\u2028Trenner \U0001F44B", "Zeile Trenner \U0001F44B"),
            ("kaputt \ud800", "kaputt ?"),  # a lone surrogate has no UTF-8 form
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                request = json.dumps({"id": "u", "cmd": "finish_text", "text": text})
                child.send(request.encode("ascii") + b"\n")
                raw = child.line()
                self.assertTrue(raw.endswith(b"}\n") and raw.count(b"\n") == 1, raw)
                self.assertIn(expected.encode("utf-8"), raw)  # UTF-8, not escapes
                self.assertEqual(json.loads(raw.decode("utf-8"))["text"], expected)
        self.assertEqual(child.ask("finish_text", text="   ")["skipped"], "empty transcript")

    def test_unknown_engine_is_a_load_failure(self):
        child = self.start(engine="  Nemo ")
        deadline = time.monotonic() + 5
        while (ping := child.ask("ping"))["ok"] and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(ping["error"],
                         "model load failed: LoadError: unknown engine 'nemo' "
                         "(expected whisper or parakeet)")


if __name__ == "__main__":
    unittest.main()
