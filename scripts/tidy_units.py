#!/usr/bin/env python3
"""Chooses the translation units that scripts/tidy.sh checks, and keeps the
record of the last full pass (.ci/names-checked).

The naming check's verdict on a unit depends only on clang-tidy, on
.clang-tidy, on the unit's compile command and on the files the unit reads.
The record holds the commit a full check passed on, the clang-tidy that
passed it and a digest of every unit's compile command. A later check then
looks only at the units that may judge differently:
  - a unit that is not in the record or whose compile command changed;
  - a unit that reads a file changed since that commit (git diff against it
    and the untracked files), its own source included; what it reads comes
    from the build's dependency lists (ninja -t deps);
  - a unit whose dependency list is missing or stale, or that reads a file
    git does not track (a generated one).
Anything it cannot tell that way makes the check a full one: no record, a
commit this clone lacks, another clang-tidy, a change of .clang-tidy or of
the check's own scripts, a build that is not Ninja, git unavailable.

  tidy_units.py choose <root> <build> <out> <full|auto> <tidy version> [--list]
      writes <out>/compile_commands.json with the units to check and says
      which mode ran; --list also prints the units.
  tidy_units.py record <root> <build> <tidy version>
      writes the record for HEAD when the work tree holds no change.
"""

import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

RECORD = ".ci/names-checked"
# A change of these can change every verdict.
CHECK_FILES = {"scripts/tidy.sh", "scripts/tidy_units.py"}
UNIT_DIRS = re.compile(r"(rurov-[a-z]+|apps|tools|bench|testing)/")


class Full(Exception):
    """The reason a full check is needed."""


def git(root, *args):
    try:
        out = subprocess.run(["git", "-C", root, *args], capture_output=True, text=True,
                             check=False)
    except OSError as e:
        raise Full(f"git is not available ({e.strerror})") from e
    if out.returncode != 0:
        raise Full(f"git {args[0]} failed: {out.stderr.strip()}")
    return out.stdout


