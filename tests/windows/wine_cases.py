#!/usr/bin/env python3
"""Runs the Windows program under Wine the way Windows starts it: every case is one exact command line, which
our launcher (launch.exe) hands to CreateProcessW, as Explorer does for "Open with", a drop or Send To. Each
run's exit code, the files it leaves and each JPEG's pixels (decoded by ImageMagick on this side, against the
source drawn over white) are checked. Then the release zip is installed with its install.cmd, its Explorer
entries are used and taken away again with uninstall.cmd.

Usage: wine_cases.py BIN_DIR
BIN_DIR holds tojpeg.exe, tojpeg-system-codepage.exe, launch.exe and tojpeg-<version>-windows-x64.zip. Wine's
environment (WINEPREFIX, LOCPATH with the locales below, and the rest) is the caller's; run it as an ordinary
user, since a read-only folder does not bind the superuser. Prints one line a case and a closing count.
"""
import dataclasses
import glob
import hashlib
import math
import os
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib
from pathlib import Path

CONVERT = "/usr/bin/convert-im6.q16"
# The imaging library under Wine writes its own default quality, so pixels are judged by a floor, never bytes.
PSNR_FLOOR_DB = 30.0
RUN_TIMEOUT_S = 60
WIDTH, HEIGHT = 96, 64
LAUNCH_FAILED = 250

# Wine takes the system's ANSI code page from the locale's language and country.
LOCALES = {1252: "en_US.UTF-8", 932: "ja_JP.UTF-8"}

# Where the cases' pictures lie; each is emptied before every case.
CASE_FOLDERS = ["C:\\t", "C:\\Users\\me"]
TOOLS = "C:\\tools"
PROGRAMS = {  # where each program is put, and from which file
    "C:\\tools\\tojpeg.exe": "tojpeg.exe",
    "C:\\Program Files\\tojpeg\\tojpeg.exe": "tojpeg.exe",
    "C:\\tools\\tojpeg-system-codepage.exe": "tojpeg-system-codepage.exe",
    "C:\\tools\\launch.exe": "launch.exe",
}
ZIP_FOLDER = "C:\\Users\\me\\Tools & Wow! (x86)"  # blanks and the command interpreter's own characters
INSTALLED_EXTENSIONS = [".png", ".bmp", ".dib", ".gif", ".tif", ".tiff", ".ico", ".jpeg", ".jpe", ".jfif"]
ZIP_CONTENTS = {"tojpeg.exe", "LICENSE", "README.txt", "install.cmd", "uninstall.cmd"}
VERB_KEY = "HKCU\\Software\\Classes\\SystemFileAssociations\\{}\\shell\\tojpeg"
SHORTCUT_NAME = "Convert to JPEG.lnk"

OLDER_JPEG = b"\xff\xd8\xff\xfe\x00\x0aolder!!!\xff\xd9"


def unix_path(windows_path, create_parents=False):
    """Where a path on drive C lies in Wine's prefix; folders are matched without regard to case, as Wine does."""
    drive, _, rest = windows_path.partition(":\\")
    assert drive.upper() == "C", windows_path
    at = Path(os.environ["WINEPREFIX"]) / "drive_c"
    parts = [part for part in rest.split("\\") if part]
    for index, part in enumerate(parts):
        entries = os.listdir(at) if at.is_dir() else []
        match = next((entry for entry in entries if entry.lower() == part.lower()), None)
        at = at / (match or part)
        if create_parents and index < len(parts) - 1:
            at.mkdir(exist_ok=True)
    return at


