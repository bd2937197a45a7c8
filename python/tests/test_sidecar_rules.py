"""The sidecar's small rules: languages, vocabulary spelling, profile hints, configuration."""

import unittest

import harness  # noqa: F401  (puts python/ on the path)
import transcribe_sidecar as sidecar


class LanguageTest(unittest.TestCase):
    def test_names_and_codes_in_any_case(self):
        cases = [("German", "German"), ("german", "German"), (" de ", "German"), ("DE", "German"),
                 ("Maltese", "Maltese"), ("el", "Greek"), ("Auto", None), ("", None), (None, None),
                 ("Deutsch", None), ("Klingon", None)]
        for value, name in cases:
            with self.subTest(value=value):
                language = sidecar.resolve_language(value)
                self.assertEqual(language.name if language else None, name)

    def test_whisper_names_shown_as_talvero_names(self):
        for value, shown in [("german", "German"), ("de", "German"), ("japanese", "Japanese"),
                             ("haitian creole", "Haitian Creole")]:
            with self.subTest(value=value):
                self.assertEqual(sidecar.display_language(value), shown)


class VocabularyTest(unittest.TestCase):
    def test_matches_take_the_entry_spelling(self):
        cases = [
            ("hallo talvero.", ["Talvero"], "hallo Talvero."),
            ("TALVERO und Talveros", ["Talvero"], "Talvero und Talveros"),  # whole words only
            ("mit dem Zug. Mit dem Bus", ["mit"], "mit dem Zug. Mit dem Bus"),  # capital stays
            ("MIT dem Zug", ["mit"], "mit dem Zug"),
            ("die münchen-reise", ["München"], "die München-reise"),
            ("ÜBUNG macht", ["Übung"], "Übung macht"),
            ("in new   york", ["New York", "New"], "in New York"),  # longer entries first
            ("c++ und c#", ["C++", "C#"], "C++ und C#"),
            ("a.b.c", ["a+b"], "a.b.c"),  # entries are text, not patterns
            ("nichts", [], "nichts"),
        ]
        for text, vocabulary, expected in cases:
            with self.subTest(text=text, vocabulary=vocabulary):
                self.assertEqual(sidecar.apply_vocabulary(text, tuple(vocabulary)), expected)

    def test_hints_clean_the_vocabulary_and_read_the_bias(self):
        hints = sidecar.Hints.make([" Talvero ", "talvero", "", "New  York", "   "], " de ")
        self.assertEqual(hints.vocabulary, ("Talvero", "New York"))
        self.assertEqual((hints.language.name, hints.context), ("German", ""))
        hints = sidecar.Hints.make([], "  Befunde   der Radiologie ")
        self.assertEqual((hints.language, hints.context), (None, "Befunde der Radiologie"))


class ConfigTest(unittest.TestCase):
    def test_folders_and_offline_from_the_environment(self):
        base = {"TALVERO_TRANSCRIBE_ENGINE": " Parakeet ", "TALVERO_MODEL_HOME": "/m"}
        cases = [
            ({}, "/m/onnx/parakeet-tdt-0.6b-v3", False),
            ({"TALVERO_PARAKEET_CACHE": "/c"}, "/c", False),
            ({"TALVERO_PARAKEET_CACHE": "/c", "TALVERO_PARAKEET_ONNX_DIR": "/o"}, "/o", False),
            ({"HF_HUB_OFFLINE": "1"}, "/m/onnx/parakeet-tdt-0.6b-v3", True),
            ({"HF_HUB_OFFLINE": "true"}, "/m/onnx/parakeet-tdt-0.6b-v3", True),
            ({"TRANSFORMERS_OFFLINE": " ON "}, "/m/onnx/parakeet-tdt-0.6b-v3", True),
            ({"HF_HUB_OFFLINE": "0", "TRANSFORMERS_OFFLINE": ""}, "/m/onnx/parakeet-tdt-0.6b-v3",
             False),
        ]
        for extra, folder, offline in cases:
            with self.subTest(extra=extra):
                config = sidecar.Config.from_env({**base, **extra})
                self.assertEqual((config.engine, config.parakeet_dir, config.offline),
                                 ("parakeet", folder, offline))
        bare = sidecar.Config.from_env({"TALVERO_MODEL_HOME": ""})
        self.assertEqual((bare.engine, bare.model_home, bare.parakeet_dir, bare.profile_path),
                         ("", None, None, None))


if __name__ == "__main__":
    unittest.main()
