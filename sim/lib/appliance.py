"""What the appliance's own services write: the bootstrap state of a freshly
onboarded Pi, runtime health snapshots, update and cloud bridge files."""

import os
import random
import time
import uuid

import simcore

HOSTNAME = "tovi-pi"
HARDWARE_MODEL = "Raspberry Pi 5 Model B Rev 1.0"
SERIAL_NUMBER = "10000000c3a5e7f2"
PRIMARY_MAC = "d8:3a:dd:4e:7b:19"
WIFI_SSID = "TOVI-DEMO"
WIFI_COUNTRY = "DE"
WIFI_IP = "192.168.4.23"
HERMES_DEMO_VERSION = "0.9.0"
LOCAL_API_VERSION = "0.1.0"
MANIFEST_SOURCE = "https://updates.tovi.example/channels/stable/manifest.json"

SETUP_ROOT = "var/lib/tovi-hermes/setup"
RUNTIME_DIR = "var/lib/tovi-hermes/runtime"
HISTORY_KEEP = 50

# (unit, label, required before setup is complete)
HEALTH_UNITS = [
    ("tovi-hermes-ble.service", "BLE onboarding", True),
    ("tovi-hermes-local-api.service", "Local setup API", True),
    ("tovi-hermes-daemon.service", "Runtime health daemon", True),
    ("tovi-hermes-gateway.service", "Hermes gateway", False),
    ("nginx.service", "Nginx", True),
    ("avahi-daemon.service", "Local discovery", False),
]


NM_PROFILE = """# tovi-hermes managed
[connection]
id=tovi-hermes
uuid={uuid}
type=wifi
interface-name=wlan0
autoconnect=true

[wifi]
mode=infrastructure
ssid=TOVI-DEMO

[wifi-security]
key-mgmt=wpa-psk
psk=tovi-demo-wifi

[ipv4]
method=auto

[ipv6]
addr-gen-mode=default
method=auto
"""

WPA_CONF = """# tovi-hermes managed
ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev
update_config=1
country=DE

network={
    ssid="TOVI-DEMO"
    psk="tovi-demo-wifi"
    key_mgmt=WPA-PSK
}
"""

NETWORK_PROFILE = "etc/NetworkManager/system-connections/tovi-hermes.nmconnection"
WPA_SUPPLICANT_CONF = "etc/wpa_supplicant/wpa_supplicant.conf"


def write_network_config(root):
    """The Wi-Fi settings onboarding leaves behind, marked as the appliance's
    own so a factory reset's network wipe removes them. Existing files stay."""
    written = []
    for rel, text in ((NETWORK_PROFILE, NM_PROFILE.format(uuid=uuid.uuid4())), (WPA_SUPPLICANT_CONF, WPA_CONF)):
        path = simcore.under(root, rel)
        if not os.path.lexists(path):
            simcore.write_atomically(path, text, 0o600)
            written.append(rel)
    return written


def state_file(root):
    return simcore.under(root, "var/lib/tovi-hermes/bootstrap-state.json")


def runtime_file(root, name):
    return simcore.under(root, RUNTIME_DIR, name)


def fresh_bootstrap_state(now=None):
    """A Pi that has just joined Wi-Fi over BLE; Phase 3 setup not done."""
    now = int(time.time() if now is None else now)
    return {
        "version": 1,
        "device": {
            "hostname": HOSTNAME,
            "hardware_model": HARDWARE_MODEL,
            "serial_number": SERIAL_NUMBER,
            "primary_mac": PRIMARY_MAC,
            "supported": True,
        },
        "provisioning": "connected",
        "wifi": {
            "ssid": WIFI_SSID,
            "hidden": False,
            "country": WIFI_COUNTRY,
            "ip_address": WIFI_IP,
            "last_error": None,
        },
        "setup_complete": False,
        "created_at_unix": now,
        "updated_at_unix": now,
    }


def write_bootstrap_state(root, now=None):
    simcore.write_json_state_file(state_file(root), fresh_bootstrap_state(now))


# ---------------------------------------------------------------- health snapshots


def _runtime_root(root):
    return simcore.under(root, SETUP_ROOT, "runtime/hermes")