def make_picture(path, kind):
    """Writes a fixture picture of `kind`: smooth colours in which a swapped or lost channel shows."""
    path.parent.mkdir(parents=True, exist_ok=True)
    corners = f"0,0 red {WIDTH - 1},0 lime 0,{HEIGHT - 1} blue {WIDTH - 1},{HEIGHT - 1} white"
    smooth = [CONVERT, "-size", f"{WIDTH}x{HEIGHT}", "xc:", "-sparse-color", "bilinear", corners]
    if kind == "other":  # another picture, for a file the program must not read instead
        smooth = [CONVERT, "-size", f"{WIDTH}x{HEIGHT}", "gradient:black-yellow"]
    formats = {"png": "png24", "bmp": "bmp3", "gif": "gif", "tiff": "tiff", "ico": "ico", "jpeg": "jpeg",
               "other": "png24", "truncated": "png24"}
    if kind in formats:
        subprocess.run(smooth + ["-alpha", "off", "+dither", f"{formats[kind]}:{path}"], check=True)
        if kind == "truncated":
            path.write_bytes(path.read_bytes()[:path.stat().st_size // 2])
    elif kind == "alpha png":  # opaque in the middle, fading to fully transparent corners
        opacity = ["(", "-size", f"{WIDTH}x{HEIGHT}", "radial-gradient:white-black", "-level", "0,70%", ")"]
        subprocess.run(smooth + opacity + ["-alpha", "off", "-compose", "CopyOpacity", "-composite", f"png32:{path}"],
                       check=True)
    elif kind == "palette png":  # a palette whose transparent entry is black
        path.write_bytes(palette_png())
    elif kind == "transparent gif":
        subprocess.run([CONVERT, "-size", f"{WIDTH}x{HEIGHT}", "xc:black", "-fill", "#c83c28", "-draw",
                        "rectangle 20,12 75,51", "-transparent", "black", f"gif:{path}"], check=True)
    elif kind == "emf":
        path.write_bytes(emf())
    elif kind == "older jpeg":
        path.write_bytes(OLDER_JPEG)
    else:
        raise ValueError(kind)


def palette_png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    def index(x, y):  # a red and a blue rectangle on the transparent entry
        return (1 if x < 48 else 2) if 20 < x < 76 and 12 < y < 52 else 0

    rows = b"".join(b"\0" + bytes(index(x, y) for x in range(WIDTH)) for y in range(HEIGHT))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 3, 0, 0, 0)) +
            chunk(b"PLTE", bytes([0, 0, 0, 200, 60, 40, 40, 60, 200])) + chunk(b"tRNS", b"\0") +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def emf():
    """A small enhanced metafile, one rectangle: a picture the imaging library loads but cannot save as JPEG."""
    records = struct.pack("<II4i", 43, 24, 10, 10, 80, 50) + struct.pack("<IIIII", 14, 20, 0, 16, 20)
    header = struct.pack("<II4i4iIIIIHHIII2i2i", 1, 88, 0, 0, WIDTH - 1, HEIGHT - 1, 0, 0, 2540, 1693,
                         0x464D4520, 0x10000, 88 + len(records), 3, 1, 0, 0, 0, 0, 1920, 1080, 508, 286)
    return header + records


def decode(path):
    """The picture's first frame drawn over white, as (width, height, RGB bytes), decoded by ImageMagick."""
    ppm = subprocess.run([CONVERT, f"{path}[0]", "-background", "white", "-flatten", "-alpha", "off", "-depth",
                          "8", "ppm:-"], check=True, capture_output=True).stdout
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


def snapshot():
    files = {}
    for folder in CASE_FOLDERS:
        root = unix_path(folder)
        for path in root.rglob("*") if root.exists() else []:
            if path.is_file():
                files[str(path)] = hashlib.sha256(path.read_bytes()).hexdigest()
    return files


def reset_case_folders():
    for folder in CASE_FOLDERS:
        root = unix_path(folder)
        if root.exists():
            for path in [root, *root.rglob("*")]:
                if path.is_dir():
                    path.chmod(0o755)
            subprocess.run(["rm", "-rf", str(root)], check=True)
        root.mkdir(parents=True)


