#!/usr/bin/python3
"""The service beside nginx on loopback: one run, one table.

Starts the real binary on a fresh simulated appliance root (sim/layout) in a
temporary directory, and Debian's nginx with bench/nginx.conf.in in a
temporary prefix, serving the same bytes on the two read paths (the progress
record from a file, with the service's content type and fixed headers; an
empty 204 for /healthz). Then measures, in this order:

  start-up     fork to the first answer of /healthz, several fresh starts each
  idle RSS     after start-up and one answer per path (nginx: master + workers)
  wrk rounds   both paths at each connection count, the service and nginx
               alternating (who goes first swaps every round); requests/s,
               p99, and CPU per request from /proc/PID/stat before and after
  streams      a fresh service with N event streams (bench/stream_client),
               several times: RSS with them open, and the time from a change
               of the progress record to its arrival on every stream
               (p50/p99/max); medians over the runs, and the range of the p99
  install run  a fresh service with the loopback stand-ins of sim/peers.py
               installs for real, the simulated installer laying out a
               runtime tree of 20,000 files and 300 MB: time and bytes
               written for the full run, then for a rerun with the same
               draft, where every step is already done

and prints one Markdown table with the ratios to nginx and the goals beside
them. A figure that misses its goal is marked, never an error: the exit status
is 1 only when something could not be measured (a server would not start,
nginx or the baseline answered other bytes, a tool is missing, no event stream
opened).

With --baseline, a second build of the service (say, the main branch's) takes
part in all of the above as a third server, on its own fresh appliance root:
start-ups alternate among the three, the order of the wrk rounds rotates
among them, and the stream runs alternate between the two builds. The
baseline must answer the same bytes on the two read paths as the service.
The table then shows its figures and the service's ratios to them, so a
change reads as before and after from one run under the same conditions; the
goals are judged on the service alone.

    run.py --binary build/tovi-local-api --stream-client build/bench/stream_client
    run.py ... --quick          # a smoke run: 2 s rounds, 1 and 16 connections, 200 streams,
                                #   a 2,000-file, 30 MB runtime tree
    run.py ... --baseline /tmp/main/build/tovi-local-api   # before and after, in one run

Bytes written are the service's wchar from /proc/PID/io over the run: every
byte the process handed to write() (the runtime snapshots are copied inside
it), plus, as the kernel counts them, the writes of the programs it started
and waited for; the installer's own share is given beside the total. They are
bytes written to files, not bytes that reached the disk.

Measure on an otherwise idle machine: anything else running shows in the
figures (the header notes the load average at the start).

Uses only the Python standard library; run it with /usr/bin/python3.
"""

import argparse
import atexit
import ctypes
import datetime
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
PATHS = {"progress": "/api/v1/install/progress", "healthz": "/healthz"}
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
NGINX_TEMPLATE = os.path.join(HERE, "nginx.conf.in")
SIM_DIR = os.path.join(SOURCE, "sim")
# Room for 10,000 streams: the service keeps an eighth of its descriptors in reserve.
WANTED_NOFILE = 65536
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

# Goals beside the figures: (minimum or maximum, value). Rows without one show none.
GOAL_RATE = {64: 1.0, 512: 0.9}          # requests/s as a multiple of nginx's, at least
GOAL_P99_MS = {64: 2.0, 512: 20.0}       # at most
GOAL_CPU_RATIO = {64: 1.0}               # CPU per request as a multiple of nginx's, at most
GOAL_IDLE_RSS_MIB = 4.0
GOAL_STARTUP_MS = 20.0
GOAL_STREAM_RSS_MIB = {1000: 16.0, 10000: 48.0}
GOAL_FANOUT_P99_MS = {10000: 50.0}


class SetupError(Exception):
    """Something that makes the comparison meaningless, as opposed to a poor figure."""