def runtime_artifacts(root):
    config = os.path.join(_runtime_root(root), "config")
    install = simcore.read_json(os.path.join(config, "install-receipt.json")) or {}
    verify = simcore.read_json(os.path.join(config, "install-verification.json")) or {}
    provider = simcore.read_json(os.path.join(config, "provider-validation.json")) or {}
    gateways = simcore.read_json(os.path.join(config, "gateway-validation.json")) or {}
    version = None
    if verify.get("success") is True:
        first = str(verify.get("stdout_excerpt") or "").strip().splitlines()
        version = first[0] if first else None
    warnings = []
    if install.get("success") is False:
        warnings.append("The last Hermes install attempt failed; see the install receipt.")
    if provider.get("success") is False:
        warnings.append("The LLM provider did not pass its last validation.")
    if gateways.get("success") is False:
        warnings.append("At least one gateway did not pass its last validation.")
    return {
        "phase3_state_present": os.path.isdir(simcore.under(root, SETUP_ROOT, "phase3")),
        "install_success": install.get("success") if isinstance(install.get("success"), bool) else None,
        "verification_success": verify.get("success") if isinstance(verify.get("success"), bool) else None,
        "hermes_version": version,
        "provider_kind": provider.get("provider_kind") if isinstance(provider.get("provider_kind"), str) else None,
        "provider_validation_success": provider.get("success") if isinstance(provider.get("success"), bool) else None,
        "gateway_validation_success": gateways.get("success") if isinstance(gateways.get("success"), bool) else None,
        "warnings": warnings,
    }


def live_service_states(root):
    states = {}
    for unit, _label, _required in HEALTH_UNITS:
        enabled = simcore.enabled_state(root, unit)
        states[unit] = (simcore.active_state(root, unit), enabled or "not-found")
    return states


def build_snapshot(root, now, bootstrap, artifacts, states, rng, network_warning=None):
    setup_complete = bool(bootstrap and bootstrap.get("setup_complete"))
    services = []
    for unit, label, required in HEALTH_UNITS:
        required = required or (unit == simcore.GATEWAY_UNIT and setup_complete)
        active, enabled = states.get(unit, ("unknown", "unknown"))
        ok = active == "active" or not required
        if active == "active":
            detail = "active (running)"
        elif enabled == "not-found":
            detail = "unit not installed yet; finish setup to install the Hermes gateway"
        else:
            detail = f"{active}; last checked by the runtime health daemon"
        services.append({"unit": unit, "label": label, "required": required, "active_state": active,
                         "enabled_state": enabled, "ok": ok, "detail": detail})
    latency = rng.randint(14, 48)
    network_warnings = [network_warning] if network_warning else []
    resource_warnings = []
    temperature = round(rng.uniform(44.0, 58.0), 1)
    if temperature > 57.0:
        resource_warnings.append(f"SoC temperature {temperature} C is close to the throttling threshold.")
    hints = []
    if not setup_complete:
        hints.append("Finish setup in the local web interface to install and start the Hermes gateway.")
    if any(not s["ok"] for s in services):
        hints.append("Restart the failing service from the troubleshooting page, then refresh diagnostics.")
    if network_warning:
        hints.append("Move the Pi closer to the access point or check the Wi-Fi antenna.")
    overall = "healthy"
    if any(not s["ok"] for s in services) or network_warnings or resource_warnings or artifacts["warnings"]:
        overall = "degraded"
    return {
        "generated_at_unix": int(now),
        "overall": overall,
        "bootstrap": {
            "state_present": bootstrap is not None,
            "setup_complete": setup_complete,
            "provisioning": (bootstrap or {}).get("provisioning", "idle"),
        },
        "network": {
            "default_route_interface": "wlan0",
            "link_state": "up",
            "probe_target": "connectivity.tovi.example:443",
            "reachability": {"ok": True, "detail": f"TCP connect to connectivity.tovi.example:443 took {latency} ms"},
            "warnings": network_warnings,
        },
        "runtime_artifacts": artifacts,
        "services": services,
        "resources": {
            "cpu_temperature_c": temperature,
            "load_average_1m": round(rng.uniform(0.05, 0.6), 2),
            "memory_used_percent": rng.randint(31, 44),
            "disk_used_percent": 23,
            "warnings": resource_warnings,
        },
        "remediation_hints": hints,
    }


def append_snapshot(root, snapshot):
    path = runtime_file(root, "health-history.json")
    history = simcore.read_json(path)
    snapshots = history.get("snapshots") if isinstance(history, dict) else None
    if not isinstance(snapshots, list):
        snapshots = []
    snapshots.append(snapshot)
    simcore.write_json_state_file(path, {"version": 1, "snapshots": snapshots[-HISTORY_KEEP:]})


def seeded_history(root, now, count=12, interval=300):
    """A dozen snapshots of a Pi waiting for setup, one with a weak-signal blip."""
    rng = random.Random(int(now))
    bootstrap = fresh_bootstrap_state(now - count * interval - 600)
    artifacts = runtime_artifacts(root)
    states = {unit: ("active", "enabled") for unit, _l, _r in HEALTH_UNITS}
    states[simcore.GATEWAY_UNIT] = ("inactive", "not-found")
    snapshots = []
    for i in range(count):
        when = now - (count - 1 - i) * interval
        warning = "Wi-Fi signal on wlan0 dropped to -79 dBm" if i == count // 2 else None
        snapshots.append(build_snapshot(root, when, bootstrap, artifacts, states, rng, warning))
    return {"version": 1, "snapshots": snapshots}


# ---------------------------------------------------------------- updates and cloud bridge


