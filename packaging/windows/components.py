#!/usr/bin/python3
"""What reelkite.exe is made of, read off its link, for the notices and the SBOM.

  components.py notices --map reelkite.map --deps DEPS_DIR --build BUILD_DIR --version V
                        --notices THIRD-PARTY-NOTICES.txt --components reelkite-components.json
      Reads the linker's map: every archive member and object it took. Each
      file belongs to the program itself, to one of the four libraries built
      from pinned Debian source packages (DEPS_DIR, scripts/build-curl-windows.sh)
      or to the toolchain's Debian packages (dpkg says which). Writes the
      notices, every component with its version and licence texts taken from
      those sources and packages, and the components as JSON. A linked file
      of no known component is an error.

  components.py sbom --components reelkite-components.json --exe reelkite.exe --out FILE.spdx.json
      Writes an SPDX 2.3 document of the exe and its components; its time is
      SOURCE_DATE_EPOCH's, its namespace follows from the exe's hash.

  components.py check --components reelkite-components.json --notices THIRD-PARTY-NOTICES.txt
                      --sbom FILE.spdx.json --deps DEPS_DIR
      The notices hold an entry for every component, and the SBOM agrees with
      the pins and with the components.
"""

import argparse
import datetime
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid
from urllib.parse import quote

from debian import copyright as dep5
from debian import deb822

TOOLCHAIN_DOC = "/usr/share/doc"
GPL3 = "/usr/share/common-licenses/GPL-3"
RULE = "=" * 78
THIN = "-" * 78

# The libraries built from pinned source packages: the archives of each in
# DEPS_DIR/prefix/lib, and the licence file in its unpacked source.
PINNED = [
    {"id": "zlib", "name": "zlib", "source": "zlib", "archives": ["libz.a"],
     "license": "Zlib", "files": ["LICENSE"]},
    {"id": "nghttp2", "name": "nghttp2", "source": "nghttp2", "archives": ["libnghttp2.a"],
     "license": "MIT", "files": ["COPYING"]},
    {"id": "openssl", "name": "OpenSSL", "source": "openssl", "archives": ["libssl.a", "libcrypto.a"],
     "license": "Apache-2.0", "files": ["LICENSE.txt"]},
    {"id": "curl", "name": "libcurl", "source": "curl", "archives": ["libcurl.a"],
     "license": "curl", "files": ["COPYING"]},
]

# The toolchain's parts: which Debian package's files, and which of them.
TOOLCHAIN = [
    {"id": "mingw-w64-runtime", "name": "MinGW-w64 runtime", "packages": ["mingw-w64-x86-64-dev"],
     "match": lambda f: not re.search(r"/lib(win)?pthread\.a$", f),
     "license": "LicenseRef-MinGW-w64-runtime"},
    {"id": "winpthreads", "name": "winpthreads", "packages": ["mingw-w64-x86-64-dev"],
     "match": lambda f: re.search(r"/lib(win)?pthread\.a$", f),
     "license": "MIT AND BSD-3-Clause"},
    {"id": "gcc-runtime", "name": "GCC runtime libraries (libgcc, libstdc++)",
     "packages": ["gcc-mingw-w64-x86-64-posix", "g++-mingw-w64-x86-64-posix"],
     "match": lambda f: not re.search(r"/libssp(_nonshared)?\.a$", f),
     "license": "GPL-3.0-or-later WITH GCC-exception-3.1"},
    {"id": "libssp", "name": "libssp (GCC's stack protector)",
     "packages": ["gcc-mingw-w64-x86-64-posix"],
     "match": lambda f: re.search(r"/libssp(_nonshared)?\.a$", f),
     "license": "GPL-3.0-or-later WITH GCC-exception-3.1"},
]


def fail(message):
    print("components.py: " + message, file=sys.stderr)
    sys.exit(1)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# --- the link ---------------------------------------------------------------

def linked_files(map_path):
    """Every archive that gave the link a member, and every object it loaded."""
    files = set()
    section = "members"
    for line in read(map_path).splitlines():
        if line.startswith(("Discarded input sections", "Memory Configuration", "Allocating common symbols")):
            section = "rest"
        if section == "members":
            member = re.match(r"^(\S+\.a)\((.+)\)$", line)
            if member:
                files.add(member.group(1))
        load = re.match(r"^LOAD (\S+\.o(bj)?)$", line)
        if load:
            files.add(load.group(1))
    if not files:
        fail(map_path + " names no linked file")
    return sorted(files)


