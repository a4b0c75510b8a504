#!/usr/bin/env python3
"""Runs the Windows program under Wine on pictures made here, one case per row of CASES, and checks each run's
exit code, the files it leaves and the JPEG's pixels, decoded by ImageMagick on this side, against the source.

Usage: wine_cases.py path/to/tojpeg.exe SCRATCH_DIR
Wine's environment (WINEPREFIX and the rest) is the caller's. Prints one line a case and a closing count.
"""
import dataclasses
import hashlib
import math
import os
import subprocess
import sys
import time
from pathlib import Path

CONVERT = "/usr/bin/convert-im6.q16"
# The imaging library under Wine writes its own default quality, so pixels are judged by a floor, never bytes.
PSNR_FLOOR_DB = 30.0
RUN_TIMEOUT_S = 60
WIDTH, HEIGHT = 96, 64

# ImageMagick output format per fixture kind; "truncated" is a PNG cut to half its length.
FIXTURE_FORMATS = {"png": "png24", "bmp": "bmp3", "gif": "gif", "tiff": "tiff", "ico": "ico", "jpeg": "jpeg",
                   "truncated": "png24"}


@dataclasses.dataclass
class Case:
    name: str
    fixtures: dict  # path in the case's folder -> fixture kind
    args: list  # the words after the program's name, as a shell would pass them
    exit_code: int
    jpeg: str = None  # the one file the run must add (compared with the first fixture), or None for none
    windows_version: str = None


CASES = [
    Case("png", {"photo.png": "png"}, ["photo.png"], 0, "photo.jpg"),
    Case("bmp", {"photo.bmp": "bmp"}, ["photo.bmp"], 0, "photo.jpg"),
    Case("gif", {"photo.gif": "gif"}, ["photo.gif"], 0, "photo.jpg"),
    Case("tiff", {"photo.tiff": "tiff"}, ["photo.tiff"], 0, "photo.jpg"),
    Case("ico", {"icon.ico": "ico"}, ["icon.ico"], 0, "icon.jpg"),
    Case("jpeg source", {"photo.jpeg": "jpeg"}, ["photo.jpeg"], 0, "photo.jpg"),
    Case("mixed case with backslashes", {"Photos/Beach.PNG": "png"}, ["Photos\\Beach.PNG"], 0, "Photos/beach.jpg"),
    Case("blanks given as several words", {"my holiday photo.png": "png"}, ["my", "holiday", "photo.png"], 0,
         "my holiday photo.jpg"),
    Case("dot in a folder name", {"my.pics/a.png": "png"}, ["my.pics\\a.png"], 0, "my.pics/a.jpg"),
    Case("missing file", {}, ["absent.png"], 1),
    Case("truncated file", {"cut.png": "truncated"}, ["cut.png"], 1),
    Case("empty tail", {"photo.png": "png"}, [], 0),
    Case("not the NT family", {"photo.png": "png"}, ["photo.png"], 255, windows_version="win98"),
]


def make_fixture(path, kind):
    path.parent.mkdir(parents=True, exist_ok=True)
    # Four coloured corners blended: smooth, yet any swapped or lost channel shows.
    subprocess.run([CONVERT, "-size", f"{WIDTH}x{HEIGHT}", "xc:", "-sparse-color", "bilinear",
                    f"0,0 red {WIDTH - 1},0 lime 0,{HEIGHT - 1} blue {WIDTH - 1},{HEIGHT - 1} white",
                    "-alpha", "off", "+dither", f"{FIXTURE_FORMATS[kind]}:{path}"], check=True)
    if kind == "truncated":
        data = path.read_bytes()
        path.write_bytes(data[:len(data) // 2])


def decode(path):
    """The picture's first frame as (width, height, RGB bytes), decoded by ImageMagick."""
    ppm = subprocess.run([CONVERT, f"{path}[0]", "-alpha", "off", "-depth", "8", "ppm:-"], check=True,
                         capture_output=True).stdout
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"unexpected PPM header from ImageMagick: {fields}")
    width, height = int(fields[1]), int(fields[2])
    return width, height, ppm[at + 1:at + 1 + 3 * width * height]


def psnr(source, jpeg):
    (w1, h1, a), (w2, h2, b) = decode(source), decode(jpeg)
    if (w1, h1) != (w2, h2):
        raise ValueError(f"JPEG is {w2}x{h2}, source {w1}x{h1}")
    squared = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return float("inf") if squared == 0 else 10 * math.log10(255 ** 2 / squared)


def snapshot(folder):
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in folder.rglob("*") if p.is_file()}


def set_windows_version(version):
    key = "HKCU\\Software\\Wine"
    command = (["wine", "reg", "add", key, "/v", "Version", "/t", "REG_SZ", "/d", version, "/f"] if version else
               ["wine", "reg", "delete", key, "/v", "Version", "/f"])
    subprocess.run(command, check=version is not None, stdin=subprocess.DEVNULL, capture_output=True,
                   timeout=RUN_TIMEOUT_S)


def run_case(exe, folder, case):
    """Returns (passed, what was seen)."""
    for relative, kind in case.fixtures.items():
        make_fixture(folder / relative, kind)
    before = snapshot(folder)
    if case.windows_version:
        set_windows_version(case.windows_version)
    try:
        started = time.monotonic()
        try:
            run = subprocess.run(["wine", str(exe), *case.args], cwd=folder, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return False, f"no end within {RUN_TIMEOUT_S} s (a window waiting for an answer?)"
        seconds = time.monotonic() - started
    finally:
        if case.windows_version:
            set_windows_version(None)
    after = snapshot(folder)

    seen = f"exit {run.returncode}, {seconds:.2f} s"
    problems = []
    if run.returncode != case.exit_code:
        problems.append(f"expected exit {case.exit_code}")
    changed = sorted(name for name in before if after.get(name) != before[name])
    if changed:
        problems.append("changed " + ", ".join(changed))
    added = sorted(set(after) - set(before))
    expected = [case.jpeg] if case.jpeg else []
    if added != expected:
        problems.append(f"left {added or 'nothing'}, expected {expected or 'nothing'}")
    elif case.jpeg and not (folder / case.jpeg).read_bytes().startswith(b"\xff\xd8\xff"):
        problems.append(f"{case.jpeg} is no JPEG")
    elif case.jpeg:
        source = folder / next(iter(case.fixtures))
        try:
            quality = psnr(source, folder / case.jpeg)
            seen += f", {case.jpeg} at {quality:.1f} dB"
            if quality < PSNR_FLOOR_DB:
                problems.append(f"PSNR below {PSNR_FLOOR_DB} dB")
        except (ValueError, subprocess.CalledProcessError) as error:
            problems.append(f"JPEG not judged: {error}")
    elif not added:
        seen += ", nothing written"
    return not problems, seen + "".join(f"; {p}" for p in problems)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    exe, scratch = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    passed = failed = 0
    for index, case in enumerate(CASES):
        folder = scratch / f"case{index:02d}"
        folder.mkdir(parents=True)
        ok, seen = run_case(exe, folder, case)
        print(f"{'ok  ' if ok else 'FAIL'} wine: {case.name} ({seen})", flush=True)
        passed += ok
        failed += not ok
    print(f"wine: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
