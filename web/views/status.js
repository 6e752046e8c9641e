// Status: what the device is, how far onboarding got, and what to do next.

import { html, useState } from '../vendor/htm-preact.js';
import { forgetToken, storedToken } from '../api.js';

const NETWORK_STAGES = {
  idle: 'Waiting for Wi-Fi details',
  receiving: 'Receiving Wi-Fi details',
  connecting: 'Joining the Wi-Fi network',
  connected: 'Connected',
  failed: 'Could not join the Wi-Fi network',
  'retry-required': 'Wi-Fi details needed again',
};

const INSTALL_STATES = {
  idle: ['Not started', ''],
  queued: ['Starting', 'warn'],
  running: ['Running', 'warn'],
  blocked: ['Blocked', 'bad'],
  completed: ['Completed', 'ok'],
  failed: ['Failed', 'bad'],
};

function when(unix) {
  return unix ? new Date(unix * 1000).toLocaleString() : '';
}

function Badge({ tone, children }) {
  return html`<span class=${`badge${tone ? ` ${tone}` : ''}`}>${children}</span>`;
}

function NextStep({ status, navigate }) {
  const state = status.install_progress?.state;
  const complete = status.bootstrap_state?.setup_complete === true;
  if (state === 'queued' || state === 'running') {
    return html`
      <p>The assistant is being installed.</p>
      <div class="actions"><button type="button" class="btn primary" onClick=${() => navigate('install')}>Follow the install</button></div>
    `;
  }
  if (complete) {
    return html`
      <p>The assistant is set up and running.</p>
      <div class="actions"><button type="button" class="btn" onClick=${() => navigate('setup')}>Change the setup</button></div>
    `;
  }
  if (status.staged_draft_present) {
    const stopped = state === 'blocked' || state === 'failed';
    return html`
      <p>${stopped
        ? 'The last install stopped before it finished. See what to fix on the Install tab.'
        : 'A setup draft is saved. Start the install to put it on the device.'}</p>
      <div class="actions">
        <button type="button" class="btn primary" onClick=${() => navigate('install')}>Follow the install</button>
        <button type="button" class="btn" onClick=${() => navigate('setup')}>Set up the assistant</button>
      </div>
    `;
  }
  return html`
    <p>Choose the language model and how people reach the assistant.</p>
    <div class="actions"><button type="button" class="btn primary" onClick=${() => navigate('setup')}>Set up the assistant</button></div>
  `;
}

export function StatusView({ device, refreshDevice, navigate }) {
  const [hasToken, setHasToken] = useState(() => storedToken() !== null);

  if (device === null) {
    return html`<h1>Status</h1><p class="muted" aria-busy="true">Reading the device status…</p>`;
  }
  if (device.error) {
    return html`
      <h1>Status</h1>
      <div class="notice bad" role="alert">Could not read the device status: ${device.error}</div>
      <div class="actions"><button type="button" class="btn" onClick=${refreshDevice}>Try again</button></div>
    `;
  }

  const state = device.bootstrap_state;
  const wifi = state?.wifi;
  const joined = state?.provisioning === 'connected';
  const progress = device.install_progress;
  const [installWord, installTone] = INSTALL_STATES[progress?.state] ?? [progress?.state ?? 'Unknown', ''];
  const complete = state?.setup_complete === true;

  return html`
    <h1>Status</h1>
    <section class="card" aria-labelledby="st-next">
      <h2 id="st-next">Next step</h2>
      <${NextStep} status=${device} navigate=${navigate} />
    </section>

    <section class="card" aria-labelledby="st-device">
      <h2 id="st-device">Device</h2>
      <dl class="facts">
        <dt>Host name</dt>
        <dd>${device.local_hostname ?? html`<span class="muted">Not known</span>`}</dd>
        ${state?.device?.hardware_model && html`<dt>Hardware</dt><dd>${state.device.hardware_model}</dd>`}
        <dt>Network</dt>
        <dd>${state
          ? NETWORK_STAGES[state.provisioning] ?? state.provisioning
          : html`<span class="muted">Not onboarded yet</span>`}</dd>
        <dt>Wi-Fi</dt>
        <dd>
          ${joined
            ? html`<${Badge} tone="ok">Joined<//> ${wifi?.ssid ?? ''}${wifi?.ip_address ? ` (${wifi.ip_address})` : ''}`
            : html`<${Badge} tone="warn">Not joined<//>`}
          ${!joined && wifi?.last_error && html`<div class="small muted">${wifi.last_error}</div>`}
        </dd>
        <dt>Setup</dt>
        <dd>${complete ? html`<${Badge} tone="ok">Complete<//>` : html`<${Badge} tone="warn">Not complete<//>`}</dd>
        <dt>Setup draft</dt>
        <dd>${device.staged_draft_present ? 'Saved on the device' : 'None saved yet'}</dd>
        <dt>Install</dt>
        <dd>
          <${Badge} tone=${installTone}>${installWord}<//>
          ${' '}<a href="#/install">Open the Install tab</a>
          ${progress?.detail && html`<div class="small">${progress.detail}</div>`}
          ${progress?.updated_at_unix ? html`<div class="small muted">${when(progress.updated_at_unix)}</div>` : ''}
        </dd>
        <dt>Setup token</dt>
        <dd>
          ${device.setup_token_required
            ? 'Required for changes'
            : 'Not required'}
          ${hasToken && html`
            <div class="small muted">A token is kept for this browser session.</div>
            <div class="actions">
              <button type="button" class="btn" onClick=${() => { forgetToken(); setHasToken(false); }}>Forget token</button>
            </div>`}
        </dd>
      </dl>
      <div class="actions">
        <button type="button" class="btn" onClick=${refreshDevice}>Refresh status</button>
      </div>
    </section>
  `;
}
