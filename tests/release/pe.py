#!/usr/bin/python3
"""Reads back what the Windows exe carries and checks it:

  pe.py reelkite.exe VERSION

- its version resource: the fixed part's file and product versions, and the
  strings ProductName, FileDescription, FileVersion, ProductVersion,
  OriginalFilename and LegalCopyright, the versions reading VERSION;
- its manifest (resource 1): asInvoker, Windows 10 and 11 as supported,
  UTF-8 as the code page;
- its icon: one group of icons, 16 to 256 pixels;
- DllCharacteristics: DYNAMIC_BASE, HIGH_ENTROPY_VA and NX_COMPAT.
"""

import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
problems = []


def expect(ok, what):
    if not ok:
        problems.append(what)


def resources(pe, kind):
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == kind:
            for named in entry.directory.entries:
                for language in named.directory.entries:
                    data = language.data.struct
                    yield named.id, pe.get_data(data.OffsetToData, data.Size)


def main():
    path, version = sys.argv[1], sys.argv[2]
    pe = pefile.PE(path)
    dotted = version + ".0"

    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    print("DllCharacteristics 0x%04x" % flags)
    for name in ("IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA",
                 "IMAGE_DLLCHARACTERISTICS_NX_COMPAT"):
        expect(flags & pefile.DLL_CHARACTERISTICS[name], "DllCharacteristics lack " + name)

    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for block in info:
            for table in getattr(block, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    expect(fixed is not None, "no version resource")
    if fixed:
        numbers = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        expect(numbers(fixed.FileVersionMS, fixed.FileVersionLS) == dotted, "the fixed file version is not " + dotted)
        expect(numbers(fixed.ProductVersionMS, fixed.ProductVersionLS) == dotted,
               "the fixed product version is not " + dotted)
    for key in ("ProductName", "FileDescription", "OriginalFilename", "LegalCopyright"):
        expect(strings.get(key), "the version resource has no " + key)
    expect(strings.get("FileVersion") == version, "FileVersion is not " + version)
    expect(strings.get("ProductVersion") == version, "ProductVersion is not " + version)
    expect(strings.get("OriginalFilename") == "reelkite.exe", "OriginalFilename is not reelkite.exe")
    print("version resource: " + "; ".join(k + "=" + v for k, v in sorted(strings.items())))

    manifests = dict(resources(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"]))
    expect(1 in manifests, "no manifest (resource 1 of RT_MANIFEST)")
    if 1 in manifests:
        root = ElementTree.fromstring(manifests[1])
        level = [e.get("level") for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
        expect(level == ["asInvoker"], "the manifest asks for " + str(level) + ", not asInvoker")
        systems = [e.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS")]
        expect(WINDOWS_10 in systems, "the manifest names no Windows 10 and 11")
        pages = [e.text for e in root.iter() if e.tag.endswith("}activeCodePage")]
        expect(pages == ["UTF-8"], "the manifest's code page is " + str(pages))
        print("manifest: asInvoker, supportedOS " + " ".join(systems) + ", activeCodePage " + " ".join(pages))

    groups = list(resources(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"]))
    expect(len(groups) == 1, "%d icon groups, not one" % len(groups))
    if groups:
        data = groups[0][1]
        count = struct.unpack_from("<H", data, 4)[0]
        sizes = sorted((data[6 + 14 * i] or 256) for i in range(count))
        icons = dict(resources(pe, pefile.RESOURCE_TYPE["RT_ICON"]))
        expect(16 in sizes and 256 in sizes and len(icons) == count, "icon sizes " + str(sizes))
        print("icon: " + " ".join(str(s) for s in sizes) + " pixels")

    if problems:
        sys.exit("FAIL: " + path + ":\n  " + "\n  ".join(problems))


if __name__ == "__main__":
    main()
