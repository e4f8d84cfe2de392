#!/usr/bin/env python3
"""The naming check's choice of translation units (scripts/tidy.sh) on a small
project of its own: a git repository with two libraries, one header shared
by two of the three units, built with CMake and Ninja. The real scripts and
.clang-tidy are copied in.

  tidy_test.py <source root>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]

FILES = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_library(one STATIC rurov-one/src/first.cpp rurov-one/src/second.cpp)
target_include_directories(one PUBLIC rurov-one/include)
add_library(two STATIC rurov-two/src/third.cpp)
""",
    "rurov-one/include/shared.hpp": """#pragma once
namespace fixture {
inline int shared_count = 0;
}
""",
    "rurov-one/src/first.cpp": """#include "shared.hpp"
namespace fixture {
int first() { return shared_count; }
}
""",
    "rurov-one/src/second.cpp": """#include "shared.hpp"
namespace fixture {
int second() { return shared_count + 1; }
}
""",
    "rurov-two/src/third.cpp": """namespace fixture {
int third() { return 3; }
}
""",
    ".gitignore": "build/\n",
}
SINCE = r"tidy\.sh: what changed since the last full pass: "
FIRST = "rurov-one/src/first.cpp"
SECOND = "rurov-one/src/second.cpp"
THIRD = "rurov-two/src/third.cpp"


def main():
    for tool in ("clang-tidy-16", "run-clang-tidy-16", "ninja", "cmake", "git"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing")
            sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="rurov-tidy-test-") as tmp:
        Fixture(tmp).run()
    print("ok")


class Fixture:
    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "repo")
        self.build = os.path.join(self.dir, "build")
        self.env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
                        GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org",
                        GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.org",
                        RUROV_TIDY_JOBS="2")

    def sh(self, *args, ok=True):
        out = subprocess.run(args, cwd=self.dir, env=self.env, capture_output=True, text=True,
                             check=False)
        if ok and out.returncode != 0:
            sys.exit(f"{' '.join(args)} failed ({out.returncode}):\n{out.stdout}{out.stderr}")
        return out

    def write(self, path, text):
        full = os.path.join(self.dir, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def append(self, path, text):
        with open(os.path.join(self.dir, path), "a", encoding="utf-8") as f:
            f.write(text)

    def commit(self, message):
        self.sh("git", "add", "-A")
        self.sh("git", "commit", "-q", "-m", message)

    def tidy(self, *args, ok=True):
        return self.sh("scripts/tidy.sh", *args, self.build, ok=ok)

    def expect_list(self, mode, units):
        """tidy.sh --list says `mode` (a pattern) and lists exactly `units`."""
        out = self.tidy("--list").stdout.splitlines()
        said, listed = out[0], out[1:]
        if not re.search(mode, said) or sorted(listed) != sorted(units):
            sys.exit(f"expected /{mode}/ and {sorted(units)}, got:\n" + "\n".join(out))

    def run(self):
        for path, text in FILES.items():
            self.write(path, text)
        for path in ("scripts/tidy.sh", "scripts/tidy_units.py", ".clang-tidy"):
            self.write(path, "")
            shutil.copy2(os.path.join(SOURCE, path), os.path.join(self.dir, path))
        self.sh("git", "init", "-q")
        self.commit("fixture")
        self.sh("cmake", "-S", ".", "-B", self.build, "-G", "Ninja")
        self.sh("cmake", "--build", self.build)
        all_units = [FIRST, SECOND, THIRD]

        self.expect_list(r"full \(\.ci/names-checked is missing\): 3 of 3", all_units)
        record = os.path.join(self.dir, ".ci/names-checked")
        out = self.tidy("--full").stdout
        if "records this pass" not in out or not os.path.exists(record):
            sys.exit("a full pass wrote no record:\n" + out)
        self.commit("record the full pass")
        self.expect_list(SINCE + "0 of 3", [])
        if "0 of 3" not in self.tidy().stdout:
            sys.exit("the check after the record did not check nothing")

        # The record holds in a clone elsewhere, built there.
        clone = os.path.join(os.path.dirname(self.dir), "clone")
        self.sh("git", "clone", "-q", self.dir, clone)
        self.sh("cmake", "-S", clone, "-B", os.path.join(clone, "build"), "-G", "Ninja")
        self.sh("cmake", "--build", os.path.join(clone, "build"))
        out = self.sh(os.path.join(clone, "scripts/tidy.sh"), "--list",
                      os.path.join(clone, "build")).stdout
        if not re.match(SINCE + "0 of 3", out):
            sys.exit("the record did not hold in a clone:\n" + out)

        # A badly named variable in the shared header, not yet committed:
        # both units that include it are checked, and the check fails.
        self.append("rurov-one/include/shared.hpp", "namespace fixture {\n"
                    "inline int BadlyNamed = 0;\n}\n")
        self.expect_list(SINCE + "2 of 3", [FIRST, SECOND])
        out = self.tidy(ok=False)
        if out.returncode == 0 or "BadlyNamed" not in out.stderr:
            sys.exit("the badly named variable passed:\n" + out.stdout + out.stderr)
        # Committing it changes nothing.
        self.commit("a bad name")
        self.expect_list(SINCE + "2 of 3", [FIRST, SECOND])

        # A unit whose compile command changed is checked.
        self.append("CMakeLists.txt", "target_compile_definitions(two PRIVATE FIXTURE_TWO=1)\n")
        self.sh("cmake", "--build", self.build)
        self.expect_list(SINCE + "3 of 3", all_units)
        self.sh("git", "checkout", "--", "CMakeLists.txt")
        self.sh("cmake", "--build", self.build)
        self.expect_list(SINCE + "2 of 3", [FIRST, SECOND])

        # A .clang-tidy below the root concerns the units that read files
        # under it.
        self.write("rurov-two/.clang-tidy", "InheritParentConfig: true\n")
        self.expect_list(SINCE + "3 of 3", all_units)
        os.remove(os.path.join(self.dir, "rurov-two/.clang-tidy"))

        # What it cannot tell makes a full check.
        self.append(".clang-tidy", "# changed\n")
        self.expect_list(r"full \(clang-tidy, its arguments or \.clang-tidy changed\): 3 of 3",
                         all_units)
        self.sh("git", "checkout", "--", ".clang-tidy")

        deps = os.path.join(self.build, ".ninja_deps")
        os.rename(deps, deps + ".away")
        self.expect_list(r"full \(the build folder has no dependency lists", all_units)
        os.rename(deps + ".away", deps)
        self.expect_list(SINCE + "2 of 3", [FIRST, SECOND])

        # The name put right, --record checks the two and records them.
        header = os.path.join(self.dir, "rurov-one/include/shared.hpp")
        with open(header, encoding="utf-8") as f:
            text = f.read()
        self.write("rurov-one/include/shared.hpp", text.replace("BadlyNamed", "badly_named"))
        out = self.tidy("--record").stdout
        if not re.match(SINCE + "2 of 3", out) or "records this pass" not in out:
            sys.exit("--record did not check the two and record:\n" + out)
        self.expect_list(SINCE + "0 of 3", [])


if __name__ == "__main__":
    main()
