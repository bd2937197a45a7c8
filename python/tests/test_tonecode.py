"""The tone code the test recognizers read, and the tool that writes it."""

import random
import subprocess
import sys
import unittest
import wave

from harness import FIXTURES, temp_dir, tone_wav

import tonecode


class RoundTripTest(unittest.TestCase):
    def test_texts_read_back_as_written(self):
        every_word = " ".join(word for word, _ in tonecode.WORDS)
        cases = [
            ("Hallo Welt.", "Hallo Welt."),
            ("hallo welt", "Hallo Welt."),
            ("Das ist ein Test, und dann weiter!", "Das ist ein Test und dann weiter."),
            ("Grüße aus Köln", None),  # "aus" has no tone
            ("Hallo!! Welt?", "Hallo. Welt."),
            ("GRÜSSE über Straße. schön", "Grüße über Straße. Schön."),
            ("hello world. the quick brown fox", "Hello world. The quick brown fox."),
            ("", ""),
            (every_word, every_word[0].upper() + every_word[1:] + "."),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                if expected is None:
                    with self.assertRaisesRegex(ValueError, "word has no tone"):
                        tonecode.encode(text)
                    continue
                self.assertEqual(tonecode.decode(tonecode.encode(text)), expected)

    def test_sentences_split_at_long_pauses_only(self):
        for pause_ms, expected in [(600, "Hallo Welt. Danke."), (450, "Hallo Welt. Danke."),
                                   (350, "Hallo Welt danke."), (150, "Hallo Welt danke.")]:
            with self.subTest(pause_ms=pause_ms):
                samples = tonecode.encode("Hallo Welt. danke", sentence_pause_ms=pause_ms)
                self.assertEqual(tonecode.decode(samples), expected)

    def test_reading_survives_level_and_noise(self):
        rng = random.Random(7)
        text = "Guten Morgen München. Das ist ein Test"
        for amplitude, noise in [(0.9, 0.0), (0.2, 0.0), (0.5, 0.05), (0.25, 0.08)]:
            with self.subTest(amplitude=amplitude, noise=noise):
                samples = [x + rng.uniform(-noise, noise)
                           for x in tonecode.encode(text, amplitude=amplitude)]
                self.assertEqual(tonecode.decode(samples),
                                 "Guten Morgen München. Das ist ein Test.")

    def test_bursts_of_no_word_and_cut_off_bursts_are_dropped(self):
        rate = tonecode.RATE
        samples = tonecode.encode("Hallo Welt")
        # Welt's burst starts 200 + 60 + 150 ms in; cutting 20 ms into it leaves a stub at the edge.
        cut = round((200 + 60 + 150 + 20) * rate / 1000)
        self.assertEqual(tonecode.decode(samples[:cut]), "Hallo.")
        self.assertEqual(tonecode.decode(samples[cut:]), "")
        odd = [0.0] * 3200 + [0.5] * round(0.070 * rate) + [0.0] * 3200  # 70 ms: between words
        self.assertEqual(tonecode.decode(odd + samples), "Hallo Welt.")

    def test_language_follows_the_majority_of_words(self):
        self.assertEqual(tonecode.language_of("Hallo Welt. hello"), "german")
        self.assertEqual(tonecode.language_of("the quick brown fox ist"), "english")
        self.assertEqual(tonecode.language_of("talvero"), "english")


class WavToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)

    def test_default_file_is_16k_mono_16bit_and_reads_back(self):
        path = self.dir / "a.wav"
        frames = tone_wav.write_audio(str(path), "Straße für Köln")
        with wave.open(str(path), "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 16000))
            self.assertEqual(w.getnframes(), frames)
        samples, rate = tonecode.read_wav(str(path))
        self.assertEqual(tonecode.decode(samples, rate), "Straße für Köln.")

    def test_other_rates_and_channels(self):
        for rate, channels in [(16000, 1), (48000, 2), (44100, 1), (8000, 2)]:
            with self.subTest(rate=rate, channels=channels):
                path = self.dir / f"{rate}-{channels}.wav"
                tone_wav.write_audio(str(path), "Hallo Welt. Danke", rate=rate, channels=channels)
                with wave.open(str(path), "rb") as w:
                    self.assertEqual((w.getnchannels(), w.getframerate()), (channels, rate))
                samples, read_rate = tonecode.read_wav(str(path))
                self.assertEqual(tonecode.decode(samples, read_rate), "Hallo Welt. Danke.")

    def test_raw_output_is_headerless_pcm(self):
        path = self.dir / "a.pcm"
        frames = tone_wav.write_audio(str(path), "Hallo", channels=2, raw=True)
        data = path.read_bytes()
        self.assertEqual(len(data), frames * 2 * 2)
        self.assertNotEqual(data[:4], b"RIFF")

    def test_command_line(self):
        tool = FIXTURES / "tone_wav.py"
        path = self.dir / "cli.wav"
        ok = subprocess.run([sys.executable, str(tool), "--lead-in-ms", "1000", "--tail-ms", "0",
                             str(path), ""], capture_output=True, text=True)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertEqual(ok.stdout.strip(), f"wrote {path}: 16000 frames, 1 s")
        bad = subprocess.run([sys.executable, str(tool), str(self.dir / "x.wav"), "Hallo Mond"],
                             capture_output=True, text=True)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("word has no tone: 'Mond'", bad.stderr)
        self.assertFalse((self.dir / "x.wav").exists())


if __name__ == "__main__":
    unittest.main()
