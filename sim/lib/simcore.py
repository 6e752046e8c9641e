"""Shared pieces of the simulated appliance: the root, the state lock, the
journal, unit definitions and the processes started for units.

Everything lives under TOVI_SIM_ROOT; the simulator's own bookkeeping is in
R/run/sim (units/<unit>.state, pids/<unit>.pid, journal/<unit>.log).
"""

import contextlib
import fcntl
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import time

SIM_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
RUNNER = os.path.join(SIM_DIR, "lib", "unit-runner")
RUNNER_JOB_VARIABLE = "TOVI_SIM_RUNNER_JOB"

# The service itself is supervised by the run script, not by us.
LOCAL_API_UNIT = "tovi-hermes-local-api.service"
LOCAL_API_DESCRIPTION = "tovi Hermes local setup API"
GATEWAY_UNIT = "tovi-hermes-gateway.service"

STOP_TIMEOUT_SECONDS = 3.0
KILL_WAIT_SECONDS = 1.0
JOURNAL_MAX_BYTES = 512 * 1024
JOURNAL_KEEP_LINES = 2000

UNIT_SUFFIXES = (".service", ".timer", ".socket", ".target", ".mount", ".path", ".scope", ".slice")
_UNIT_NAME = re.compile(r"^[A-Za-z0-9:_.@-]+$")
_VAR = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*)")

DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class SimError(Exception):
    pass


# ---------------------------------------------------------------- root and paths


def sim_dir():
    return os.environ.get("TOVI_SIM_DIR") or SIM_DIR


def check_root(value):
    """An absolute directory other than "/": the stand-ins must never act on the host."""
    if not value or not os.path.isabs(value):
        raise SimError("TOVI_SIM_ROOT must name the simulated appliance root as an absolute path")
    root = os.path.normpath(value)
    if root == "/":
        raise SimError("refusing to simulate an appliance on the host root '/'")
    return root


def root_from_env():
    root = check_root(os.environ.get("TOVI_SIM_ROOT", ""))
    if not os.path.isdir(root):
        raise SimError(f"simulated appliance root '{root}' does not exist; run sim/layout first")
    return root


def under(root, *parts):
    return os.path.join(root, *[p.lstrip("/") for p in parts])


def run_dir(root):
    return under(root, "run/sim")


def ensure_state_dirs(root):
    for sub in ("units", "pids", "journal"):
        os.makedirs(os.path.join(run_dir(root), sub), exist_ok=True)


def state_path(root, unit):
    return os.path.join(run_dir(root), "units", unit + ".state")


def pid_path(root, unit):
    return os.path.join(run_dir(root), "pids", unit + ".pid")


def journal_path(root, unit):
    return os.path.join(run_dir(root), "journal", unit + ".log")


