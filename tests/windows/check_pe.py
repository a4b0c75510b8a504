#!/usr/bin/env python3
"""Checks the form of the Windows program from its PE headers: an x86-64 GUI program that imports only the
system libraries it is meant to be bound to, plus the C runtime, and loads nothing late; and its resources:
the application manifest (UTF-8 as the process code page, long paths, Windows 7 to 11), the version
information Explorer shows, and an icon in the sizes Explorer asks for.

Usage: check_pe.py path/to/tojpeg.exe VERSION
"""
import re
import struct
import sys

ALLOWED_DLLS = {"comctl32.dll", "gdi32.dll", "kernel32.dll", "ole32.dll", "oleaut32.dll", "user32.dll",
                "gdiplus.dll", "msvcrt.dll"}
MACHINE_X86_64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEM_WINDOWS_GUI = 2
IMPORT_DIRECTORY = 1
RESOURCE_DIRECTORY = 2
DELAY_IMPORT_DIRECTORY = 13
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
SUPPORTED_OS = {  # what the manifest must declare, by the system's identifiers
    "Windows 7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "Windows 8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "Windows 8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "Windows 10 and 11": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
ICON_SIZES = {16, 32, 48, 256}


class PeImage:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic != PE32_PLUS:
            raise ValueError(f"optional header magic {self.magic:#x}, not PE32+")
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directory_count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i)
                            for i in range(directory_count)]
        table = optional + optional_size
        self.sections = []
        for i in range(sections):
            header = table + 40 * i
            virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", data, header + 8)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for virtual_address, size, raw_offset in self.sections:
            if virtual_address <= rva < virtual_address + size:
                return raw_offset + rva - virtual_address
        raise ValueError(f"address {rva:#x} lies in no section")

    def text(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imported_dlls(self):
        rva, _ = self.directory(IMPORT_DIRECTORY)
        names = []
        if rva == 0:
            return names
        at = self.offset(rva)
        while True:
            descriptor = struct.unpack_from("<IIIII", self.data, at)
            if descriptor == (0, 0, 0, 0, 0):
                return names
            names.append(self.text(descriptor[3]))
            at += 20


    def resources(self):
        """{(type, id): bytes} of every resource, the first language of each."""
        rva, _ = self.directory(RESOURCE_DIRECTORY)
        if rva == 0:
            return {}
        base = self.offset(rva)

        def entries(at):
            named, numbered = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                yield name, target

        found = {}
        for kind, types in entries(0):
            for name, names in entries(types & 0x7FFFFFFF):
                _, leaf = next(entries(names & 0x7FFFFFFF))
                data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                start = self.offset(data_rva)
                found[(kind, name)] = self.data[start:start + size]
        return found


def version_strings(block):
    """The fixed file version and the strings of a VS_VERSIONINFO resource."""
    strings = {}
    fixed = None

    def walk(at, end):
        nonlocal fixed
        while at + 6 <= end:
            length, value_length, text = struct.unpack_from("<HHH", block, at)
            if length == 0:
                return
            key_end = at + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[at + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            value_bytes = value_length * 2 if text else value_length
            if text and value_length:
                strings[key] = block[value_at:value_at + value_bytes].decode("utf-16-le").rstrip("\0")
            elif key == "VS_VERSION_INFO" and value_length >= 52:
                signature, _, ms, ls = struct.unpack_from("<IIII", block, value_at)
                if signature == VS_FIXEDFILEINFO_SIGNATURE:
                    fixed = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
            walk((value_at + value_bytes + 3) & ~3, at + length)
            at = (at + length + 3) & ~3

    walk(0, len(block))
    return fixed, strings


def icon_sizes(resources):
    sizes = set()
    for (kind, _), group in resources.items():
        if kind != RT_GROUP_ICON:
            continue
        _, _, count = struct.unpack_from("<HHH", group, 0)
        for i in range(count):
            width, _, _, _, _, _, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            if (RT_ICON, icon_id) in resources:
                sizes.add(width or 256)
    return sizes


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    version = sys.argv[2]
    image = PeImage(open(sys.argv[1], "rb").read())
    dlls = image.imported_dlls()
    delay_rva, _ = image.directory(DELAY_IMPORT_DIRECTORY)
    checks = [
        ("machine is x86-64", image.machine == MACHINE_X86_64, f"{image.machine:#06x}"),
        ("GUI subsystem", image.subsystem == SUBSYSTEM_WINDOWS_GUI, f"subsystem {image.subsystem}"),
        ("imports only allowed libraries", bool(dlls) and all(name.lower() in ALLOWED_DLLS for name in dlls),
         ", ".join(dlls) or "none"),
        ("nothing loaded late", delay_rva == 0,
         "no delay-load table" if delay_rva == 0 else "a delay-load table"),
    ]
    resources = image.resources()
    manifest = resources.get((RT_MANIFEST, 1), b"").decode("utf-8", "replace")
    setting = lambda name: re.search(rf"<{name}\b[^>]*>\s*([^<]*?)\s*</{name}>", manifest)
    code_page, long_paths = setting("activeCodePage"), setting("longPathAware")
    checks += [
        ("manifest sets the UTF-8 code page", bool(code_page) and code_page.group(1) == "UTF-8",
         code_page.group(1) if code_page else "no activeCodePage"),
        ("manifest declares long paths", bool(long_paths) and long_paths.group(1) == "true",
         long_paths.group(1) if long_paths else "no longPathAware"),
        ("manifest runs as the user who starts it", 'level="asInvoker"' in manifest, "requestedExecutionLevel"),
    ]
    for system, identifier in SUPPORTED_OS.items():
        declared = f'<supportedOS Id="{identifier}"/>' in manifest
        checks.append((f"manifest supports {system}", declared, identifier))
    fixed, strings = version_strings(resources.get((RT_VERSION, 1), b""))
    wanted = tuple(int(part) for part in version.split(".")) + (0,) * (4 - len(version.split(".")))
    checks += [
        ("version resource gives the version", fixed == wanted and strings.get("FileVersion") == version and
         strings.get("ProductVersion") == version, f"{fixed}, {strings.get('FileVersion')}"),
        ("version resource names the product", strings.get("ProductName") == "tojpeg" and
         bool(strings.get("FileDescription")) and strings.get("OriginalFilename") == "tojpeg.exe",
         f"{strings.get('ProductName')}: {strings.get('FileDescription')}"),
        ("version resource gives the copyright", strings.get("LegalCopyright", "").startswith("Copyright"),
         strings.get("LegalCopyright", "none")),
    ]
    sizes = icon_sizes(resources)
    checks.append(("icon in the sizes Explorer asks for", ICON_SIZES <= sizes,
                   ", ".join(map(str, sorted(sizes))) or "none"))
    failed = 0
    for name, passed, detail in checks:
        print(f"{'ok  ' if passed else 'FAIL'} pe: {name} ({detail})")
        failed += not passed
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