def note(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------
# Processes


_PRCTL = ctypes.CDLL(None, use_errno=True).prctl
PR_SET_PDEATHSIG = 1


def _die_with_us(sig):
    # A server outliving an interrupted run would hold its port and skew the next one.
    def setup():
        _PRCTL(PR_SET_PDEATHSIG, sig)

    return setup


def raise_descriptor_limit():
    """The same limit for every child (service, nginx, wrk, the stream client)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for limit in (WANTED_NOFILE, hard):
        if limit == resource.RLIM_INFINITY:
            continue
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            return limit
        except (ValueError, OSError):
            continue
    return soft


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def memory_kib(pid):
    """The parts of the resident set: anonymous, file-backed and shared memory."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "RssAnon:", "RssFile:", "RssShmem:", "VmHWM:")):
                name, value = line.split(":", 1)
                found[name] = int(value.split()[0])
    return found


def cpu_seconds(pid):
    """utime + stime of a whole process (all its threads), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE_KIB


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def first_answer(port, deadline, alive):
    """Polls until GET /healthz on port answers; the status, or None when `alive` says the server died."""
    request = f"GET /healthz HTTP/1.1\r\nhost: {HOST}\r\nconnection: close\r\n\r\n".encode()
    while time.monotonic() < deadline:
        if not alive():
            return None
        try:
            with socket.create_connection((HOST, port), timeout=2) as s:
                s.sendall(request)
                head = b""
                while b"\r\n" not in head:
                    got = s.recv(256)
                    if not got:
                        break
                    head += got
                if head.startswith(b"HTTP/1.1 "):
                    return int(head[9:12])
        except OSError:
            pass
        time.sleep(0.0002)
    raise SetupError(f"nothing answered on port {port} within the start-up deadline")


def get(port, path):
    conn = http.client.HTTPConnection(HOST, port, timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        conn.close()


class Server:
    name = ""

    def __init__(self, workdir):
        self.workdir = workdir
        self.proc = None
        self.port = None
        self.starts = 0

    def command(self):
        raise NotImplementedError

    def env(self):
        return None

    def log_path(self):
        return os.path.join(self.workdir, f"{self.name}-{self.starts}.log")

    def start(self):
        """Starts a fresh process on a new port; returns the seconds to its first answer."""
        self.stop()
        self.starts += 1
        self.port = free_port()
        self.prepare()
        with open(self.log_path(), "wb") as log:
            t0 = time.monotonic()
            self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=self.env(), cwd=self.workdir,
                                         preexec_fn=_die_with_us(signal.SIGTERM))
        status = first_answer(self.port, t0 + 15, lambda: self.proc.poll() is None)
        elapsed = time.monotonic() - t0
        if status is None:
            raise SetupError(f"{self.name} exited with {self.proc.returncode} at start:\n{self.log_tail()}")
        if status != 204:
            raise SetupError(f"{self.name} answered /healthz with {status}")
        return elapsed

    def prepare(self):
        pass

    def pids(self):
        return [self.proc.pid]

    def cpu_seconds(self):
        total = 0.0
        for pid in self.pids():
            try:
                total += cpu_seconds(pid)
            except OSError:
                pass
        return total

    def rss_kib(self):
        return sum(rss_kib(pid) for pid in self.pids())

    def log_tail(self):
        try:
            with open(self.log_path(), "rb") as f:
                return f.read()[-1500:].decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                # Its workers (nginx) would be left behind: end them too, while they are still its children.
                for pid in self.pids()[1:]:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class Service(Server):
    name = "service"

    def __init__(self, workdir, binary, root, name="service"):
        super().__init__(workdir)
        self.name = name
        self.binary = binary
        self.root = root
        self.max_connections = None

    def command(self):
        return [self.binary, "--root", self.root, "--bind", f"{HOST}:{self.port}"]

    def env(self):
        # Settings a developer's shell may carry for a real device would move
        # paths back onto this machine; any program the service runs finds the
        # simulated appliance's stand-ins first.
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVI_")}
        env["SPDLOG_LEVEL"] = "info"
        env["TOVI_SIM_ROOT"] = self.root
        env["TOVI_SIM_DIR"] = SIM_DIR
        env["PATH"] = os.path.join(SIM_DIR, "bin") + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        return env

    def start(self):
        elapsed = super().start()
        m = re.search(r"max_connections=(\d+)", self.log_tail())
        self.max_connections = int(m.group(1)) if m else None
        return elapsed


class Nginx(Server):
    name = "nginx"

    def __init__(self, workdir, binary, content_type, body, headers, nofile):
        super().__init__(workdir)
        self.binary = binary
        self.nofile = nofile
        self.prefix = os.path.join(workdir, "nginx")
        self.content_type = content_type
        self.body = body
        self.headers = headers

    def conf_path(self):
        return os.path.join(self.prefix, "nginx.conf")

    def prepare(self):
        for sub in ("www", "tmp"):
            os.makedirs(os.path.join(self.prefix, sub), exist_ok=True)
        with open(os.path.join(self.prefix, "www", "progress.json"), "wb") as f:
            f.write(self.body)
        with open(NGINX_TEMPLATE) as f:
            conf = f.read()
        header_lines = "\n".join(f'        add_header {name} "{value}" always;' for name, value in self.headers)
        for key, value in {"@PREFIX@": self.prefix, "@PORT@": str(self.port), "@WORKERS@": "auto",
                           "@NOFILE@": str(self.nofile),
                           "@CONTENT_TYPE@": self.content_type, "@HEADERS@": header_lines}.items():
            conf = conf.replace(key, value)
        with open(self.conf_path(), "w") as f:
            f.write(conf)

    def command(self):
        return [self.binary, "-p", self.prefix, "-c", self.conf_path(), "-e", "stderr"]

    def pids(self):
        return [self.proc.pid] + children_of(self.proc.pid)


RUNNING = []


def _stop_all():
    for server in RUNNING:
        server.stop()


atexit.register(_stop_all)


# ----------------------------------------------------------------------------
# Measurements


SKIPPED_HEADERS = {"content-type", "content-length", "connection", "date", "server", "keep-alive",
                   "transfer-encoding"}


def fixed_headers(headers):
    """The service's own headers, which nginx should send as well: all but framing and type."""
    for name, value in headers:
        if not re.fullmatch(r"[A-Za-z0-9-]+", name) or '"' in value or "\\" in value:
            raise SetupError(f"the service sent a header nginx.conf cannot carry: {name}")
    return [(name.lower(), value) for name, value in headers if name.lower() not in SKIPPED_HEADERS]


def compared_headers(headers):
    """What two builds of the service must agree on: the fixed headers and the content type, in any order."""
    kept = SKIPPED_HEADERS - {"content-type"}
    return sorted((name.lower(), value) for name, value in headers if name.lower() not in kept)


def undated(body):
    # A progress record nobody has written yet is dated when the service started,
    # so two builds started in turn may be a second apart: same length, other digits.
    return re.sub(rb'"updated_at_unix":\d+', b'"updated_at_unix":0', body)


def check_same_answers(service, other):
    """`other` (nginx or the baseline) answers both read paths with the service's status, body and headers."""
    for path in PATHS.values():
        s_status, s_headers, s_body = get(service.port, path)
        o_status, o_headers, o_body = get(other.port, path)
        if not isinstance(other, Nginx):
            s_body, o_body = undated(s_body), undated(o_body)
        if (s_status, s_body) != (o_status, o_body):
            raise SetupError(f"{other.name} answers {path} with {o_status} {o_body[:160]!r}, "
                             f"the service with {s_status} {s_body[:160]!r}")
        if isinstance(other, Nginx):
            missing = [(k, v) for k, v in other.headers if (k, v) not in [(a.lower(), b) for a, b in o_headers]]
            if missing:
                raise SetupError(f"nginx does not send {missing} on {path}")
        elif compared_headers(o_headers) != compared_headers(s_headers):
            raise SetupError(f"{other.name} answers {path} with the headers {compared_headers(o_headers)}, "
                             f"the service with {compared_headers(s_headers)}")


def wrk_threads(connections):
    if connections < 4:
        return 1
    return 2 if connections <= 64 else 4


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def parse_wrk(text):
    m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    p99 = float(m.group(1)) * UNITS[m.group(2)] if m else None
    m = re.search(r"^\s*(\d+) requests in ([\d.]+)(us|ms|s|m)", text, re.M)
    requests = int(m.group(1)) if m else 0
    m = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    rate = float(m.group(1)) if m else 0.0
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        errors += int(m.group(1))
    return {"rate": rate, "p99_ms": p99, "requests": requests, "errors": errors}


def wrk_round(wrk, server, path, connections, duration):
    url = f"http://{HOST}:{server.port}{path}"
    cmd = [wrk, "-t", str(wrk_threads(connections)), "-c", str(connections), "-d", f"{duration}s",
           "--timeout", "5s", "--latency", url]
    cpu0 = server.cpu_seconds()
    t0 = time.monotonic()
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60)
    wall = time.monotonic() - t0
    cpu = server.cpu_seconds() - cpu0
    if done.returncode != 0:
        raise SetupError(f"wrk failed on {url}: {done.stderr.strip() or done.stdout.strip()}")
    result = parse_wrk(done.stdout)
    if result["requests"] == 0 or result["p99_ms"] is None:
        raise SetupError(f"no figures from wrk on {url}:\n{done.stdout}")
    result.update(cpu_s=cpu, wall_s=wall)
    return result


