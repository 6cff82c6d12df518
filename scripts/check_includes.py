#!/usr/bin/env python3
"""Fails on an #include that the package map (docs/PACKAGES.md) does not allow.

The map's tables are the rule: this script only reads them. A file belongs
to the longest package path that prefixes its own path; a package may
include itself, the packages of its line's third column, and in test files
also those of the fourth. Sections are tiers, lowest first: a line may only
name packages of its own tier or lower ones.
"""

import os
import re
import subprocess
import sys

MAP = "docs/PACKAGES.md"
SOURCES = ("*.h", "*.hpp", "*.cpp", "*.cc", "*.c", "*.inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TEST_FILE = re.compile(r"(^|/)(testing|bench|testdata)/|_test\.(cpp|h)$|_bench\.cpp$|_fixture\.h$")
NAME = re.compile(r"`([^`]+)`")


class Package:
    def __init__(self, path, tier, tier_name, line, uses, test_uses):
        self.path, self.tier, self.tier_name, self.line = path, tier, tier_name, line
        self.uses, self.test_uses = uses, test_uses


def read_map(root):
    """The packages of the map by path, and the map's own faults."""
    packages, faults = {}, []
    tier, tier_name = -1, None
    with open(os.path.join(root, MAP), encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            if text.startswith("## "):
                tier, tier_name = tier + 1, text[3:].strip()
                continue
            cells = [c.strip() for c in text.strip().split("|")]
            # "| `path` | what | uses | test uses |" splits into six cells.
            if len(cells) != 6 or not cells[1].startswith("`") or tier < 0:
                continue
            path = NAME.fullmatch(cells[1])
            if not path:
                faults.append(f"{MAP}:{number}: the first column must be one `path`")
                continue
            path = path.group(1)
            if path in packages:
                faults.append(f"{MAP}:{number}: {path} has a line already ({MAP}:{packages[path].line})")
            packages[path] = Package(path, tier, tier_name, number, set(NAME.findall(cells[3])),
                                     set(NAME.findall(cells[4])))
    for p in packages.values():
        for used in sorted(p.uses | p.test_uses):
            q = packages.get(used)
            if q is None:
                faults.append(f"{MAP}:{p.line}: {p.path} names {used}, which has no line")
            elif q.tier > p.tier:
                faults.append(f"{MAP}:{p.line}: {p.path} ({p.tier_name}) may not use {used}: "
                              f"it sits in a higher tier ({q.tier_name})")
    return packages, faults


def package_of(packages, path):
    best = None
    for p in packages:
        if (path == p or path.startswith(p + "/")) and (best is None or len(p) > len(best)):
            best = p
    return best


def main():
    root = subprocess.check_output(["git", "rev-parse", "--show-toplevel"], text=True).strip()
    os.chdir(root)
    packages, faults = read_map(root)
    tops = {p.split("/")[0] for p in packages}
    files = subprocess.check_output(["git", "ls-files", "--cached", "--others", "--exclude-standard", "--", *SOURCES],
                                    text=True).split()
    used = set()
    for name in files:
        if not os.path.exists(name):
            continue  # deleted in the work tree
        owner = package_of(packages, name)
        if owner is None:
            faults.append(f"{name}: belongs to no package of {MAP}: give its directory a line")
            continue
        pkg = packages[owner]
        test = bool(TEST_FILE.search(name))
        with open(name, encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                if not m or m.group(1).split("/")[0] not in tops or "/" not in m.group(1):
                    continue  # a system, third-party or same-directory header
                target = package_of(packages, m.group(1))
                if target is None:
                    faults.append(f'{name}:{number}: #include "{m.group(1)}" is in no package of {MAP}')
                    continue
                if target == owner:
                    continue
                if target in pkg.uses or (test and target in pkg.test_uses):
                    used.add((owner, target))
                    continue
                rule = f"{MAP}:{pkg.line}: {owner} may include " + (
                    " ".join(sorted(pkg.uses)) or "no other package")
                if target in pkg.test_uses:
                    rule += f"; {target} in test files only"
                faults.append(f'{name}:{number}: #include "{m.group(1)}": {owner} may not use {target} ({rule})')
    for p in packages.values():
        for target in sorted((p.uses | p.test_uses)):
            if (p.path, target) not in used:
                print(f"includes: note: {MAP}:{p.line}: {p.path} names {target} but includes nothing of it",
                      file=sys.stderr)
    if faults:
        print("includes: the package map does not allow these:", file=sys.stderr)
        for fault in faults:
            print("  " + fault, file=sys.stderr)
        print(f"fix the include, or change the package's line in {MAP} if the design changes", file=sys.stderr)
        return 1
    print(f"includes: {len(files)} files follow {MAP} ({len(packages)} packages)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
