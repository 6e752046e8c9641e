#!/usr/bin/python3
"""The Debian package tovi-hermes-local-api, built from this build tree.

Every case first builds the .deb with this build's own CPack configuration
(cpack -G DEB --config BUILD/CPackConfig.cmake) into a temporary directory
under /tmp, then checks one side of it:

  layout   the archive (paths, modes, owners, control fields, conffiles,
           the settings file against the README, the changelog), then a
           real dpkg --root install, remove and purge in a throw-away root
  scripts  postinst, prerm and postrm as dpkg runs them, with systemd
           running, without it (image build chroot) and under DPKG_ROOT
  unit     systemd-analyze verify of the installed unit in the unpacked root;
           prints the systemd-analyze security score
  service  the installed binary started as the installed unit starts it, on
           a simulated appliance (sim/layout), serving the installed UI, under
           the unit's descriptor limit and with the connection limit the
           README gives for it

systemctl, deb-systemd-helper and deb-systemd-invoke are fakes that only log
their arguments: nothing here talks to this machine's systemd. Where the
machine allows it (root, unshare), the scripts and dpkg run in a mount
namespace where everything but /tmp is read-only and /run is a fresh tmpfs,
so the "is systemd running" test (/run/systemd/system) is decided by the test
and a write outside /tmp fails. Exits 77 (skipped) only when a tool is missing.
"""

import argparse
import gzip
import http.client
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
PACKAGE = "tovi-hermes-local-api"
UNIT = "tovi-hermes-local-api.service"
UNIT_PATH = "/lib/systemd/system/" + UNIT
BINARY_PATH = "/usr/lib/tovi-hermes/tovi-local-api"
# The live-check helper: the service runs it from its own directory.
HELPER_PATH = "/usr/lib/tovi-hermes/tovi-live-check"
UI_DIR = "/usr/share/tovi-hermes/setup-ui"
DEFAULT_PATH = "/etc/default/" + PACKAGE
DOC_DIR = "/usr/share/doc/" + PACKAGE
OVERRIDES_PATH = "/usr/share/lintian/overrides/" + PACKAGE

ARGS = None


class Skip(Exception):
    pass


