#!/usr/bin/python3
"""Checks a Windows package of Quorvane without running it: what the zip
holds, and the PE resources of every program and DLL in it and of the setup.

    check_package.py --version 2.1 --source DIR --zip Z.zip --setup S.exe
    check_package.py --version 2.1 --resources FILE...

Every program (.exe) must carry version information equal to the project's
version (the four numbers and the strings), naming the file as it is
shipped; a manifest that runs it as the user who starts it (asInvoker) with
the project's version; and the icon in 16, 24, 32, 48, 64 and 256 pixels. The
window's manifest (quorvane.exe) also asks for common controls version 6,
per-monitor DPI awareness (PerMonitorV2) and UTF-8 as the code page of the A
calls. A DLL needs the version information. Every fault found is printed;
the exit status is 1 when there is any.

Debian's python3-pefile reads the files (run with /usr/bin/python3).
"""
import argparse
import io
import os
import re
import struct
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

import pefile

ICON_SIZES = {16, 24, 32, 48, 64, 256}
RT_ICON, RT_VERSION, RT_GROUP_ICON, RT_MANIFEST = 3, 16, 14, 24
WINDOW = "quorvane.exe"


def resources(pe, kind):
    """(id, bytes) of every resource of one type, in every language."""
    found = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return found
    for type_entry in root.entries:
        if type_entry.id != kind:
            continue
        for name_entry in type_entry.directory.entries:
            for lang_entry in name_entry.directory.entries:
                data = lang_entry.data.struct
                found.append((name_entry.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


def version_faults(pe, name, version):
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return ["no version information"]
    faults = []
    parts = [int(p) for p in version.split(".")] + [0, 0, 0]
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
               fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF]
    if numbers != parts[:4]:
        faults.append(f"version information {'.'.join(map(str, numbers))}, not {version}")
    strings = {}
    for info in getattr(pe, "FileInfo", []) or []:
        for block in info:
            for table in getattr(block, "StringTable", []):
                for key, value in table.entries.items():
                    strings[key.decode(errors="replace")] = value.decode(errors="replace")
    for key in ("FileVersion", "ProductVersion"):
        if strings.get(key) != version:
            faults.append(f"{key} is {strings.get(key)!r}, not {version!r}")
    if strings.get("ProductName") != "Quorvane":
        faults.append(f"ProductName is {strings.get('ProductName')!r}")
    if strings.get("OriginalFilename", "").lower() != name.lower():
        faults.append(f"OriginalFilename is {strings.get('OriginalFilename')!r}, the file is {name}")
    return faults


def manifest_faults(pe, name, version):
    found = resources(pe, RT_MANIFEST)
    if not found:
        return ["no manifest"]
    text = found[0][1].decode("utf-8", errors="replace")
    try:
        root = ET.fromstring(text.strip())
    except ET.ParseError as e:
        return [f"the manifest is not XML: {e}"]
    faults = []
    levels = [e.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        faults.append(f"the manifest's execution level is {levels}, not asInvoker")
    identity = [e for e in root if e.tag.endswith("}assemblyIdentity")]
    dots = ".".join((version.split(".") + ["0", "0", "0"])[:4])
    if name.lower() != "setup" and (not identity or identity[0].get("version") != dots):
        faults.append(f"the manifest's own version is not {dots}")
    if name.lower() == WINDOW:
        controls = [e for e in root.iter() if e.tag.endswith("}assemblyIdentity")
                    and e.get("name") == "Microsoft.Windows.Common-Controls"]
        if not controls or controls[0].get("version") != "6.0.0.0":
            faults.append("the manifest asks for no common controls version 6")
        awareness = " ".join(e.text or "" for e in root.iter() if e.tag.endswith("}dpiAwareness"))
        if "PerMonitorV2" not in awareness:
            faults.append("the manifest is not PerMonitorV2 DPI aware")
        pages = [(e.text or "").strip() for e in root.iter() if e.tag.endswith("}activeCodePage")]
        if pages != ["UTF-8"]:
            faults.append(f"the manifest's active code page is {pages}, not UTF-8")
    return faults


def icon_faults(pe):
    groups = resources(pe, RT_GROUP_ICON)
    if not groups:
        return ["no icon"]
    images = dict(resources(pe, RT_ICON))
    data = groups[0][1]
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    sizes, faults = set(), []
    for i in range(count):
        width, height, _, _, _, _, length, image_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        width, height = width or 256, height or 256
        if image_id not in images or len(images[image_id]) != length:
            faults.append(f"the icon's {width} px image {image_id} is missing")
            continue
        image = images[image_id]
        if image[:8] == b"\x89PNG\r\n\x1a\n":
            shown = struct.unpack(">II", image[16:24])
        else:
            bmp_width, bmp_height = struct.unpack_from("<ii", image, 4)
            shown = (bmp_width, bmp_height // 2)
        if shown != (width, height):
            faults.append(f"the icon's {width} px entry holds a {shown[0]} x {shown[1]} image")
        sizes.add(width)
    missing = sorted(ICON_SIZES - sizes)
    if kind != 1 or missing:
        faults.append("the icon lacks the sizes " + ", ".join(f"{s} px" for s in missing))
    return faults


def resource_faults(path, version, shipped_name=None, setup=False):
    """Every fault of one file's resources, each a sentence naming the file."""
    name = shipped_name or os.path.basename(path)
    try:
        pe = pefile.PE(path, fast_load=False)
    except pefile.PEFormatError as e:
        return [f"{name}: not a PE file ({e})"]
    faults = version_faults(pe, name, version)
    if name.lower().endswith(".exe"):
        faults += manifest_faults(pe, "setup" if setup else name, version)
        faults += icon_faults(pe)
    return [f"{name}: {fault}" for fault in faults]


def text_faults(name, data):
    """A text file must end its lines with CRLF only."""
    if b"\n" not in data:
        return [f"{name}: no line at all"]
    if re.search(rb"(?<!\r)\n", data):
        return [f"{name}: a line ends without CR"]
    return []


def package_faults(args):
    faults = []
    top = os.path.basename(args.zip)[: -len(".zip")] + "/"
    expected_top = f"quorvane-{args.version}-windows-{args.arch}/"
    if top != expected_top:
        faults.append(f"the zip is named {top[:-1]}.zip, not {expected_top[:-1]}.zip")
    with zipfile.ZipFile(args.zip) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        outside = [n for n in names if not n.startswith(top)]
        if outside:
            faults.append(f"members outside the folder {top}: {outside}")
        inside = {n[len(top):]: n for n in names if n.startswith(top)}

        benches = sorted(f for f in os.listdir(os.path.join(args.source, "benches"))
                         if f.endswith(".json"))
        manual_dir = os.path.join(args.source, "docs", "manual")
        manual = []
        for base, _, files in os.walk(manual_dir):
            for f in files:
                manual.append(os.path.relpath(os.path.join(base, f), manual_dir).replace(os.sep, "/"))
        wanted = {"quorvane.exe", "quorvane-cli.exe", args.sim_name, "README.txt", "LICENSE.txt",
                  "licences/README.txt"}
        wanted |= {f"benches/{b}" for b in benches}
        wanted |= {f"manual/{m}" for m in manual}
        for missing in sorted(wanted - set(inside)):
            faults.append(f"the zip lacks {missing}")
        licences = [n for n in inside if n.startswith("licences/") and n != "licences/README.txt"]
        for part in ("mingw-w64", "gcc-runtime", "CLI11", "nlohmann-json"):
            if not any(part in n for n in licences):
                faults.append(f"the zip holds no licence of {part}")
        unexpected = sorted(set(inside) - wanted - set(licences))
        if unexpected:
            faults.append(f"the zip holds what it should not: {unexpected}")

        if "licences/README.txt" in inside:
            index = z.read(inside["licences/README.txt"]).decode("utf-8")
            for named in [n[len("licences/"):] for n in licences] + [args.sim_name, "quorvane.exe",
                                                                     "quorvane-cli.exe"]:
                if named not in index:
                    faults.append(f"licences/README.txt does not name {named}")
            if "\n;" in index:
                faults.append("licences/README.txt holds a list separator of CMake")

        texts = ["README.txt", "LICENSE.txt"] + licences + ["licences/README.txt"]
        texts += [f"manual/{m}" for m in manual if m.endswith(".md")]
        for text in texts:
            if text in inside:
                faults += text_faults(text, z.read(inside[text]))
        if "README.txt" in inside:
            readme = z.read(inside["README.txt"]).decode("utf-8")
            if "@" in readme or f"Version {args.version}," not in readme:
                faults.append("README.txt does not say the version (or keeps a placeholder)")
            if f"  {args.sim_name} " not in readme:
                faults.append(f"README.txt does not name {args.sim_name}")
        if "LICENSE.txt" in inside:
            with open(os.path.join(args.source, "LICENSE"), "rb") as f:
                licence = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            if z.read(inside["LICENSE.txt"]) != licence:
                faults.append("LICENSE.txt is not the project's LICENSE")
        for m in manual:
            if not m.endswith(".md") and f"manual/{m}" in inside:
                with open(os.path.join(manual_dir, m), "rb") as f:
                    if z.read(inside[f"manual/{m}"]) != f.read():
                        faults.append(f"manual/{m} is not the manual's file as it is")

        with tempfile.TemporaryDirectory() as scratch:
            for binary in sorted(n for n in inside if n.lower().endswith((".exe", ".dll"))):
                path = os.path.join(scratch, os.path.basename(binary))
                with open(path, "wb") as f:
                    f.write(z.read(inside[binary]))
                faults += resource_faults(path, args.version)
    faults += resource_faults(args.setup, args.version, setup=True)
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--resources", nargs="+", metavar="FILE")
    parser.add_argument("--zip")
    parser.add_argument("--setup")
    parser.add_argument("--source")
    parser.add_argument("--arch")
    parser.add_argument("--sim-name")
    args = parser.parse_args()
    if args.resources:
        faults = [f for path in args.resources for f in resource_faults(path, args.version)]
    else:
        if not (args.zip and args.setup and args.source and args.arch and args.sim_name):
            parser.error("--zip, --setup, --source, --arch and --sim-name go together")
        faults = package_faults(args)
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print("the package holds what it should, and every program and DLL its resources")


if __name__ == "__main__":
    main()
