// Recovery: clear the staged draft, clean up the runtime, or return the
// device to onboarding. Each action asks first and says what will be lost;
// the two background actions are then followed on the progress stream until
// their last record.

import { html, useState, useEffect, useLayoutEffect, useRef, useCallback } from '../vendor/htm-preact.js';
import { post, followProgress } from '../api.js';

const ACTIONS = {
  clear: { title: 'Clear staged config', path: '/api/v1/recovery/clear-staged-config' },
  cleanup: { title: 'Runtime cleanup', path: '/api/v1/recovery/runtime-cleanup', prefix: 'runtime-cleanup' },
  reset: { title: 'Factory reset', path: '/api/v1/recovery/factory-reset', prefix: 'factory-reset' },
};

const ACTIVE = new Set(['queued', 'running']);

const CLEANUP_CHOICES = [
  {
    key: 'clear_runtime_artifacts',
    label: 'Remove the installed runtime',
    hint: 'The Hermes runtime, its gateway service and the hermes command, with the install checkpoints.',
    loses: 'the installed Hermes runtime, its gateway service and the hermes command (CLI); the gateway stops answering and the install starts from the beginning next time',
  },
  {
    key: 'clear_runtime_diagnostics',
    label: 'Clear runtime diagnostics',
    hint: 'The health, update and cloud-sync history; the health daemon starts again with none.',
    loses: 'the health history, the update status and history, and the cloud bridge state and its unsent messages',
  },
  {
    key: 'clear_staged_config',
    label: 'Clear the staged draft',
    hint: 'The saved setup draft and its secrets.',
    loses: 'the staged setup draft and its secrets (API keys, bot tokens, passwords); they must be entered again',
  },
];

// Which background action a progress step belongs to.
function actionOfStep(step) {
  if (step?.startsWith('runtime-cleanup')) return 'cleanup';
  if (step?.startsWith('factory-reset')) return 'reset';
  return null;
}

function sameRecord(a, b) {
  return (
    !!a && !!b && a.state === b.state && a.step === b.step && a.detail === b.detail &&
    a.updated_at_unix === b.updated_at_unix
  );
}

// Moves the followed action on with a record from the stream.
function advance(track, rec) {
  const kind = actionOfStep(rec.step);
  if (!track || track.phase === 'done') {
    // An action already under way (started before a reload, or elsewhere).
    return kind && ACTIVE.has(rec.state) ? { action: kind, phase: 'running', rec } : track;
  }
  if (track.action === 'clear') return track;
  // The record that was current before the request says nothing new.
  if (sameRecord(rec, track.before)) return track;
  if (ACTIVE.has(rec.state)) return kind === track.action ? { ...track, phase: 'running', rec } : track;
  return { ...track, phase: 'done', rec };
}

function ConfirmDialog({ title, onConfirm, onClose, children }) {
  const dialog = useRef(null);
  useLayoutEffect(() => {
    const d = dialog.current;
    d?.showModal();
    // Closed before it leaves the page, so the browser gives focus back too.
    return () => d?.open && d.close();
  }, []);
  return html`
    <dialog ref=${dialog} class="confirm" aria-labelledby="confirm-title" aria-describedby="confirm-body"
      onCancel=${(e) => { e.preventDefault(); onClose(); }} onClose=${onClose}>
      <h2 id="confirm-title">${title}</h2>
      <div id="confirm-body">${children}</div>
      <div class="actions">
        <button class="btn danger" type="button" onClick=${onConfirm}>Confirm</button>
        <button class="btn" type="button" autofocus onClick=${onClose}>Cancel</button>
      </div>
    </dialog>
  `;
}

function LossList({ items }) {
  return html`<ul class="loss-list">${items.map((t) => html`<li>${t}</li>`)}</ul>`;
}

function Progress({ track, link }) {
  if (!track) return null;
  const { title } = ACTIONS[track.action];
  if (track.action === 'clear') {
    return html`<p><strong>${title}: done.</strong> ${track.message}</p>`;
  }
  if (track.phase === 'waiting') {
    return html`<p><strong>${title}: starting…</strong> ${track.message ?? ''}</p>`;
  }
  const rec = track.rec;
  if (track.phase === 'running') {
    return html`
      <p><strong>${title}: ${rec.state}…</strong> ${rec.detail}</p>
      ${link === false && html`<p class="small">The connection to the device was lost; waiting for it to come back…</p>`}
    `;
  }
  if (rec.state === 'failed') {
    return html`<p><strong>${title}: failed.</strong> ${rec.detail}</p>`;
  }
  // The plain default record after an action means: nothing is staged now.
  const emptied = rec.step === 'waiting-for-configuration';
  if (track.action === 'reset') {
    return html`<p>
      <strong>${title}: finished.</strong> The device is back in BLE onboarding: set it up again from the
      phone app.
    </p>`;
  }
  return html`<p>
    <strong>${title}: finished.</strong> ${emptied ? 'No setup draft is staged now.' : rec.detail}
  </p>`;
}