def load_units(root, build):
    """The units under the checked folders: source path relative to the
    root -> its compile database entries."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    units = {}
    for entry in entries:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        rel = os.path.relpath(path, root)
        if UNIT_DIRS.match(rel) and not rel.startswith(".."):
            units.setdefault(rel, []).append(entry)
    return units


def arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def digest(entries, root, build):
    """The unit's compile commands with the source and build folders taken
    out, so that every clone of the same tree gives the same digest."""
    text = "\n".join(
        " ".join(arguments(e)) + "\t" + e["directory"] for e in entries)
    text = text.replace(build, "@BUILD@").replace(root, "@SOURCE@")
    return hashlib.sha1(text.encode()).hexdigest()[:16]


def object_of(entry, build):
    args = arguments(entry)
    for i, arg in enumerate(args):
        if arg == "-o" and i + 1 < len(args):
            path = os.path.normpath(os.path.join(entry["directory"], args[i + 1]))
            return os.path.relpath(path, build)
        if arg.startswith("-o") and len(arg) > 2:
            path = os.path.normpath(os.path.join(entry["directory"], arg[2:]))
            return os.path.relpath(path, build)
    return None


def ninja_deps(build):
    """Object (relative to the build folder) -> the files it read, absolute;
    objects whose list is stale are left out."""
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        raise Full("the build folder is not a Ninja build")
    try:
        out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True,
                             text=True, check=False)
    except OSError as e:
        raise Full(f"ninja is not available ({e.strerror})") from e
    if out.returncode != 0:
        raise Full("ninja -t deps failed")
    deps = {}
    current = None
    for line in out.stdout.splitlines():
        if not line:
            current = None
        elif line.startswith(" "):
            if current is not None:
                current.add(os.path.normpath(os.path.join(build, line.strip())))
        else:
            name, _, state = line.partition(": #deps")
            current = None
            if state.rstrip().endswith("(VALID)"):
                current = deps.setdefault(os.path.normpath(name), set())
    if not deps:
        raise Full("the build folder has no dependency lists (build it first)")
    return deps


def read_record(root):
    path = os.path.join(root, RECORD)
    if not os.path.isfile(path):
        raise Full(f"{RECORD} is missing")
    commit, tidy, digests = None, None, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition(" ")
            if key == "commit":
                commit = value
            elif key == "clang-tidy":
                tidy = value
            else:
                digests[value] = key
    if not commit or not re.fullmatch(r"[0-9a-f]{40}", commit):
        raise Full(f"{RECORD} names no commit")
    return commit, tidy, digests


def changed_files(root, commit):
    try:
        git(root, "cat-file", "-e", f"{commit}^{{commit}}")
    except Full as e:
        raise Full(f"commit {commit[:12]} of {RECORD} is not in this clone") from e
    changed = set(git(root, "diff", "--name-only", "--no-renames", commit).splitlines())
    changed |= set(git(root, "ls-files", "--others", "--exclude-standard").splitlines())
    return changed


def choose(root, build, tidy, units):
    """The units to check incrementally, or Full."""
    commit, recorded_tidy, digests = read_record(root)
    if recorded_tidy != tidy:
        raise Full(f"the record was made by {recorded_tidy}, this is {tidy}")
    changed = changed_files(root, commit)
    for path in sorted(changed):
        if os.path.basename(path) == ".clang-tidy" or path in CHECK_FILES:
            raise Full(f"{path} changed")
    tracked = set(git(root, "ls-files").splitlines())
    deps = ninja_deps(build)
    prefix = root + os.sep
    chosen = []
    for rel, entries in units.items():
        if digests.get(rel) != digest(entries, root, build):
            chosen.append(rel)
            continue
        read = set()
        for entry in entries:
            obj = object_of(entry, build)
            if obj is None or obj not in deps:
                read = None
                break
            read |= deps[obj]
        if read is None or rel in changed:
            chosen.append(rel)
            continue
        for path in read:
            if path.startswith(prefix):
                inside = path[len(prefix):]
                if inside in changed or inside not in tracked:
                    chosen.append(rel)
                    break
    return commit, sorted(chosen)


def main_choose(root, build, out, mode, tidy, listing):
    units = load_units(root, build)
    chosen = sorted(units)
    if mode == "full":
        said = "full (asked for)"
    else:
        try:
            commit, chosen = choose(root, build, tidy, units)
            said = f"changes since {commit[:12]}"
        except Full as e:
            said = f"full ({e})"
    entries = [e for rel in chosen for e in units[rel]]
    with open(os.path.join(out, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(entries, f)
    print(f"tidy.sh: {said}: {len(chosen)} of {len(units)} translation units")
    if listing:
        for rel in chosen:
            print(rel)


def main_record(root, build, tidy):
    dirty = [line for line in git(root, "status", "--porcelain").splitlines()
             if line[3:] != RECORD]
    if dirty:
        print(f"tidy.sh: the work tree has changes, so {RECORD} is left as it is "
              "(commit them and run --full again)")
        return
    head = git(root, "rev-parse", "HEAD").strip()
    units = load_units(root, build)
    lines = [
        "# The naming check (scripts/tidy.sh --full) passed on this commit with this",
        "# clang-tidy; each line after them is a translation unit's compile command",
        "# digest. scripts/tidy.sh then checks only the units that differ from here.",
        f"commit {head}",
        f"clang-tidy {tidy}",
    ]
    lines += [f"{digest(units[rel], root, build)} {rel}" for rel in sorted(units)]
    os.makedirs(os.path.dirname(os.path.join(root, RECORD)), exist_ok=True)
    with open(os.path.join(root, RECORD), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"tidy.sh: {RECORD} now names {head[:12]}: commit it")


def main(argv):
    if len(argv) >= 7 and argv[1] == "choose":
        root, build = os.path.realpath(argv[2]), os.path.realpath(argv[3])
        main_choose(root, build, argv[4], argv[5], argv[6], "--list" in argv[7:])
    elif len(argv) == 5 and argv[1] == "record":
        main_record(os.path.realpath(argv[2]), os.path.realpath(argv[3]), argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