def owners(paths):
    """The Debian package that installed each file."""
    found = {}
    for path in paths:
        normal = os.path.normpath(path)
        for candidate in dict.fromkeys([normal, os.path.realpath(normal)]):
            run = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
            if run.returncode == 0:
                found[path] = run.stdout.split(":", 1)[0].strip()
                break
    return found


def installed(package):
    fields = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Version}\t${source:Package}\t${source:Version}\t${Architecture}", package],
        capture_output=True, text=True, check=True).stdout.split("\t")
    version, source, source_version, architecture = fields
    # The archive's own record of the .deb that was installed: its file and hash.
    show = subprocess.run(["apt-cache", "show", package + "=" + version], capture_output=True, text=True)
    record = next(iter(deb822.Deb822.iter_paragraphs(show.stdout.splitlines())), None) if show.returncode == 0 else None
    if not record or "SHA256" not in record:
        fail("apt knows no record of " + package + " " + version + " (apt-get update first)")
    return {"package": package, "version": version, "architecture": architecture,
            "sourcePackage": source, "sourceVersion": source_version,
            "file": os.path.basename(record["Filename"]), "sha256": record["SHA256"]}


# --- licence texts ----------------------------------------------------------

def pinned_versions(deps):
    versions = {}
    for line in read(os.path.join(deps, "prefix", "built-from.txt")).splitlines():
        # "curl 7.88.1-10+deb12u15", "recipe 5", and a library's patches:
        # "curl patch HASH" or "curl patches HASH HASH"
        words = line.split()
        if len(words) >= 3 and words[1] in ("patch", "patches"):
            versions[words[0] + " patches"] = words[2:]
        elif len(words) == 2:
            versions[words[0]] = words[1]
    return versions


def patch_files(hashes):
    """The patches in scripts/ with these hashes, by name where one has it."""
    scripts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
    named = {sha256(p): "scripts/" + os.path.basename(p) for p in sorted(glob.glob(os.path.join(scripts, "*.patch")))}
    return [{"file": named.get(h, "a patch"), "sha256": h} for h in hashes]


def pinned_source(deps, source, version):
    folder = os.path.join(deps, "src", source + "_" + version.replace(":", "_"))
    trees = [t for t in glob.glob(os.path.join(folder, source + "-*")) if os.path.isdir(t)]
    dscs = glob.glob(os.path.join(folder, "*.dsc"))
    if len(trees) != 1 or len(dscs) != 1:
        fail("no unpacked source of " + source + " " + version + " in " + folder)
    with open(dscs[0], encoding="utf-8") as f:
        dsc = deb822.Dsc(f)
    files = [{"file": os.path.basename(dscs[0]), "sha256": sha256(dscs[0])}]
    files += [{"file": entry["name"], "sha256": entry["sha256"]} for entry in dsc["Checksums-Sha256"]]
    return trees[0], files


def upstream(version):
    """The upstream part of a Debian version: no epoch, no revision."""
    return version.split(":", 1)[-1].rsplit("-", 1)[0]


def mingw_text(component_id):
    """The paragraphs of the MinGW-w64 packages' copyright file that cover the
    runtime or winpthreads, and the licences they name."""
    path = os.path.join(TOOLCHAIN_DOC, "mingw-w64-x86-64-dev", "copyright")
    with open(path, encoding="utf-8") as f:
        doc = dep5.Copyright(f, strict=False)
    wanted = []
    for paragraph in doc.all_files_paragraphs():
        patterns = paragraph.files
        if component_id == "winpthreads":
            take = any(p.startswith("mingw-w64-libraries/winpthreads/") and "/tests" not in p for p in patterns)
        else:
            take = patterns == ("*",) or any(p.startswith("mingw-w64-crt/") for p in patterns)
        if take:
            wanted.append(paragraph)
    if not wanted:
        fail(path + " has no paragraph for " + component_id)
    standalone = {p.license.synopsis: p.license.text for p in doc.all_license_paragraphs()}
    parts = ["From " + path + ":"]
    named = []
    for paragraph in wanted:
        parts.append("\nFiles: " + " ".join(paragraph.files) + "\nCopyright: " +
                     "\n           ".join(paragraph.copyright.splitlines()) + "\nLicense: " + paragraph.license.synopsis)
        if paragraph.license.text:
            parts.append(paragraph.license.text)
        elif paragraph.license.synopsis not in named:
            named.append(paragraph.license.synopsis)
    for name in named:
        for single in re.split(r" and | or ", name):
            if single in standalone and standalone[single]:
                parts.append("\nLicense " + single + ":\n" + standalone[single])
    return "\n".join(parts) + "\n"