def run_wine(args, **environment):
    """Runs a Wine command; returns (exit code, standard output, standard error) as text. Its output goes to
    files rather than pipes: a helper process of Wine's keeps a pipe open for a while after the run ends."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        run = subprocess.run(["wine", *args], env=dict(os.environ, **environment), stdin=subprocess.DEVNULL,
                             stdout=out, stderr=err, timeout=RUN_TIMEOUT_S)
        out.seek(0)
        err.seek(0)
        return run.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace").strip()


def set_windows_version(version):
    key = "HKCU\\Software\\Wine"
    command = (["reg", "add", key, "/v", "Version", "/t", "REG_SZ", "/d", version, "/f"] if version else
               ["reg", "delete", key, "/v", "Version", "/f"])
    code, _, said = run_wine(command)
    if version and code != 0:
        raise RuntimeError(f"Wine's Windows version could not be set: {said}")


def launch(command_line, code_page=1252):
    """Runs one exact command line; returns (exit code, the launcher's own code page, seconds, what Wine said on
    its standard error)."""
    started = time.monotonic()
    code, out, said = run_wine([str(unix_path(TOOLS + "\\launch.exe"))], LANG=LOCALES[code_page],
                               TOJPEG_COMMAND_LINE=command_line)
    seconds = time.monotonic() - started
    seen = out.split()
    launcher_code_page = int(seen[-1]) if seen and seen[-1].isdigit() else None
    if code == LAUNCH_FAILED:
        raise RuntimeError(said)
    return code, launcher_code_page, seconds, said


@dataclasses.dataclass
class Case:
    name: str
    command_line: str
    fixtures: dict  # Windows path -> fixture kind
    exit_code: int
    jpegs: dict = dataclasses.field(default_factory=dict)  # each JPEG the run must add -> the picture it shows
    code_page: int = 1252
    read_only: list = dataclasses.field(default_factory=list)  # folders made read-only before the run
    windows_version: str = None


EXE = "C:\\tools\\tojpeg.exe"
LEGACY = "C:\\tools\\tojpeg-system-codepage.exe"  # the program without its manifest


def code_page_cases():
    """Names inside and outside the system's code page, each beside a file its best-fit spelling would name."""
    names = {  # name -> the code pages that hold it
        "Māori": set(), "Überblick": {1252}, "漢字": {932}, "Москва": {932}, "😀 smile": set(),
        "plain": {1252, 932},
    }
    decoys = {"Māori": "C:\\t\\maori.png", "Überblick": "C:\\t\\uberblick.png"}
    cases = []
    for code_page in LOCALES:
        for program, label in ((EXE, "manifest"), (LEGACY, "no manifest")):
            for name, held_by in names.items():
                source = f"C:\\t\\{name}.png"
                fixtures = {source: "png"}
                if name in decoys:
                    fixtures[decoys[name]] = "other"
                # With the manifest Wine makes the process's code page UTF-8, which holds every name.
                converts = program == EXE or code_page in held_by
                jpegs = {f"C:\\t\\{name.lower()}.jpg": source} if converts else {}
                cases.append(Case(f"code page {code_page}, {label}: {name}", f'{program} "{source}"', fixtures,
                                  0 if converts else 1, jpegs, code_page))
    return cases


