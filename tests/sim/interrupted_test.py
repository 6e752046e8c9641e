#!/usr/bin/python3
"""kill -9 of the real binary in the middle of install runs and recovery actions.

The appliance runs under sim/run, which starts the service again whenever it
exits, as systemd does. Each kill also kills what the service had started, as
systemd's control group would. After every kill the service must come back
free: the record no longer "queued" or "running", no copy of the runtime left
behind, and a new install accepted and completed.
"""

import argparse
import os
import shutil
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import appliance_test  # noqa: E402
from appliance_test import WRITE, Appliance, draft  # noqa: E402

START = {"x-tovi-local-write": "setup-ui"}
# Seconds after the start at which a run is cut off; a whole run takes a few seconds.
KILL_AFTER = [0.3, 0.8, 1.3, 1.9, 2.6, 3.4]


def service_pid(root):
    with open(os.path.join(root, "run", "sim", "pids", "tovi-hermes-local-api.service.pid")) as f:
        return int(f.read().strip())


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def kill_service(root):
    """kill -9 of the service and everything it started; the pid it had."""
    pid = service_pid(root)
    for victim in [pid] + descendants(pid):
        try:
            os.kill(victim, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return pid


def backups(root):
    folder = os.path.join(root, "var", "lib", "tovi-hermes", "setup", "phase3", "recovery-backups")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class KilledMidWork(unittest.TestCase):
    def setUp(self):
        self.a = Appliance()
        self.a.wait_ready()

    def tearDown(self):
        self.a.stop()
        shutil.rmtree(self.a.root, ignore_errors=True)
        os.remove(self.a.log.name)

    def wait_restarted(self, old_pid):
        self.a.wait_until(lambda: os.path.exists(f"/proc/{old_pid}") is False, 10, "the killed service to go")
        self.a.wait_until(lambda: service_pid(self.a.root) != old_pid and self.a.healthy(), 60,
                          "the service to come back")

    def progress(self):
        return self.a.json("GET", "/api/v1/install/progress")[1]

    def test_install_runs_cut_off_leave_the_device_free(self):
        a = self.a
        interrupted = []
        for i, delay in enumerate(KILL_AFTER):
            # A new device name each time, so every step runs again.
            body = draft(a, "123456:demo-telegram-token")
            body["device_name"] = f"tovi-pi-{i}"
            self.assertEqual(a.json("PUT", "/api/v1/setup/draft", body, WRITE)[0], 200)
            self.assertEqual(a.json("POST", "/api/v1/install/start", None, START)[0], 202)
            time.sleep(delay)
            before = self.progress()
            if before["state"] not in ("queued", "running"):
                continue
            old = kill_service(a.root)
            self.wait_restarted(old)

            after = self.progress()
            self.assertNotIn(after["state"], ("queued", "running"), after)
            if after["step"].endswith("-interrupted"):
                interrupted.append(after["step"])
                self.assertEqual(after["state"], "failed", after)
                self.assertIn("The service restarted", after["detail"])
                self.assertNotIn("demo-telegram-token", after["detail"])
            self.assertEqual(backups(a.root), [], f"copies of the runtime left after a kill at {after['step']}")

            # The device is free: the same draft installs to the end.
            status, answer = a.json("POST", "/api/v1/install/start", None, START)
            self.assertEqual(status, 202, answer)
            done = a.wait_for_record({"blocked", "failed", "completed"})
            self.assertEqual(done["state"], "completed", done)
            self.assertEqual(backups(a.root), [])
        self.assertGreaterEqual(len(interrupted), 3, "too few kills landed inside a run")

    def test_recovery_actions_cut_off_leave_the_device_free(self):
        a = self.a
        sys.path.insert(0, os.path.join(appliance_test.ARGS.source, "sim", "lib"))
        import simcore  # noqa: E402

        actions = [("/api/v1/recovery/runtime-cleanup", {"clear_runtime_diagnostics": True}, "runtime-cleanup-queued"),
                   ("/api/v1/recovery/factory-reset", {}, "factory-reset-queued")]
        for path, body, queued_step in actions:
            self.assertEqual(a.json("POST", path, body, WRITE)[0], 202)
            # Once the action is at work (it waits a moment before it begins).
            a.wait_until(lambda: self.progress()["step"] != queued_step, 10, "the action to begin")
            before = self.progress()
            old = kill_service(a.root)
            self.wait_restarted(old)
            after = self.progress()
            if before["state"] in ("queued", "running"):
                self.assertEqual(after["state"], "failed", after)
                self.assertEqual(after["step"], before["step"] + "-interrupted", after)
            self.assertNotIn(after["state"], ("queued", "running"), after)
            # Actions are accepted again.
            self.assertEqual(a.json("POST", "/api/v1/recovery/clear-staged-config", None, WRITE)[0], 200)
        # The way back onto the network is running again.
        self.assertEqual(simcore.active_state(a.root, "tovi-hermes-ble.service"), "active")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    appliance_test.ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
