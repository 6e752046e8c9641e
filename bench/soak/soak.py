#!/usr/bin/python3
"""Soak run of tovi-local-api against slow, greedy and unlucky clients.

Starts the real binary on 127.0.0.1 (port chosen by the kernel, state files in
a fresh temporary directory) and runs five phases:

  slow clients     idle connections, a header a byte at a time, half a body,
                   idle keep-alive connections
  descriptor flood far more connections than the server's descriptor limit
  stalled streams  event-stream readers that stop reading while progress changes
  kill -9          kill -9 at random moments of a save loop, restart on the same files
  concurrency      readers and writers at once; every read shows one whole save

After each phase /healthz must answer at once and the state files must parse
and belong to one save (draft N next to secrets N). Prints figures at the end
and exits 1 on any failure.

    soak.py --binary build/tovi-local-api           # long form, several minutes
    soak.py --binary build/tovi-local-api --short   # about a minute, run by CTest

Uses only the Python standard library; run it with /usr/bin/python3.
"""

import argparse
import atexit
import ctypes
import http.client
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
DRAFT = "/api/v1/setup/draft"
STREAM = "/api/v1/install/progress/stream"
WRITE_HEADERS = {"x-tovi-local-write": "setup-ui", "content-type": "application/json"}
# A liveness bound, not a benchmark: the machine may be busy with compiles.
HEALTH_BOUND = 2.0
# A save fsyncs two files and a record; give it room on a slow disk.
SAVE_BOUND = 5.0
# Server-side limits on slow clients: none is longer than this.
LONGEST_CLIENT_LIMIT = 60.0
LOW_NOFILE = 128
STATE_FILES = {"staged-config.json", "staged-secrets.json", "install-progress.json"}


class Failure(Exception):
    pass


class Figures:
    def __init__(self):
        self.lock = threading.Lock()
        self.connections_held = 0
        self.peak_connections = 0
        self.kills_survived = 0
        self.files_checked = 0
        self.reads_checked = 0
        self.events_checked = 0
        self.saves = 0
        self.health_checks = 0
        self.slowest_health = 0.0
        self.slowest_save = 0.0
        self.stream_bytes_backed_up = 0
        self.closed_by_server = 0
        self.failures = []

    def add(self, name, amount=1):
        with self.lock:
            setattr(self, name, getattr(self, name) + amount)

    def most(self, name, value):
        with self.lock:
            setattr(self, name, max(getattr(self, name), value))

    def fail(self, phase, message):
        with self.lock:
            self.failures.append(f"{phase}: {message}")
        print(f"  FAIL {phase}: {message}", flush=True)


FIGURES = Figures()


class Counter:
    """Save numbers, unique across threads and restarts."""

    def __init__(self):
        self.lock = threading.Lock()
        self.value = 0

    def next(self):
        with self.lock:
            self.value += 1
            return self.value


SAVES = Counter()


# ----------------------------------------------------------------------------
# The server process


_PRCTL = ctypes.CDLL(None).prctl
PR_SET_PDEATHSIG = 1


def _child_setup(nofile):
    def setup():
        # Dies with the soak, even when the soak itself is killed.
        _PRCTL(PR_SET_PDEATHSIG, signal.SIGKILL)
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    return setup


RUNNING = set()


def _kill_all():
    for server in list(RUNNING):
        server.kill()


atexit.register(_kill_all)


