// Cloud link: the address and access key the device's cloud service uses.
// The device never shows a stored key; it stands in as "<redacted>", and
// sending that marker back keeps the key as it is.

import { html, useEffect, useRef, useState } from '../vendor/htm-preact.js';
import { get, put } from '../api.js';

const CONFIG = '/api/v1/cloud/config';
const REDACTED = '<redacted>';

// A refusal names the field it is about.
function fieldOf(message) {
  if (/apiBaseUrl/.test(message)) return 'url';
  if (/accessKey/.test(message)) return 'key';
  return null;
}

export function CloudView() {
  const [stored, setStored] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const [url, setUrl] = useState('');
  const [key, setKey] = useState('');
  const [removeKey, setRemoveKey] = useState(false);
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState(null);
  const [fieldErrors, setFieldErrors] = useState({});
  const mounted = useRef(true);

  useEffect(() => () => {
    mounted.current = false;
  }, []);

  const adopt = (config) => {
    setStored(config);
    setUrl(config.apiBaseUrl ?? '');
    setKey('');
    setRemoveKey(false);
  };

  const load = async () => {
    setLoadError(null);
    try {
      const config = await get(CONFIG);
      if (mounted.current) adopt(config);
    } catch (e) {
      if (mounted.current) setLoadError(e.message || 'The device did not answer.');
    }
  };

  useEffect(() => {
    load();
  }, []);

  const keyStored = stored?.accessKey === REDACTED;

  const submit = async (event) => {
    event.preventDefault();
    if (saving) return;
    const trimmedUrl = url.trim();
    let accessKey;
    if (keyStored && removeKey) accessKey = null;
    else if (key !== '') accessKey = key;
    else if (keyStored) accessKey = REDACTED;
    else accessKey = null;
    const body = { apiBaseUrl: trimmedUrl === '' ? null : trimmedUrl, accessKey };

    setSaving(true);
    setResult(null);
    setFieldErrors({});
    try {
      const answer = await put(CONFIG, body);
      if (!mounted.current) return;
      adopt(answer ?? body);
      setResult({ tone: 'ok', text: 'Cloud link saved. The cloud service was restarted with it.' });
    } catch (e) {
      if (!mounted.current) return;
      const field = fieldOf(e.message);
      if (field) setFieldErrors({ [field]: e.message });
      setResult({ tone: 'bad', text: e.message });
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  if (!stored) {
    return html`
      <h1>Cloud link</h1>
      ${loadError
        ? html`<div class="notice bad" role="alert">
            <p>The cloud link could not be read: ${loadError}</p>
            <div class="actions"><button type="button" class="btn" onClick=${load}>Try again</button></div>
          </div>`
        : html`<p role="status">Loading the cloud link…</p>`}
    `;
  }

  const keyHintId = 'cloud-key-hint';
  const keyErrorId = 'cloud-key-error';
  const urlErrorId = 'cloud-url-error';
  const describe = (...ids) => ids.filter(Boolean).join(' ') || undefined;

  return html`
    <h1>Cloud link</h1>
    <p>The device's cloud service reports to this address with this key. Saving restarts that service.</p>
    <form class="card" onSubmit=${submit} aria-busy=${saving ? 'true' : 'false'}>
      <div class="field">
        <label for="cloud-url">Cloud API base URL</label>
        <input id="cloud-url" type="url" inputmode="url" autocomplete="off" spellcheck="false"
          placeholder="https://cloud.example/api/v1"
          value=${url} onInput=${(e) => setUrl(e.currentTarget.value)}
          aria-invalid=${fieldErrors.url ? 'true' : undefined}
          aria-describedby=${describe('cloud-url-hint', fieldErrors.url && urlErrorId)} />
        <span class="hint" id="cloud-url-hint">Leave blank to remove the address.</span>
        ${fieldErrors.url && html`<span class="error" id=${urlErrorId}>${fieldErrors.url}</span>`}
      </div>
      <div class="field">
        <label for="cloud-key">Access key</label>
        <input id="cloud-key" type="password" autocomplete="off" spellcheck="false"
          value=${key} disabled=${keyStored && removeKey} onInput=${(e) => setKey(e.currentTarget.value)}
          aria-invalid=${fieldErrors.key ? 'true' : undefined}
          aria-describedby=${describe(keyHintId, fieldErrors.key && keyErrorId)} />
        <span class="hint" id=${keyHintId}>
          ${keyStored ? 'stored — leave blank to keep' : 'No access key is stored.'}
        </span>
        ${fieldErrors.key && html`<span class="error" id=${keyErrorId}>${fieldErrors.key}</span>`}
      </div>
      ${keyStored &&
      html`<label class="check">
        <input type="checkbox" checked=${removeKey} onChange=${(e) => setRemoveKey(e.currentTarget.checked)} />
        Remove the stored key
      </label>`}
      <div class="actions">
        <button class="btn primary" type="submit" aria-disabled=${saving ? 'true' : undefined}>Save cloud link</button>
      </div>
      ${saving && html`<p role="status" class="muted">Saving and restarting the cloud service…</p>`}
      ${result &&
      html`<div class=${`notice ${result.tone}`} role=${result.tone === 'bad' ? 'alert' : 'status'}>${result.text}</div>`}
    </form>
  `;
}
