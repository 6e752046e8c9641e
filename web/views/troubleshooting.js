// Troubleshooting: the appliance's services with their state and journal,
// restarts behind a confirmation, and summaries of what the runtime health
// daemon records (health, updates, the cloud bridge). Collecting runs eighteen
// commands on the device, so it only happens when asked for.

import { html, useCallback, useEffect, useLayoutEffect, useRef, useState } from '../vendor/htm-preact.js';
import { followProgress, get, post } from '../api.js';

const DIAGNOSTICS = '/api/v1/troubleshooting/diagnostics';
const EXPORT = '/api/v1/troubleshooting/export';
const SELF_UNIT = 'tovi-hermes-local-api.service';

// After restarting another unit, look again once it had time to settle.
const SETTLE_MS = 4000;
// The service restarts itself 3 s after answering; until then /healthz still
// answers from the old process. The progress stream breaks when that process
// ends, which tells us it did; without that sign, only a late answer counts.
const SELF_RESTART_GRACE_MS = 15000;
const RECONNECT_LIMIT_MS = 60000;

// ---- formatting helpers ----------------------------------------------------

function when(unix) {
  if (typeof unix !== 'number' || unix <= 0) return html`<span class="muted">—</span>`;
  const date = new Date(unix * 1000);
  const text = date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
  return html`<time datetime=${date.toISOString()}>${text}</time>`;
}

function toneOf(word, { ok = [], warn = [], bad = [] }) {
  const w = String(word ?? '').toLowerCase();
  if (ok.includes(w)) return 'ok';
  if (bad.includes(w) || /fail|error/.test(w)) return 'bad';
  if (warn.includes(w)) return 'warn';
  return '';
}

function Badge({ tone, children }) {
  return html`<span class=${`badge ${tone ?? ''}`.trim()}>${children}</span>`;
}

// systemd prints a sentence instead of a state word for units it does not
// know; that reads better as plain text than squeezed into a badge.
function StateWord({ prefix, value, tone }) {
  const text = value || 'unknown';
  if (text.length > 24 || /\s/.test(text)) {
    return html`<span class="ts-state-text"><span class="muted">${prefix}:</span> ${text}</span>`;
  }
  return html`<span class="ts-state-item"><span class="muted">${prefix}:</span> <${Badge} tone=${tone}>${text}<//></span>`;
}

const activeTone = (s) => toneOf(s, { ok: ['active'], bad: ['failed'], warn: ['activating', 'deactivating', 'reloading'] });
const enabledTone = (s) => toneOf(s, { ok: ['enabled', 'enabled-runtime', 'static', 'alias', 'indirect', 'generated'], bad: ['masked', 'masked-runtime'] });
const overallTone = (s) => toneOf(s, { ok: ['healthy', 'ok'], warn: ['degraded', 'warning'], bad: ['unhealthy', 'critical', 'down'] });

function passBadge(value, yes = 'passed', no = 'failed') {
  if (value === true) return html`<${Badge} tone="ok">${yes}<//>`;
  if (value === false) return html`<${Badge} tone="bad">${no}<//>`;
  return html`<${Badge}>not recorded<//>`;
}

function yesNo(value) {
  if (value === true) return 'yes';
  if (value === false) return 'no';
  return 'unknown';
}

function orDash(value) {
  return value === null || value === undefined || value === '' ? html`<span class="muted">—</span>` : value;
}

function TextList({ items, className = 'ts-bullets' }) {
  if (!items?.length) return null;
  return html`<ul class=${className}>${items.map((t, i) => html`<li key=${i}>${t}</li>`)}</ul>`;
}

function SourcePath({ path }) {
  if (!path) return null;
  return html`<p class="small muted ts-source">Read from <code>${path}</code></p>`;
}

