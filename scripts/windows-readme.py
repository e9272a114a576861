#!/usr/bin/env python3
"""Writes the README of the Windows package from its template
(packaging/README-windows.txt), filling in, for every DLL, the name the host
shows, what the module does (packaging/modules.txt) and its pins, taken from
`othost info --json` of the built libraries, and the SHA-256 sum of every
DLL. The text has Windows line ends.

Usage: windows-readme.py VERSION INFO.jsonl SHA256SUMS OUT.txt
(INFO.jsonl: the lines of `othost info --json LIBRARY...`, one per library.)
"""
import json
import os
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGING = os.path.join(HERE, "..", "packaging")
WIDTH = 78

DIRECTIONS = {"DR_IN": "in", "DR_OUT": "out", "DR_SETTING": "setting"}
TYPES = {"DT_AUDIO": "audio", "DT_ENUM": "list", "DT_TEXT": "text", "DT_BOOL": "switch",
         "DT_FLOAT": "number", "DT_INT": "whole number"}


def fail(message):
    sys.exit("windows-readme: " + message)


def descriptions():
    """deliverable name -> what it does, from packaging/modules.txt."""
    texts = {}
    with open(os.path.join(PACKAGING, "modules.txt"), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, colon, text = line.partition(":")
            if not colon or not text.strip():
                fail("packaging/modules.txt:%d: expected NAME: what it does" % number)
            texts[name.strip()] = text.strip()
    return texts


def default_text(pin):
    value = pin.get("default")
    if value is None:
        return ""
    for item in pin.get("items", []):
        if str(item["value"]) == value:
            return item["label"]
    return value


def pin_lines(pins):
    rows = [("pin", "direction", "type", "default")]
    for pin in pins:
        kind = TYPES.get(pin["datatype"], pin["datatype"])
        if "IO_FILE_NAME" in pin.get("flag_names", "").split("|"):
            kind = "file name" + (" (.%s)" % pin["extra"] if pin.get("extra") else "")
        if pin["dsp_index"] is None:
            kind += " (panel)"
        rows.append((pin["name"], DIRECTIONS.get(pin["direction"], pin["direction"]), kind, default_text(pin)))
    widths = [max(len(row[i]) for row in rows) for i in range(3)]
    lines = []
    for row in rows:
        lines.append(("    %-*s  %-*s  %-*s  %s" % (widths[0], row[0], widths[1], row[1], widths[2], row[2], row[3])).rstrip())
    for pin in pins:
        if pin.get("items"):
            items = ", ".join(item["label"] for item in pin["items"])
            lines += textwrap.wrap("%s: %s" % (pin["name"], items), WIDTH, initial_indent="    ",
                                   subsequent_indent="      ")
    return lines


def module_block(library, text):
    file_name = os.path.basename(library["path"])
    lines = ['  %s  shown by the host as "%s"' % (file_name, library["name"])]
    lines += textwrap.wrap(text, WIDTH, initial_indent="    ", subsequent_indent="    ")
    lines += pin_lines(library["pins"])
    return "\n".join(lines)


def main(argv):
    if len(argv) != 5:
        fail("usage: windows-readme.py VERSION INFO.jsonl SHA256SUMS OUT.txt")
    version, info_path, sums_path, out_path = argv[1:]
    texts = descriptions()
    with open(info_path, encoding="utf-8") as f:
        libraries = [json.loads(line) for line in f if line.strip()]
    stems = [os.path.splitext(os.path.basename(lib["path"]))[0] for lib in libraries]
    if sorted(stems) != sorted(texts):
        fail("packaging/modules.txt describes %s; the libraries are %s" % (", ".join(sorted(texts)), ", ".join(sorted(stems))))
    with open(sums_path, encoding="utf-8") as f:
        sums = [line.split() for line in f if line.strip()]
    modules = "\n\n".join(module_block(dict(lib, path=stem + ".dll"), texts[stem]) for lib, stem in zip(libraries, stems))
    sum_lines = "\n".join("  %s\n    %s" % (name, digest) for digest, name in sorted(sums, key=lambda s: s[1]))
    with open(os.path.join(PACKAGING, "README-windows.txt"), encoding="utf-8") as f:
        text = f.read()
    for key, value in (("@VERSION@", version), ("@MODULES@", modules), ("@SUMS@", sum_lines)):
        if key not in text:
            fail("packaging/README-windows.txt has no %s" % key)
        text = text.replace(key, value)
    with open(out_path, "w", encoding="utf-8", newline="\r\n") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
