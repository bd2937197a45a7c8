#!/usr/bin/env python3
"""Writes the two cue sounds start.wav and stop.wav beside this script.

Both are 48 kHz stereo 16-bit PCM with a LIST/INFO chunk naming the software: a short chime of
two tones, rising for the start cue and falling for the stop cue, with soft edges.
"""
import math
import os
import struct

RATE = 48000
SOFTWARE = b"talvero chime\0"  # 14 bytes: the LIST chunk is 26 bytes long


def chime(frames, first_hz, second_hz):
    out = bytearray()
    half = frames // 2
    for i in range(frames):
        hz = first_hz if i < half else second_hz
        t = i / RATE
        # Soft start and end of each tone, so the switch between them does not click.
        local = i if i < half else i - half
        length = half if i < half else frames - half
        edge = min(1.0, local / 240.0, (length - local) / 480.0)
        value = 0.28 * edge * math.sin(2 * math.pi * hz * t)
        sample = int(round(value * 32767))
        out += struct.pack("<hh", sample, sample)
    return bytes(out)


def wav(data):
    fmt = struct.pack("<HHIIHH", 1, 2, RATE, RATE * 4, 4, 16)
    info = b"INFO" + b"ISFT" + struct.pack("<I", len(SOFTWARE)) + SOFTWARE
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"LIST" +
            struct.pack("<I", len(info)) + info + b"data" + struct.pack("<I", len(data)) + data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


here = os.path.dirname(os.path.abspath(__file__))
for name, frames, tones in (("start.wav", 7440, (660, 990)), ("stop.wav", 7680, (990, 660))):
    with open(os.path.join(here, name), "wb") as f:
        f.write(wav(chime(frames, *tones)))
