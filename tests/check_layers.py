#!/usr/bin/env python3
"""Checks the include layers of the program's sources.

Layers, from the bottom: the app's base files and config, i18n, processing
(its readers/ and writers/ with it), then ui and cli on top. In
src/app/processing and src/app/ui no file includes one of a higher layer,
and no two parts include each other (a part is a file pair: name.h with
name.cpp). Prints each fault and exits 1 when there is one.

  python3 tests/check_layers.py [SOURCE_ROOT]   (default: ../src from here)
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src"))

# (layer, path prefix below src/), the most specific prefix first.
LAYERS = [
    (0, "app/config/"),
    (1, "app/i18n/"),
    (2, "app/processing/"),
    (3, "app/ui/"),
    (3, "cli/"),
    (0, "app/"),
]
CHECKED = ("app/processing/", "app/ui/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    for layer, prefix in LAYERS:
        if rel.startswith(prefix):
            return layer
    return None


def part_of(rel):
    return os.path.splitext(rel)[0]


def sources():
    for base, _, names in os.walk(ROOT):
        for name in names:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(base, name)
                yield os.path.relpath(path, ROOT).replace(os.sep, "/"), path


def main():
    faults = []
    includes = {}  # part -> {included part: the including file}
    for rel, path in sources():
        if not rel.startswith(CHECKED):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            if not os.path.exists(os.path.join(ROOT, target)):
                continue  # generated or not ours
            if layer_of(target) is not None and layer_of(target) > layer_of(rel):
                faults.append(f"{rel} includes {target}, of a higher layer")
            if part_of(target) != part_of(rel):
                includes.setdefault(part_of(rel), {})[part_of(target)] = rel
    for part, targets in sorted(includes.items()):
        for target, by in sorted(targets.items()):
            back = includes.get(target, {}).get(part)
            if back and part < target:
                faults.append(f"{part} and {target} include each other ({by}; {back})")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