CASES = [
    # The shell's own command lines.
    Case('"Open with"', '"C:\\tools\\tojpeg.exe" "C:\\Users\\me\\Pictures\\beach.png"',
         {"C:\\Users\\me\\Pictures\\beach.png": "png"}, 0,
         {"C:\\Users\\me\\Pictures\\beach.jpg": "C:\\Users\\me\\Pictures\\beach.png"}),
    Case("drop or Send To, blanks in both paths",
         '"C:\\Program Files\\tojpeg\\tojpeg.exe" "C:\\Users\\me\\My Pictures\\IMG 0001.PNG"',
         {"C:\\Users\\me\\My Pictures\\IMG 0001.PNG": "png"}, 0,
         {"C:\\Users\\me\\My Pictures\\img 0001.jpg": "C:\\Users\\me\\My Pictures\\IMG 0001.PNG"}),
    Case("several files dropped, mixed quoting",
         'C:\\tools\\tojpeg.exe "C:\\t\\a b.png" C:\\t\\c.png "C:\\t\\d e.gif"',
         {"C:\\t\\a b.png": "png", "C:\\t\\c.png": "bmp", "C:\\t\\d e.gif": "gif"}, 0,
         {"C:\\t\\a b.jpg": "C:\\t\\a b.png", "C:\\t\\c.jpg": "C:\\t\\c.png",
          "C:\\t\\d e.jpg": "C:\\t\\d e.gif"}),
    Case("several files dropped, all quoted", '"C:\\tools\\tojpeg.exe" "C:\\t\\a.png" "C:\\t\\b  c.tiff"',
         {"C:\\t\\a.png": "png", "C:\\t\\b  c.tiff": "tiff"}, 0,
         {"C:\\t\\a.jpg": "C:\\t\\a.png", "C:\\t\\b  c.jpg": "C:\\t\\b  c.tiff"}),
    Case("several files, one missing", 'C:\\tools\\tojpeg.exe "C:\\t\\a b.png" C:\\t\\absent.png C:\\t\\c.png',
         {"C:\\t\\a b.png": "png", "C:\\t\\c.png": "png"}, 1,
         {"C:\\t\\a b.jpg": "C:\\t\\a b.png", "C:\\t\\c.jpg": "C:\\t\\c.png"}),
    Case("unclosed quote", 'C:\\tools\\tojpeg.exe "C:\\t\\a b.png', {"C:\\t\\a b.png": "png"}, 1),
    Case("unclosed quote after a path", 'C:\\tools\\tojpeg.exe C:\\t\\c.png "C:\\t\\a b.png',
         {"C:\\t\\a b.png": "png", "C:\\t\\c.png": "png"}, 1),
    Case("empty quotes", 'C:\\tools\\tojpeg.exe ""', {"C:\\t\\a.png": "png"}, 1),
    Case("empty quotes among paths", 'C:\\tools\\tojpeg.exe C:\\t\\a.png "" C:\\t\\c.png',
         {"C:\\t\\a.png": "png", "C:\\t\\c.png": "png"}, 1),
    Case("a tail of blanks", '"C:\\tools\\tojpeg.exe"    ', {"C:\\t\\a.png": "png"}, 0),
    Case("no tail", "C:\\tools\\tojpeg.exe", {"C:\\t\\a.png": "png"}, 0),
    # Formats, names and failures, each one path.
    *[Case(kind, f"{EXE} C:\\t\\photo.{ext}", {f"C:\\t\\photo.{ext}": kind}, 0,
           {"C:\\t\\photo.jpg": f"C:\\t\\photo.{ext}"})
      for kind, ext in (("png", "png"), ("bmp", "bmp"), ("gif", "gif"), ("tiff", "tiff"), ("ico", "ico"),
                        ("jpeg", "jpeg"))],
    Case("mixed case with backslashes", f"{EXE} C:\\t\\Photos\\Beach.PNG", {"C:\\t\\Photos\\Beach.PNG": "png"}, 0,
         {"C:\\t\\Photos\\beach.jpg": "C:\\t\\Photos\\Beach.PNG"}),
    Case("blanks without quotes: the whole tail names the file", f"{EXE} C:\\t\\my holiday photo.png",
         {"C:\\t\\my holiday photo.png": "png", "C:\\t\\my": "other"}, 0,
         {"C:\\t\\my holiday photo.jpg": "C:\\t\\my holiday photo.png"}),
    Case("dot in a folder name", f"{EXE} C:\\t\\my.pics\\a.png", {"C:\\t\\my.pics\\a.png": "png"}, 0,
         {"C:\\t\\my.pics\\a.jpg": "C:\\t\\my.pics\\a.png"}),
    Case("missing file", f"{EXE} C:\\t\\absent.png", {"C:\\t\\other.png": "png"}, 1),
    Case("truncated file over an older JPEG", f"{EXE} C:\\t\\cut.png",
         {"C:\\t\\cut.png": "truncated", "C:\\t\\cut.jpg": "older jpeg"}, 1),
    Case("a picture that loads but cannot be saved, over an older JPEG", f"{EXE} C:\\t\\chart.emf",
         {"C:\\t\\chart.emf": "emf", "C:\\t\\chart.jpg": "older jpeg"}, 1),
    Case("the JPEG is the source itself", f"{EXE} C:\\t\\photo.jpg", {"C:\\t\\photo.jpg": "jpeg"}, 1),
    Case("an older JPEG is replaced", f"{EXE} C:\\t\\photo.png",
         {"C:\\t\\photo.png": "png", "C:\\t\\photo.jpg": "older jpeg"}, 0, {"C:\\t\\photo.jpg": "C:\\t\\photo.png"}),
    Case("read-only folder", f'{EXE} "C:\\t\\locked away\\photo.png"', {"C:\\t\\locked away\\photo.png": "png"}, 1,
         read_only=["C:\\t\\locked away"]),
    # Transparency comes out white, as on Linux.
    Case("transparent PNG", f"{EXE} C:\\t\\logo.png", {"C:\\t\\logo.png": "alpha png"}, 0,
         {"C:\\t\\logo.jpg": "C:\\t\\logo.png"}),
    Case("palette PNG with a transparent entry", f"{EXE} C:\\t\\logo.png", {"C:\\t\\logo.png": "palette png"}, 0,
         {"C:\\t\\logo.jpg": "C:\\t\\logo.png"}),
    Case("transparent GIF", f"{EXE} C:\\t\\logo.gif", {"C:\\t\\logo.gif": "transparent gif"}, 0,
         {"C:\\t\\logo.jpg": "C:\\t\\logo.gif"}),
    *code_page_cases(),
    Case("not the NT family", f"{EXE} C:\\t\\photo.png", {"C:\\t\\photo.png": "png"}, 255, windows_version="win98"),
]


