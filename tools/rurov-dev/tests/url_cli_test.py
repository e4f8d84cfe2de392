#!/usr/bin/env python3
"""Checks `rurov-dev url` and `rurov-dev parse-link` from the outside.

  url_cli_test.py url <rurov-dev> <urltestdata.json>
      Every conformance case whose input and base can be passed as program
      arguments (no NUL, no lone UTF-16 surrogate) must print the expected
      accessors, or {"failure": true}: all of them through `url --batch`,
      every twentieth also as program arguments.
  url_cli_test.py parse-link <rurov-dev>
      A few links with and without RUROV_ALLOW_LOCAL.
"""
import concurrent.futures
import json
import os
import subprocess
import sys

FIELDS = ["href", "protocol", "username", "password", "host", "hostname",
          "port", "pathname", "search", "hash"]
TIMEOUT = 60  # seconds per run; a hang fails the case instead of the whole suite


def argv_safe(text):
    if "\0" in text:
        return None
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:  # lone surrogate
        return None


def run(binary, args, env=None):
    proc = subprocess.run([binary, *args], capture_output=True, timeout=TIMEOUT, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def check_url(binary, table_path):
    with open(table_path, encoding="utf-8") as f:
        table = json.load(f)
    jobs = []
    skipped = 0
    for case in table:
        if not isinstance(case, dict):
            continue
        args = [argv_safe(case["input"])]
        if case.get("base") is not None:
            args.append(argv_safe(case["base"]))
        if any(a is None for a in args):
            skipped += 1
            continue
        if case.get("failure"):
            expected = {"failure": True}
        else:
            expected = {k: case[k] for k in FIELDS}
        jobs.append((case, args, expected))

    # Every case through one `url --batch` process (a process per case costs
    # minutes under the sanitizers); a sample of them also as program
    # arguments, which is how a person calls it.
    lines = "".join(json.dumps({"input": c["input"], "base": c.get("base")}) + "\n"
                    for c, _, _ in jobs)
    proc = subprocess.run([binary, "url", "--batch"], input=lines.encode("utf-8"),
                          capture_output=True, timeout=TIMEOUT * 5)
    # Split on newlines alone: an answer may hold U+2028 and its kin.
    answers = proc.stdout.decode("utf-8", errors="replace").split("\n")
    if answers and answers[-1] == "":
        answers.pop()
    failures = []
    if proc.returncode != 0 or len(answers) != len(jobs):
        failures.append(f"--batch: exit {proc.returncode}, {len(answers)} answers for "
                        f"{len(jobs)} cases: {proc.stderr.decode(errors='replace')}")
        answers = []

    def compare(case, out, expected):
        try:
            got = json.loads(out)
        except ValueError as e:
            return f"{case['input']!r}: output is not JSON ({e}): {out!r}"
        if got != expected or list(got) != list(expected):
            return f"{case['input']!r} base {case.get('base')!r}: got {got}, expected {expected}"
        return None

    for (case, _, expected), out in zip(jobs, answers):
        failure = compare(case, out, expected)
        if failure:
            failures.append("--batch " + failure)

    def one(job):
        case, args, expected = job
        code, out, err = run(binary, ["url", *args])
        if code != 0:
            return f"{case['input']!r}: exit {code}: {err.decode(errors='replace')}"
        return compare(case, out, expected)

    sample = jobs[::20]
    workers = max(2, os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        failures += [f for f in pool.map(one, sample) if f]
    for f in failures:
        print("FAIL", f)
    print(f"{len(jobs) - len(failures)}/{len(jobs)} cases right ({len(sample)} also as arguments), "
          f"{skipped} not passable as arguments")
    if len(jobs) < 550:
        print("FAIL: too few cases ran")
        return 1
    return 1 if failures else 0


def check_parse_link(binary):
    base_env = {k: v for k, v in os.environ.items() if k != "RUROV_ALLOW_LOCAL"}
    cases = [
        # (input, RUROV_ALLOW_LOCAL or None, exit code, output)
        ("  example.com/v ", None, 0, {"url": "https://example.com/v"}),
        ("ftp://localhost/x", None, 1, {"detail": "ftp", "reason": "unsupportedScheme"}),
        ("localhost:8080", None, 1, {"reason": "localAddressBlocked"}),
        ("localhost:8080", "1", 0, {"url": "https://localhost:8080/"}),
        ("localhost:8080", "true", 1, {"reason": "localAddressBlocked"}),
        ("http://[::1]/", "0", 1, {"reason": "localAddressBlocked"}),
        ("\u3000", None, 1, {"reason": "empty"}),
        ("intranet", "1", 1, {"reason": "invalid"}),
    ]
    failures = 0
    for text, allow, code_expected, expected in cases:
        env = dict(base_env)
        if allow is not None:
            env["RUROV_ALLOW_LOCAL"] = allow
        code, out, err = run(binary, ["parse-link", text], env)
        raw_expected = json.dumps(expected, separators=(",", ":"), ensure_ascii=False)
        if code != code_expected or out.decode().strip() != raw_expected:
            failures += 1
            print(f"FAIL {text!r} allow={allow!r}: exit {code}, {out!r} {err!r}; expected exit {code_expected}, {raw_expected}")
    print(f"{len(cases) - failures}/{len(cases)} parse-link cases right")
    return 1 if failures else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "url":
        return check_url(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 3 and sys.argv[1] == "parse-link":
        return check_parse_link(sys.argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
