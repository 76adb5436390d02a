#!/usr/bin/env python3
"""What the Windows program's executables import and carry, read from the files themselves.

- Imports (objdump -p): every function that each executable imports is one that the oldest Windows the
  program runs on has (floor_imports.txt: Windows 10 version 1507, the first Windows 10, which the
  web-view runtime supports). A function imported statically that the system lacks makes the loader
  refuse the whole program with a system dialog before it can say anything; newer calls are looked up
  at run time instead.
- Resources (the .rsrc section, parsed here): the application manifest (asInvoker, Windows 10/11,
  the DPI awareness, common controls 6), the program icon (the images of icons/icon.ico) as the first
  icon group, and the version information (product name, version and identifier of the compiled-in
  identity in app_settings).

usage: image_test.py --objdump OBJDUMP --floor FLOOR --settings SETTINGS_HPP --icon ICON_ICO EXE...
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from harness import check, failure_count  # noqa: E402

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"  # supportedOS: Windows 10 and Windows 11


# ---- imports -------------------------------------------------------------------------------------------

def imports(objdump, exe):
    """{dll (lower case): [function names]} from the import tables; ordinals as '#<n>'."""
    text = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
    table, dll = {}, None
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1).lower()
            table.setdefault(dll, [])
            continue
        if dll is None:
            continue
        if not line.strip():
            dll = None if table[dll] else dll
            continue
        m = re.match(r"\s*[0-9a-fA-F]+\s+(\d+)\s+(\S+)\s*$", line)
        if m:
            table[dll].append(m.group(2))
            continue
        m = re.match(r"\s*[0-9a-fA-F]+\s+<none>\s+([0-9a-fA-F]+)", line)
        if m:
            table[dll].append("#" + m.group(1))
    return table


def floor(path):
    """{dll: {functions}} of floor_imports.txt ([dll] headers, one function a line, # comments)."""
    out, dll = {}, None
    for raw in open(path, encoding="utf-8"):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"\[(.+)\]", line)
        if m:
            dll = m.group(1).lower()
            out.setdefault(dll, set())
        elif dll is None:
            raise SystemExit(f"{path}: a function before the first [dll] header: {line}")
        else:
            out[dll].add(line)
    return out


def check_imports(objdump, exe, allowed):
    table = imports(objdump, exe)
    check(bool(table) and "kernel32.dll" in table, f"{exe}: the import table is read ({len(table)} DLLs)")
    newer = [f"{dll}!{fn}" for dll, fns in sorted(table.items()) for fn in fns if fn not in allowed.get(dll, ())]
    check(not newer, f"{exe}: imports only what Windows 10 1507 has (not in floor_imports.txt: {newer})")


# ---- resources -----------------------------------------------------------------------------------------