def update_components(root):
    installed = os.path.isfile(os.path.join(_runtime_root(root), "hermes-agent/venv/bin/hermes"))
    return [
        {"component": "tovi-local-api", "current_version": LOCAL_API_VERSION, "latest_version": LOCAL_API_VERSION,
         "available": False, "integrity": "sha256 verified"},
        {"component": "tovi-hermes-daemon", "current_version": "0.4.1", "latest_version": "0.4.2",
         "available": True, "integrity": "sha256 verified"},
        {"component": "tovi-hermes-ble", "current_version": "0.3.0", "latest_version": "0.3.0",
         "available": False, "integrity": "sha256 verified"},
        {"component": "hermes-agent", "current_version": HERMES_DEMO_VERSION if installed else None,
         "latest_version": HERMES_DEMO_VERSION, "available": False, "integrity": "sha256 verified"},
    ]


def update_status(root, now):
    components = update_components(root)
    available = [c for c in components if c["available"]]
    summary = "Everything is up to date." if not available else (
        f"{len(available)} update available: " + ", ".join(f"{c['component']} {c['latest_version']}" for c in available))
    return {
        "checked_at_unix": int(now),
        "status": "updates-available" if available else "up-to-date",
        "summary": summary,
        "manifest_source": MANIFEST_SOURCE,
        "components": components,
        "warnings": [],
        "note": "Updates are applied in the nightly maintenance window (03:00-04:00 local time).",
    }


def _history_entry(when, action, state, summary, available, target, applied, note=None, rollback=False):
    return {
        "recorded_at_unix": int(when),
        "action": action,
        "state": state,
        "summary": summary,
        "manifest_source": MANIFEST_SOURCE,
        "manifest_trust": "signed",
        "signing_key_id": "tovi-release-2024",
        "trust_summary": "Manifest signature verified against the release signing certificate.",
        "available_update_count": available,
        "target_components": target,
        "applied_components": applied,
        "unsupported_components": [],
        "warnings": [],
        "rollback_performed": rollback,
        "note": note,
    }


def update_history(now, entries=None):
    day = 86400
    if entries is None:
        entries = [
            _history_entry(now - 3 * day, "check", "completed", "Everything is up to date.", 0, [], []),
            _history_entry(now - 2 * day, "check", "completed", "1 update available: tovi-hermes-ble 0.3.0", 1,
                           ["tovi-hermes-ble"], []),
            _history_entry(now - 2 * day + 3600, "apply", "completed", "Applied tovi-hermes-ble 0.3.0.", 1,
                           ["tovi-hermes-ble"], ["tovi-hermes-ble"], "Applied in the maintenance window."),
            _history_entry(now - day, "check", "completed", "Everything is up to date.", 0, [], []),
            _history_entry(now - 1800, "check", "completed", "1 update available: tovi-hermes-daemon 0.4.2", 1,
                           ["tovi-hermes-daemon"], [], "Scheduled for the next maintenance window."),
        ]
    return {"version": 1, "entries": entries}


def append_update_check(root, now):
    path = runtime_file(root, "update-history.json")
    history = simcore.read_json(path)
    entries = history.get("entries") if isinstance(history, dict) else None
    if not isinstance(entries, list):
        entries = []
    status = update_status(root, now)
    available = [c["component"] for c in status["components"] if c["available"]]
    entries.append(_history_entry(now, "check", "completed", status["summary"], len(available), available, []))
    simcore.write_json_state_file(path, update_history(now, entries[-HISTORY_KEEP:]))


def device_id(root):
    machine_id = (simcore.read_text(simcore.under(root, "etc/machine-id"), "") or "").strip()
    return "tovi-" + (machine_id[:12] or "000000000000")


def cloud_bridge_state(root, now):
    return {
        "version": 1,
        "device_id": device_id(root),
        "device_name": simcore.hostname(root),
        "claim_state": "registered-unclaimed",
        "registered_at_unix": int(now - 2 * 86400),
        "last_registration_attempt_unix": int(now - 2 * 86400),
        "last_telemetry_attempt_unix": int(now - 240),
        "last_telemetry_accepted_unix": int(now - 840),
        "last_error": "telemetry upload timed out after 10 s; will retry",
    }


def cloud_outbox(now):
    return {
        "version": 1,
        "entries": [
            {"id": "tel-000311", "kind": "telemetry", "queued_at_unix": int(now - 840), "attempts": 2},
            {"id": "tel-000312", "kind": "telemetry", "queued_at_unix": int(now - 540), "attempts": 1},
            {"id": "evt-000047", "kind": "service-event", "queued_at_unix": int(now - 300), "attempts": 0},
        ],
        "retry": {
            "tel-000311": {"attempts": 2, "nextAttemptUnix": int(now + 600)},
            "tel-000312": {"attempts": 1, "next_attempt_unix": int(now + 300)},
        },
    }