export function RecoveryView({ refreshDevice }) {
  const [confirming, setConfirming] = useState(null);
  const [cleanup, setCleanup] = useState({
    clear_runtime_artifacts: false,
    clear_runtime_diagnostics: false,
    clear_staged_config: false,
  });
  const [cleanupMissing, setCleanupMissing] = useState(false);
  const [reset, setReset] = useState({ wipe_network_config: false, force_clear_wpa_supplicant: false });
  const [sending, setSending] = useState(null);
  const [error, setError] = useState(null); // {action, message}
  const [track, setTrack] = useState(null);
  const [record, setRecord] = useState(null);
  const [link, setLink] = useState(null);

  const mounted = useRef(true);
  const lastRecord = useRef(null);
  const openers = { clear: useRef(null), cleanup: useRef(null), reset: useRef(null) };
  const firstCleanupBox = useRef(null);
  const refresh = useRef(refreshDevice);
  refresh.current = refreshDevice;

  useEffect(() => {
    mounted.current = true;
    const stop = followProgress(
      (rec) => {
        if (!mounted.current) return;
        lastRecord.current = rec;
        setRecord(rec);
        setTrack((t) => advance(t, rec));
      },
      (up) => mounted.current && setLink(up),
    );
    return () => {
      mounted.current = false;
      stop();
    };
  }, []);

  // The device changes with the end of every action.
  const finished = track?.phase === 'done' ? track.rec : null;
  useEffect(() => {
    if (finished) refresh.current?.();
  }, [finished]);

  // While it runs the line sticks to the top; its outcome is brought into
  // view, since the button pressed may be far down a phone's screen.
  const progressBox = useRef(null);
  const outcome = track?.phase === 'done' ? track.rec ?? track.message : null;
  useEffect(() => {
    if (outcome) progressBox.current?.scrollIntoView({ block: 'nearest' });
  }, [outcome]);

  // Focus goes back to the button that opened the confirmation.
  const openedBy = useRef(null);
  const openConfirm = (action) => {
    openedBy.current = action;
    setConfirming(action);
  };
  const closeConfirm = useCallback(() => {
    const which = openedBy.current;
    openedBy.current = null;
    setConfirming(null);
    if (which) setTimeout(() => openers[which].current?.focus(), 0);
  }, []);

  const run = async (action) => {
    closeConfirm();
    if (sending) return;
    setError(null);
    setSending(action);
    const previous = track;
    // Followed from before the request, so no record of it slips past.
    if (action !== 'clear') setTrack({ action, phase: 'waiting', before: lastRecord.current });
    try {
      const body = action === 'cleanup' ? cleanup : action === 'reset' ? reset : undefined;
      const answer = await post(ACTIONS[action].path, body);
      if (!mounted.current) return;
      if (action === 'clear') {
        setTrack({ action, phase: 'done', message: answer?.message ?? '' });
        refresh.current?.();
      } else {
        setTrack((t) => (t?.action === action && t.phase === 'waiting' ? { ...t, message: answer?.message } : t));
      }
    } catch (e) {
      if (!mounted.current) return;
      setTrack(previous);
      setError({ action, message: e.message });
    } finally {
      if (mounted.current) setSending(null);
    }
  };

  const askCleanup = () => {
    if (sending) return;
    if (!CLEANUP_CHOICES.some((c) => cleanup[c.key])) {
      setCleanupMissing(true);
      firstCleanupBox.current?.focus();
      return;
    }
    openConfirm('cleanup');
  };

  const following = track?.phase === 'waiting' || track?.phase === 'running';
  // Something else holds the device: an install, or an action this page did not start.
  const othersBusy = !following && record && ACTIVE.has(record.state);
  const errorFor = (action) =>
    error?.action === action && html`<div class="notice bad" role="alert">${error.message}</div>`;

  const setCleanupChoice = (key, value) => {
    setCleanup((c) => ({ ...c, [key]: value }));
    if (value) setCleanupMissing(false);
  };

  const cleanupLosses = CLEANUP_CHOICES.filter((c) => cleanup[c.key]).map((c) => c.loses);
  const resetLosses = [
    'the staged setup draft and its secrets (API keys, bot tokens, passwords)',
    "the device's setup state: it goes back to BLE onboarding and must be set up again from the phone app",
  ];
  if (reset.wipe_network_config) {
    resetLosses.push(
      "the device's Wi-Fi settings: it leaves the network, and this phone or browser may lose its connection to the device",
    );
  }
  if (reset.force_clear_wpa_supplicant) {
    resetLosses.push('the wpa_supplicant configuration, even one the device did not write');
  }

  return html`
    <h1>Recovery</h1>
    <p class="muted">
      These actions remove what setup created. Each one asks before it starts. The network connection
      stays unless a factory reset is told to wipe it.
    </p>

    <div class="recovery-progress" ref=${progressBox} data-phase=${track?.phase ?? 'none'}
      data-state=${track?.rec?.state ?? (track?.action === 'clear' ? 'idle' : '')}>
      <div role="status"><${Progress} track=${track} link=${link} /></div>
    </div>
    ${othersBusy &&
    html`<p class="notice warn">
      An install or another action is running, and recovery actions are refused until it has finished.
      Now: ${record.detail}
    </p>`}

    <section class="card" aria-labelledby="rec-clear-title">
      <h2 id="rec-clear-title">Clear the staged setup</h2>
      <p>Removes the saved setup draft with its secrets and resets the install progress, at once.
        An installed runtime keeps running.</p>
      <div class="actions">
        <button class="btn danger" type="button" ref=${openers.clear} aria-disabled=${sending ? 'true' : undefined}
          onClick=${() => !sending && openConfirm('clear')}>Clear staged config</button>
      </div>
      ${errorFor('clear')}
    </section>

    <section class="card" aria-labelledby="rec-cleanup-title">
      <h2 id="rec-cleanup-title">Runtime cleanup</h2>
      <p>Removes parts of the installed setup in the background. The network connection stays.</p>
      <fieldset class="choices" aria-describedby="cleanup-need"
        aria-invalid=${cleanupMissing ? 'true' : undefined}>
        <legend>What to remove</legend>
        ${CLEANUP_CHOICES.map(
          (c, i) => html`
            <div class="choice" key=${c.key}>
              <label class="check">
                <input type="checkbox" ref=${i === 0 ? firstCleanupBox : undefined}
                  checked=${cleanup[c.key]} aria-describedby=${`hint-${c.key}`}
                  onChange=${(e) => setCleanupChoice(c.key, e.currentTarget.checked)} />
                ${c.label}
              </label>
              <p class="hint small muted" id=${`hint-${c.key}`}>${c.hint}</p>
            </div>
          `,
        )}
        <p id="cleanup-need" class=${cleanupMissing ? 'choice-error' : 'small muted'}
          role=${cleanupMissing ? 'alert' : undefined}>
          ${cleanupMissing ? 'Tick at least one thing to remove.' : 'Tick at least one.'}
        </p>
      </fieldset>
      <div class="actions">
        <button class="btn danger" type="button" ref=${openers.cleanup} aria-disabled=${sending ? 'true' : undefined}
          onClick=${askCleanup}>Run runtime cleanup</button>
      </div>
      ${errorFor('cleanup')}
    </section>

    <section class="card" aria-labelledby="rec-reset-title">
      <h2 id="rec-reset-title">Factory reset</h2>
      <p>Clears the staged setup and returns the device to BLE onboarding. The installed runtime and its
        history stay (runtime cleanup removes those). By default the device keeps its network connection.</p>
      <fieldset class="choices">
        <legend>Network</legend>
        <label class="check">
          <input type="checkbox" checked=${reset.wipe_network_config} aria-describedby="hint-wipe"
            onChange=${(e) => {
              const wipe = e.currentTarget.checked;
              setReset((r) => ({ wipe_network_config: wipe, force_clear_wpa_supplicant: wipe && r.force_clear_wpa_supplicant }));
            }} />
          Wipe network configuration
        </label>
        <p class="hint small muted" id="hint-wipe">Removes the device's own Wi-Fi connection; this page may
          lose contact with the device.</p>
        <label class="check nested">
          <input type="checkbox" checked=${reset.force_clear_wpa_supplicant}
            disabled=${!reset.wipe_network_config} aria-describedby="hint-force"
            onChange=${(e) => {
              const force = e.currentTarget.checked;
              setReset((r) => ({ ...r, force_clear_wpa_supplicant: force }));
            }} />
          Also remove an unmanaged wpa_supplicant configuration
        </label>
        <p class="hint small muted nested" id="hint-force">Only with the wipe. Removes a wpa_supplicant
          configuration even when the device did not write it.</p>
      </fieldset>
      <div class="actions">
        <button class="btn danger" type="button" ref=${openers.reset} aria-disabled=${sending ? 'true' : undefined}
          onClick=${() => !sending && openConfirm('reset')}>Factory reset</button>
      </div>
      ${errorFor('reset')}
    </section>

    ${confirming === 'clear' &&
    html`<${ConfirmDialog} title="Clear the staged config?" onConfirm=${() => run('clear')} onClose=${closeConfirm}>
      <p>This will be lost:</p>
      <${LossList} items=${['the staged setup draft and its secrets (API keys, bot tokens, passwords)',
        'the install progress shown on the Install page']} />
      <p>An installed runtime keeps running.</p>
    <//>`}
    ${confirming === 'cleanup' &&
    html`<${ConfirmDialog} title="Run runtime cleanup?" onConfirm=${() => run('cleanup')} onClose=${closeConfirm}>
      <p>This will be lost:</p>
      <${LossList} items=${cleanupLosses} />
      <p>The network connection stays as it is.</p>
    <//>`}
    ${confirming === 'reset' &&
    html`<${ConfirmDialog} title="Reset to factory state?" onConfirm=${() => run('reset')} onClose=${closeConfirm}>
      <p>This will be lost:</p>
      <${LossList} items=${resetLosses} />
      ${reset.wipe_network_config
        ? html`<p><strong>The phone may lose its connection to the device.</strong></p>`
        : html`<p>The current network connection stays.</p>`}
    <//>`}
  `;
}
