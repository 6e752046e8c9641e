// Install: start a provisioning run and follow it live. The progress stream
// drives everything; the checkpoint list is read again only when a record
// moves the run to another state or step, so the page never asks the device
// more often than the stream speaks.

import { html, useState, useEffect, useRef, useCallback } from '../vendor/htm-preact.js';
import { get, post, followProgress } from '../api.js';

// The eleven steps in run order: checkpoint key, label, and the step name the
// run reports while it works on it (followed by "-blocked", "-failed" or
// "-cleanup" when it stops there or undoes its changes).
const STEPS = [
  ['prepare-workspace', 'Prepare workspace', 'phase-3-preparing-workspace'],
  ['write-install-plan', 'Write install plan', 'phase-3-writing-install-plan'],
  ['write-secret-bundle', 'Write secret bundle', 'phase-3-writing-secret-bundle'],
  ['write-config-preview', 'Write config preview', 'phase-3-writing-config-preview'],
  ['prepare-hermes-runtime', 'Prepare Hermes runtime', 'phase-3-preparing-hermes-runtime'],
  ['install-hermes-core', 'Install Hermes core', 'phase-3-installing-hermes-core'],
  ['verify-hermes-install', 'Verify Hermes install', 'phase-3-verifying-hermes-install'],
  ['validate-configured-provider', 'Validate configured provider', 'phase-3-validating-configured-provider'],
  ['validate-configured-gateways', 'Validate configured gateways', 'phase-3-validating-configured-gateways'],
  ['materialize-managed-runtime-config', 'Materialize managed runtime config',
    'phase-3-materializing-managed-runtime-config'],
  ['activate-managed-gateway', 'Activate managed gateway', 'phase-3-activating-managed-gateway'],
].map(([key, label, progress]) => ({ key, label, progress }));

const COMPLETED_STEP = 'phase-3-managed-gateway-active';
const ACTIVE = new Set(['queued', 'running']);

const GATEWAY_NAMES = { telegram: 'Telegram', discord: 'Discord', email: 'Email', webhook: 'Webhook' };
const PROVIDER_NAMES = {
  ollama: 'Ollama',
  'open-ai': 'OpenAI',
  'azure-open-ai': 'Azure OpenAI',
  google: 'Google',
  'open-ai-compatible': 'OpenAI-compatible',
};

// Which of the eleven steps a record speaks of (-1 for none), and how.
export function locateStep(stepName) {
  const match = /^(.*?)(-blocked|-failed|-cleanup)?$/.exec(stepName ?? '');
  const index = STEPS.findIndex((s) => s.progress === match[1]);
  return { index, suffix: index < 0 ? '' : match[2] ?? '' };
}

// The state of each step for the checklist, from the recorded checkpoints
// and the latest record.
export function stepStates(record, checkpoints) {
  const recorded = new Map((checkpoints ?? []).map((c) => [c.name, c]));
  const at = record ? locateStep(record.step) : { index: -1, suffix: '' };
  const finished = record?.state === 'completed' && record.step === COMPLETED_STEP;
  const speaksOfStep = at.index >= 0 && ['running', 'blocked', 'failed'].includes(record.state);
  return STEPS.map((step, i) => {
    const checkpoint = recorded.get(step.key);
    let state = checkpoint?.completed || finished ? 'done' : 'pending';
    if (speaksOfStep) {
      // A run takes the steps in order, so every earlier step is behind it.
      if (i < at.index) state = 'done';
      if (i === at.index) {
        state = record.state === 'running' ? 'current' : record.state;
      }
    }
    return { ...step, label: checkpoint?.label ?? step.label, state, completedAt: checkpoint?.completed_at_unix ?? null };
  });
}

function Clock({ unix }) {
  const when = new Date(unix * 1000);
  const today = when.toDateString() === new Date().toDateString();
  return html`<time datetime=${when.toISOString()}>${today ? when.toLocaleTimeString() : when.toLocaleString()}</time>`;
}

function StepItem({ step, record, suffix }) {
  let note = null;
  if (step.state === 'done') {
    note = step.completedAt ? html`Done at <${Clock} unix=${step.completedAt} />` : 'Done';
  } else if (step.state === 'current') {
    note = suffix === '-cleanup' ? 'Undoing the changes of this step' : 'In progress';
  } else if (step.state === 'blocked') {
    note = 'Stopped here';
  } else if (step.state === 'failed') {
    note = 'Failed here';
  }
  const detail = step.state === 'current' && suffix === '' ? record?.detail : null;
  return html`
    <li data-state=${step.state} aria-current=${step.state === 'current' ? 'step' : undefined}>
      <span class="step-mark" aria-hidden="true"></span>
      <div class="step-body">
        <span class="step-label">${step.label}</span>
        ${note
          ? html`<span class="step-note small">${note}</span>`
          : html`<span class="visually-hidden">Not started</span>`}
        ${detail && html`<p class="step-detail small">${detail}</p>`}
      </div>
    </li>
  `;
}