// The diagnostics note starts with the unit's restart note, one sentence;
// what follows are details about reading its state or journal.
function restartNoteOf(note) {
  if (!note) return null;
  const m = /^(.*?[.!?])(?=\s|$)/.exec(note);
  return m ? m[1] : note;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function healthzAnswers() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 2000);
  try {
    const response = await fetch('/healthz', { cache: 'no-store', signal: abort.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// ---- services ----------------------------------------------------------------

// Buttons that cannot act right now stay focusable (aria-disabled), so a
// keyboard user does not lose their place while the device works.
function ServiceSection({ service, notice, busy, locked, onRestart }) {
  const id = `ts-svc-${service.unit.replace(/[^A-Za-z0-9]/g, '-')}`;
  const logs = service.recent_logs ?? [];
  return html`
    <section class="card ts-service" aria-labelledby=${`${id}-h`}>
      <div class="ts-service-head">
        <h3 id=${`${id}-h`}>${service.label}</h3>
        <code class="small muted ts-unit">${service.unit}</code>
      </div>
      <p class="ts-states">
        <${StateWord} prefix="State" value=${service.active_state} tone=${activeTone(service.active_state)} /><span class="sr-only">; </span>
        <${StateWord} prefix="Start at boot" value=${service.enabled_state} tone=${enabledTone(service.enabled_state)} />
      </p>
      ${service.note && html`<p class="small ts-note">${service.note}</p>`}
      ${logs.length
        ? html`<details class="ts-logs">
            <summary>Recent logs (${logs.length} ${logs.length === 1 ? 'line' : 'lines'})</summary>
            <ol class="ts-loglines">${logs.map((line, i) => html`<li key=${i}><code>${line}</code></li>`)}</ol>
          </details>`
        : html`<p class="small muted">No recent log lines.</p>`}
      ${service.restart_supported &&
      html`<div class="actions">
        <button type="button" class="btn" aria-label=${`Restart ${service.label}`}
          aria-disabled=${busy || locked ? 'true' : undefined}
          onClick=${() => !(busy || locked) && onRestart(service)}>Restart</button>
      </div>`}
      ${notice &&
      html`<div class=${`notice ${notice.tone}`} role=${notice.tone === 'bad' ? 'alert' : 'status'}>
        ${notice.lines.map((line, i) => html`<p key=${i}>${line}</p>`)}
      </div>`}
    </section>
  `;
}

function RestartDialog({ service, onConfirm, onCancel }) {
  const dialog = useRef(null);
  // Opened in the same commit that adds it, so keys go to it at once.
  useLayoutEffect(() => {
    // Focus goes back to the button that opened the dialog, whichever way it ends.
    const opener = document.activeElement;
    const node = dialog.current;
    node?.showModal();
    return () => {
      // While the modal is open the page behind it is inert and cannot take focus.
      if (node?.open) node.close();
      opener?.focus?.();
    };
  }, []);
  const self = service.unit === SELF_UNIT;
  const note = restartNoteOf(service.note);
  return html`
    <dialog ref=${dialog} class="ts-dialog" aria-labelledby="ts-restart-title" aria-describedby="ts-restart-desc"
      onClose=${onCancel}>
      <form onSubmit=${(e) => { e.preventDefault(); onConfirm(service); }}>
        <h2 id="ts-restart-title">Restart ${service.label}?</h2>
        <div id="ts-restart-desc">
          <p><code class="ts-unit">${service.unit}</code></p>
          ${note && html`<p>${note}</p>`}
          ${self &&
          html`<p class="notice warn">This page talks to the device through this service. It will lose
            contact for a few seconds and reconnect by itself.</p>`}
        </div>
        <div class="actions">
          <button class="btn primary" type="submit">Restart</button>
          <button class="btn" type="button" onClick=${onCancel}>Cancel</button>
        </div>
      </form>
    </dialog>
  `;
}

// ---- summaries ---------------------------------------------------------------

function SnapshotServices({ services }) {
  if (!services?.length) return null;
  return html`
    <h3>Services as last recorded</h3>
    <ul class="ts-rows">
      ${services.map(
        (s) => html`<li key=${s.unit}>
          <div class="ts-row-head">
            <strong>${s.label}</strong>
            <${Badge} tone=${s.ok ? 'ok' : s.required ? 'bad' : 'warn'}>${s.ok ? 'ok' : 'not ok'}<//>
            <span class="small muted">${s.required ? 'required' : 'optional'}</span>
          </div>
          <div class="small">
            <code class="ts-unit muted">${s.unit}</code> · ${s.active_state}, ${s.enabled_state}
          </div>
          ${s.detail && html`<div class="small muted">${s.detail}</div>`}
        </li>`,
      )}
    </ul>
  `;
}

function RuntimeHealth({ health }) {
  const latest = health.latest;
  const warnings = latest
    ? [
        ...latest.network_warnings.map((w) => `Network: ${w}`),
        ...latest.runtime_artifact_warnings.map((w) => `Runtime: ${w}`),
        ...latest.resource_warnings.map((w) => `Resources: ${w}`),
      ]
    : [];
  return html`
    <section class="card" aria-labelledby="ts-health-h">
      <h2 id="ts-health-h">Runtime health</h2>
      ${!latest && html`<p class="notice warn">${health.note ?? 'No runtime health snapshot is available.'}</p>`}
      ${latest &&
      html`
        <dl class="facts">
          <dt>Overall</dt>
          <dd><${Badge} tone=${overallTone(latest.overall)}>${latest.overall ?? 'unknown'}<//></dd>
          <dt>Recorded</dt>
          <dd>${when(latest.generated_at_unix)}</dd>
          <dt>Onboarding</dt>
          <dd>
            ${latest.bootstrap_state_present === false
              ? 'no bootstrap state'
              : html`stage ${orDash(latest.provisioning)}, setup complete: ${yesNo(latest.setup_complete)}`}
          </dd>
          <dt>Network</dt>
          <dd>
            ${passBadge(latest.network_reachable, 'reachable', 'unreachable')}
            ${' '}via ${orDash(latest.network_default_route_interface)}, link ${orDash(latest.network_link_state)}
            ${latest.network_probe_target && html`<div class="small muted">probe: ${latest.network_probe_target}</div>`}
            ${latest.network_detail && html`<div class="small">${latest.network_detail}</div>`}
          </dd>
          <dt>Hermes runtime</dt>
          <dd>
            ${latest.phase3_state_present === false
              ? 'not set up yet'
              : html`${latest.hermes_version ? `version ${latest.hermes_version}` : 'version unknown'}`}
            <ul class="ts-checks small">
              <li>Install ${passBadge(latest.install_success)}</li>
              <li>Verification ${passBadge(latest.verification_success)}</li>
              <li>LLM provider${latest.provider_kind ? ` (${latest.provider_kind})` : ''} ${passBadge(latest.provider_validation_success)}</li>
              <li>Gateways ${passBadge(latest.gateway_validation_success)}</li>
            </ul>
          </dd>
        </dl>
        <${SnapshotServices} services=${latest.services} />
        ${warnings.length > 0 && html`<h3>Warnings</h3><${TextList} items=${warnings} />`}
        ${latest.remediation_hints.length > 0 && html`<h3>What to do</h3><${TextList} items=${latest.remediation_hints} />`}
      `}
      <p class="small muted">
        ${health.snapshot_count} ${health.snapshot_count === 1 ? 'snapshot' : 'snapshots'} recorded.
      </p>
      ${health.recent.length > 0 &&
      html`<details class="ts-recent">
        <summary>Recent snapshots (${health.recent.length})</summary>
        <ol class="ts-compact">
          ${health.recent.map((s, i) => {
            const failing = s.services.filter((x) => !x.ok).map((x) => x.label);
            return html`<li key=${i}>
              ${when(s.generated_at_unix)} <${Badge} tone=${overallTone(s.overall)}>${s.overall ?? 'unknown'}<//>
              ${s.network_reachable === false && html` <span class="small">network unreachable</span>`}
              ${failing.length > 0 && html` <span class="small muted">not ok: ${failing.join(', ')}</span>`}
            </li>`;
          })}
        </ol>
      </details>`}
      <${SourcePath} path=${health.history_path} />
    </section>
  `;
}

function InstallCheckpoints({ checkpoints }) {
  const list = checkpoints.checkpoints ?? [];
  return html`
    <section class="card" aria-labelledby="ts-checkpoints-h">
      <h2 id="ts-checkpoints-h">Install checkpoints</h2>
      ${list.length === 0
        ? html`<p class="muted">${checkpoints.note ?? 'No checkpoints are recorded.'}</p>`
        : html`<ol class="ts-rows">
            ${list.map(
              (c) => html`<li key=${c.name}>
                <div class="ts-row-head">
                  <span>${c.label}</span>
                  ${c.completed ? html`<${Badge} tone="ok">done<//>` : html`<${Badge}>not done<//>`}
                </div>
                ${c.completed && html`<div class="small muted">${when(c.completed_at_unix)}</div>`}
              </li>`,
            )}
          </ol>`}
      ${list.length > 0 && checkpoints.note && html`<p class="small muted">${checkpoints.note}</p>`}
    </section>
  `;
}

function UpdateStatus({ status }) {
  const latest = status.latest;
  return html`
    <section class="card" aria-labelledby="ts-update-h">
      <h2 id="ts-update-h">Update status</h2>
      ${!latest && html`<p class="muted">${status.note ?? 'No update status is recorded.'}</p>`}
      ${latest &&
      html`
        <dl class="facts">
          <dt>Status</dt>
          <dd>
            <${Badge} tone=${toneOf(latest.status, { ok: ['up-to-date', 'current'], warn: ['updates-available'] })}
              >${latest.status ?? 'unknown'}<//>
          </dd>
          ${latest.summary && html`<dt>Summary</dt><dd>${latest.summary}</dd>`}
          <dt>Checked</dt>
          <dd>${when(latest.checked_at_unix)}</dd>
          <dt>Updates available</dt>
          <dd>${latest.available_update_count}</dd>
          ${latest.manifest_source && html`<dt>Manifest</dt><dd class="small"><code>${latest.manifest_source}</code></dd>`}
        </dl>
        ${latest.components.length > 0 &&
        html`<h3>Components</h3>
          <ul class="ts-rows">
            ${latest.components.map(
              (c, i) => html`<li key=${i}>
                <div class="ts-row-head">
                  <strong>${c.component}</strong>
                  ${c.available ? html`<${Badge} tone="warn">update available<//>` : html`<${Badge}>no update<//>`}
                </div>
                <div class="small">
                  installed ${c.current_version ?? 'none'} · latest ${c.latest_version ?? 'unknown'}
                  ${c.integrity && html`<span class="muted"> · ${c.integrity}</span>`}
                </div>
              </li>`,
            )}
          </ul>`}
        ${latest.warnings.length > 0 && html`<h3>Warnings</h3><${TextList} items=${latest.warnings} />`}
        ${latest.note && html`<p class="small">${latest.note}</p>`}
      `}
      <${SourcePath} path=${status.status_path} />
    </section>
  `;
}

function HistoryEntry({ entry }) {
  const parts = [
    entry.target_components.length > 0 && `targets: ${entry.target_components.join(', ')}`,
    entry.applied_components.length > 0 && `applied: ${entry.applied_components.join(', ')}`,
    entry.unsupported_components.length > 0 && `unsupported: ${entry.unsupported_components.join(', ')}`,
    entry.rollback_performed === true && 'rolled back',
  ].filter(Boolean);
  const trust = [entry.manifest_trust, entry.signing_key_id && `key ${entry.signing_key_id}`].filter(Boolean);
  return html`
    <li>
      <div class="ts-row-head">
        ${when(entry.recorded_at_unix)}
        <span>${entry.action ?? 'unknown action'}</span>
        <${Badge} tone=${toneOf(entry.state, { ok: ['completed', 'succeeded', 'applied'], bad: ['rolled-back'] })}
          >${entry.state ?? 'unknown'}<//>
      </div>
      ${entry.summary && html`<div>${entry.summary}</div>`}
      ${parts.length > 0 && html`<div class="small">${parts.join(' · ')}</div>`}
      ${trust.length > 0 && html`<div class="small muted">manifest ${trust.join(', ')}${entry.trust_summary ? ` — ${entry.trust_summary}` : ''}</div>`}
      <${TextList} items=${entry.warnings} className="ts-bullets small" />
      ${entry.note && html`<div class="small muted">${entry.note}</div>`}
    </li>
  `;
}

function UpdateHistory({ history }) {
  return html`
    <section class="card" aria-labelledby="ts-history-h">
      <h2 id="ts-history-h">Update history</h2>
      ${history.recent.length === 0
        ? html`<p class="muted">${history.note ?? 'No update history is recorded.'}</p>`
        : html`
            <p class="small muted">
              ${history.entry_count} ${history.entry_count === 1 ? 'entry' : 'entries'} recorded${history.entry_count > history.recent.length
                ? `; the latest ${history.recent.length} are shown`
                : ''}.
            </p>
            <ol class="ts-rows">
              ${history.recent.map((e, i) => html`<${HistoryEntry} key=${i} entry=${e} />`)}
            </ol>
          `}
      <${SourcePath} path=${history.history_path} />
    </section>
  `;
}

function CloudBridge({ bridge }) {
  return html`
    <section class="card" aria-labelledby="ts-cloud-h">
      <h2 id="ts-cloud-h">Cloud bridge</h2>
      ${bridge.state_present &&
      html`<dl class="facts">
        <dt>Claim state</dt>
        <dd><${Badge} tone=${toneOf(bridge.claim_state, { ok: ['claimed'], warn: ['registered-unclaimed', 'unregistered'] })}
          >${bridge.claim_state ?? 'unknown'}<//></dd>
        <dt>Device name</dt>
        <dd>${orDash(bridge.device_name)}</dd>
        <dt>Device id</dt>
        <dd>${bridge.device_id ? html`<code>${bridge.device_id}</code>` : orDash(null)}</dd>
        <dt>Registered</dt>
        <dd>${when(bridge.registered_at_unix)}</dd>
        <dt>Last registration attempt</dt>
        <dd>${when(bridge.last_registration_attempt_unix)}</dd>
        <dt>Last telemetry attempt</dt>
        <dd>${when(bridge.last_telemetry_attempt_unix)}</dd>
        <dt>Last telemetry accepted</dt>
        <dd>${when(bridge.last_telemetry_accepted_unix)}</dd>
        ${bridge.last_error && html`<dt>Last error</dt><dd class="ts-error-text">${bridge.last_error}</dd>`}
      </dl>`}
      ${bridge.outbox_present &&
      html`<h3>Outbox</h3>
        <dl class="facts">
          <dt>Waiting to send</dt>
          <dd>
            ${bridge.pending_entry_count} ${bridge.pending_entry_count === 1 ? 'message' : 'messages'}
            ${bridge.pending_kinds.length > 0 && html`<span class="muted"> (${bridge.pending_kinds.join(', ')})</span>`}
          </dd>
          ${bridge.pending_entry_count > 0 &&
          html`<dt>Queued</dt>
            <dd>${when(bridge.oldest_queued_at_unix)} to ${when(bridge.newest_queued_at_unix)}</dd>`}
          <dt>Waiting to retry</dt>
          <dd>
            ${bridge.retrying_entry_count}
            ${bridge.retrying_entry_count > 0 &&
            html`<div class="small muted">
              next attempts ${when(bridge.oldest_retry_not_before_unix)}
              ${bridge.newest_retry_not_before_unix !== bridge.oldest_retry_not_before_unix &&
              html` to ${when(bridge.newest_retry_not_before_unix)}`}
            </div>`}
          </dd>
        </dl>`}
      ${bridge.notes.length > 0 && html`<${TextList} items=${bridge.notes} className="ts-bullets muted" />`}
      <${SourcePath} path=${bridge.state_path} />
      ${bridge.outbox_present && html`<${SourcePath} path=${bridge.outbox_path} />`}
    </section>
  `;
}

// ---- the view ----------------------------------------------------------------

export function TroubleshootingView({ refreshDevice }) {
  const [data, setData] = useState(null);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState(null);
  const [confirming, setConfirming] = useState(null);
  const [restarting, setRestarting] = useState(null);
  const [reconnecting, setReconnecting] = useState(false);
  const [notices, setNotices] = useState({});
  const mounted = useRef(true);
  const loadSeq = useRef(0);
  const settleTimer = useRef(null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(settleTimer.current);
    };
  }, []);

  const load = useCallback(async () => {
    const seq = ++loadSeq.current;
    setLoading(true);
    try {
      const answer = await get(DIAGNOSTICS);
      if (!mounted.current || seq !== loadSeq.current) return;
      setData(answer);
      setLoadError(null);
    } catch (e) {
      if (!mounted.current || seq !== loadSeq.current) return;
      setLoadError(e.message || 'The device did not answer.');
    } finally {
      if (mounted.current && seq === loadSeq.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    load();
  }, [load]);

  const setNotice = (unit, notice) => setNotices((all) => ({ ...all, [unit]: notice }));

  // The page's own service goes away for a moment: wait until it answers
  // again from the new process, then look at everything afresh.
  const awaitSelfRestart = async (unit) => {
    setReconnecting(true);
    const started = Date.now();
    let sawDown = false;
    let back = false;
    let stopWatching = followProgress(() => {}, (up) => {
      if (up) return;
      sawDown = true;
      stopWatching?.();
      stopWatching = null;
    });
    while (mounted.current && Date.now() - started < RECONNECT_LIMIT_MS) {
      await sleep(1000);
      if (!mounted.current) break;
      const up = await healthzAnswers();
      if (!up) sawDown = true;
      if (up && (sawDown || Date.now() - started >= SELF_RESTART_GRACE_MS)) {
        back = true;
        break;
      }
    }
    stopWatching?.();
    if (!mounted.current) return;
    setReconnecting(false);
    if (back) {
      setNotice(unit, { tone: 'ok', lines: ['The local setup API answers again; diagnostics are collected afresh.'] });
      refreshDevice?.();
      load();
    } else {
      setNotice(unit, {
        tone: 'bad',
        lines: ['The local setup API has not answered for a minute. Check that the device is powered and on the network, then press Refresh.'],
      });
    }
  };

  const restart = async (service) => {
    setConfirming(null);
    setRestarting(service.unit);
    setNotice(service.unit, { tone: 'warn', lines: [`Asking the device to restart ${service.label}…`] });
    let answer;
    try {
      answer = await post('/api/v1/troubleshooting/restart-service', { unit: service.unit });
    } catch (e) {
      if (mounted.current) {
        setRestarting(null);
        setNotice(service.unit, { tone: 'bad', lines: [e.message] });
      }
      return;
    }
    if (!mounted.current) return;
    setRestarting(null);
    const message = answer?.message ?? `Restart requested for ${service.label}.`;
    if (service.unit === SELF_UNIT) {
      setNotice(service.unit, {
        tone: 'warn',
        lines: [message, 'Waiting for the local setup API to come back…'],
      });
      awaitSelfRestart(service.unit);
    } else {
      setNotice(service.unit, { tone: 'ok', lines: [message] });
      clearTimeout(settleTimer.current);
      settleTimer.current = setTimeout(() => mounted.current && load(), SETTLE_MS);
    }
  };

  const busy = loading || reconnecting;
  // A fresh look replaces what earlier restarts said.
  const refresh = () => {
    if (busy) return;
    setNotices({});
    load();
  };
  return html`
    <div class="ts-view">
      <h1>Troubleshooting</h1>
      <p>The state of the device's services and what its runtime health daemon has recorded.</p>
      <div class="actions ts-toolbar">
        <button type="button" class="btn primary" aria-disabled=${busy ? 'true' : undefined}
          onClick=${refresh}>Refresh</button>
        <a class="btn" href=${EXPORT} download>Download export</a>
      </div>
      <p class="small muted">The export is a JSON file with everything on this page and a summary of the device,
        to hand to support.</p>
      <div role="status" aria-live="polite" class="ts-status">
        ${loading
          ? html`<p class="ts-busy">Collecting diagnostics from the device. This takes a few seconds…</p>`
          : data && html`<p class="small muted">Collected ${when(data.generated_at_unix)}.</p>`}
      </div>
      ${loadError &&
      html`<div class="notice bad" role="alert">
        <p>Diagnostics could not be collected: ${loadError}</p>
        <p>Press Refresh to try again.</p>
      </div>`}
      ${data &&
      html`<div aria-busy=${loading ? 'true' : 'false'}>
        <section aria-labelledby="ts-services-h" class="ts-services">
          <h2 id="ts-services-h">Services</h2>
          ${data.services.map(
            (s) => html`<${ServiceSection}
              key=${s.unit}
              service=${s}
              notice=${notices[s.unit]}
              busy=${restarting === s.unit}
              locked=${reconnecting}
              onRestart=${setConfirming}
            />`,
          )}
        </section>
        <${RuntimeHealth} health=${data.runtime_health} />
        <${InstallCheckpoints} checkpoints=${data.install_checkpoints} />
        <${UpdateStatus} status=${data.update_status} />
        <${UpdateHistory} history=${data.update_history} />
        <${CloudBridge} bridge=${data.cloud_bridge} />
      </div>`}
      ${confirming &&
      html`<${RestartDialog} service=${confirming} onConfirm=${restart} onCancel=${() => setConfirming(null)} />`}
    </div>
  `;
}
