#!/usr/bin/env python3
"""The page's command cases (apps/desktop/web/src/lib/command_cases.json)
through `rurov-dev commands`: each case's tasks are written into a real
database, the command is sent as the page sends it, and the answer and the
stored tasks afterwards are compared with the case. The page's unit tests run
the same cases against its stand-in core, so the two answer alike.

    command_cases_test.py <rurov-dev> <command_cases.json> [unittest arguments]
"""

import concurrent.futures
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
import commands_test  # noqa: E402
from commands_test import Commands  # noqa: E402
from rurov_harness import SlowFileServer, end_processes, http_plan, task_row, wait_for, write_tasks  # noqa: E402

CASES = None

# A plan the core cannot read: its JSON ends half-way.
UNREADABLE_PLAN = '{"type":"http","url":'


def matches(case_field, want, got):
    # A task the case shows queued may have been started by the core's
    # scheduler since: queued stands for queued or downloading.
    if case_field == "status" and want == "queued":
        return got in ("queued", "downloading")
    return want == got


class CommandCases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Large: a started task stays running.
        cls.server = SlowFileServer(1 << 30)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def run_case(self, case):
        tmp = tempfile.mkdtemp(prefix="rurov-cases-")
        procs = []
        try:
            data = os.path.join(tmp, "data")
            downloads = os.path.join(tmp, "downloads")

            def start():
                p = Commands(data, env={"XDG_DOWNLOAD_DIR": downloads, "HOME": tmp})
                procs.append(p)
                return p

            rows = []
            for i, t in enumerate(case["tasks"]):
                link = "%s/%s.mp4" % (self.server.url, t["id"])
                status = "queued" if t["status"] == "downloading" else t["status"]
                rows.append(task_row(
                    t["id"], link, title="Задача " + t["id"], status=status,
                    plan_json=UNREADABLE_PLAN if t.get("unreadable") else http_plan(link, 1 << 30),
                    output_path=os.path.join(downloads, t["id"] + ".mp4"), priority=t.get("priority", 0),
                    error_json=json.dumps(t["error"], ensure_ascii=False) if t.get("error") else None,
                    created_at=t.get("createdAt", 1000 + i), updated_at=t.get("createdAt", 1000 + i),
                    completed_at=2000 if status == "completed" else None))
            if rows:
                # A first start makes the database; the tasks go in while no core runs.
                first = start()
                self.assertEqual(first.close(), 0, first.stderr)
                write_tasks(os.path.join(data, "rurov.db"), rows)

            p = start()

            def listed():
                good, tasks = p.call("list_tasks")
                self.assertTrue(good, tasks)
                return {t["id"]: t for t in tasks}

            # The page lists the tasks first; running ones are started by the scheduler.
            running = [t["id"] for t in case["tasks"] if t["status"] == "downloading"]
            wait_for(lambda: all(listed()[i]["status"] == "downloading" for i in running),
                     "the running tasks started", timeout=commands_test.DEADLINE)

            # The files the case names lie beside the data folder; a `path`
            # that names one is given as its full path.
            args = dict(case["args"])
            for name, text in case.get("files", {}).items():
                with open(os.path.join(tmp, name), "w", encoding="utf-8") as fh:
                    fh.write(text)
                if args.get("path") == name:
                    args["path"] = os.path.join(tmp, name)
            good, value = p.call(case["cmd"], args)
            answer = {"ok": value} if good else {"err": value}
            if "answerIds" in case:
                self.assertTrue(good, value)
                self.assertEqual([t["id"] for t in value], case["answerIds"])
            else:
                self.assertEqual(answer, case["answer"])

            def agrees():
                now = listed()
                for task_id, want in case["after"].items():
                    if want is None:
                        if task_id in now:
                            return None
                    elif task_id not in now or not all(matches(k, v, now[task_id].get(k))
                                                       for k, v in want.items()):
                        return None
                return True
            try:
                wait_for(agrees, "the tasks as the case has them after", timeout=15)
            except AssertionError:
                self.fail("after %s: %s" % (case["cmd"], json.dumps(
                    {i: {k: t.get(k) for k in ("status", "priority", "error")} for i, t in listed().items()},
                    ensure_ascii=False)))
            if "settingsAfter" in case:
                self.assertEqual(p.call("get_settings"), (True, case["settingsAfter"]))
            self.assertEqual(p.close(), 0, p.stderr)
        finally:
            end_processes(procs)
            shutil.rmtree(tmp, ignore_errors=True)

    def test_cases(self):
        # Each case has a core of its own: four run side by side.
        def run(case):
            started = time.monotonic()
            try:
                self.run_case(case)
            except AssertionError as e:
                return e
            print("ok - %s (%.1f s)" % (case["name"], time.monotonic() - started), flush=True)
            return None

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(run, CASES))
        for case, failure in zip(CASES, outcomes):
            with self.subTest(case["name"]):
                if failure:
                    raise failure


if __name__ == "__main__":
    commands_test.BINARY = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as fh:
        CASES = json.load(fh)["cases"]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