def summarise_rounds(rounds):
    requests = sum(r["requests"] for r in rounds)
    return {
        "rate": statistics.median(r["rate"] for r in rounds),
        "p99_ms": statistics.median(r["p99_ms"] for r in rounds),
        "cpu_per_request_us": sum(r["cpu_s"] for r in rounds) / requests * 1e6 if requests else None,
        "cpu_percent": sum(r["cpu_s"] for r in rounds) / sum(r["wall_s"] for r in rounds) * 100,
        "errors": sum(r["errors"] for r in rounds),
        "rounds": rounds,
    }


def stream_run(client, service, streams, changes, timeout):
    cmd = [client, "--port", str(service.port), "--streams", str(streams), "--changes", str(changes),
           "--server-pid", str(service.proc.pid), "--timeout", str(timeout)]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout * (changes + 2) + 60)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise SetupError(f"stream_client printed no figures (status {done.returncode}): {done.stderr.strip()}")
    result = json.loads(lines[-1])
    if done.returncode != 0:
        note(f"stream_client with {streams} streams: status {done.returncode} {done.stderr.strip()}")
    return result


# ----------------------------------------------------------------------------
# Install runs on a large runtime tree


INSTALL_START = "/api/v1/install/start"
INSTALL_DONE_STATES = ("completed", "failed", "blocked")
# What the stand-ins of sim/peers.py accept.
DEMO_TELEGRAM_TOKEN = "123456:demo-telegram-token"
DEMO_PROVIDER_KEY = "demo-provider-key"
INSTALL_RUN_TIMEOUT_S = 900


def demo_draft(http_port):
    return {
        "device_name": "tovi-pi",
        "timezone": "Europe/Berlin",
        "gateways": [{"id": "tg", "kind": "telegram", "enabled": True, "settings": {"chat_id": "4242"},
                      "secrets": {"bot_token": DEMO_TELEGRAM_TOKEN}}],
        "llm_provider": {"kind": "open-ai-compatible",
                         "settings": {"base_url": f"http://{HOST}:{http_port}/v1", "model": "demo-model"},
                         "secrets": {"api_key": DEMO_PROVIDER_KEY}},
    }


def call(port, method, path, body=None, timeout=30):
    """One request with the write header; (status, parsed JSON body or None)."""
    headers = {"x-tovi-local-write": "setup-ui"}
    data = None
    if body is not None:
        headers["content-type"] = "application/json"
        data = json.dumps(body).encode()
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        text = r.read()
    finally:
        conn.close()
    try:
        return r.status, json.loads(text) if text else None
    except ValueError:
        return r.status, text[:200]