function LinkState({ link }) {
  const text = link === null ? 'Connecting…' : link ? 'Live' : 'Reconnecting…';
  return html`<span class="link-state small" data-up=${link ? 'true' : 'false'}>${text}</span>`;
}

// The text beside the state word in the status line.
function statusText(record, steps) {
  if (!record) return 'Waiting for the device to report progress…';
  const at = locateStep(record.step);
  if (record.state === 'running' && at.index >= 0) {
    const label = steps[at.index].label;
    return at.suffix === '-cleanup'
      ? `Step ${at.index + 1} of ${STEPS.length}, ${label}, failed; undoing its changes.`
      : `Step ${at.index + 1} of ${STEPS.length}: ${label}.`;
  }
  return record.detail;
}

const BADGE = { completed: 'ok', blocked: 'warn', failed: 'bad' };

function Success({ record, draft }) {
  const service = /Service '([^']+)' is active/.exec(record.detail)?.[1] ?? 'tovi-hermes-gateway.service';
  const gateways = (draft?.gateways ?? []).filter((g) => g.enabled);
  return html`
    <section class="card install-success" aria-labelledby="install-success-title">
      <h2 id="install-success-title">Hermes is set up and running</h2>
      <p>The gateway service <code>${service}</code> is active and now answers on your behalf.</p>
      ${draft?.llm_provider &&
      html`<p>
        LLM provider: ${PROVIDER_NAMES[draft.llm_provider.kind] ?? draft.llm_provider.kind}${draft.llm_provider.settings
          ?.model
          ? html` (model <code>${draft.llm_provider.settings.model}</code>)`
          : ''}
      </p>`}
      ${gateways.length > 0 &&
      html`<p>Gateways:</p>
        <ul class="success-gateways">
          ${gateways.map((g) => html`<li key=${g.id}>${GATEWAY_NAMES[g.kind] ?? g.kind} (${g.id})</li>`)}
        </ul>`}
      <p>Service health, logs and restarts are under <a href="#/troubleshooting">Troubleshooting</a>.</p>
    </section>
  `;
}

function Readiness({ checkpoints, device }) {
  if (checkpoints === null) return html`<p class="muted">Checking the staged draft…</p>`;
  const noDraft =
    (checkpoints.list && checkpoints.list.length === 0) ||
    (checkpoints.error && checkpoints.status !== 400 && device && device.staged_draft_present === false);
  if (noDraft) {
    return html`<div class="notice warn">
      No setup draft is staged yet. Choose the LLM provider and the gateways first.
      <a class="notice-link" href="#/setup">Go to Setup</a>
    </div>`;
  }
  if (checkpoints.status === 400) {
    return html`<div class="notice warn">
      The staged draft is not ready to install: ${checkpoints.error}
      <a class="notice-link" href="#/setup">Fix it in Setup</a>
    </div>`;
  }
  if (checkpoints.error) {
    return html`<p class="muted">The step list could not be read: ${checkpoints.error}</p>`;
  }
  return html`<p>A setup draft is staged and ready to install.</p>`;
}