class Server:
    starts = 0

    def __init__(self, binary, state_dir, nofile=None):
        self.binary = binary
        self.dir = state_dir
        self.nofile = nofile
        self.proc = None
        self.port = None
        self.max_connections = None

    def paths(self):
        setup = os.path.join(self.dir, "setup")
        return {
            "state": os.path.join(self.dir, "bootstrap-state.json"),
            "draft": os.path.join(setup, "staged-config.json"),
            "secrets": os.path.join(setup, "staged-secrets.json"),
            "progress": os.path.join(setup, "install-progress.json"),
        }

    def start(self):
        Server.starts += 1
        p = self.paths()
        log_path = os.path.join(self.dir, f"server-{Server.starts}.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TOVI_")}
        env["SPDLOG_LEVEL"] = "info"
        args = [self.binary, "--bind", f"{HOST}:0", "--state-path", p["state"], "--draft-path", p["draft"],
                "--secret-path", p["secrets"], "--progress-path", p["progress"]]
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         env=env, cwd=self.dir, preexec_fn=_child_setup(self.nofile))
        RUNNING.add(self)
        listening = re.compile(rb"listening bind=127\.0\.0\.1:(\d+)")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with open(log_path, "rb") as log:
                m = listening.search(log.read())
            if m:
                self.port = int(m.group(1))
                time.sleep(0.05)
                with open(log_path, "rb") as log:
                    limit = re.search(rb"max_connections=(\d+)", log.read())
                self.max_connections = int(limit.group(1)) if limit else None
                return self
            if self.proc.poll() is not None:
                with open(log_path, "rb") as log:
                    tail = log.read()[-500:].decode(errors="replace")
                raise Failure(f"server exited with {self.proc.returncode} at start: {tail}")
            time.sleep(0.02)
        raise Failure("server did not report its address within 15 s")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()
        RUNNING.discard(self)

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def sanitized(self):
        """Whether the binary runs under a sanitizer runtime, which holds freed memory back."""
        with open(f"/proc/{self.proc.pid}/maps") as f:
            maps = f.read()
        return "libasan" in maps or "libtsan" in maps

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ----------------------------------------------------------------------------
# HTTP


class Client:
    """One keep-alive connection; reconnects once when a reused one was closed."""

    def __init__(self, port, timeout=SAVE_BOUND + 5):
        self.port = port
        self.timeout = timeout
        self.conn = None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def call(self, method, path, body=None):
        headers = dict(WRITE_HEADERS) if body is not None else {}
        for _ in range(2):
            fresh = self.conn is None
            if fresh:
                # http.client sends "Host: 127.0.0.1:<port>".
                self.conn = http.client.HTTPConnection(HOST, self.port, timeout=self.timeout)
            try:
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                if r.will_close:
                    self.close()
                return r.status, data
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.close()
                if fresh:
                    raise
            except Exception:
                self.close()
                raise
        raise Failure("unreachable")


def check_health(server, phase, bound=HEALTH_BOUND):
    """A new client gets 204 from /healthz at once."""
    start = time.monotonic()
    client = Client(server.port, timeout=bound + 1)
    try:
        status, _ = client.call("GET", "/healthz")
    except (OSError, http.client.HTTPException) as e:
        FIGURES.fail(phase, f"/healthz: {type(e).__name__}: {e} after {time.monotonic() - start:.2f} s")
        return False
    finally:
        client.close()
    elapsed = time.monotonic() - start
    FIGURES.add("health_checks")
    FIGURES.most("slowest_health", elapsed)
    if status != 204:
        FIGURES.fail(phase, f"/healthz answered {status}")
        return False
    if elapsed > bound:
        FIGURES.fail(phase, f"/healthz took {elapsed:.2f} s")
        return False
    return True


def draft_body(n):
    return json.dumps({
        "device_name": f"save-{n}",
        "timezone": "Europe/Berlin",
        "gateways": [{
            "id": f"gw-{n}",
            "kind": "telegram",
            "enabled": True,
            "settings": {"save": str(n), "pad": "p" * 256},
            "secrets": {"bot_token": f"secret-{n}"},
        }],
        "llm_provider": {"kind": "open-ai", "settings": {"model": "m" * 200}, "secrets": {"api_key": f"key-{n}"}},
    })