class Image:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        d = self.data
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        sections, opt_size = struct.unpack_from("<H", d, pe + 6)[0], struct.unpack_from("<H", d, pe + 20)[0]
        opt = pe + 24
        magic = struct.unpack_from("<H", d, opt)[0]
        dirs = opt + (96 if magic == 0x10B else 112)
        self.rsrc_rva, self.rsrc_size = struct.unpack_from("<II", d, dirs + 2 * 8)
        self.sections = []
        for i in range(sections):
            s = opt + opt_size + 40 * i
            vsize, rva, raw_size, raw = struct.unpack_from("<IIII", d, s + 8)
            self.sections.append((d[s:s + 8].rstrip(b"\0").decode(), rva, max(vsize, raw_size), raw))

    def at(self, rva, size):
        for _, start, length, raw in self.sections:
            if start <= rva < start + length:
                return self.data[raw + rva - start: raw + rva - start + size]
        raise ValueError(f"RVA {rva:#x} is in no section")

    def resources(self):
        """{(type, name): {language: bytes}}; names are numbers or strings."""
        if not self.rsrc_rva:
            return {}
        base = self.rsrc_rva
        blob = self.at(base, self.rsrc_size)

        def entries(offset):
            named, ids = struct.unpack_from("<HH", blob, offset + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", blob, offset + 16 + 8 * i)
                if name & 0x80000000:
                    n = name & 0x7FFFFFFF
                    length = struct.unpack_from("<H", blob, n)[0]
                    name = blob[n + 2:n + 2 + 2 * length].decode("utf-16-le")
                yield name, bool(target & 0x80000000), target & 0x7FFFFFFF

        out = {}
        for rtype, sub1, off1 in entries(0):
            for name, sub2, off2 in entries(off1) if sub1 else ():
                for lang, sub3, off3 in entries(off2) if sub2 else ():
                    if sub3:
                        continue
                    rva, size = struct.unpack_from("<II", blob, off3)
                    out.setdefault((rtype, name), {})[lang] = self.at(rva, size)
        return out


def only(resource):
    """The one language's data of a resource."""
    return next(iter(resource.values())) if resource and len(resource) == 1 else None


def version_blocks(data, offset=0):
    """One block of a VS_VERSIONINFO tree: (key, value, children), with the offset after it."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    p = offset + 6
    key_end = p
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    size = value_length * 2 if kind == 1 else value_length
    value = data[p:p + size]
    if kind == 1:
        value = value.decode("utf-16-le").rstrip("\0")
    p = (p + size + 3) & ~3
    children = []
    while p < end:
        child, p = version_blocks(data, p)
        children.append(child)
        p = (p + 3) & ~3
    return (key, value, children), end


def settings(path):
    text = open(path, encoding="utf-8").read()
    found = dict(re.findall(r'inline constexpr std::string_view k(\w+) = "([^"]*)"', text))
    return found["ProductName"], found["Version"], found["Identifier"]


def check_manifest(exe, res, identifier, version4):
    data = only(res.get((RT_MANIFEST, 1)))
    check(data is not None, f"{exe}: an application manifest (resource 1 of type 24)")
    if data is None:
        return
    root = ET.fromstring(data)
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
          "c": "urn:schemas-microsoft-com:compatibility.v1",
          "ws05": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
          "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
    ident = root.find("v1:assemblyIdentity", ns)
    check(ident is not None and ident.get("name") == identifier and ident.get("version") == version4,
          f"{exe}: the manifest names the program {identifier} {version4} "
          f"({None if ident is None else ident.attrib})")
    level = root.find(".//v3:requestedExecutionLevel", ns)
    check(level is not None and level.get("level") == "asInvoker" and level.get("uiAccess", "false") == "false",
          f"{exe}: runs as invoker ({None if level is None else level.attrib})")
    oses = [e.get("Id", "").lower() for e in root.findall(".//c:supportedOS", ns)]
    check(WINDOWS_10 in oses, f"{exe}: Windows 10 and 11 are supported systems ({oses})")
    aware = root.find(".//ws05:dpiAware", ns)
    awareness = root.find(".//ws16:dpiAwareness", ns)
    modes = [m.strip().lower() for m in (awareness.text or "").split(",")] if awareness is not None else []
    check(aware is not None and aware.text.strip().lower() == "true" and modes[:1] == ["permonitorv2"]
          and "system" in modes,
          f"{exe}: per-monitor (v2) DPI awareness, else the system's ({modes})")
    controls = [d for d in root.findall(".//v1:dependentAssembly/v1:assemblyIdentity", ns)
                if d.get("name") == "Microsoft.Windows.Common-Controls"]
    check(len(controls) == 1 and controls[0].get("version") == "6.0.0.0"
          and controls[0].get("publicKeyToken") == "6595b64144ccf1df",
          f"{exe}: common controls version 6 ({[c.attrib for c in controls]})")


def check_icon(exe, res, icon_path):
    groups = sorted(name for (t, name) in res if t == RT_GROUP_ICON and isinstance(name, int))
    check(bool(groups), f"{exe}: an icon group")
    if not groups:
        return
    group = only(res[(RT_GROUP_ICON, groups[0])])
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
    ico = open(icon_path, "rb").read()
    _, _, ico_count = struct.unpack_from("<HHH", ico, 0)
    ico_entries = [struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i) for i in range(ico_count)]
    ico_images = sorted((e[0], e[1], e[5], ico[e[7]:e[7] + e[6]]) for e in ico_entries)
    images = sorted((e[0], e[1], e[5], only(res.get((RT_ICON, e[7]))) or b"") for e in entries)
    sizes = [f"{w or 256}x{h or 256}" for w, h, _, _ in images]
    check((reserved, kind) == (0, 1) and images == ico_images,
          f"{exe}: the first icon group holds the images of {icon_path} ({sizes})")


def check_version(exe, res, product, version, identifier):
    data = only(res.get((RT_VERSION, 1)))
    check(data is not None, f"{exe}: version information (resource 1 of type 16)")
    if data is None:
        return
    (key, fixed, children), _ = version_blocks(data)
    numbers = tuple(int(n) for n in re.match(r"(\d+)\.(\d+)\.(\d+)", version).groups()) + (0,)
    ok_fixed = key == "VS_VERSION_INFO" and len(fixed) >= 52 and struct.unpack_from("<I", fixed, 0)[0] == 0xFEEF04BD
    if ok_fixed:
        fms, fls, pms, pls = struct.unpack_from("<IIII", fixed, 8)
        file_os, file_type = struct.unpack_from("<II", fixed, 32)
        as_tuple = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)  # noqa: E731
        check(as_tuple(fms, fls) == numbers and as_tuple(pms, pls) == numbers,
              f"{exe}: file and product version {numbers} ({as_tuple(fms, fls)}, {as_tuple(pms, pls)})")
        check(file_type == 1 and file_os == 0x40004, f"{exe}: an application for Windows NT "
                                                     f"(type {file_type}, system {file_os:#x})")
    else:
        check(False, f"{exe}: the version information starts with its fixed part")
    strings = {}
    for k, _, tables in children:
        if k == "StringFileInfo":
            for _, _, entries in tables:
                strings.update({name: value for name, value, _ in entries})
    want = {"ProductName": product, "ProductVersion": version, "FileVersion": version, "InternalName": identifier,
            "FileDescription": product}
    got = {k: strings.get(k) for k in want}
    check(got == want, f"{exe}: the version texts name the program ({got})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--settings", required=True)
    ap.add_argument("--icon", required=True)
    ap.add_argument("exes", nargs="+")
    a = ap.parse_args()
    allowed = floor(a.floor)
    product, version, identifier = settings(a.settings)
    version4 = ".".join(re.match(r"(\d+)\.(\d+)\.(\d+)", version).groups()) + ".0"
    for exe in a.exes:
        try:
            image = Image(exe)
        except (OSError, ValueError) as e:
            check(False, f"{exe}: can be read ({e})")
            continue
        check_imports(a.objdump, exe, allowed)
        res = image.resources()
        check(bool(res), f"{exe}: has a resource section ({[s[0] for s in image.sections]})")
        check_manifest(exe, res, identifier, version4)
        check_icon(exe, res, a.icon)
        check_version(exe, res, product, version, identifier)
    return failure_count()


if __name__ == "__main__":
    sys.exit(main())
