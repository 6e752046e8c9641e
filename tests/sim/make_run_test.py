#!/usr/bin/python3
"""`make run` from a clean clone: it answers /healthz and the catalogue, and
Ctrl-C stops everything it started.

The clone reuses this build's directory, so the test checks the clone's
Makefile, scripts and simulation rather than compiling the service again.
"""

import argparse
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError:
        return None, ""


def tail(path):
    with open(path) as f:
        return f.read()[-4000:]


class MakeRun(unittest.TestCase):
    def test_make_run_from_a_clean_clone(self):
        work = tempfile.mkdtemp(prefix="tovi-make-run-", dir="/tmp")
        clone = os.path.join(work, "clone")
        subprocess.run(["git", "clone", "--quiet", ARGS.source, clone], check=True)
        port, http_port, smtp_port = free_port(), free_port(), free_port()
        # A make of our own: the jobserver of the make running the tests is not ours.
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        log_path = os.path.join(work, "make-run.log")
        with open(log_path, "w") as log:
            make = subprocess.Popen(
                ["make", "-C", clone, "run", f"BUILD_DIR={ARGS.build_dir}", f"BIND=127.0.0.1:{port}",
                 f"SIM_HTTP_PORT={http_port}", f"SIM_SMTP_PORT={smtp_port}"],
                stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
            try:
                give_up = time.monotonic() + 300
                while get(port, "/healthz")[0] not in (200, 204):
                    if make.poll() is not None:
                        self.fail("make run ended early\n" + tail(log_path))
                    if time.monotonic() > give_up:
                        self.fail("no answer from make run\n" + tail(log_path))
                    time.sleep(0.3)
                status, body = get(port, "/api/v1/options/gateways")
                self.assertEqual(status, 200)
                self.assertIn('"kind":"telegram"', body)
                self.assertTrue(os.path.isdir(os.path.join(clone, ".local", "appliance")))
            finally:
                # Ctrl-C reaches the whole foreground process group.
                os.killpg(make.pid, signal.SIGINT)
                try:
                    make.wait(60)
                except subprocess.TimeoutExpired:
                    os.killpg(make.pid, signal.SIGKILL)
                    make.wait()
                    self.fail("make run did not stop on Ctrl-C\n" + tail(log_path))
        self.assertIsNone(get(port, "/healthz")[0], "the service still answers after Ctrl-C")
        leftovers = subprocess.run(["pgrep", "-f", clone], capture_output=True, text=True).stdout.split()
        self.assertEqual(leftovers, [], "processes of the clone left running")
        shutil.rmtree(work)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