def check_jpegs(expected, added, problems):
    """Checks that the files written (`added`) are exactly the expected JPEGs, each showing its source; returns
    what was seen."""
    wanted = {str(unix_path(jpeg)): source for jpeg, source in expected.items()}
    if sorted(added) != sorted(wanted):
        names = lambda paths: [os.path.basename(path) for path in sorted(paths)] or "nothing"
        problems.append(f"left {names(added)}, expected {names(wanted)}")
        return ""
    seen = []
    for jpeg, source in wanted.items():
        if not Path(jpeg).read_bytes().startswith(b"\xff\xd8\xff"):
            problems.append(f"{os.path.basename(jpeg)} is no JPEG")
            continue
        try:
            quality = psnr(unix_path(source), jpeg)
        except (ValueError, subprocess.CalledProcessError) as error:
            problems.append(f"{os.path.basename(jpeg)} not judged: {error}")
            continue
        seen.append(f"{os.path.basename(jpeg)} at {quality:.1f} dB")
        if quality < PSNR_FLOOR_DB:
            problems.append(f"{os.path.basename(jpeg)} below {PSNR_FLOOR_DB} dB")
    return ", ".join(seen)


def run_case(case):
    """Returns (passed, what was seen)."""
    reset_case_folders()
    for windows_path, kind in case.fixtures.items():
        make_picture(unix_path(windows_path, create_parents=True), kind)
    for folder in case.read_only:
        unix_path(folder).chmod(0o555)
    before = snapshot()
    problems = []
    if case.read_only and os.geteuid() == 0:
        problems.append("run as root, whom a read-only folder does not bind")
    if case.windows_version:
        set_windows_version(case.windows_version)
    try:
        exit_code, code_page, seconds, said = launch(case.command_line, case.code_page)
    except subprocess.TimeoutExpired:
        return False, f"no end within {RUN_TIMEOUT_S} s (a window waiting for an answer?)"
    finally:
        if case.windows_version:
            set_windows_version(None)
    after = snapshot()

    seen = f"exit {exit_code}"
    if code_page != case.code_page:
        problems.append(f"the system's code page is {code_page}, not {case.code_page}: are the locales there?")
    if exit_code != case.exit_code:
        problems.append(f"expected exit {case.exit_code}" + (f" (Wine said: {said[-300:]})" if said else ""))
    expected = {str(unix_path(jpeg)) for jpeg in case.jpegs}
    changed = sorted(os.path.basename(name) for name in before if after.get(name) != before[name]
                     and name not in expected)
    if changed:
        problems.append("changed " + ", ".join(changed))
    written = check_jpegs(case.jpegs, [name for name in after if after[name] != before.get(name)], problems)
    seen += f", {written}" if written else ", nothing written"
    return not problems, f"{seen}, {seconds:.2f} s" + "".join(f"; {problem}" for problem in problems)


