#!/usr/bin/env python3
"""Checks the form of the Windows program from its PE headers: an x86-64 GUI program that imports only the
system libraries it is meant to be bound to, plus the C runtime, and loads nothing late.

Usage: check_pe.py path/to/tojpeg.exe
"""
import struct
import sys

ALLOWED_DLLS = {"comctl32.dll", "gdi32.dll", "kernel32.dll", "ole32.dll", "oleaut32.dll", "user32.dll",
                "gdiplus.dll", "msvcrt.dll"}
MACHINE_X86_64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEM_WINDOWS_GUI = 2
IMPORT_DIRECTORY = 1
DELAY_IMPORT_DIRECTORY = 13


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


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    image = PeImage(open(sys.argv[1], "rb").read())
    dlls = image.imported_dlls()
    delay_rva, _ = image.directory(DELAY_IMPORT_DIRECTORY)
    checks = [
        ("machine is x86-64", image.machine == MACHINE_X86_64, f"{image.machine:#06x}"),
        ("GUI subsystem", image.subsystem == SUBSYSTEM_WINDOWS_GUI, f"subsystem {image.subsystem}"),
        ("imports only allowed libraries", bool(dlls) and all(name.lower() in ALLOWED_DLLS for name in dlls),
         ", ".join(dlls) or "none"),
        ("nothing loaded late", delay_rva == 0, "no delay-load table" if delay_rva == 0 else "a delay-load table"),
    ]
    failed = 0
    for name, passed, detail in checks:
        print(f"{'ok  ' if passed else 'FAIL'} pe: {name} ({detail})")
        failed += not passed
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