def write_bytes(pid):
    """wchar of /proc/PID/io: bytes the process (and the children it reaped) passed to write()."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    raise SetupError(f"no wchar in /proc/{pid}/io")


def tree_size(root):
    files = size = 0
    for directory, _, names in os.walk(root):
        for name in names:
            try:
                st = os.lstat(os.path.join(directory, name))
            except OSError:
                continue
            files += 1
            size += st.st_size
    return files, size


class Peers:
    """sim/peers.py on free loopback ports: the LLM provider and Telegram the install run checks."""

    def __init__(self, workdir):
        self.log = os.path.join(workdir, "peers.log")
        self.proc = None
        self.http_port = None

    def start(self):
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SIM_DIR, "peers.py"), "--http", "0",
                                          "--smtp", "0", "--host", HOST],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         preexec_fn=_die_with_us(signal.SIGTERM))
        give_up = time.monotonic() + 30
        while time.monotonic() < give_up and self.proc.poll() is None:
            with open(self.log, "rb") as f:
                m = re.search(rb"peers ready http=(\d+) smtp=(\d+)", f.read())
            if m:
                self.http_port = int(m.group(1))
                return
            time.sleep(0.05)
        with open(self.log, "rb") as f:
            tail = f.read()[-1500:].decode(errors="replace")
        raise SetupError(f"sim/peers.py did not start (python3-aiosmtpd is needed):\n{tail}")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None


class InstallingService(Service):
    """The service on an appliance root of its own, with the stand-ins and a big simulated install."""

    def __init__(self, workdir, binary, root, name, peers, tree_files, tree_bytes):
        super().__init__(workdir, binary, root, name)
        self.peers = peers
        self.tree = f"{tree_files}:{tree_bytes}"

    def env(self):
        env = super().env()
        peers_url = f"http://{HOST}:{self.peers.http_port}"
        env["TOVI_HERMES_TELEGRAM_API_BASE_URL"] = f"{peers_url}/telegram"
        env["TOVI_HERMES_DISCORD_API_BASE_URL"] = f"{peers_url}/discord/api/v10"
        env["TOVI_SIM_INSTALL_TREE"] = self.tree
        loopback = "127.0.0.1,localhost,::1"
        env["no_proxy"] = env["NO_PROXY"] = loopback + (f",{env['no_proxy']}" if env.get("no_proxy") else "")
        return env

    def stop(self):
        super().stop()
        # The gateway the run started, and anything else the simulated systemctl left running.
        subprocess.run([os.path.join(SIM_DIR, "stop-all"), self.root], env=dict(self.env(), TOVI_SIM_ROOT=self.root),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def timed_install(service, what):
    """One install run to its end: seconds from the start request to the final record, and wchar."""
    pid = service.proc.pid
    written = write_bytes(pid)
    t0 = time.monotonic()
    status, body = call(service.port, "POST", INSTALL_START)
    if status != 202:
        raise SetupError(f"{service.name}: {what}: install start answered {status} {body}")
    while True:
        _, record = call(service.port, "GET", PATHS["progress"])
        if isinstance(record, dict) and record.get("state") in INSTALL_DONE_STATES:
            break
        if service.proc.poll() is not None:
            raise SetupError(f"{service.name} exited during the {what}:\n{service.log_tail()}")
        if time.monotonic() - t0 > INSTALL_RUN_TIMEOUT_S:
            raise SetupError(f"{service.name}: the {what} did not end within {INSTALL_RUN_TIMEOUT_S} s: {record}")
        time.sleep(0.05)
    seconds = time.monotonic() - t0
    written = write_bytes(pid) - written
    if record["state"] != "completed":
        raise SetupError(f"{service.name}: the {what} ended {record['state']} at {record.get('step')}: "
                         f"{record.get('detail')}")
    return {"seconds": seconds, "write_bytes": written}


def install_figures(args, binary, name, workdir, peers):
    """A full install run and a rerun of one build on a fresh root, which is removed afterwards."""
    root = lay_out(workdir, f"install-{name}")
    tree_bytes = args.install_mb * 1000 * 1000
    service = InstallingService(workdir, binary, root, name, peers, args.install_files, tree_bytes)
    RUNNING.append(service)
    try:
        service.start()
        status, body = call(service.port, "PUT", "/api/v1/setup/draft", demo_draft(peers.http_port))
        if status != 200:
            raise SetupError(f"{name}: saving the draft answered {status} {body}")
        note(f"{name}: install run, simulated installer laying out {args.install_files:,} files, "
             f"{args.install_mb} MB")
        full = timed_install(service, "full install run")
        runtime_root = os.path.join(root, "var", "lib", "tovi-hermes", "setup", "runtime", "hermes")
        files, size = tree_size(runtime_root)
        if files < args.install_files:
            raise SetupError(f"{name}: the runtime tree holds {files} files after the install, "
                             f"fewer than the {args.install_files} asked for")
        try:
            with open(os.path.join(root, "run", "sim", "hermes-install.json")) as f:
                full["installer_write_bytes"] = json.load(f).get("wchar")
        except (OSError, ValueError):
            full["installer_write_bytes"] = None
        time.sleep(args.pause)
        note(f"{name}: rerun with the same draft, every step done")
        rerun = timed_install(service, "rerun")
        return {"full": full, "rerun": rerun, "tree_files": files, "tree_bytes": size}
    finally:
        service.stop()
        RUNNING.remove(service)
        shutil.rmtree(root, ignore_errors=True)


def measure_installs(args, results, workdir):
    """The install round for the service and, with --baseline, the baseline; a failure is noted, not raised."""
    section = {"files": args.install_files, "mb": args.install_mb}
    results["install"] = section
    peers = Peers(workdir)
    RUNNING.append(peers)
    try:
        peers.start()
        builds = [("service", args.binary)] + ([("baseline", args.baseline)] if args.baseline else [])
        for name, binary in builds:
            try:
                section[name] = install_figures(args, os.path.abspath(binary), name, workdir, peers)
            except SetupError as e:
                note(f"install round: {e}")
                section[name] = {"failed": str(e).splitlines()[0]}
    except SetupError as e:
        note(f"install round: {e}")
        section["service"] = {"failed": str(e).splitlines()[0]}
    finally:
        peers.stop()
        RUNNING.remove(peers)


# ----------------------------------------------------------------------------
# The table


def fmt_int(x):
    return f"{x:,.0f}"


def fmt_ms(x):
    if x is None or x < 0:
        return "-"
    return f"{x:.2f} ms" if x < 10 else f"{x:.1f} ms" if x < 100 else f"{x:.0f} ms"


def fmt_mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def fmt_s(x):
    return "-" if x is None else f"{x:.2f} s" if x < 100 else f"{x:.0f} s"


def fmt_mb(n):
    return "-" if n is None else f"{n / 1e6:,.1f} MB"


def fmt_ratio(x):
    return "" if x is None else f"{x:.2f}x"


def judged(value, goal, at_most):
    """(goal, met text) for a figure and its goal; both empty when there is none."""
    if goal is None or value is None:
        return "", ""
    met = value <= goal if at_most else value >= goal
    return goal, ("yes" if met else "**no**")


def versus(value, baseline):
    """The service's figure as a multiple of the baseline's; empty without both."""
    return fmt_ratio(value / baseline if value and baseline and value > 0 and baseline > 0 else None)


def cpu_text(figures):
    return f"{figures['cpu_per_request_us']:.1f} µs ({figures['cpu_percent']:.0f} %)"


def stream_cells(figures):
    """(RSS text, fan-out text, RSS in KiB, fan-out p99) of one stream run; the texts say why if not measured."""
    if figures is None:
        return "", "", None, None
    if "skipped" in figures:
        why = f"not measured: {figures['skipped']}"
        return why, why, None, None
    n = figures["streams"]
    rss = max(figures["rss_open_kib"], figures["rss_after_kib"])
    missed = f", {figures['missed']} missed" if figures["missed"] else ""
    opened = f", {figures['opened']:,} opened" if figures["opened"] != n else ""
    spread = ""
    if len(figures.get("runs", [])) > 1:
        low, high = figures["p99_range_ms"]
        spread = f" (p99 {low:.1f}-{high:.1f} ms in {len(figures['runs'])} runs)"
    fanout = (f"{fmt_ms(figures['p50_ms'])} / {fmt_ms(figures['p99_ms'])} / {fmt_ms(figures['max_ms'])}"
              f"{spread}{missed}{opened}")
    return fmt_mib(rss), fanout, rss, figures["p99_ms"]


def install_figure(build, run, field):
    return (build or {}).get(run, {}).get(field)


def install_cell(build, run, field):
    """One figure of an install run as text; says why when the build could not be measured."""
    if build is None:
        return ""
    if "failed" in build:
        return f"not measured: {build['failed']}"
    figures = build[run]
    if field == "seconds":
        return fmt_s(figures["seconds"])
    text = fmt_mb(figures["write_bytes"])
    if figures.get("installer_write_bytes") is not None:
        text += f" (installer {fmt_mb(figures['installer_write_bytes'])})"
    return text


def build_rows(results):
    rows = []  # (measure, service, baseline, nginx, service / baseline, service / nginx, goal, met)
    skipped = False

    # Baseline cells are filled in either way; print_table drops them when there was no baseline.
    def row(measure, service, nginx="", ratio="", goal="", met="", baseline="", vs_baseline=""):
        rows.append((measure, service, baseline, nginx, vs_baseline, ratio, goal, met))

    su = results["startup_ms"]
    goal, met = judged(su["service"], GOAL_STARTUP_MS, True)
    row("start-up to the first answer (median)", fmt_ms(su["service"]), fmt_ms(su["nginx"]), "",
        f"≤ {GOAL_STARTUP_MS:g} ms" if goal else "", met,
        fmt_ms(su.get("baseline")), versus(su["service"], su.get("baseline")))
    idle = results["idle_rss_kib"]
    goal, met = judged(idle["service"] / 1024, GOAL_IDLE_RSS_MIB, True)

    def idle_text(name):
        anon = results.get(f"idle_memory_{name}_kib", {}).get("RssAnon")
        detail = f" ({fmt_mib(anon)} anonymous)" if anon is not None else ""
        return fmt_mib(idle.get(name)) + detail

    row("idle RSS (nginx: master + workers)", idle_text("service"), fmt_mib(idle["nginx"]), "",
        f"≤ {GOAL_IDLE_RSS_MIB:g} MiB", met,
        idle_text("baseline"), versus(idle["service"], idle.get("baseline")))

    for cell in results["wrk"]:
        s, n, c = cell["service"], cell["nginx"], cell["connections"]
        b = cell.get("baseline")
        load = f"GET {cell['path']}, {c} conn{'s' if c != 1 else ''}"
        ratio = s["rate"] / n["rate"] if n["rate"] else None
        goal, met = judged(ratio, GOAL_RATE.get(c), False)
        row(f"{load}: requests/s", fmt_int(s["rate"]), fmt_int(n["rate"]), fmt_ratio(ratio),
            f"≥ {goal:.1f}x" if goal else "", met,
            fmt_int(b["rate"]) if b else "", versus(s["rate"], b and b["rate"]))
        goal, met = judged(s["p99_ms"], GOAL_P99_MS.get(c), True)
        row(f"{load}: p99", fmt_ms(s["p99_ms"]), fmt_ms(n["p99_ms"]), "", f"≤ {goal:g} ms" if goal else "", met,
            fmt_ms(b["p99_ms"]) if b else "", versus(s["p99_ms"], b and b["p99_ms"]))
        ratio = (s["cpu_per_request_us"] / n["cpu_per_request_us"]
                 if s["cpu_per_request_us"] and n["cpu_per_request_us"] else None)
        goal, met = judged(ratio, GOAL_CPU_RATIO.get(c), True)
        row(f"{load}: CPU per request (CPU use)", cpu_text(s), cpu_text(n), fmt_ratio(ratio),
            f"≤ {goal:.1f}x" if goal else "", met,
            cpu_text(b) if b else "", versus(s["cpu_per_request_us"], b and b["cpu_per_request_us"]))

    after = results.get("rss_after_load_kib")
    if after:
        row("RSS after the wrk rounds", fmt_mib(after["service"]), fmt_mib(after["nginx"]),
            baseline=fmt_mib(after.get("baseline")), vs_baseline=versus(after["service"], after.get("baseline")))

    for st in results["streams"]:
        n = st["streams"]
        b = st.get("baseline")
        for figures in (st, b):
            if figures and "skipped" in figures and not figures.get("failed"):
                skipped = True
        s_rss, s_fanout, s_kib, s_p99 = stream_cells(st)
        b_rss, b_fanout, b_kib, b_p99 = stream_cells(b)
        if s_kib is None and b_kib is None:
            row(f"{n:,} event streams", s_rss, baseline=b_rss)
            continue
        goal, met = judged(None if s_kib is None else s_kib / 1024, GOAL_STREAM_RSS_MIB.get(n), True)
        row(f"{n:,} event streams: RSS", s_rss, "", "", f"≤ {goal:g} MiB" if goal else "", met,
            b_rss, versus(s_kib, b_kib))
        goal, met = judged(s_p99, GOAL_FANOUT_P99_MS.get(n), True)
        row(f"{n:,} event streams: fan-out of one change p50 / p99 / max", s_fanout,
            "", "", f"p99 ≤ {goal:g} ms" if goal else "", met, b_fanout, versus(s_p99, b_p99))

    install = results.get("install")
    if install:
        s, b = install.get("service", {}), install.get("baseline")
        tree = f"{install['files']:,} files, {install['mb']:,} MB"
        for key, label in (("full", f"install run ({tree} runtime)"), ("rerun", "rerun, every step done")):
            row(f"{label}: time", install_cell(s, key, "seconds"), baseline=install_cell(b, key, "seconds"),
                vs_baseline=versus(install_figure(s, key, "seconds"), install_figure(b, key, "seconds")))
            row(f"{label}: bytes written", install_cell(s, key, "write_bytes"),
                baseline=install_cell(b, key, "write_bytes"),
                vs_baseline=versus(install_figure(s, key, "write_bytes"), install_figure(b, key, "write_bytes")))
    return rows, skipped


def print_table(results):
    m = results["machine"]
    cfg = results["config"]
    print()
    print(f"tovi-local-api beside nginx {m['nginx']} on loopback, {m['date']}")
    print(f"{m['cpu']}, {m['cores']} cores, {m['memory_gib']:.1f} GiB, Linux {m['kernel']}; "
          f"load average {m['loadavg']:.2f} at the start")
    print(f"wrk {m['wrk']}: {cfg['rounds']} round(s) of {cfg['duration']} s per server and load, alternating, "
          f"medians; streams: {cfg['stream_runs']} fresh run(s) of {cfg['changes']} change(s) per count and build, "
          f"medians; descriptor limit {cfg['nofile']}")
    if cfg["baseline_binary"]:
        print(f"baseline: {cfg['baseline_binary']}, measured in the same run, taking turns with the others")
    if cfg["quick"]:
        print("quick run: a smoke test of the benchmark, not a measurement")
    print()
    header = ("measure", "service", "baseline", "nginx", "service / baseline", "service / nginx", "goal", "met")
    columns = range(len(header)) if cfg["baseline_binary"] else (0, 1, 3, 5, 6, 7)
    body, skipped = build_rows(results)
    rows = [tuple(r[i] for i in columns) for r in [header, ("---",) * len(header)] + body]
    widths = [max(len(r[i]) for r in rows) for i in range(len(columns))]
    for r in rows:
        cells = [r[i].ljust(widths[i]) if r[i] != "---" else "-" * widths[i] for i in range(len(columns))]
        print("| " + " | ".join(cells) + " |")
    errors = [(c["path"], c["connections"], name, c[name]["errors"])
              for c in results["wrk"] for name in ("service", "baseline", "nginx")
              if name in c and c[name]["errors"]]
    for path, conns, name, count in errors:
        print(f"\nnote: {name} had {count} socket errors or non-2xx answers on {path} at {conns} connections")
    if skipped:
        print(f"\nnote: the service keeps an eighth of its descriptors in reserve; a hard descriptor limit "
              f"(ulimit -Hn) of at least 11500 lets it hold 10,000 streams")
    if results.get("install"):
        print("\nnote: bytes written are the service's wchar (/proc/PID/io) over the run: what the process "
              "wrote, the runtime snapshots included,\nand what the programs it started and waited for wrote "
              "(the installer's share in brackets); bytes handed to write(), not bytes on the disk")
    busy = m["loadavg"] > 0.25 * m["cores"]
    if busy:
        print(f"\nnote: the load average was {m['loadavg']:.2f} at the start: something else was using the "
              "machine, so these figures are not reliable")


def machine_facts(nginx, wrk):
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    nginx_v = subprocess.run([nginx, "-v"], capture_output=True, text=True).stderr.strip()
    wrk_v = subprocess.run([wrk, "-v"], capture_output=True, text=True).stdout.split("\n")[0]
    m = re.search(r"wrk (\S+)", wrk_v)
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory_gib": mem_kib / 1024 / 1024,
        "kernel": os.uname().release,
        "loadavg": os.getloadavg()[0],
        "nginx": nginx_v.split("/", 1)[-1],
        "wrk": m.group(1) if m else wrk_v,
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
    }


# ----------------------------------------------------------------------------
# The run


def int_list(text):
    try:
        values = [int(x) for x in text.split(",") if x.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of numbers: {text}")
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"not a list of positive numbers: {text}")
    return values


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", required=True, help="the tovi-local-api binary")
    p.add_argument("--stream-client", required=True, help="bench/stream_client from the same build")
    p.add_argument("--baseline", metavar="BINARY",
                   help="another build of tovi-local-api (say, main's) measured in the same run, for before and "
                        "after figures; it must answer the same bytes on the read paths")
    p.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    p.add_argument("--wrk", default=shutil.which("wrk") or "/usr/bin/wrk")
    p.add_argument("--quick", action="store_true",
                   help="a smoke run: --duration 2 --rounds 1 --connections 1,16 --streams 200 --startups 3 "
                        "--changes 2 --warmup 0 (explicit options still win)")
    p.add_argument("--duration", type=int, help="seconds per wrk round (10)")
    p.add_argument("--rounds", type=int, help="wrk rounds per server and load (2)")
    p.add_argument("--connections", type=int_list, help="wrk connection counts (1,64,512)")
    p.add_argument("--paths", help="read paths: progress, healthz or both (progress,healthz)")
    p.add_argument("--streams", type=int_list, help="event stream counts (1000,10000)")
    p.add_argument("--changes", type=int, help="progress changes per stream run (3)")
    p.add_argument("--stream-runs", type=int,
                   help="fresh runs per stream count and build; the fan-out of one run depends on where the "
                        "scheduler puts the client and the loops, so the table gives medians (5)")
    p.add_argument("--startups", type=int, help="fresh starts of each server for the start-up time (5)")
    p.add_argument("--warmup", type=int, help="seconds of wrk on each server before the rounds (2)")
    p.add_argument("--pause", type=float, default=1.0, help="seconds of quiet between rounds (1)")
    p.add_argument("--install-files", type=int,
                   help="files of the runtime tree the simulated installer lays out for the install round; "
                        "0 leaves the round out (20000)")
    p.add_argument("--install-mb", type=int, help="megabytes (10^6 bytes) of that tree (300)")
    p.add_argument("--json", help="also write every figure to this file")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, nginx prefix)")
    args = p.parse_args(argv)
    full = dict(duration=10, rounds=2, connections=[1, 64, 512], paths="progress,healthz", streams=[1000, 10000],
                changes=3, stream_runs=5, startups=5, warmup=2, install_files=20000, install_mb=300)
    quick = dict(full, duration=2, rounds=1, connections=[1, 16], streams=[200], changes=2, stream_runs=1, startups=3,
                 warmup=0, install_files=2000, install_mb=30)
    for key, value in (quick if args.quick else full).items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    args.paths = [x.strip() for x in args.paths.split(",") if x.strip()]
    unknown = [x for x in args.paths if x not in PATHS]
    if unknown or not args.paths:
        p.error(f"--paths takes progress and/or healthz, not {','.join(unknown)}")
    for name in ("duration", "rounds", "changes", "stream_runs", "startups"):
        if getattr(args, name) < 1:
            p.error(f"--{name.replace('_', '-')} must be at least 1")
    if args.install_files < 0 or args.install_mb < 0:
        p.error("--install-files and --install-mb cannot be negative")
    return args


def check_tools(args):
    missing = [path for path in (args.binary, args.baseline, args.stream_client, args.nginx, args.wrk)
               if path is not None and not (os.path.isfile(path) and os.access(path, os.X_OK))]
    if missing:
        raise SetupError(f"not found or not executable: {', '.join(missing)} "
                         "(scripts/install-deps.sh bench installs wrk and nginx-light)")


def run(args):
    """Measures and prints the table; False when a part could not be measured."""
    check_tools(args)
    nofile = raise_descriptor_limit()
    results = {"machine": machine_facts(args.nginx, args.wrk),
               "config": {"duration": args.duration, "rounds": args.rounds, "connections": args.connections,
                          "streams": args.streams, "changes": args.changes, "stream_runs": args.stream_runs,
                          "quick": args.quick, "install_files": args.install_files,
                          "install_mb": args.install_mb,
                          "nofile": nofile, "binary": os.path.abspath(args.binary),
                          "baseline_binary": os.path.abspath(args.baseline) if args.baseline else None}}

    workdir = tempfile.mkdtemp(prefix="tovi-bench-")
    try:
        measure(args, results, workdir)
    finally:
        _stop_all()
        if args.keep:
            note(f"logs and the nginx prefix are in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    print_table(results)
    results["complete"] = not any(st.get("failed") or st.get("baseline", {}).get("failed")
                                  for st in results.get("streams", []))
    install = results.get("install", {})
    if any("failed" in install.get(name, {}) for name in ("service", "baseline")):
        results["complete"] = False
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2, default=str)
            f.write("\n")
    return results["complete"]


def rotated(servers, turn):
    """The servers in the order for this turn: each goes first, second, ... equally often."""
    turn %= len(servers)
    return servers[turn:] + servers[:turn]


def lay_out(workdir, name):
    root = os.path.join(workdir, name)
    subprocess.run([os.path.join(SIM_DIR, "layout"), root], check=True, stdout=subprocess.DEVNULL)
    return root


def stream_figures(args, service, count, nofile):
    """One stream run on a fresh start of `service` (the service or the baseline); stops it afterwards."""
    service.start()
    if service.max_connections is not None and count > service.max_connections:
        why = f"at most {service.max_connections:,} connections (descriptor limit {nofile})"
        note(f"{service.name}, {count} streams: {why}")
        service.stop()
        return {"streams": count, "skipped": why}
    note(f"{service.name}: {count} event streams, {args.changes} change(s)")
    figures = stream_run(args.stream_client, service, count, args.changes, timeout=60)
    service.stop()
    if figures["opened"] == 0 or not figures["triggers_ok"]:
        why = "no stream opened" if figures["opened"] == 0 else f"the {service.name} refused the change"
        figures = {"streams": count, "skipped": why, "failed": True}
    time.sleep(args.pause)
    return figures


def combine_stream_runs(runs):
    """The medians of a build's stream runs, and the range of their p99; a run that could not measure stands for all."""
    for figures in runs:
        if "skipped" in figures:
            return figures

    def median(key):
        return statistics.median(f[key] for f in runs)

    p99s = [f["p99_ms"] for f in runs]
    return {
        "streams": runs[0]["streams"],
        "opened": min(f["opened"] for f in runs),
        "missed": sum(f["missed"] for f in runs),
        "p50_ms": median("p50_ms"),
        "p99_ms": median("p99_ms"),
        "max_ms": median("max_ms"),
        "p99_range_ms": [min(p99s), max(p99s)],
        "rss_open_kib": median("rss_open_kib"),
        "rss_after_kib": median("rss_after_kib"),
        "runs": runs,
    }