@contextlib.contextmanager
def state_lock(root):
    """One lock for every state change: the service runs many calls at once."""
    ensure_state_dirs(root)
    fd = os.open(os.path.join(run_dir(root), "lock"), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def write_atomically(path, data, mode=0o644):
    """Readers see the old or the new file, never a part of one."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    directory = os.path.dirname(path) or "."
    os.makedirs(directory, exist_ok=True)
    tmp = f"{path}.tmp.{os.getpid()}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def write_json_state_file(path, value):
    """The device's JSON convention: two-space indent, no trailing newline,
    a sibling "json.tmp" renamed over the target, mode 0640."""
    text = json.dumps(value, indent=2, ensure_ascii=False)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    base, ext = os.path.splitext(path)
    tmp = base + ".json.tmp" if ext else path + ".json.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, 0o640)
    os.replace(tmp, path)


def read_text(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return default


def read_json(path):
    text = read_text(path)
    if text is None:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return None


def hostname(root):
    name = (read_text(under(root, "etc/hostname"), "") or "").strip()
    return name or "tovi-pi"


# ---------------------------------------------------------------- journal


def iso_time(when=None):
    return time.strftime("%Y-%m-%dT%H:%M:%S+0000", time.gmtime(time.time() if when is None else when))


def journal_lines(root, ident, pid, text, when=None):
    stamp = iso_time(when)
    host = hostname(root)
    out = []
    for line in str(text).replace("\r", "").split("\n"):
        line = line.rstrip()
        if line:
            out.append(f"{stamp} {host} {ident}[{pid}]: {line}\n")
    return out


def journal_append(root, unit, ident, pid, text, when=None):
    lines = journal_lines(root, ident, pid, text, when)
    if not lines:
        return
    path = journal_path(root, unit)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # One O_APPEND write per call keeps lines of concurrent writers whole.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o640)
    try:
        os.write(fd, "".join(lines).encode("utf-8", "replace"))
        size = os.fstat(fd).st_size
    finally:
        os.close(fd)
    if size > JOURNAL_MAX_BYTES:
        _trim_journal(path)


def _trim_journal(path):
    text = read_text(path, "")
    keep = text.splitlines(keepends=True)[-JOURNAL_KEEP_LINES:]
    with contextlib.suppress(OSError):
        write_atomically(path, "".join(keep), 0o640)


def systemd_log(root, unit, text):
    journal_append(root, unit, "systemd", 1, text)


def journal_tail(root, unit, count):
    text = read_text(journal_path(root, unit), "") or ""
    lines = [line for line in text.splitlines() if line.strip()]
    if count is None:
        return lines
    return lines[-count:] if count > 0 else []


def short_format(line):
    """"2024-05-01T10:00:00+0000 host x[1]: y" in journalctl's default form."""
    m = re.match(r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\+0000 (.*)$", line)
    if not m:
        return line
    stamp = time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")
    return time.strftime("%b %d %H:%M:%S", stamp) + " " + m.group(2)


# ---------------------------------------------------------------- units


def normalize_unit(name):
    """systemctl accepts "nginx" for "nginx.service"; names never reach a path
    unless they are plain unit names."""
    if not name.endswith(UNIT_SUFFIXES):
        name += ".service"
    if not _UNIT_NAME.match(name) or name.startswith(".") or ".." in name:
        raise SimError(f"Unit name {name} is not valid.")
    return name


def unit_file(root, unit):
    for directory in (under(root, "etc/systemd/system"), os.path.join(sim_dir(), "units")):
        path = os.path.join(directory, unit)
        if os.path.isfile(path):
            return path
    return None


def unit_known(root, unit):
    return unit == LOCAL_API_UNIT or unit_file(root, unit) is not None


def parse_unit_file(path):
    """The [Section] Key=Value subset the appliance's units use."""
    sections = {}
    current = None
    pending = ""
    with open(path, encoding="utf-8") as f:
        raw_lines = f.read().splitlines()
    for raw in raw_lines:
        line = pending + raw.strip()
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        if current is None or "=" not in line:
            continue
        key, value = line.split("=", 1)
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


def _last(section, key, default=None):
    values = section.get(key)
    return values[-1] if values else default


def expand(text, env):
    return _VAR.sub(lambda m: env.get(m.group(1) or m.group(2), ""), text)


def _read_environment_file(path):
    out = {}
    text = read_text(path)
    if text is None:
        return None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        out[key.strip()] = value
    return out


def base_environment(root, unit):
    """Units get a clean environment, as under systemd, plus what the
    simulation needs to find itself."""
    return {
        "PATH": os.environ.get("PATH") or DEFAULT_PATH,
        "LANG": "C.UTF-8",
        "TOVI_SIM_ROOT": root,
        "TOVI_SIM_DIR": sim_dir(),
        "TOVI_SIM_UNIT": unit,
        "INVOCATION_ID": os.urandom(16).hex(),
    }


class UnitSpec:
    def __init__(self, unit, path, description, argv, env, cwd, ident):
        self.unit = unit
        self.path = path
        self.description = description
        self.argv = argv
        self.env = env
        self.cwd = cwd
        self.ident = ident


def load_unit(root, unit):
    path = unit_file(root, unit)
    if path is None:
        return None
    sections = parse_unit_file(path)
    unit_section = sections.get("Unit", {})
    service = sections.get("Service", {})
    env = base_environment(root, unit)
    for value in service.get("EnvironmentFile", []):
        optional = value.startswith("-")
        file_path = expand(value.lstrip("-"), env)
        values = _read_environment_file(file_path)
        if values is None and not optional:
            raise SimError(f"Failed to load environment files: No such file or directory ({file_path})")
        env.update(values or {})
    for value in service.get("Environment", []):
        for assignment in shlex.split(value):
            if "=" in assignment:
                key, val = assignment.split("=", 1)
                env[key] = val
    exec_start = _last(service, "ExecStart", "")
    exec_start = exec_start.lstrip("-@:+!")
    argv = [expand(a, env) for a in shlex.split(exec_start)]
    if not argv:
        raise SimError(f"{unit} has no ExecStart= setting. Refusing.")
    cwd = _last(service, "WorkingDirectory")
    if cwd is not None:
        cwd = expand(cwd.lstrip("-"), env) or None
    description = _last(unit_section, "Description") or unit
    ident = _last(service, "SyslogIdentifier") or os.path.basename(argv[0])
    return UnitSpec(unit, path, description, argv, env, cwd, ident)


def unit_description(root, unit):
    if unit == LOCAL_API_UNIT:
        return LOCAL_API_DESCRIPTION
    path = unit_file(root, unit)
    if path is None:
        return unit
    try:
        return _last(parse_unit_file(path).get("Unit", {}), "Description") or unit
    except OSError:
        return unit


# ---------------------------------------------------------------- unit state


def read_state(root, unit):
    state = {}
    for line in (read_text(state_path(root, unit), "") or "").splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            state[key.strip()] = value.strip()
    return state


def write_state(root, unit, state):
    text = "".join(f"{k}={v}\n" for k, v in sorted(state.items()) if v is not None and v != "")
    write_atomically(state_path(root, unit), text)


def update_state(root, unit, **changes):
    state = read_state(root, unit)
    for key, value in changes.items():
        if value is None:
            state.pop(key, None)
        else:
            state[key] = str(value)
    write_state(root, unit, state)
    return state


def read_pid(root, unit):
    text = read_text(pid_path(root, unit), "") or ""
    first = text.strip().split("\n", 1)[0].strip()
    return int(first) if first.isdigit() and int(first) > 1 else None


def write_pid(root, unit, pid):
    write_atomically(pid_path(root, unit), f"{pid}\n")


def remove_pid(root, unit, expected=None):
    if expected is not None and read_pid(root, unit) != expected:
        return False
    with contextlib.suppress(FileNotFoundError):
        os.unlink(pid_path(root, unit))
    return True


# ---------------------------------------------------------------- processes


def proc_stat(pid):
    """(state letter, process group) from /proc, or None when gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode("ascii", "replace")
    except OSError:
        return None
    fields = data[data.rfind(")") + 2:].split()
    if len(fields) < 3:
        return None
    return fields[0], int(fields[2])


def pid_alive(pid):
    stat = proc_stat(pid)
    return stat is not None and stat[0] not in "ZX"


def proc_environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            raw = f.read()
    except OSError:
        return None
    env = {}
    for item in raw.split(b"\0"):
        if b"=" in item:
            key, value = item.split(b"=", 1)
            env[key.decode("utf-8", "replace")] = value.decode("utf-8", "replace")
    return env


def started_by_sim(pid, root, unit=None):
    """A pid file can outlive its process and the pid be reused: only a
    process carrying our markers is ours to report or signal."""
    env = proc_environ(pid)
    if not env or env.get("TOVI_SIM_ROOT") != root or "TOVI_SIM_UNIT" not in env:
        return False
    return unit is None or env.get("TOVI_SIM_UNIT") == unit


def main_pid(root, unit):
    pid = read_pid(root, unit)
    if pid is None or not pid_alive(pid):
        return None
    if unit == LOCAL_API_UNIT:
        # Written by the run script; the service runs with TOVI_SIM_ROOT set.
        env = proc_environ(pid)
        return pid if env and env.get("TOVI_SIM_ROOT") == root else None
    return pid if started_by_sim(pid, root, unit) else None


def group_members(pgid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = proc_stat(int(entry))
        if stat and stat[1] == pgid and stat[0] not in "ZX":
            members.append(int(entry))
    return members


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return " ".join(a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a)
    except OSError:
        return ""


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return "?"


def signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def wait_group_gone(pgid, timeout):
    deadline = time.monotonic() + timeout
    while True:
        if not group_members(pgid):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def terminate_group(root, unit, pgid, ident_unit=None):
    """SIGTERM the whole process group, SIGKILL whatever is left after 3 s."""
    signal_group(pgid, signal.SIGTERM)
    if wait_group_gone(pgid, STOP_TIMEOUT_SECONDS):
        return
    systemd_log(root, ident_unit or unit, f"{unit}: State 'stop-sigterm' timed out. Killing.")
    signal_group(pgid, signal.SIGKILL)
    wait_group_gone(pgid, KILL_WAIT_SECONDS)


def active_state(root, unit):
    pid = main_pid(root, unit)
    state = read_state(root, unit)
    if pid is not None:
        return "deactivating" if state.get("stopping") == "yes" else "active"
    if state.get("result") == "failed":
        return "failed"
    return "inactive"


def enabled_state(root, unit):
    """None for a unit without a unit file."""
    if unit == LOCAL_API_UNIT:
        return "enabled"
    if unit_file(root, unit) is None:
        return None
    return "enabled" if read_state(root, unit).get("enabled") == "yes" else "disabled"


# ---------------------------------------------------------------- actions


def start_unit(root, unit):
    """Returns None on success or (exit status, message for stderr)."""
    if unit == LOCAL_API_UNIT:
        # The run script restarts the service whenever it is not running.
        return None
    with state_lock(root):
        if main_pid(root, unit) is not None:
            return None
        try:
            unit_file = load_unit(root, unit)
        except (SimError, OSError, ValueError) as e:
            systemd_log(root, unit, f"{unit}: {e}")
            return 1, f"Failed to start {unit}: {e}"
        if unit_file is None:
            return 5, f"Failed to start {unit}: Unit {unit} not found."
        systemd_log(root, unit, f"Starting {unit_file.description}...")
        env = dict(unit_file.env)
        env[RUNNER_JOB_VARIABLE] = json.dumps({
            "root": root,
            "unit": unit,
            "argv": unit_file.argv,
            "cwd": unit_file.cwd,
            "ident": unit_file.ident,
        })
        # Own session, so a stop can signal everything the unit started.
        proc = subprocess.Popen(
            [sys.executable, RUNNER, unit],
            env=env,
            cwd="/",
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            close_fds=True,
            start_new_session=True,
        )
        write_pid(root, unit, proc.pid)
        update_state(root, unit, since=int(time.time()), result=None, stopping=None)
        systemd_log(root, unit, f"Started {unit_file.description}.")
        proc.returncode = 0  # detached on purpose; keep Popen from warning about it
    return None


def stop_unit(root, unit):
    if unit == LOCAL_API_UNIT:
        pid = main_pid(root, unit)
        if pid is not None:
            journal_append(root, unit, "systemd", 1, f"Stopping {LOCAL_API_DESCRIPTION}...")
            # Only the service's pid: it may share a process group with the run script.
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, signal.SIGTERM)
        return None
    with state_lock(root):
        pid = main_pid(root, unit)
        if pid is None:
            if not unit_known(root, unit):
                return 5, f"Failed to stop {unit}: Unit {unit} not loaded."
            remove_pid(root, unit)
            return None
        update_state(root, unit, stopping="yes")
        description = unit_description(root, unit)
        systemd_log(root, unit, f"Stopping {description}...")
    terminate_group(root, unit, pid)
    with state_lock(root):
        if remove_pid(root, unit, expected=pid):
            update_state(root, unit, stopping=None, result=None, since=None)
            systemd_log(root, unit, f"{unit}: Deactivated successfully.")
            systemd_log(root, unit, f"Stopped {description}.")
    return None


def restart_unit(root, unit):
    if unit == LOCAL_API_UNIT:
        return stop_unit(root, unit)
    if not unit_known(root, unit):
        return 5, f"Failed to restart {unit}: Unit {unit} not found."
    failure = stop_unit(root, unit)
    if failure:
        return failure
    return start_unit(root, unit)