def registry_values(key):
    """{value name: data} of a registry key, or None when there is no such key."""
    code, out, _ = run_wine(["reg", "query", key])
    if code != 0:
        return None
    values = {}
    for line in out.splitlines():
        fields = line.strip().split("    ")
        if len(fields) == 3 and fields[1].startswith("REG_"):
            values[fields[0]] = fields[2]
    return values


def shortcut_target(path):
    """The target a shell link names, read from its LinkInfo (MS-SHLLINK); None when it is no shell link."""
    data = path.read_bytes()
    if len(data) < 76 or data[:4] != b"\x4c\0\0\0":
        return None
    flags = struct.unpack_from("<I", data, 20)[0]
    at = 76
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if not flags & 0x2:  # HasLinkInfo
        return None
    local_base = struct.unpack_from("<I", data, at + 16)[0]
    end = data.index(b"\0", at + local_base)
    return data[at + local_base:end].decode("latin-1")


def zip_cases(bin_dir):
    """The release as a user takes it: extract, install.cmd, the entries it adds, uninstall.cmd."""
    results = []
    zips = sorted(bin_dir.glob("tojpeg-*-windows-x64.zip"))
    if len(zips) != 1:
        return [(False, "zip", f"expected one release zip in {bin_dir}, found {len(zips)}")]
    archive = zips[0]
    with zipfile.ZipFile(archive) as release:
        names = {info.filename: info.file_size for info in release.infolist()}
        text_ends = {name: b"\n" not in release.read(name).replace(b"\r\n", b"")
                     for name in ("LICENSE", "README.txt", "install.cmd", "uninstall.cmd") if name in names}
        reset_case_folders()
        folder = unix_path(ZIP_FOLDER, create_parents=True)
        folder.mkdir(parents=True, exist_ok=True)
        release.extractall(folder)
    listing = ", ".join(f"{name} {size:,} B" for name, size in names.items())
    results.append((set(names) == ZIP_CONTENTS and all(text_ends.values()), "zip",
                    f"{archive.name}, {archive.stat().st_size:,} bytes: {listing}; CRLF text: "
                    f"{'yes' if all(text_ends.values()) else text_ends}"))

    exit_code, _, _, _ = launch(f'"{ZIP_FOLDER}\\install.cmd"')
    exe = f"{ZIP_FOLDER}\\tojpeg.exe"
    wrong = []
    for extension in INSTALLED_EXTENSIONS:
        verb = registry_values(VERB_KEY.format(extension))
        command = registry_values(VERB_KEY.format(extension) + "\\command")
        if (verb or {}).get("(Default)") != "Convert to JPEG" or (verb or {}).get("Icon") != exe or \
                (verb or {}).get("MultiSelectModel") != "Player" or \
                (command or {}).get("(Default)") != f'"{exe}" "%1"':
            wrong.append(extension)
    shortcuts = glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData", "Roaming",
                                       "Microsoft", "Windows", "SendTo", SHORTCUT_NAME))
    target = shortcut_target(Path(shortcuts[0])) if len(shortcuts) == 1 else None
    results.append((exit_code == 0 and not wrong and target == exe, "install.cmd",
                    f"exit {exit_code}; {len(INSTALLED_EXTENSIONS) - len(wrong)} of {len(INSTALLED_EXTENSIONS)} "
                    f"picture types have the entry{'; wrong: ' + ', '.join(wrong) if wrong else ''}; "
                    f"Send To shortcut to {target}"))

    # The registered command, as Explorer starts it for a picture whose path holds blanks.
    picture = "C:\\Users\\me\\My Pictures\\IMG 0002.PNG"
    make_picture(unix_path(picture, create_parents=True), "png")
    command = (registry_values(VERB_KEY.format(".png") + "\\command") or {}).get("(Default)", "")
    exit_code, _, _, _ = launch(command.replace("%1", picture))
    problems = []
    if exit_code != 0:
        problems.append("expected exit 0")
    written = check_jpegs({"C:\\Users\\me\\My Pictures\\img 0002.jpg": picture},
                          [str(path) for path in unix_path("C:\\Users\\me\\My Pictures").glob("*.jpg")], problems)
    results.append((not problems, "the registered command", f"{command}: exit {exit_code}, {written}" +
                    "".join(f"; {problem}" for problem in problems)))

    # Send To: the shell starts the shortcut with the picture.
    picture = "C:\\Users\\me\\My Pictures\\sent.gif"
    make_picture(unix_path(picture), "gif")
    jpeg = unix_path("C:\\Users\\me\\My Pictures") / "sent.jpg"
    if shortcuts:
        run_wine(["start", "/unix", shortcuts[0], picture])
        for _ in range(100):  # the shell does not wait for what a shortcut starts
            if jpeg.exists():
                break
            time.sleep(0.1)
    problems = []
    written = check_jpegs({"C:\\Users\\me\\My Pictures\\sent.jpg": picture}, [str(jpeg)] if jpeg.exists() else [],
                          problems)
    results.append((not problems, "the Send To shortcut", (written or "nothing written") +
                    "".join(f"; {problem}" for problem in problems)))

    exit_code, _, _, _ = launch(f'"{ZIP_FOLDER}\\uninstall.cmd"')
    left = [extension for extension in INSTALLED_EXTENSIONS if registry_values(VERB_KEY.format(extension))]
    shortcut_left = any(os.path.exists(path) for path in shortcuts)
    results.append((exit_code == 0 and not left and not shortcut_left, "uninstall.cmd",
                    f"exit {exit_code}; entries left: {', '.join(left) or 'none'}; "
                    f"Send To shortcut {'left' if shortcut_left else 'gone'}"))
    return results


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bin_dir = Path(sys.argv[1]).resolve()
    for windows_path, name in PROGRAMS.items():
        target = unix_path(windows_path, create_parents=True)
        target.write_bytes((bin_dir / name).read_bytes())
        target.chmod(target.stat().st_mode | stat.S_IXUSR)
    passed = failed = 0
    for code_page, locale in LOCALES.items():
        _, seen, _, _ = launch("C:\\tools\\tojpeg.exe", code_page)
        print(f"{'ok  ' if seen == code_page else 'FAIL'} wine: {locale} gives the system code page {seen}")
        passed += seen == code_page
        failed += seen != code_page
    for case in CASES:
        ok, seen = run_case(case)
        print(f"{'ok  ' if ok else 'FAIL'} wine: {case.name} ({case.command_line}: {seen})", flush=True)
        passed += ok
        failed += not ok
    for ok, name, seen in zip_cases(bin_dir):
        print(f"{'ok  ' if ok else 'FAIL'} wine: {name} ({seen})", flush=True)
        passed += ok
        failed += not ok
    print(f"wine: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