def view_save(view):
    """The save number a draft view shows; raises Failure when its parts disagree.

    The secret names come from the secrets file and are keyed by the gateway id,
    so a draft next to another save's secrets shows no secret names."""
    if not isinstance(view, dict):
        raise Failure(f"draft view is {view!r:.80}")
    m = re.fullmatch(r"save-(\d+)", str(view.get("device_name")))
    if not m:
        raise Failure(f"draft view has device_name {view.get('device_name')!r}")
    n = m.group(1)
    gateways = view.get("gateways")
    if not isinstance(gateways, list) or len(gateways) != 1:
        raise Failure(f"save {n}: gateways {gateways!r:.120}")
    g = gateways[0]
    if g.get("id") != f"gw-{n}" or g.get("settings", {}).get("save") != n:
        raise Failure(f"save {n}: gateway from another save: {g!r:.160}")
    if g.get("secret_fields") != ["bot_token"]:
        raise Failure(f"save {n}: gateway secrets from another save (secret_fields {g.get('secret_fields')!r})")
    return int(n)


def put_draft(client, n, phase):
    start = time.monotonic()
    status, data = client.call("PUT", DRAFT, draft_body(n))
    elapsed = time.monotonic() - start
    if status != 200:
        raise Failure(f"PUT draft {n} answered {status}: {data[:200]!r}")
    if view_save(json.loads(data)) != n:
        raise Failure(f"PUT draft {n} answered another save: {data[:200]!r}")
    if elapsed > SAVE_BOUND:
        FIGURES.fail(phase, f"PUT draft {n} took {elapsed:.2f} s")
    FIGURES.add("saves")
    FIGURES.most("slowest_save", elapsed)


def get_draft(client):
    status, data = client.call("GET", DRAFT)
    if status != 200:
        raise Failure(f"GET draft answered {status}: {data[:200]!r}")
    n = view_save(json.loads(data))
    FIGURES.add("reads_checked")
    return n


def check_files(server, phase, saves=None):
    """Every state file parses, and the draft and its secrets come from one save.

    `saves` is the range (lowest, highest) the stored save must fall in.
    Returns the stored save number."""
    p = server.paths()
    parsed = {}
    for name in ("draft", "secrets", "progress", "state"):
        path = p[name]
        if name == "state" and not os.path.exists(path):
            continue
        try:
            with open(path, "rb") as f:
                parsed[name] = json.loads(f.read())
        except (OSError, ValueError) as e:
            raise Failure(f"{os.path.basename(path)}: {type(e).__name__}: {e}")
        FIGURES.add("files_checked")

    draft, secrets, progress = parsed["draft"], parsed["secrets"], parsed["progress"]
    m = re.fullmatch(r"save-(\d+)", str(draft.get("device_name")))
    if not m:
        raise Failure(f"staged-config.json: device_name {draft.get('device_name')!r}")
    n = m.group(1)
    gateways = draft.get("gateways")
    if (not isinstance(gateways, list) or len(gateways) != 1 or gateways[0].get("id") != f"gw-{n}"
            or gateways[0].get("settings", {}).get("save") != n):
        raise Failure(f"staged-config.json: save {n} has gateways {gateways!r:.160}")
    want = {f"gw-{n}": {"bot_token": f"secret-{n}"}}
    if secrets.get("gateways") != want or secrets.get("llm_provider") != {"api_key": f"key-{n}"}:
        raise Failure(f"staged-secrets.json does not belong to save {n}: {json.dumps(secrets)[:200]}")
    if secrets.get("updated_at_unix") != draft.get("updated_at_unix"):
        raise Failure(f"save {n}: draft and secrets carry different times")
    if not isinstance(progress, dict) or "state" not in progress or "step" not in progress:
        raise Failure(f"install-progress.json: {json.dumps(progress)[:200]}")
    n = int(n)
    if saves is not None and not saves[0] <= n <= saves[1]:
        raise Failure(f"stored save {n}, expected one of {saves[0]}..{saves[1]}")
    return n


def after_phase(server, phase, saves=None):
    """The checks every phase ends with: a quick /healthz, a whole draft view, whole files."""
    if not server.alive():
        FIGURES.fail(phase, f"server died (status {server.proc.returncode})")
        return
    check_health(server, phase)
    client = Client(server.port)
    try:
        viewed = get_draft(client)
        stored = check_files(server, phase, saves)
        if viewed != stored:
            FIGURES.fail(phase, f"GET draft shows save {viewed}, the files hold save {stored}")
    except (Failure, OSError, ValueError, http.client.HTTPException) as e:
        FIGURES.fail(phase, str(e))
    finally:
        client.close()


