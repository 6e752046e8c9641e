#!/usr/bin/python3
"""The real binary on the simulated appliance, end to end over HTTP.

The appliance is started by sim/run under a temporary root, inside a mount
namespace where everything but /tmp is read-only, so a write that escapes
the root fails the run instead of touching this machine. A blocked install
(wrong bot token), a completed one, the troubleshooting views, restarts, a
runtime cleanup and a factory reset with the forced network wipe all go
through the HTTP API.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ARGS = None
WRITE = {"x-tovi-local-write": "setup-ui", "content-type": "application/json"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_only_wrapper(root):
    """The shell that runs a command with only /tmp (holding the root) writable."""
    assert root.startswith("/tmp/")
    script = [
        "set -e",
        "mount --make-rprivate /",
        "mount --bind /tmp /tmp",
    ]
    with open("/proc/self/mounts") as mounts:
        targets = [line.split()[1] for line in mounts]
    for target in ["/"] + [t for t in targets if t not in ("/", "/tmp")]:
        if target.split("/")[1] in ("proc", "sys", "dev", "tmp"):
            continue
        script.append(f"mount -o remount,bind,ro '{target}' 2>/dev/null || true")
    script.append('exec "$@"')
    return ["unshare", "--mount", "--", "/bin/sh", "-c", "\n".join(script), "sh"]


def can_isolate():
    if os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


class Appliance:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tovi-appliance-", dir="/tmp")
        self.port = free_port()
        self.http_port = free_port()
        self.smtp_port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        run = os.path.join(ARGS.source, "sim", "run")
        command = [run, "--binary", ARGS.binary, "--root", self.root, "--bind", f"127.0.0.1:{self.port}",
                   "--http-port", str(self.http_port), "--smtp-port", str(self.smtp_port)]
        self.isolated = can_isolate()
        if self.isolated:
            command = read_only_wrapper(self.root) + command
        self.log = open(self.root + ".log", "w")
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def wait_ready(self):
        self.wait_until(self.healthy, 60, "the service to answer /healthz")

    def healthy(self):
        try:
            return self.request("GET", "/healthz")[0] in (200, 204)
        except OSError:
            return False

    def request(self, method, path, body=None, headers=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def json(self, method, path, body=None, headers=None):
        status, text = self.request(method, path, body, headers)
        return status, json.loads(text) if text else None

    def wait_until(self, check, seconds, what):
        give_up = time.monotonic() + seconds
        while time.monotonic() < give_up:
            if self.process.poll() is not None:
                raise AssertionError(f"sim/run ended ({self.process.returncode}) while waiting for {what}\n"
                                     + self.log_text())
            if check():
                return
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what}\n" + self.log_text())

    def wait_for_record(self, states, seconds=120):
        record = {}

        def done():
            nonlocal record
            record = self.json("GET", "/api/v1/install/progress")[1]
            return record["state"] in states
        self.wait_until(done, seconds, f"a progress record in {states}")
        return record

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()[-6000:]

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
                raise AssertionError("sim/run did not stop on SIGINT\n" + self.log_text())
        self.log.close()


def draft(appliance, bot_token):
    return {
        "device_name": "tovi-pi",
        "timezone": "Europe/Berlin",
        "gateways": [
            {"id": "tg", "kind": "telegram", "enabled": True, "settings": {"chat_id": "4242"},
             "secrets": {"bot_token": bot_token}},
            {"id": "mail", "kind": "email", "enabled": True,
             "settings": {"imap_host": "127.0.0.1", "imap_port": "993", "smtp_host": "127.0.0.1",
                          "smtp_port": str(appliance.smtp_port), "smtp_tls_mode": "none",
                          "sender_email": "demo@tovi.local"},
             "secrets": {"smtp_password": "demo-smtp-password"}},
        ],
        "llm_provider": {"kind": "open-ai-compatible",
                         "settings": {"base_url": f"http://127.0.0.1:{appliance.http_port}/v1",
                                      "model": "demo-model"},
                         "secrets": {"api_key": "demo-provider-key"}},
    }


def live_processes(root):
    pids = []
    pid_dir = os.path.join(root, "run", "sim", "pids")
    for name in os.listdir(pid_dir) if os.path.isdir(pid_dir) else []:
        try:
            with open(os.path.join(pid_dir, name)) as f:
                pid = int(f.read().strip() or 0)
        except (OSError, ValueError):
            continue
        if pid > 0 and os.path.exists(f"/proc/{pid}") and "zombie" not in open(f"/proc/{pid}/status").read():
            pids.append((name, pid))
    return pids


class SimulatedAppliance(unittest.TestCase):
    def test_the_whole_product_on_the_simulated_appliance(self):
        a = Appliance()
        try:
            a.wait_ready()
            self.run_product(a)
        finally:
            a.stop()
        self.assertEqual(live_processes(a.root), [], "processes left running after Ctrl-C")
        shutil.rmtree(a.root)
        os.remove(a.log.name)

    def run_product(self, a):
        status, providers = a.json("GET", "/api/v1/options/llm-providers")
        self.assertEqual(status, 200)
        self.assertIn("open-ai-compatible", [p["kind"] for p in providers])

        # A wrong bot token: the run stops at the gateway check, blocked, not failed.
        status, _ = a.json("PUT", "/api/v1/setup/draft", draft(a, "123456:wrong-token"), WRITE)
        self.assertEqual(status, 200)
        status, _ = a.json("POST", "/api/v1/install/start", None, {"x-tovi-local-write": "setup-ui"})
        self.assertEqual(status, 202)
        record = a.wait_for_record({"blocked", "failed", "completed"})
        self.assertEqual(record["state"], "blocked", record)

        # The demo values: every step runs against the stand-ins to the end.
        status, _ = a.json("PUT", "/api/v1/setup/draft", draft(a, "123456:demo-telegram-token"), WRITE)
        self.assertEqual(status, 200)
        status, _ = a.json("POST", "/api/v1/install/start", None, {"x-tovi-local-write": "setup-ui"})
        self.assertEqual(status, 202)
        record = a.wait_for_record({"blocked", "failed", "completed"})
        self.assertEqual(record["state"], "completed", record)
        status, checkpoints = a.json("GET", "/api/v1/install/checkpoints")
        self.assertEqual(status, 200)
        self.assertEqual(len(checkpoints), 11)
        self.assertTrue(all(c["completed"] for c in checkpoints), checkpoints)

        status, diagnostics = a.json("GET", "/api/v1/troubleshooting/diagnostics")
        self.assertEqual(status, 200)
        states = {s["unit"]: s["active_state"] for s in diagnostics["services"]}
        self.assertEqual(states["tovi-hermes-gateway.service"], "active", diagnostics["services"])
        self.assertEqual(states["nginx.service"], "active", diagnostics["services"])
        self.assertGreater(diagnostics["runtime_health"]["snapshot_count"], 0)
        self.assertIsNotNone(diagnostics["update_status"]["latest"])
        self.assertNotIn("demo-telegram-token", json.dumps(diagnostics))

        status, _ = a.json("POST", "/api/v1/troubleshooting/restart-service", {"unit": "nginx.service"}, WRITE)
        self.assertEqual(status, 202)

        # This service restarts itself through systemd three seconds after answering.
        pid_file = a.path("run", "sim", "pids", "tovi-hermes-local-api.service.pid")
        with open(pid_file) as f:
            before = f.read().strip()
        status, _ = a.json("POST", "/api/v1/troubleshooting/restart-service",
                           {"unit": "tovi-hermes-local-api.service"}, WRITE)
        self.assertEqual(status, 202)

        def restarted():
            with open(pid_file) as f:
                return f.read().strip() not in ("", before) and a.healthy()
        a.wait_until(restarted, 30, "the service to come back under a new process")

        status, _ = a.json("POST", "/api/v1/recovery/runtime-cleanup",
                           {"clear_runtime_artifacts": True, "clear_runtime_diagnostics": True,
                            "clear_staged_config": False}, WRITE)
        self.assertEqual(status, 202)
        record = a.wait_for_record({"completed", "failed", "idle"}, 60)
        self.assertNotEqual(record["state"], "failed", record)
        self.assertFalse(os.path.exists(a.path("etc", "systemd", "system", "tovi-hermes-gateway.service")))

        state_path = a.path("var", "lib", "tovi-hermes", "bootstrap-state.json")
        status, _ = a.json("POST", "/api/v1/recovery/factory-reset",
                           {"wipe_network_config": True, "force_clear_wpa_supplicant": True}, WRITE)
        self.assertEqual(status, 202)
        record = a.wait_for_record({"idle", "completed", "failed"}, 60)
        self.assertNotEqual(record["state"], "failed", record)
        a.wait_until(lambda: os.path.exists(state_path), 30, "BLE onboarding to write a new state")
        self.assertFalse(os.path.exists(a.path("etc", "wpa_supplicant", "wpa_supplicant.conf")))
        self.assertFalse(os.path.exists(
            a.path("etc", "NetworkManager", "system-connections", "tovi-hermes.nmconnection")))
        status, device = a.json("GET", "/api/v1/device/status")
        self.assertEqual(status, 200)
        self.assertFalse(device["staged_draft_present"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