def measure(args, results, workdir):
    nofile = results["config"]["nofile"]
    # nginx's workers run as another user when it is started as root; they read the prefix.
    os.chmod(workdir, 0o755)

    service = Service(workdir, os.path.abspath(args.binary), lay_out(workdir, "appliance"))
    RUNNING.append(service)
    service.start()
    status, headers, body = get(service.port, PATHS["progress"])
    if status != 200:
        raise SetupError(f"the service answers the progress record with {status}")
    baseline = None
    if args.baseline:
        # Its own root: the stream runs change the progress record.
        baseline = Service(workdir, os.path.abspath(args.baseline), lay_out(workdir, "appliance-baseline"),
                           "baseline")
        RUNNING.append(baseline)
        baseline.start()
        check_same_answers(service, baseline)
    content_type = dict((k.lower(), v) for k, v in headers).get("content-type", "application/json")
    nginx = Nginx(workdir, args.nginx, content_type, body, fixed_headers(headers), nofile)
    RUNNING.append(nginx)
    nginx.start()
    check_same_answers(service, nginx)
    servers = [s for s in (service, baseline, nginx) if s is not None]

    note(f"start-up: {args.startups} fresh starts of each")
    times = {server.name: [] for server in servers}
    for turn in range(args.startups):
        for server in rotated(servers, turn):
            times[server.name].append(server.start() * 1000)
    results["startup_ms"] = {name: statistics.median(t) for name, t in times.items()}
    results["startup_ms_all"] = times

    # The last starts above are fresh: idle means started, one answer per path, a second of quiet.
    for server in servers:
        for path in PATHS.values():
            get(server.port, path)
    time.sleep(1)
    results["idle_rss_kib"] = {s.name: s.rss_kib() for s in servers}
    results["idle_memory_service_kib"] = memory_kib(service.proc.pid)
    if baseline:
        results["idle_memory_baseline_kib"] = memory_kib(baseline.proc.pid)

    if args.warmup:
        for server in servers:
            wrk_round(args.wrk, server, PATHS["progress"], 64, args.warmup)
            time.sleep(args.pause)

    cells = [(name, c) for name in args.paths for c in args.connections]
    raw = {cell: {server.name: [] for server in servers} for cell in cells}
    for rnd in range(args.rounds):
        for index, (name, conns) in enumerate(cells):
            for server in rotated(servers, rnd + index):
                note(f"round {rnd + 1}/{args.rounds}: {server.name}, GET {PATHS[name]}, {conns} connections")
                raw[(name, conns)][server.name].append(
                    wrk_round(args.wrk, server, PATHS[name], conns, args.duration))
                time.sleep(args.pause)
    results["wrk"] = []
    for name, conns in cells:
        cell = {"path": PATHS[name], "connections": conns}
        for server in servers:
            cell[server.name] = summarise_rounds(raw[(name, conns)][server.name])
        results["wrk"].append(cell)
    results["rss_after_load_kib"] = {s.name: s.rss_kib() for s in servers}
    for server in servers:
        server.stop()

    # One build at a time, each on a fresh start; who goes first swaps with every run.
    builds = [s for s in (service, baseline) if s is not None]
    results["streams"] = []
    for index, count in enumerate(args.streams):
        runs = {s.name: [] for s in builds}
        for turn in range(args.stream_runs):
            for s in rotated(builds, index + turn):
                runs[s.name].append(stream_figures(args, s, count, nofile))
        figures = combine_stream_runs(runs["service"])
        if baseline:
            figures["baseline"] = combine_stream_runs(runs["baseline"])
        results["streams"].append(figures)

    if args.install_files:
        measure_installs(args, results, workdir)


def main(argv):
    args = parse_args(argv)
    # SIGTERM ends the run like Ctrl-C, so the servers are stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        if not run(args):
            return 1
    except SetupError as e:
        note(f"cannot measure: {e}")
        return 1
    except subprocess.TimeoutExpired as e:
        note(f"cannot measure: {e.cmd[0]} did not finish within {e.timeout:.0f} s")
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