def gcc_text():
    """GCC's statement of which runtime libraries carry the runtime exception,
    the exception itself, and the GPL it is an exception to."""
    path = os.path.join(TOOLCHAIN_DOC, "gcc-mingw-w64-base", "copyright")
    text = read(path)
    start = text.find("GCC is Copyright")
    listing = text.find("(included in this file):", text.find("The following runtime libraries are licensed"))
    listing_end = text.find("\n\n", listing + len("(included in this file):\n\n"))
    exception = text.find("GCC RUNTIME LIBRARY EXCEPTION")
    exception_end = text.find("requirements of the license of GCC.", exception)
    if min(start, listing, listing_end, exception, exception_end) < 0 or "- libssp" not in text[start:listing_end]:
        fail(path + " no longer reads as expected: its runtime library exception was not found")
    libraries = text[start:listing_end].rstrip()
    exception_text = text[exception:exception_end + len("requirements of the license of GCC.")]
    return ("From " + path + ":\n\n" + libraries + "\n\n" + exception_text + "\n\n" +
            "The GNU General Public License, version 3, from " + GPL3 + ":\n\n" + read(GPL3))


# --- notices ----------------------------------------------------------------

def notices(args):
    linked = linked_files(args.map)
    build = os.path.realpath(args.build)
    prefix_lib = os.path.realpath(os.path.join(args.deps, "prefix", "lib"))
    pins = pinned_versions(args.deps)
    components = []
    unclaimed = []

    # The program's own archives and objects.
    outside = []
    for f in linked:
        full = os.path.realpath(os.path.join(build, f))
        if full.startswith(build + os.sep):
            continue
        outside.append(f)

    by_archive = {}
    for c in PINNED:
        for a in c["archives"]:
            by_archive[os.path.join(prefix_lib, a)] = c
    pinned_used = {}
    rest = []
    for f in outside:
        c = by_archive.get(os.path.realpath(f))
        if c:
            pinned_used.setdefault(c["id"], []).append(os.path.basename(f))
        else:
            rest.append(f)
    for c in PINNED:
        if c["id"] not in pinned_used:
            continue
        if c["source"] not in pins:
            fail(c["source"] + " has no pin in " + os.path.join(args.deps, "prefix", "built-from.txt"))
        version = pins[c["source"]]
        tree, source_files = pinned_source(args.deps, c["source"], version)
        texts = []
        for name in c["files"]:
            path = os.path.join(tree, name)
            if not os.path.isfile(path):
                fail("no licence file " + path)
            texts.append({"from": os.path.relpath(path, os.path.dirname(tree)), "text": read(path)})
        source = {"package": c["source"], "version": version, "files": source_files}
        if c["source"] + " patches" in pins:
            source["patches"] = patch_files(pins[c["source"] + " patches"])
        components.append({"id": c["id"], "name": c["name"], "version": upstream(version), "license": c["license"],
                           "linked": sorted(set(pinned_used[c["id"]])), "source": source, "texts": texts})

    packages = owners(rest)
    taken = {}
    for f in rest:
        package = packages.get(f)
        for c in TOOLCHAIN:
            if package in c["packages"] and c["match"](os.path.normpath(f)):
                taken.setdefault(c["id"], {}).setdefault(package, []).append(os.path.basename(f))
                break
        else:
            unclaimed.append(f + (" (from " + package + ")" if package else " (from no Debian package)"))
    if unclaimed:
        fail("linked into the exe but of no component the notices know:\n  " + "\n  ".join(unclaimed))
    for c in TOOLCHAIN:
        if c["id"] not in taken:
            continue
        debs = [installed(p) for p in sorted(taken[c["id"]])]
        if c["id"] == "libssp":
            # One of the runtime libraries that GCC's entry lists; its licence is given there once.
            text = ("libssp is one of the GCC runtime libraries that the entry above lists, under the GNU General\n"
                    "Public License, version 3 or later, with version 3.1 of the GCC Runtime Library Exception;\n"
                    "both texts are in that entry.\n")
        elif c["id"] in ("mingw-w64-runtime", "winpthreads"):
            text = mingw_text(c["id"])
        else:
            text = gcc_text()
        components.append({"id": c["id"], "name": c["name"], "version": upstream(debs[0]["version"]).split("+")[0],
                           "license": c["license"],
                           "linked": sorted({n for names in taken[c["id"]].values() for n in names}),
                           "source": {"package": debs[0]["sourcePackage"], "version": debs[0]["sourceVersion"],
                                      "debs": debs},
                           "texts": [{"from": debs[0]["package"] + "'s copyright", "text": text}]})

    order = [c["id"] for c in PINNED + TOOLCHAIN]
    components.sort(key=lambda c: order.index(c["id"]))
    out = ["Third-party software in reelkite.exe " + args.version, RULE, "",
           "reelkite.exe is linked statically and so holds these components. Each",
           "is named with its version and the source it was built from, and followed",
           "by its licence, as that source carries it.", ""]
    for c in components:
        out.append("  " + heading(c))
    out.append("")
    for c in components:
        out += [RULE, heading(c), source_line(c), "Licence: " + c["license"], "Linked: " + ", ".join(c["linked"]), RULE, ""]
        for t in c["texts"]:
            out += ["[" + t["from"] + "]", "", t["text"].rstrip("\n"), ""]
    with open(args.notices, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out).rstrip("\n") + "\n")
    with open(args.components, "w", encoding="utf-8") as f:
        json.dump({"version": args.version,
                   "components": [{k: v for k, v in c.items() if k != "texts"} for c in components]},
                  f, indent=2, sort_keys=True)
        f.write("\n")