def seed(server, phase):
    n = SAVES.next()
    client = Client(server.port)
    try:
        put_draft(client, n, phase)
    finally:
        client.close()
    return n


def request_bytes(port, method, path, extra=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\n".encode() + extra)


def closed_by_peer(sock):
    """True when the server has closed the connection (an answer may come first).

    The socket must be non-blocking."""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def light_traffic(server, phase, seconds, stop_when=None):
    """Health checks, a read and a save about twice a second for `seconds`."""
    client = Client(server.port)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            check_health(server, phase)
            try:
                put_draft(client, SAVES.next(), phase)
                get_draft(client)
            except (Failure, OSError, ValueError, http.client.HTTPException) as e:
                FIGURES.fail(phase, f"{type(e).__name__}: {e}")
                client.close()
            if stop_when is not None and stop_when():
                return
            time.sleep(0.4)
    finally:
        client.close()


# ----------------------------------------------------------------------------
# Phases


def phase_slow_clients(binary, state_dir, long_form):
    phase = "slow clients"
    server = Server(binary, state_dir).start()
    socks = {"idle": [], "header": [], "body": [], "keep-alive": []}
    counts = {"idle": 150, "header": 40, "body": 40, "keep-alive": 40} if long_form else \
             {"idle": 40, "header": 10, "body": 10, "keep-alive": 10}
    closed = set()
    stop = threading.Event()
    trickler = None
    try:
        seed(server, phase)
        for _ in range(counts["idle"]):
            socks["idle"].append(socket.create_connection((HOST, server.port), timeout=5))
        header = request_bytes(server.port, "GET", "/healthz", b"x-pad: ")
        for _ in range(counts["header"]):
            s = socket.create_connection((HOST, server.port), timeout=5)
            socks["header"].append(s)
        body_head = request_bytes(server.port, "PUT", DRAFT,
                                  b"x-tovi-local-write: setup-ui\r\ncontent-type: application/json\r\n"
                                  b"content-length: 2000\r\n\r\n")
        for _ in range(counts["body"]):
            s = socket.create_connection((HOST, server.port), timeout=5)
            s.sendall(body_head + b'{"pad":"' + b"x" * 992)
            socks["body"].append(s)
        for _ in range(counts["keep-alive"]):
            s = socket.create_connection((HOST, server.port), timeout=5)
            s.sendall(request_bytes(server.port, "GET", "/healthz", b"\r\n"))
            answer = s.recv(4096)
            if not answer.startswith(b"HTTP/1.1 204"):
                FIGURES.fail(phase, f"keep-alive client got {answer[:40]!r}")
            socks["keep-alive"].append(s)
        held = sum(len(v) for v in socks.values())
        FIGURES.add("connections_held", held)
        FIGURES.most("peak_connections", held)

        everyone = [s for v in socks.values() for s in v]
        for s in everyone:
            s.setblocking(False)

        # One byte of a never-ending header every half second per connection.
        def trickle():
            sent = 0
            while not stop.wait(0.5):
                byte = header[sent:sent + 1] or b"a"
                sent += 1
                for s in socks["header"]:
                    if s in closed:
                        continue
                    try:
                        s.send(byte)
                    except OSError:
                        closed.add(s)

        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()

        def all_closed():
            for s in everyone:
                if s not in closed and closed_by_peer(s):
                    closed.add(s)
            return len(closed) == len(everyone)

        if long_form:
            # Every slow connection must be dropped once the longest limit has passed.
            hold = LONGEST_CLIENT_LIMIT + 15
            light_traffic(server, phase, hold, stop_when=all_closed)
            all_closed()
            for kind, v in socks.items():
                left = [s for s in v if s not in closed]
                if left:
                    FIGURES.fail(phase, f"{len(left)} of {len(v)} {kind} connections still open after {hold:.0f} s")
        else:
            light_traffic(server, phase, 4)
            all_closed()
        FIGURES.add("closed_by_server", len(closed))
        print(f"  {held} slow connections held, {len(closed)} closed by the server", flush=True)
    finally:
        stop.set()
        if trickler is not None:
            trickler.join()
        for v in socks.values():
            for s in v:
                s.close()
    after_phase(server, phase)
    server.kill()


def phase_descriptor_flood(binary, state_dir, long_form):
    phase = "descriptor flood"
    server = Server(binary, state_dir, nofile=LOW_NOFILE).start()
    count = 1500 if long_form else 400
    hold = 20 if long_form else 3
    socks = []
    baseline = server.fd_count()
    try:
        seed(server, phase)
        cpu_before = server.cpu_seconds()
        poller = select.poll()
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((HOST, server.port))
            socks.append(s)
            poller.register(s, select.POLLOUT)
        pending = {s.fileno(): s for s in socks}
        deadline = time.monotonic() + 5
        connected = []
        while pending and time.monotonic() < deadline:
            for fd, _ in poller.poll(200):
                s = pending.pop(fd, None)
                if s is None:
                    continue
                poller.unregister(fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    connected.append(s)
        # Most send nothing, a few stop half-way through a header. Those few
        # hold their places until the header time limit; they stay well below
        # the connection limit, so new clients can still take an idle one's place.
        partial = request_bytes(server.port, "GET", "/healthz", b"x-pad: a")
        for s in connected[-8:]:
            try:
                s.send(partial)
            except OSError:
                pass
        FIGURES.add("connections_held", len(connected))
        FIGURES.most("peak_connections", len(connected))
        limit = f", {server.max_connections} connections" if server.max_connections else ""
        print(f"  {len(connected)} of {count} connections open against a limit of {LOW_NOFILE} descriptors{limit}",
              flush=True)
        # New clients are still served, and saves still find descriptors for their files.
        light_traffic(server, phase, hold)
        turned_away = sum(1 for s in connected if closed_by_peer(s))
        FIGURES.add("closed_by_server", turned_away)
        print(f"  {turned_away} closed by the server to make room or refused", flush=True)
        cpu = server.cpu_seconds() - cpu_before
        if cpu > 0.5 * (hold + 2):
            FIGURES.fail(phase, f"server used {cpu:.1f} s of CPU in {hold} s of flood")
    finally:
        for s in socks:
            s.close()
    # Once the flood is gone its descriptors are given back.
    deadline = time.monotonic() + 10
    while server.alive() and server.fd_count() > baseline + 4 and time.monotonic() < deadline:
        time.sleep(0.1)
    if server.alive() and server.fd_count() > baseline + 4:
        FIGURES.fail(phase, f"server holds {server.fd_count()} descriptors after the flood, {baseline} before")
    after_phase(server, phase)
    server.kill()


class Stream:
    """A raw event-stream reader with a small receive buffer."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window and small segments keep the kernel from buffering
        # megabytes for the server, so its writes block soon.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 256)
        self.sock.settimeout(5)
        self.sock.connect((HOST, port))
        self.sock.sendall(request_bytes(port, "GET", STREAM, b"\r\n"))
        self.raw = bytearray()
        self.body = bytearray()
        self.events = []
        self.ended = False
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.sock.recv(4096)
            if not data:
                raise Failure("event stream closed before its header")
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 200") or b"text/event-stream" not in head.lower():
            raise Failure(f"event stream answered {head[:80]!r}")
        self.feed(rest)

    def feed(self, data):
        self.raw += data
        pos = 0
        while not self.ended:
            line_end = self.raw.find(b"\r\n", pos)
            if line_end < 0:
                break
            size = int(self.raw[pos:line_end].split(b";")[0], 16)
            if len(self.raw) < line_end + 2 + size + 2:
                break
            self.body += self.raw[line_end + 2:line_end + 2 + size]
            pos = line_end + 4 + size
            self.ended = size == 0
        del self.raw[:pos]
        pos = 0
        while True:
            block_end = self.body.find(b"\n\n", pos)
            if block_end < 0:
                break
            lines = self.body[pos:block_end].decode().split("\n")
            pos = block_end + 2
            if all(line.startswith(":") for line in lines):
                continue  # keep-alive comment
            if lines[0] != "event: install-progress" or len(lines) != 2 or not lines[1].startswith("data: "):
                raise Failure(f"malformed event {lines!r:.120}")
            record = json.loads(lines[1][6:])
            if "state" not in record or "step" not in record:
                raise Failure(f"event without state: {lines[1][:120]}")
            self.events.append(record)
            FIGURES.add("events_checked")
        del self.body[:pos]

    def backlog(self):
        import fcntl
        import termios
        buf = fcntl.ioctl(self.sock.fileno(), termios.FIONREAD, b"\0\0\0\0")
        return int.from_bytes(buf, sys.byteorder)

    def drain(self, seconds, quiet=0.3):
        """Reads until nothing came for `quiet` seconds, at most `seconds`;
        False when the server closed the stream."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.sock.settimeout(max(0.01, min(quiet, end - time.monotonic())))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return True
            except OSError:
                return False
            if not data:
                return False
            self.feed(data)
        return True


def drain_all(streams, seconds, quiet=0.3):
    """Stream.drain on every stream at once; whether each is still open."""
    results = [False] * len(streams)

    def run(i):
        try:
            results[i] = streams[i].drain(seconds, quiet)
        except Failure as e:
            FIGURES.fail("stalled streams", str(e))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(streams))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def server_send_queue(server_port, client_ports):
    """Bytes the server has queued but the readers have not taken."""
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            remote_port = int(fields[2].rsplit(":", 1)[1], 16)
            if local_port == server_port and remote_port in client_ports:
                total += int(fields[4].split(":")[0], 16)
    return total


def phase_stalled_streams(binary, state_dir, long_form):
    phase = "stalled streams"
    server = Server(binary, state_dir).start()
    count = 20 if long_form else 6
    stall = 75 if long_form else 6
    streams = []
    try:
        seed(server, phase)
        rss_before = server.rss_kib()
        for _ in range(count):
            streams.append(Stream(server.port))
        for st in streams:
            st.drain(0.2)
        FIGURES.add("connections_held", count)
        # The readers stop reading; saves keep changing the progress record.
        client = Client(server.port)
        ports = {st.sock.getsockname()[1] for st in streams}
        end = time.monotonic() + stall
        last_sample = 0.0
        most_queued = 0
        last_growth = time.monotonic()
        try:
            while time.monotonic() < end:
                put_draft(client, SAVES.next(), phase)
                if time.monotonic() - last_sample > 0.5:
                    check_health(server, phase)
                    last_sample = time.monotonic()
                    queued = server_send_queue(server.port, ports)
                    if queued > most_queued:
                        most_queued = queued
                        last_growth = last_sample
        finally:
            client.close()
        # Once the queues stop growing every write to the readers is stuck;
        # past the server's write limit (30 s) it must have dropped them.
        blocked_for = time.monotonic() - last_growth
        backed_up = sum(st.backlog() for st in streams)
        queued = server_send_queue(server.port, ports)
        FIGURES.add("stream_bytes_backed_up", backed_up + queued)
        grown = (server.rss_kib() - rss_before) / 1024
        # Sanitizer runtimes keep up to 256 MiB of freed memory in quarantine.
        if grown > (512 if server.sanitized() else 64):
            FIGURES.fail(phase, f"server memory grew by {grown:.0f} MiB behind {count} stalled readers")
        # Readers that come back see whole events. One stalled past the
        # server's write limit may have been dropped instead, never one
        # stalled for less.
        for st in streams:
            st.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        live = [st for st, open_ in zip(streams, drain_all(streams, 10)) if open_]
        dropped = count - len(live)
        time.sleep(1.1)  # a new second, so the next record differs
        before = [len(st.events) for st in live]
        last = seed(server, phase)
        drain_all(live, 3, quiet=1.0)
        for st, before in zip(live, before):
            if len(st.events) == before:
                FIGURES.fail(phase, f"a reader that resumed got no event for save {last}")
            elif st.events[-1].get("step") != "draft-saved":
                FIGURES.fail(phase, f"last event after save {last}: {st.events[-1]}")
        if stall < 30 and dropped:
            FIGURES.fail(phase, f"{dropped} of {count} readers dropped after a {stall} s stall")
        if blocked_for > 30 + 10 and dropped != count:
            FIGURES.fail(phase, f"{count - dropped} of {count} readers kept after writes were stuck "
                                f"for {blocked_for:.0f} s")
        FIGURES.add("closed_by_server", dropped)
        print(f"  {count} readers stalled {stall} s: {backed_up} bytes waiting at the readers, {queued} in the "
              f"server's send queues (stuck for {blocked_for:.0f} s), {dropped} dropped by the server, "
              f"memory {grown:+.1f} MiB", flush=True)
    except (Failure, OSError, ValueError, http.client.HTTPException) as e:
        FIGURES.fail(phase, f"{type(e).__name__}: {e}")
    finally:
        for st in streams:
            st.sock.close()
    after_phase(server, phase)
    server.kill()


def phase_kill_during_saves(binary, state_dir, long_form):
    phase = "kill -9"
    kills = 40 if long_form else 6
    server = Server(binary, state_dir).start()
    acked = seed(server, phase)
    attempted = acked
    in_flight = landed = 0
    leftovers = set()
    after_phase(server, phase, (acked, acked))
    for _ in range(kills):
        state = {"acked": acked, "attempted": attempted, "error": None}
        killing = threading.Event()
        port = server.port

        def save_loop():
            client = Client(port)
            try:
                while True:
                    n = SAVES.next()
                    state["attempted"] = n
                    put_draft(client, n, phase)
                    state["acked"] = n
            except Exception as e:  # the kill ends the loop
                if not killing.is_set():
                    state["error"] = f"{type(e).__name__}: {e}"
            finally:
                client.close()

        writer = threading.Thread(target=save_loop)
        writer.start()
        time.sleep(random.uniform(0.05, 0.6))
        killing.set()
        server.kill()
        writer.join()
        if state["error"]:
            FIGURES.fail(phase, f"save failed before the kill: {state['error']}")
        acked, attempted = state["acked"], state["attempted"]
        # Same files, new process: an answered save is never lost, and the
        # one in flight is either whole or absent.
        server = Server(binary, state_dir).start()
        failures = len(FIGURES.failures)
        after_phase(server, phase, (acked, attempted))
        if len(FIGURES.failures) == failures:
            FIGURES.add("kills_survived")
            # What is stored now is what the next round must not lose.
            stored = check_files(server, phase)
            if attempted > acked:
                in_flight += 1
                landed += stored == attempted
            acked = attempted = stored
        leftovers.update(f for f in os.listdir(os.path.join(state_dir, "setup")) if f not in STATE_FILES)
    print(f"  {FIGURES.kills_survived} of {kills} kills survived, {in_flight} with a save in flight "
          f"({landed} of those stored), last save {acked}", flush=True)
    if leftovers:
        print(f"  files left beside the state files after restarts: {', '.join(sorted(leftovers))}", flush=True)
    server.kill()


def phase_concurrency(binary, state_dir, long_form):
    phase = "concurrency"
    duration = 60 if long_form else 5
    # The short form paces its clients to stay light on a shared machine.
    pace = 0.0 if long_form else 0.01
    server = Server(binary, state_dir).start()
    seed(server, phase)
    stop = threading.Event()
    answered = set()
    lock = threading.Lock()

    def writer():
        client = Client(server.port)
        try:
            while not stop.is_set():
                n = SAVES.next()
                put_draft(client, n, phase)
                with lock:
                    answered.add(n)
                time.sleep(pace)
        except Exception as e:
            FIGURES.fail(phase, f"writer: {type(e).__name__}: {e}")
        finally:
            client.close()

    def reader():
        client = Client(server.port)
        try:
            while not stop.is_set():
                get_draft(client)
                status, data = client.call("GET", "/api/v1/device/status")
                view = json.loads(data)
                if status != 200 or view.get("staged_draft_present") is not True \
                        or "state" not in view.get("install_progress", {}):
                    raise Failure(f"device status {status}: {data[:200]!r}")
                FIGURES.add("reads_checked")
                status, data = client.call("GET", "/api/v1/install/progress")
                if status != 200 or "step" not in json.loads(data):
                    raise Failure(f"install progress {status}: {data[:200]!r}")
                FIGURES.add("reads_checked")
                time.sleep(pace)
        except Exception as e:
            FIGURES.fail(phase, f"reader: {type(e).__name__}: {e}")
        finally:
            client.close()

    threads = [threading.Thread(target=writer) for _ in range(3)] + \
              [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    end = time.monotonic() + duration
    while time.monotonic() < end:
        check_health(server, phase)
        time.sleep(0.5)
    stop.set()
    for t in threads:
        t.join()
    after_phase(server, phase)
    try:
        stored = check_files(server, phase)
        if stored not in answered and answered:
            FIGURES.fail(phase, f"the files hold save {stored}, which was never answered")
    except Failure as e:
        FIGURES.fail(phase, str(e))
    print(f"  {len(answered)} saves from 3 writers next to 3 readers", flush=True)
    server.kill()


PHASES = [
    ("slow clients", phase_slow_clients),
    ("descriptor flood", phase_descriptor_flood),
    ("stalled streams", phase_stalled_streams),
    ("kill -9", phase_kill_during_saves),
    ("concurrency", phase_concurrency),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the tovi-local-api executable")
    parser.add_argument("--short", action="store_true", help="the short form run by the test suite")
    parser.add_argument("--phase", action="append", help="run only this phase (repeatable)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()

    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        print(f"soak: {binary} is not an executable", file=sys.stderr)
        return 2
    # The flood opens many sockets from this side too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192, hard))
    # A server killed mid-answer must not kill the soak.
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    state_dir = tempfile.mkdtemp(prefix="tovi-soak-")
    long_form = not args.short
    started = time.monotonic()
    print(f"soak: {'long' if long_form else 'short'} form, state in {state_dir}", flush=True)
    try:
        for name, run in PHASES:
            if args.phase and name not in args.phase:
                continue
            print(f"phase: {name}", flush=True)
            phase_start = time.monotonic()
            try:
                run(binary, state_dir, long_form)
            except (Failure, OSError, ValueError, http.client.HTTPException) as e:
                FIGURES.fail(name, f"{type(e).__name__}: {e}")
            finally:
                _kill_all()
            print(f"  done in {time.monotonic() - phase_start:.1f} s", flush=True)
    finally:
        _kill_all()

    f = FIGURES
    print(f"soak figures ({time.monotonic() - started:.0f} s):")
    print(f"  connections held   {f.connections_held} (peak {f.peak_connections} at once, "
          f"{f.closed_by_server} closed by the server)")
    print(f"  kills survived     {f.kills_survived}")
    print(f"  files checked      {f.files_checked}")
    print(f"  reads checked      {f.reads_checked} (and {f.events_checked} stream events)")
    print(f"  saves              {f.saves} (slowest {f.slowest_save:.3f} s)")
    print(f"  health checks      {f.health_checks} (slowest {f.slowest_health:.3f} s)")
    print(f"  stream backlog     {f.stream_bytes_backed_up} bytes")
    if f.failures:
        print(f"soak: FAILED, {len(f.failures)} failures (state kept in {state_dir}):")
        for line in f.failures[:20]:
            print(f"  {line}")
        return 1
    if args.keep:
        print(f"soak: passed, state kept in {state_dir}")
    else:
        shutil.rmtree(state_dir, ignore_errors=True)
        print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