def run(command, check=True, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    result = subprocess.run(command, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{shlex.join(command)} exited {result.returncode}\n"
                             f"--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
    return result


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is missing (scripts/install-deps.sh installs it)")


def in_root(root, path):
    return os.path.join(root, path.lstrip("/"))


# --- building and unpacking ------------------------------------------------

def build_deb(tmp):
    need("dpkg-deb", "dpkg-shlibdeps", "file")
    out = os.path.join(tmp, "cpack")
    config = os.path.join(ARGS.build_dir, "CPackConfig.cmake")
    if not os.path.isfile(config):
        raise AssertionError(f"{config} is missing: the build was configured without cmake/Packaging.cmake")
    run([ARGS.cpack, "-G", "DEB", "--config", config, "-B", out])
    debs = [name for name in os.listdir(out) if name.endswith(".deb")]
    assert len(debs) == 1, f"expected one .deb in {out}, found {debs}"
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    expected = f"{PACKAGE}_{ARGS.version}-{ARGS.revision}_{arch}.deb"
    assert debs[0] == expected, f"package file {debs[0]}, expected {expected}"
    return os.path.join(out, debs[0])


def unpack(deb, tmp):
    root = os.path.join(tmp, "root")
    control = os.path.join(tmp, "control")
    run(["dpkg-deb", "-x", deb, root])
    run(["dpkg-deb", "-e", deb, control])
    return root, control


def archive_listing(tar_bytes_command):
    """{path: (mode string, owner, size)} of a tar stream's members."""
    tar = subprocess.run(tar_bytes_command, capture_output=True, check=True)
    listing = subprocess.run(["tar", "-tv", "--numeric-owner", "-f", "-"], input=tar.stdout,
                             capture_output=True, check=True).stdout.decode()
    entries = {}
    for line in listing.splitlines():
        fields = line.split(None, 5)
        mode, owner, size, name = fields[0], fields[1], fields[2], fields[5]
        name = name.split(" -> ")[0]
        path = "/" + name.lstrip("./") if name not in ("./", ".") else "/"
        entries[path.rstrip("/") or "/"] = (mode, owner, size)
    return entries


# --- fakes and isolation ---------------------------------------------------

FAKE = """#!/bin/sh
printf '%s DPKG_ROOT=%s %s\\n' "{name}" "${{DPKG_ROOT:-}}" "$*" >> "{log}"
if [ "{name}" = deb-systemd-helper ] && [ "$1 $2" = "--quiet was-enabled" ]; then
  [ "${{FAKE_WAS_ENABLED:-yes}}" = yes ] || exit 1
fi
exit 0
"""


def make_fakes(tmp):
    """A directory of logging stand-ins, and the log they write."""
    bin_dir = os.path.join(tmp, "fakebin")
    log = os.path.join(tmp, "fake-calls.log")
    os.makedirs(bin_dir)
    for name in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(FAKE.format(name=name, log=log))
        os.chmod(path, 0o755)
    open(log, "w").close()
    return bin_dir, log


def read_calls(log, clear=True):
    with open(log) as f:
        calls = [line.rstrip("\n") for line in f if line.strip()]
    if clear:
        open(log, "w").close()
    return calls


def can_isolate():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return run(["unshare", "--mount", "--propagation", "private", "true"], check=False).returncode == 0


def isolated(command, systemd_running):
    """command in a mount namespace: all but /tmp read-only, /run a fresh
    tmpfs that has /run/systemd/system exactly when systemd_running."""
    script = ["set -e", "mount --make-rprivate /", "mount --bind /tmp /tmp"]
    with open("/proc/self/mounts") as mounts:
        targets = [line.split()[1] for line in mounts]
    for target in ["/"] + [t for t in targets if t not in ("/", "/tmp")]:
        if target.split("/")[1] in ("proc", "sys", "dev", "tmp", "run"):
            continue
        script.append(f"mount -o remount,bind,ro '{target}' 2>/dev/null || true")
    script.append("mount -t tmpfs -o mode=0755 tmpfs /run")
    if systemd_running:
        script.append("mkdir -p /run/systemd/system")
    script.append('exec "$@"')
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", "\n".join(script), "sh"] \
        + command


def fake_env(bin_dir, **extra):
    env = {"PATH": f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    env.update(extra)
    return env


def lay_out_appliance_files(root):
    """What the appliance keeps under a root, which no package step may remove."""
    files = {
        "/var/lib/tovi-hermes/bootstrap-state.json": '{"stage": "connected"}\n',
        "/var/lib/tovi-hermes/setup/staged-config.json": '{"device_name": "tovi-pi"}\n',
        "/var/lib/tovi-hermes/setup/staged-secrets.json": '{"secrets": {}}\n',
        "/var/lib/tovi-hermes/setup/runtime/hermes/.env": "KEY=value\n",
        "/etc/default/tovi-hermes-daemon": "TOVI_HERMES_DAEMON_SNAPSHOT_INTERVAL_SECS=60\n",
        "/etc/systemd/system/tovi-hermes-gateway.service": "[Service]\nExecStart=/bin/true\n",
        "/usr/local/bin/hermes": "#!/bin/sh\n",
    }
    for path, text in files.items():
        full = in_root(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return files


def assert_appliance_files_kept(root, files, when):
    for path, text in files.items():
        full = in_root(root, path)
        assert os.path.isfile(full), f"{path} is gone after {when}"
        with open(full) as f:
            assert f.read() == text, f"{path} changed after {when}"


# --- layout ----------------------------------------------------------------

def readme_variables():
    """The variables of the README's Command line and Provisioner environment tables."""
    with open(os.path.join(ARGS.source, "README.md")) as f:
        text = f.read()
    names = []
    for section in ("## Command line", "## Provisioner environment"):
        start = text.index(section)
        end = text.find("\n## ", start + 1)
        for line in text[start:end].splitlines():
            if line.startswith("|"):
                names += re.findall(r"`((?:TOVI_[A-Z0-9_]+)|SPDLOG_LEVEL)`", line)
    return list(dict.fromkeys(names))


def check_layout(tmp):
    deb = build_deb(tmp)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()

    # Control fields.
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Section", "Priority", "Maintainer",
                 "Description"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.strip()
    assert fields["Package"] == PACKAGE, fields
    assert fields["Version"] == f"{ARGS.version}-{ARGS.revision}", fields
    assert fields["Architecture"] == arch, fields
    depends = [d.strip().split()[0] for d in fields["Depends"].split(",")]
    for dep in ("libc6", "systemd"):
        assert dep in depends, f"Depends lacks {dep}: {fields['Depends']}"
    # Only the helper links libcurl: its libraries must be counted too.
    assert any(d.startswith("libcurl") for d in depends), f"Depends lacks libcurl: {fields['Depends']}"
    assert fields["Section"] == "admin" and fields["Priority"] == "optional", fields
    assert fields["Maintainer"], fields
    synopsis, _, long_text = fields["Description"].partition("\n")
    assert synopsis and len(synopsis) <= 80 and long_text.strip(), fields["Description"]

    # Data archive: what is there, with which modes, all root-owned.
    data = archive_listing(["dpkg-deb", "--fsys-tarfile", deb])
    expected_files = {
        BINARY_PATH: "-rwxr-xr-x",
        HELPER_PATH: "-rwxr-xr-x",
        UNIT_PATH: "-rw-r--r--",
        # It may come to hold the setup token.
        DEFAULT_PATH: "-rw-------",
        UI_DIR + "/index.html": "-rw-r--r--",
        UI_DIR + "/app.js": "-rw-r--r--",
        UI_DIR + "/style.css": "-rw-r--r--",
        UI_DIR + "/vendor/htm-preact.js": "-rw-r--r--",
        DOC_DIR + "/copyright": "-rw-r--r--",
        DOC_DIR + "/changelog.Debian.gz": "-rw-r--r--",
        OVERRIDES_PATH: "-rw-r--r--",
    }
    for path, mode in expected_files.items():
        assert path in data, f"{path} is not in the package; it has:\n" + "\n".join(sorted(data))
        assert data[path][0] == mode, f"{path} has mode {data[path][0]}, expected {mode}"
    for path, (mode, owner, _) in data.items():
        assert owner == "0/0", f"{path} is owned by {owner}, not root"
        if mode.startswith("d"):
            assert mode == "drwxr-xr-x", f"directory {path} has mode {mode}"
        elif path not in (BINARY_PATH, HELPER_PATH, DEFAULT_PATH):
            assert mode == "-rw-r--r--", f"{path} has mode {mode}"
        assert not path.startswith("/usr/local"), f"{path}: the package must be /usr-based"
        allowed = (BINARY_PATH, HELPER_PATH, UNIT_PATH, DEFAULT_PATH, UI_DIR + "/", DOC_DIR + "/", OVERRIDES_PATH)
        if not mode.startswith("d"):
            assert path.startswith(allowed), f"unexpected file {path} in the package"
    # Exactly what web/ serves: its files less the licence (in the copyright file).
    web = os.path.join(ARGS.source, "web")
    for dirpath, _, names in os.walk(web):
        for name in names:
            rel = os.path.relpath(os.path.join(dirpath, name), web)
            shipped = f"{UI_DIR}/{rel}" in data
            if name.startswith("LICENSE"):
                assert not shipped, f"web/{rel} is shipped in the UI directory"
            else:
                assert shipped, f"web/{rel} is missing from {UI_DIR}"

    root, control = unpack(deb, tmp)
    with open(in_root(root, UI_DIR + "/index.html"), "rb") as a, open(os.path.join(web, "index.html"), "rb") as b:
        assert a.read() == b.read(), "the installed index.html differs from web/index.html"

    # The binaries are stripped: no symbol table, no debug sections.
    for binary in (BINARY_PATH, HELPER_PATH):
        sections = run(["readelf", "-S", "-W", in_root(root, binary)]).stdout
        assert ".symtab" not in sections and ".debug_" not in sections, f"the packaged {binary} is not stripped"

    # The packaged helper runs and answers: a GET to a loopback port where
    # nothing listens ends in a transport error.
    request = '{"kind":"http_get","url":"http://127.0.0.1:9/","headers":[],"secrets":[],"timeout_ms":5000}'
    answer = run([in_root(root, HELPER_PATH)], input=request)
    assert answer.stdout.startswith('{"transport_error":'), f"the packaged helper answered {answer.stdout!r}"

    # Control archive: the maintainer scripts and conffiles with policy modes.
    ctrl = archive_listing(["dpkg-deb", "--ctrl-tarfile", deb])
    for name, mode in (("postinst", "-rwxr-xr-x"), ("prerm", "-rwxr-xr-x"), ("postrm", "-rwxr-xr-x"),
                       ("conffiles", "-rw-r--r--"), ("control", "-rw-r--r--"), ("md5sums", "-rw-r--r--")):
        assert "/" + name in ctrl, f"control archive lacks {name}: {sorted(ctrl)}"
        assert ctrl["/" + name][0] == mode, f"control file {name} has mode {ctrl['/' + name][0]}"
    with open(os.path.join(control, "conffiles")) as f:
        assert f.read().split() == [DEFAULT_PATH], "conffiles must list exactly " + DEFAULT_PATH

    # The changelog: gzip -9n (no name, no time stamp), this version on top.
    with open(in_root(root, DOC_DIR + "/changelog.Debian.gz"), "rb") as f:
        head = f.read(10)
    assert head[:3] == b"\x1f\x8b\x08" and head[3] & 0x08 == 0 and head[4:8] == b"\0\0\0\0", \
        "changelog.Debian.gz is not gzip -n output (it has a name or time stamp)"
    with gzip.open(in_root(root, DOC_DIR + "/changelog.Debian.gz"), "rt") as f:
        first = f.readline()
    assert first.startswith(f"{PACKAGE} ({fields['Version']}) "), first

    # The unit as the brief decided it.
    unit = parse_unit(in_root(root, UNIT_PATH))
    service = unit["Service"]
    assert service["Type"] == ["notify"] and service["ExecStart"] == [BINARY_PATH], service
    assert service["Environment"] == [f"TOVI_HERMES_SETUP_UI_DIR={UI_DIR}"], service
    assert service["EnvironmentFile"] == ["-" + DEFAULT_PATH], service
    assert unit["Install"]["WantedBy"] == ["multi-user.target"], unit

    # The settings file: every README variable, commented out; nothing set.
    with open(in_root(root, DEFAULT_PATH)) as f:
        lines = f.read().splitlines()
    for line in lines:
        assert not line.strip() or line.lstrip().startswith("#"), f"{DEFAULT_PATH} sets {line!r}"
    commented = {m.group(1): m.group(2) for m in (re.match(r"^#([A-Z][A-Z0-9_]*)=(.*)$", line) for line in lines) if m}
    variables = readme_variables()
    assert len(variables) >= 15, f"the README tables gave only {variables}"
    for name in variables:
        assert name in commented, f"{DEFAULT_PATH} lacks the line #{name}=..."
    assert commented["TOVI_HERMES_SETUP_TOKEN"] == "", "no token value may be in the settings file"
    assert commented["TOVI_HERMES_LOCAL_API_BIND"] == "127.0.0.1:8081"
    assert commented["TOVI_HERMES_SETUP_UI_DIR"] == UI_DIR

    dpkg_install_remove_purge(tmp, deb)


def dpkg_install_remove_purge(tmp, deb):
    """dpkg --root install, remove and purge: the conffile is registered and
    removed by dpkg, the scripts only enable the unit (DPKG_ROOT), and the
    appliance's files survive the purge."""
    need("dpkg")
    root = os.path.join(tmp, "dpkg-root")
    admin = in_root(root, "/var/lib/dpkg")
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, sub))
    for name in ("status", "available"):
        open(os.path.join(admin, name), "w").close()
    kept = lay_out_appliance_files(root)
    bin_dir, log = make_fakes(tmp)
    env = fake_env(bin_dir)
    isolate = can_isolate()

    def dpkg(*action):
        command = ["dpkg", f"--root={root}", f"--log={os.path.join(tmp, 'dpkg.log')}", "--force-not-root",
                   "--force-script-chrootless", "--force-depends", "--no-triggers", *action]
        if isolate:
            # /run/systemd/system present: only DPKG_ROOT keeps the scripts off systemd.
            command = isolated(command, systemd_running=True)
        return run(command, env=env)

    dpkg("-i", deb)
    status = run(["dpkg-query", f"--admindir={admin}", "-W", "-f=${Status} ${Version}\n", PACKAGE]).stdout
    assert status.strip() == f"install ok installed {ARGS.version}-{ARGS.revision}", status
    conffiles = run(["dpkg-query", f"--admindir={admin}", "-W", "-f=${Conffiles}\n", PACKAGE]).stdout.split()
    assert conffiles[0::2] == [DEFAULT_PATH] and len(conffiles) == 2, f"registered conffiles: {conffiles}"
    for path in (BINARY_PATH, HELPER_PATH, DEFAULT_PATH):
        assert os.path.isfile(in_root(root, path)), f"{path} is missing after the install"
    calls = read_calls(log)
    assert calls == [f"deb-systemd-helper DPKG_ROOT={root} unmask {UNIT}",
                     f"deb-systemd-helper DPKG_ROOT={root} --quiet was-enabled {UNIT}",
                     f"deb-systemd-helper DPKG_ROOT={root} enable {UNIT}"], \
        "dpkg --root install: unexpected helper calls\n" + "\n".join(calls)

    dpkg("-r", PACKAGE)
    for path in (BINARY_PATH, HELPER_PATH):
        assert not os.path.exists(in_root(root, path)), f"{path} is still there after remove"
    assert os.path.isfile(in_root(root, DEFAULT_PATH)), "remove must keep the conffile"
    calls = read_calls(log)
    assert calls == [], "dpkg --root remove must not touch systemd\n" + "\n".join(calls)
    assert_appliance_files_kept(root, kept, "dpkg -r")

    dpkg("-P", PACKAGE)
    assert not os.path.exists(in_root(root, DEFAULT_PATH)), "purge must remove the conffile"
    calls = read_calls(log)
    assert calls == [f"deb-systemd-helper DPKG_ROOT={root} purge {UNIT}",
                     f"deb-systemd-helper DPKG_ROOT={root} unmask {UNIT}"], \
        "dpkg --root purge: unexpected helper calls\n" + "\n".join(calls)
    assert_appliance_files_kept(root, kept, "dpkg -P")
    print(f"dpkg --root install, remove, purge: ok ({'isolated' if isolate else 'not isolated'})")


# --- maintainer scripts ----------------------------------------------------

def check_scripts(tmp):
    deb = build_deb(tmp)
    root, control = unpack(deb, tmp)
    bin_dir, log = make_fakes(tmp)
    kept = lay_out_appliance_files(root)
    isolate = can_isolate()
    host_systemd = os.path.isdir("/run/systemd/system")

    def script(name, *args, systemd, dpkg_root=None, was_enabled="yes"):
        env = fake_env(bin_dir, DPKG_MAINTSCRIPT_NAME=name, DPKG_MAINTSCRIPT_PACKAGE=PACKAGE,
                       FAKE_WAS_ENABLED=was_enabled)
        if dpkg_root is not None:
            env["DPKG_ROOT"] = dpkg_root
        command = [os.path.join(control, name), *args]
        if isolate:
            command = isolated(command, systemd_running=systemd)
        run(command, env=env)
        return read_calls(log)

    modes = [True, False] if isolate else [host_systemd]
    if not isolate:
        print("note: no mount namespace here (needs root and unshare); the scripts see this machine's "
              f"/run/systemd/system ({'present' if host_systemd else 'absent'}), so only that case is checked")

    helper = "deb-systemd-helper DPKG_ROOT="
    enable = [f"{helper} unmask {UNIT}", f"{helper} --quiet was-enabled {UNIT}", f"{helper} enable {UNIT}"]
    for systemd in modes:
        what = "with systemd running" if systemd else "without systemd (image build chroot)"
        reload = ["systemctl DPKG_ROOT= --system daemon-reload"] if systemd else []

        calls = script("postinst", "configure", "", systemd=systemd)
        start = [f"deb-systemd-invoke DPKG_ROOT= start {UNIT}"] if systemd else []
        assert calls == enable + reload + start, f"first install {what}:\n" + "\n".join(calls)

        calls = script("postinst", "configure", "0.0.9-1", systemd=systemd)
        restart = [f"deb-systemd-invoke DPKG_ROOT= restart {UNIT}"] if systemd else []
        assert calls == enable + reload + restart, f"upgrade {what}:\n" + "\n".join(calls)

        calls = script("postinst", "configure", "0.0.9-1", systemd=systemd, was_enabled="no")
        disabled = [f"{helper} unmask {UNIT}", f"{helper} --quiet was-enabled {UNIT}",
                    f"{helper} update-state {UNIT}"]
        assert calls == disabled + reload + restart, \
            f"upgrade of a unit the administrator disabled {what}:\n" + "\n".join(calls)

        calls = script("prerm", "upgrade", f"{ARGS.version}-{ARGS.revision}", systemd=systemd)
        assert calls == [], f"prerm upgrade {what} must leave the service running:\n" + "\n".join(calls)

        calls = script("prerm", "remove", systemd=systemd)
        stop = [f"deb-systemd-invoke DPKG_ROOT= stop {UNIT}"] if systemd else []
        assert calls == stop, f"prerm remove {what}:\n" + "\n".join(calls)

        calls = script("postrm", "remove", systemd=systemd)
        assert calls == reload, f"postrm remove {what}:\n" + "\n".join(calls)

        calls = script("postrm", "purge", systemd=systemd)
        assert calls == [f"{helper} purge {UNIT}", f"{helper} unmask {UNIT}"], \
            f"postrm purge {what}:\n" + "\n".join(calls)

        calls = script("postrm", "upgrade", "0.1.1-1", systemd=systemd)
        assert calls == [], f"postrm upgrade {what}:\n" + "\n".join(calls)
        print(f"maintainer scripts {what}: ok")

    # dpkg --root (an image built from outside): enable only, whatever /run says.
    systemd = True if isolate else host_systemd
    in_image = f"deb-systemd-helper DPKG_ROOT={root}"
    calls = script("postinst", "configure", "", systemd=systemd, dpkg_root=root)
    assert calls == [f"{in_image} unmask {UNIT}", f"{in_image} --quiet was-enabled {UNIT}",
                     f"{in_image} enable {UNIT}"], "postinst under DPKG_ROOT:\n" + "\n".join(calls)
    assert script("prerm", "remove", systemd=systemd, dpkg_root=root) == []
    assert script("postrm", "remove", systemd=systemd, dpkg_root=root) == []
    calls = script("postrm", "purge", systemd=systemd, dpkg_root=root)
    assert calls == [f"{in_image} purge {UNIT}", f"{in_image} unmask {UNIT}"], \
        "postrm purge under DPKG_ROOT:\n" + "\n".join(calls)
    assert_appliance_files_kept(root, kept, "the maintainer scripts")

    # Without the helpers (init-system-helpers gone): nothing fails.
    bare = os.path.join(tmp, "bare-bin")
    os.makedirs(bare)
    for name in ("postinst", "prerm", "postrm"):
        args = {"postinst": ["configure", ""], "prerm": ["remove"], "postrm": ["purge"]}[name]
        env = {"PATH": f"{bare}:/nonexistent", "DPKG_ROOT": root}
        run(["/bin/sh", os.path.join(control, name), *args], env=env)
    print("maintainer scripts under DPKG_ROOT and without the helpers: ok")


# --- the unit --------------------------------------------------------------

def parse_unit(path):
    sections, current = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            key, _, value = line.partition("=")
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def check_unit(tmp):
    need("systemd-analyze")
    deb = build_deb(tmp)
    root, _ = unpack(deb, tmp)
    unit = in_root(root, UNIT_PATH)
    # The unpacked package as a root of its own, with this machine's system
    # units beside ours (sysinit.target, network.target, multi-user.target:
    # what a real install finds), never replacing a file of the package.
    # verify resolves ExecStart in that root: the binary must be there and
    # executable. It reports unknown or unparsable settings without failing,
    # so any output at all fails the test.
    host_units = "/lib/systemd/system" if os.path.isdir("/lib/systemd/system") else "/usr/lib/systemd/system"
    run(["cp", "-an", host_units + "/.", in_root(root, "/lib/systemd/system")])
    result = run(["systemd-analyze", "verify", f"--root={root}", "--man=no", "--generators=no", UNIT_PATH],
                 check=False)
    output = (result.stdout + result.stderr).strip()
    assert result.returncode == 0 and output == "", \
        f"systemd-analyze verify --root of the installed unit ({result.returncode}):\n{output}"
    print("systemd-analyze verify: ok")
    security = run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit], check=False)
    score = [line for line in security.stdout.splitlines() if "Overall exposure level" in line]
    print("systemd-analyze security --offline=true:", score[0].strip() if score else security.stdout[-300:])