def heading(c):
    return c["name"] + " " + c["version"]


def source_line(c):
    s = c["source"]
    line = "Source: Debian source package " + s["package"] + " " + s["version"]
    if "debs" in s:
        line += ", installed as " + ", ".join(d["package"] + " " + d["version"] for d in s["debs"])
    if s.get("patches"):
        line += ", patched with " + ", ".join(p["file"] for p in s["patches"])
    return line


# --- SBOM -------------------------------------------------------------------

def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def sbom(args):
    with open(args.components, encoding="utf-8") as f:
        made = json.load(f)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        fail("SOURCE_DATE_EPOCH is not set")
    created = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    exe_hash = sha256(args.exe)
    version = made["version"]
    name = "reelkite-" + version
    program = spdx_id("reelkite")
    packages = [{
        "SPDXID": program, "name": "reelkite", "versionInfo": version,
        "packageFileName": "reelkite.exe", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": exe_hash}],
        "licenseConcluded": "MIT", "licenseDeclared": "MIT", "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": program}]
    extracted = []
    for c in made["components"]:
        s = c["source"]
        ident = spdx_id(c["id"])
        if "files" in s:
            main = next(f for f in s["files"] if f["file"].endswith(".dsc"))
            location = "https://deb.debian.org/debian/pool/main/" + pool(s["package"]) + "/" + main["file"]
            checksums = [{"algorithm": "SHA256", "checksumValue": main["sha256"]}]
            comment = "Built from the Debian source package " + s["package"] + " " + s["version"] + ": " + \
                "; ".join(f["file"] + " SHA256 " + f["sha256"] for f in s["files"])
            for patch in s.get("patches", []):
                comment += "; patched with " + patch["file"] + " SHA256 " + patch["sha256"]
            purl = "pkg:deb/debian/" + quote(s["package"], safe="") + "@" + quote(s["version"], safe="") + "?arch=source"
            file_name = main["file"]
        else:
            deb = s["debs"][0]
            location = "https://deb.debian.org/debian/pool/main/" + pool(s["package"]) + "/" + deb["file"]
            checksums = [{"algorithm": "SHA256", "checksumValue": deb["sha256"]}]
            comment = "Linked from the Debian packages " + "; ".join(
                d["package"] + " " + d["version"] + " (" + d["file"] + " SHA256 " + d["sha256"] + ")" for d in s["debs"]) + \
                ", of the source package " + s["package"] + " " + s["version"] + "."
            purl = "pkg:deb/debian/" + quote(deb["package"], safe="") + "@" + quote(deb["version"], safe="") + \
                "?arch=" + deb["architecture"]
            file_name = deb["file"]
        packages.append({
            "SPDXID": ident, "name": c["name"], "versionInfo": c["version"], "packageFileName": file_name,
            "downloadLocation": location, "filesAnalyzed": False, "checksums": checksums,
            "sourceInfo": comment, "licenseConcluded": c["license"], "licenseDeclared": c["license"],
            "copyrightText": "NOASSERTION", "primaryPackagePurpose": "LIBRARY",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": purl}],
        })
        relationships.append({"spdxElementId": program, "relationshipType": "STATIC_LINK", "relatedSpdxElement": ident})
        for ref in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", c["license"]):
            if all(e["licenseId"] != ref for e in extracted):
                extracted.append({"licenseId": ref, "name": c["name"],
                                  "extractedText": "The licences of " + c["name"] + " are given in full in "
                                  "THIRD-PARTY-NOTICES.txt, from its Debian package's copyright file."})
    document = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT", "name": name,
        "documentNamespace": "https://spdx.org/spdxdocs/" + name + "-" +
        str(uuid.uuid5(uuid.NAMESPACE_URL, "reelkite.exe:" + exe_hash)),
        "creationInfo": {"created": created, "creators": ["Tool: reelkite packaging/windows/components.py"]},
        "packages": packages, "relationships": relationships,
    }
    if extracted:
        document["hasExtractedLicensingInfos"] = extracted
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        json.dump(document, f, indent=2, ensure_ascii=False)
        f.write("\n")


