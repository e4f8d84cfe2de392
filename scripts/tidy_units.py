#!/usr/bin/env python3
"""Chooses the translation units that scripts/tidy.sh checks, and keeps the
record of the last full pass (.ci/names-checked).

The naming check's verdict on a unit depends only on clang-tidy and its
arguments, on .clang-tidy, on the unit's compile command and on the files the unit
reads. A full pass records a digest of each unit's command and of the
content of every file of the source or build folder that the unit read
(the build's dependency lists, ninja -t deps), with the .clang-tidy files
above them. A later check then looks only at the units whose digest
differs: a changed command, a changed file read, a new unit, a unit with no
dependency list. The digests leave the folders' paths out, so they hold in
any clone, after a rebase, in a shallow clone.

Anything it cannot tell that way makes the check a full one: no record,
another clang-tidy or other arguments, a change of the root .clang-tidy, a
build that is not Ninja or has no dependency lists.

  tidy_units.py choose <root> <build> <out> <full|auto> <tidy> [--list]
      writes <out>/compile_commands.json with the units to check and
      <out>/record, the record of the tree as it is before the check; says
      which mode ran; --list also prints the units. <tidy> is clang-tidy's
      version and arguments.
  tidy_units.py record <root> <out>
      puts <out>/record in place after a pass (a full one, or one over the
      units whose digest differed: the others passed as they stand).
"""

import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

RECORD = ".ci/names-checked"
UNIT_DIRS = re.compile(r"(rurov-[a-z]+|apps|tools|bench|testing)/")


class Full(Exception):
    """The reason a full check is needed."""


class Tree:
    """The source and build folders, and the digests of their files."""

    def __init__(self, root, build):
        self.root = root
        self.build = build
        self.hashes = {}

    def name(self, path):
        """A path without the folders' own paths; None outside both."""
        for folder, token in ((self.build, "@BUILD@"), (self.root, "@SOURCE@")):
            if path == folder or path.startswith(folder + os.sep):
                return token + path[len(folder):]
        return None

    def file_hash(self, path):
        if path not in self.hashes:
            try:
                with open(path, "rb") as f:
                    self.hashes[path] = hashlib.sha1(f.read()).hexdigest()
            except OSError:
                self.hashes[path] = "missing"
        return self.hashes[path]

    def config(self, tidy):
        """What every verdict depends on: clang-tidy, its arguments and the
        root .clang-tidy."""
        text = tidy + "\n" + self.file_hash(os.path.join(self.root, ".clang-tidy"))
        return hashlib.sha1(text.encode()).hexdigest()[:16]


def load_units(tree):
    """The units under the checked folders: source path relative to the
    root -> its compile database entries."""
    with open(os.path.join(tree.build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    units = {}
    for entry in entries:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        rel = os.path.relpath(path, tree.root)
        if UNIT_DIRS.match(rel):
            units.setdefault(rel, []).append(entry)
    return units


def arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def object_of(entry, build):
    args = arguments(entry)
    for i, arg in enumerate(args):
        out = None
        if arg == "-o" and i + 1 < len(args):
            out = args[i + 1]
        elif arg.startswith("-o") and len(arg) > 2:
            out = arg[2:]
        if out is not None:
            return os.path.relpath(os.path.normpath(os.path.join(entry["directory"], out)), build)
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


def unit_digest(tree, entries, deps):
    """The digest of all that decides the unit's verdict, or None when its
    dependency list is missing."""
    parts = []
    read = set()
    for entry in entries:
        command = " ".join(arguments(entry)) + "\t" + entry["directory"]
        parts.append(command.replace(tree.build, "@BUILD@").replace(tree.root, "@SOURCE@"))
        obj = object_of(entry, tree.build)
        if obj is None or obj not in deps:
            return None
        read |= deps[obj]
    folders = set()
    for path in sorted(read):
        name = tree.name(path)
        if name is not None:
            parts.append(f"{name} {tree.file_hash(path)}")
            folders.add(os.path.dirname(path))
    # The .clang-tidy files that apply to what it read, below the root's.
    configs = set()
    for folder in folders:
        while folder.startswith(tree.root + os.sep):
            configs.add(os.path.join(folder, ".clang-tidy"))
            folder = os.path.dirname(folder)
    for path in sorted(configs):
        if os.path.exists(path):
            parts.append(f"{tree.name(path)} {tree.file_hash(path)}")
    return hashlib.sha1("\n".join(parts).encode()).hexdigest()[:16]


def read_record(root):
    path = os.path.join(root, RECORD)
    if not os.path.isfile(path):
        raise Full(f"{RECORD} is missing")
    fields, digests = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition(" ")
            if key == "config":
                fields[key] = value
            else:
                digests[value] = key
    return fields, digests


def choose(tree, tidy, digests):
    """The units to check incrementally, or Full."""
    fields, recorded = read_record(tree.root)
    if fields.get("config") != tree.config(tidy):
        raise Full("clang-tidy, its arguments or .clang-tidy changed")
    return sorted(rel for rel, digest in digests.items()
                  if digest is None or recorded.get(rel) != digest)


def record_text(tree, tidy, digests):
    lines = [
        "# Written by scripts/tidy.sh --full or --record when every name passed:",
        "# a digest of clang-tidy, its arguments and .clang-tidy, then each",
        "# translation unit's (its compile command and the content of every file",
        "# it read). scripts/tidy.sh checks only the units whose digest differs.",
        f"config {tree.config(tidy)}",
    ]
    lines += [f"{digest} {rel}" for rel, digest in sorted(digests.items()) if digest]
    return "\n".join(lines) + "\n"


def main_choose(tree, out, mode, tidy, listing):
    units = load_units(tree)
    chosen = sorted(units)
    digests = None
    try:
        # Taken before the check reads anything, so that the record never
        # claims a file changed while the check ran.
        deps = ninja_deps(tree.build)
        digests = {rel: unit_digest(tree, entries, deps) for rel, entries in units.items()}
        with open(os.path.join(out, "record"), "w", encoding="utf-8") as f:
            f.write(record_text(tree, tidy, digests))
    except Full as e:
        reason = e
    if mode == "full":
        said = "full (asked for)"
    elif digests is None:
        said = f"full ({reason})"
    else:
        try:
            chosen = choose(tree, tidy, digests)
            said = "what changed since the last full pass"
        except Full as e:
            said = f"full ({e})"
    entries = [e for rel in chosen for e in units[rel]]
    with open(os.path.join(out, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(entries, f)
    print(f"tidy.sh: {said}: {len(chosen)} of {len(units)} translation units")
    if listing:
        for rel in chosen:
            print(rel)


def main_record(root, out):
    source = os.path.join(out, "record")
    if not os.path.isfile(source):
        print(f"tidy.sh: {RECORD} is left as it is: the build folder has no dependency lists")
        return
    path = os.path.join(root, RECORD)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(source, path)
    print(f"tidy.sh: {RECORD} records this pass: commit it")


def main(argv):
    if len(argv) >= 7 and argv[1] == "choose":
        tree = Tree(os.path.realpath(argv[2]), os.path.realpath(argv[3]))
        main_choose(tree, argv[4], argv[5], argv[6], "--list" in argv[7:])
    elif len(argv) == 4 and argv[1] == "record":
        main_record(os.path.realpath(argv[2]), argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    # `tidy.sh --list | head` ends quietly.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main(sys.argv)