# --- the installed service -------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_environment_file(path):
    """NAME=value lines as systemd reads an EnvironmentFile (comments with #
    or ;, optional quotes)."""
    env = {}
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            name, sep, value = line.partition("=")
            assert sep, f"{path}: not an assignment: {line!r}"
            value = value.strip()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            env[name.strip()] = value
    return env


def http_get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def check_service(tmp):
    deb = build_deb(tmp)
    root, _ = unpack(deb, tmp)
    unit = parse_unit(in_root(root, UNIT_PATH))["Service"]

    # ExecStart, Environment= and then EnvironmentFile= (which wins), with
    # the package's absolute paths moved into the unpacked root.
    (exec_start,) = unit["ExecStart"]
    argv = shlex.split(exec_start.lstrip("-@+!:"))
    argv[0] = in_root(root, argv[0])
    env = {}
    for assignment in unit.get("Environment", []):
        for item in shlex.split(assignment):
            name, _, value = item.partition("=")
            if value.startswith("/") and os.path.exists(in_root(root, value)):
                value = in_root(root, value)
            env[name] = value
    ui_dir = env.get("TOVI_HERMES_SETUP_UI_DIR", "")
    assert os.path.isdir(ui_dir) and ui_dir.startswith(root), f"the unit's UI directory {ui_dir!r}"

    # The installed settings file, with one setting turned on the way an
    # administrator would: the loopback port of this run.
    port = free_port()
    (env_file,) = unit["EnvironmentFile"]
    optional = env_file.startswith("-")
    env_path = in_root(root, env_file.lstrip("-"))
    assert optional and os.path.isfile(env_path), env_file
    with open(env_path) as f:
        text = f.read()
    assert "\n#TOVI_HERMES_LOCAL_API_BIND=127.0.0.1:8081\n" in text
    with open(env_path, "w") as f:
        f.write(text.replace("\n#TOVI_HERMES_LOCAL_API_BIND=127.0.0.1:8081\n",
                             f"\nTOVI_HERMES_LOCAL_API_BIND=127.0.0.1:{port}\n"))
    env.update(parse_environment_file(env_path))
    assert env["TOVI_HERMES_LOCAL_API_BIND"] == f"127.0.0.1:{port}"

    # A simulated appliance for --root; its stand-ins first on PATH, so
    # whatever the service runs acts on that root only.
    appliance = os.path.join(tmp, "appliance")
    sim = os.path.join(ARGS.source, "sim")
    run([os.path.join(sim, "layout"), appliance],
        env={"PATH": "/usr/bin:/bin", "TOVI_SIM_ROOT": appliance, "TOVI_SIM_DIR": sim})
    env.update({"PATH": f"{sim}/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                "TOVI_SIM_ROOT": appliance, "TOVI_SIM_DIR": sim})

    # The unit's descriptor limit, soft and hard, as systemd sets it. Lowering
    # the hard limit needs no privilege; raising it above this process's does.
    limits = unit.get("LimitNOFILE", [])
    assert len(limits) == 1 and limits[0].isdigit(), f"the unit's LimitNOFILE is {limits}, not one number"
    nofile = int(limits[0])
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < nofile:
        raise Skip(f"the unit's LimitNOFILE={nofile} is above this process's hard limit {hard}")

    def unit_limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    log_path = os.path.join(tmp, "service.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen(argv + ["--root", appliance], env=env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=unit_limits)
    try:
        give_up = time.monotonic() + 30
        while True:
            assert process.poll() is None, f"the service exited ({process.returncode})\n" + read(log_path)
            try:
                status, _ = http_get(port, "/healthz")
                break
            except OSError:
                assert time.monotonic() < give_up, "no answer on /healthz in 30 s\n" + read(log_path)
                time.sleep(0.1)
        assert status == 204, f"GET /healthz: {status}"
        with open(os.path.join(ui_dir, "index.html"), "rb") as f:
            index = f.read()
        status, body = http_get(port, "/")
        assert status == 200 and body == index, f"GET / answered {status} with other bytes"
        status, body = http_get(port, "/vendor/htm-preact.js")
        assert status == 200 and body.startswith(b"// htm"), f"GET /vendor/htm-preact.js: {status}"
        # Not installed: the interface's page answers instead (its client-side routes).
        status, body = http_get(port, "/vendor/LICENSE-htm")
        assert body == index, f"GET /vendor/LICENSE-htm: {status}, not the interface's page"
        print(f"installed service on 127.0.0.1:{port}: /healthz 204, / is the installed index.html")

        # The connection limit follows the unit's descriptor limit, and the
        # README says what both are.
        logged = re.search(r"descriptor limit soft=(\d+) hard=(\d+) max_connections=(\d+)", read(log_path))
        assert logged, "the service did not log its descriptor limit\n" + read(log_path)
        soft, hard, connections = (int(n) for n in logged.groups())
        assert soft == hard == nofile, f"the service ran with soft={soft} hard={hard}, the unit sets {nofile}"
        with open(os.path.join(ARGS.source, "README.md")) as f:
            readme = " ".join(f.read().split())
        stated = f"`LimitNOFILE={nofile}`, which allows {connections} connections"
        assert stated in readme, f"the README does not say {stated!r}"
        print(f"LimitNOFILE={nofile}: max_connections={connections}, as the README says")
    finally:
        stop(process)


def read(path):
    with open(path, errors="replace") as f:
        return f.read()[-4000:]


def stop(process):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    try:
        os.killpg(process.pid, signal.SIGKILL)  # anything it left in its group
    except ProcessLookupError:
        pass


CASES = {"layout": check_layout, "scripts": check_scripts, "unit": check_unit, "service": check_service}


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True, help="the project's version (0.1.0)")
    parser.add_argument("--cpack", default="cpack")
    ARGS = parser.parse_args()
    with open(os.path.join(ARGS.source, "packaging", "changelog")) as f:
        match = re.match(rf"^{PACKAGE} \(([^)]+)-([^)-]+)\) ", f.readline())
    assert match and match.group(1) == ARGS.version, "packaging/changelog's version is not the project's"
    ARGS.revision = match.group(2)
    try:
        need(ARGS.cpack, "tar", "readelf")
        with tempfile.TemporaryDirectory(prefix=f"tovi-deb-{ARGS.case}-", dir="/tmp") as tmp:
            CASES[ARGS.case](tmp)
    except Skip as e:
        print(f"SKIPPED: {e}")
        return SKIP
    except AssertionError as e:
        print(f"FAILED ({ARGS.case}): {e}")
        return 1
    print(f"{ARGS.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