def pool(source):
    return (source[:4] if source.startswith("lib") else source[0]) + "/" + source


# --- check ------------------------------------------------------------------

def check(args):
    with open(args.components, encoding="utf-8") as f:
        made = json.load(f)
    text = read(args.notices).replace("\r\n", "\n")
    problems = []
    ids = {c["id"] for c in made["components"]}
    for needed in [c["id"] for c in PINNED] + ["mingw-w64-runtime", "winpthreads", "gcc-runtime"]:
        if needed not in ids:
            problems.append("the exe holds no " + needed + ", or the components missed it")
    for c in made["components"]:
        entry = RULE + "\n" + heading(c) + "\n" + source_line(c) + "\n"
        if entry not in text:
            problems.append("the notices have no entry for " + heading(c))
    pins = pinned_versions(args.deps)
    with open(args.sbom, encoding="utf-8") as f:
        document = json.load(f)
    if document.get("spdxVersion") != "SPDX-2.3":
        problems.append("the SBOM is not SPDX 2.3")
    listed = {p["name"]: p for p in document.get("packages", [])}
    if listed.get("reelkite", {}).get("versionInfo") != made["version"]:
        problems.append("the SBOM's reelkite is not version " + made["version"])
    for c in made["components"]:
        p = listed.get(c["name"])
        if not p:
            problems.append("the SBOM has no " + c["name"])
            continue
        if p["versionInfo"] != c["version"] or p["licenseDeclared"] != c["license"]:
            problems.append("the SBOM's " + c["name"] + " disagrees with the components")
        pin = next((x for x in PINNED if x["id"] == c["id"]), None)
        if pin:
            if c["source"]["version"] != pins.get(pin["source"]) or c["version"] != upstream(pins[pin["source"]]):
                problems.append(c["name"] + " " + c["source"]["version"] + " is not the pinned " + str(pins.get(pin["source"])))
            if ("Debian source package " + pin["source"] + " " + pins[pin["source"]] + ":") not in p["sourceInfo"]:
                problems.append("the SBOM's " + c["name"] + " names no pinned source")
            for patch in pins.get(pin["source"] + " patches", []):
                if patch not in p["sourceInfo"]:
                    problems.append("the SBOM's " + c["name"] + " misses its patch " + patch)
            if not re.fullmatch(r"[0-9a-f]{64}", p["checksums"][0]["checksumValue"]):
                problems.append("the SBOM's " + c["name"] + " has no source hash")
    if problems:
        fail("\n  ".join(["the release's notices or SBOM are wrong:"] + problems))
    print("notices: " + ", ".join(heading(c) for c in made["components"]))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    n = sub.add_parser("notices")
    for option in ("--map", "--deps", "--build", "--version", "--notices", "--components"):
        n.add_argument(option, required=True)
    s = sub.add_parser("sbom")
    for option in ("--components", "--exe", "--out"):
        s.add_argument(option, required=True)
    c = sub.add_parser("check")
    for option in ("--components", "--notices", "--sbom", "--deps"):
        c.add_argument(option, required=True)
    args = parser.parse_args()
    {"notices": notices, "sbom": sbom, "check": check}[args.command](args)


if __name__ == "__main__":
    main()