export function InstallView({ device, refreshDevice, navigate }) {
  const [record, setRecord] = useState(null);
  const [checkpoints, setCheckpoints] = useState(null); // {list} | {error, status}
  const [link, setLink] = useState(null);
  const [notes, setNotes] = useState([]);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState(null);
  const [draft, setDraft] = useState(null);

  const mounted = useRef(true);
  const progressTitle = useRef(null);
  const loadSeq = useRef(0);
  const lastKey = useRef(null);
  const lastState = useRef(null);
  const refresh = useRef(refreshDevice);
  refresh.current = refreshDevice;

  const loadCheckpoints = useCallback(async () => {
    const mine = ++loadSeq.current;
    let next;
    try {
      next = { list: await get('/api/v1/install/checkpoints') };
    } catch (e) {
      next = { error: e.message, status: e.status };
    }
    // Only the newest answer counts; an older one may arrive last.
    if (mounted.current && mine === loadSeq.current) setCheckpoints(next);
  }, []);

  const onRecord = useCallback(
    (rec) => {
      if (!mounted.current) return;
      setRecord(rec);
      if (rec.state === 'queued') setNotes([]);
      if (rec.state === 'running' && rec.step.endsWith('-cleanup')) {
        // A reconnect repeats the current record; keep each note once.
        setNotes((old) =>
          old.some((n) => n.step === rec.step && n.detail === rec.detail && n.updated_at_unix === rec.updated_at_unix)
            ? old
            : [...old, rec],
        );
      }
      const key = `${rec.state}|${rec.step}`;
      if (lastKey.current !== null && key !== lastKey.current) {
        loadCheckpoints();
        if (rec.state !== lastState.current && !ACTIVE.has(rec.state)) refresh.current?.();
      }
      lastKey.current = key;
      lastState.current = rec.state;
    },
    [loadCheckpoints],
  );

  useEffect(() => {
    mounted.current = true;
    loadCheckpoints();
    const stop = followProgress(onRecord, (up) => mounted.current && setLink(up));
    return () => {
      mounted.current = false;
      stop();
    };
  }, [loadCheckpoints, onRecord]);

  // What runs now, for the success card: read the draft once per completion.
  const completedAt = record?.state === 'completed' ? record.updated_at_unix : null;
  useEffect(() => {
    if (completedAt === null) return;
    get('/api/v1/setup/draft')
      .then((d) => mounted.current && setDraft(d))
      .catch(() => {});
  }, [completedAt]);

  const start = async (retryFrom) => {
    setStarting(true);
    setStartError(null);
    try {
      const answer = await post('/api/v1/install/start', retryFrom ? { retry_from_step: retryFrom } : undefined);
      // The stream usually brings the queued record first; the answer only
      // fills in when it has not (for example while it reconnects).
      if (answer?.progress && !ACTIVE.has(lastState.current)) onRecord(answer.progress);
      // The button pressed is now disabled or gone; the progress is where to go on.
      progressTitle.current?.focus();
    } catch (e) {
      if (mounted.current) setStartError(e.message);
    } finally {
      if (mounted.current) setStarting(false);
    }
  };

  const steps = stepStates(record, checkpoints?.list);
  const at = record ? locateStep(record.step) : { index: -1, suffix: '' };
  const state = record?.state ?? 'loading';
  const active = ACTIVE.has(state);
  const stoppedAt = (state === 'blocked' || state === 'failed') && at.index >= 0 ? steps[at.index] : null;

  const startButton = html`<button class="btn primary" type="button" disabled=${starting || active}
    onClick=${() => start(null)}>Start install</button>`;
  const errorNotice = startError && html`<div class="notice bad" role="alert">${startError}</div>`;
  // One "Start install" at a time: beside the outcome of a failed run,
  // otherwise at the top; a blocked run is resumed with a retry instead.
  const startAtTop = state !== 'failed' && state !== 'blocked';

  return html`
    <h1>Install</h1>
    ${state === 'completed' && html`<${Success} record=${record} draft=${draft} />`}

    <section class="card install-card" aria-labelledby="install-ready-title">
      <h2 id="install-ready-title">Staged draft</h2>
      <${Readiness} checkpoints=${checkpoints} device=${device} />
      ${startAtTop && html`<div class="actions">${startButton}</div>`}
      ${startAtTop && errorNotice}
    </section>

    <section class="card install-card" aria-labelledby="install-progress-title">
      <div class="progress-head">
        <h2 id="install-progress-title" tabindex="-1" ref=${progressTitle}>Progress</h2>
        <${LinkState} link=${link} />
      </div>

      <div role="status" class="install-status" data-state=${state}>
        ${record &&
        html`<span class=${`badge state-word ${BADGE[state] ?? ''}`}>${state}</span><span class="sr-only">: </span>`}
        <span class="install-status-text">${statusText(record, steps)}</span>
      </div>

      ${state === 'blocked' &&
      html`<div class="outcome" data-state="blocked">
        <p>
          ${stoppedAt ? html`The install stopped at <strong>${stoppedAt.label}</strong>. ` : 'The install stopped. '}
          This is something to fix in the draft; the message above says what. Correct it in Setup and
          save, then start again, or retry from this step if the cause was outside the device and is
          fixed now.
        </p>
        <div class="actions">
          <button class="btn primary" type="button" onClick=${() => navigate('setup')}>Fix the draft</button>
          ${stoppedAt &&
          html`<button class="btn" type="button" disabled=${starting} onClick=${() => start(stoppedAt.key)}>
            Retry from this step
          </button>`}
        </div>
        ${errorNotice}
      </div>`}

      ${state === 'failed' &&
      html`<div class="outcome" data-state="failed">
        <p>
          ${stoppedAt ? html`The install failed at <strong>${stoppedAt.label}</strong>. ` : 'The install failed. '}
          ${notes.length > 0 ? 'What that step had changed was undone (see the cleanup notes). ' : ''}
          If the message names a setting, fix the draft; otherwise retry once the cause is fixed.
        </p>
        <div class="actions">
          <button class="btn" type="button" onClick=${() => navigate('setup')}>Fix the draft</button>
          ${stoppedAt &&
          html`<button class="btn" type="button" disabled=${starting} onClick=${() => start(stoppedAt.key)}>
            Retry from this step
          </button>`}
          ${startButton}
        </div>
        ${errorNotice}
      </div>`}

      ${notes.length > 0 &&
      html`<section class="cleanup-notes" aria-labelledby="cleanup-notes-title">
        <h3 id="cleanup-notes-title">Cleanup notes</h3>
        <ul class="cleanup-log" aria-live="polite">
          ${notes.map((n, i) => html`<li key=${i}><${Clock} unix=${n.updated_at_unix} /> ${n.detail}</li>`)}
        </ul>
      </section>`}

      <ol class="install-steps" aria-label="Install steps">
        ${steps.map((step) => html`<${StepItem} key=${step.key} step=${step} record=${record} suffix=${at.suffix} />`)}
      </ol>

    </section>

  `;
}
