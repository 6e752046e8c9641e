// Setup: one LLM provider and up to eight gateways, each with its settings
// and secrets in plain words. Saving stores a draft; the device only checks
// formats then, and the install checks completeness, so this view also asks
// the checkpoint list whether the stored draft is ready and says what is
// missing next to the field.

import { html, useEffect, useMemo, useRef, useState } from '../vendor/htm-preact.js';
import { get, put } from '../api.js';

const MAX_GATEWAYS = 8;
const STORED_HINT = 'stored — leave blank to keep';

// The settings and secrets of each kind. `type`: text, url, email, port,
// select, check or secret. Keys not listed here are kept as they are.
const PROVIDER_FIELDS = {
  ollama: [
    {
      key: 'provider', label: 'Ollama service', type: 'select',
      options: [['ollama', 'Own Ollama host'], ['ollama-cloud', 'Ollama Cloud']],
      hint: 'Where the models run.',
    },
    { key: 'base_url', label: 'Ollama address', type: 'url', hint: 'For example http://192.168.1.20:11434' },
    { key: 'default', label: 'Model', hint: 'The model the assistant uses, for example llama3.1:8b' },
    {
      key: 'api_key', label: 'API key', type: 'secret', hint: 'The Ollama Cloud API key.',
      when: (s) => (s.provider ?? '').trim() === 'ollama-cloud',
    },
  ],
  'open-ai': [
    { key: 'model', label: 'Model', hint: 'For example gpt-4o-mini' },
    { key: 'api_key', label: 'API key', type: 'secret', hint: 'Starts with sk-' },
    { key: 'base_url', label: 'API base URL', type: 'url', hint: 'Optional. Blank uses https://api.openai.com/v1' },
  ],
  'azure-open-ai': [
    { key: 'endpoint', label: 'Endpoint', type: 'url', hint: 'For example https://my-resource.openai.azure.com' },
    { key: 'deployment', label: 'Deployment name', hint: 'The name of the model deployment in Azure.' },
    { key: 'api_version', label: 'API version', hint: 'For example 2024-06-01' },
    { key: 'api_key', label: 'API key', type: 'secret', hint: 'A key of the Azure OpenAI resource.' },
  ],
  google: [
    { key: 'model', label: 'Model', hint: 'For example gemini-1.5-flash' },
    { key: 'api_key', label: 'API key', type: 'secret', hint: 'A Google AI Studio API key.' },
    {
      key: 'base_url', label: 'API base URL', type: 'url',
      hint: 'Optional. Blank uses https://generativelanguage.googleapis.com/v1beta',
    },
  ],
  'open-ai-compatible': [
    { key: 'base_url', label: 'API base URL', type: 'url', hint: 'For example http://192.168.1.20:8000/v1' },
    { key: 'model', label: 'Model', hint: 'The model name the server lists.' },
  ],
};

const GATEWAY_FIELDS = {
  telegram: [
    { key: 'chat_id', label: 'Chat id', hint: 'Telegram chat id — a number, negative for groups' },
    { key: 'bot_token', label: 'Bot token', type: 'secret', hint: 'From @BotFather, like 123456:ABC-DEF…' },
    {
      key: 'allowed_users', label: 'Allowed users',
      hint: 'Optional. Telegram user ids that may talk to the assistant, separated by commas.',
    },
  ],
  discord: [
    {
      key: 'guild_id', label: 'Server id', numeric: true,
      hint: 'Discord server (guild) id — a long number; with Developer Mode on, right-click the server and copy its id.',
    },
    { key: 'channel_id', label: 'Channel id', numeric: true, hint: 'Discord channel id — a long number.' },
    { key: 'bot_token', label: 'Bot token', type: 'secret', hint: 'From the Discord developer portal, Bot page.' },
    {
      key: 'allowed_users', label: 'Allowed users',
      hint: 'Optional. Discord user ids that may talk to the assistant, separated by commas.',
    },
  ],
  email: [
    { key: 'sender_email', label: 'Email address', type: 'email', hint: 'The mailbox the assistant reads and sends from.' },
    { key: 'imap_host', label: 'IMAP server', hint: 'Incoming mail server, for example imap.example.com' },
    { key: 'imap_port', label: 'IMAP port', type: 'port', hint: 'Usually 993.' },
    { key: 'smtp_host', label: 'SMTP server', hint: 'Outgoing mail server, for example smtp.example.com' },
    { key: 'smtp_port', label: 'SMTP port', type: 'port', hint: 'Usually 587 (STARTTLS) or 465 (TLS).' },
    {
      key: 'smtp_tls_mode', label: 'SMTP encryption', type: 'select',
      options: [
        ['', 'Automatic: STARTTLS on 587, TLS on 465, none otherwise'],
        ['starttls', 'STARTTLS'],
        ['tls', 'TLS'],
        ['none', 'None (unencrypted)'],
      ],
    },
    { key: 'smtp_username', label: 'SMTP user name', hint: 'Optional. Blank uses the email address.' },
    { key: 'smtp_password', label: 'Mailbox password', type: 'secret', hint: 'Often an app password.' },
  ],
  webhook: [
    {
      key: 'route_name', label: 'Route name',
      hint: 'Lower-case letters, digits, "-" or "_", starting with a letter or digit. Callers post to /webhooks/<route name>.',
    },
    { key: 'secret', label: 'Signing secret', type: 'secret', hint: 'The shared secret callers sign their requests with.' },
    {
      key: 'deliver', label: 'Send replies to', type: 'select',
      options: [['', 'Only the device log'], ['telegram', 'The Telegram chat'], ['discord', 'The Discord channel']],
      hint: 'Telegram or Discord needs an enabled gateway of that kind.',
    },
    {
      key: 'deliver_only', label: 'Forward without asking the assistant', type: 'check',
      hint: 'Passes the message straight to Telegram or Discord.',
    },
    { key: 'events', label: 'Event filter', hint: 'Optional. Event names separated by commas; blank accepts every event.' },
    { key: 'prompt', label: 'Prompt template', hint: 'Optional. Blank hands the whole request body to the assistant.' },
  ],
};

// Secrets the device keeps for the provider: only an API key, and only for
// the kinds that use one.
function keptProviderSecrets(kind, settings) {
  if (kind === 'open-ai' || kind === 'azure-open-ai' || kind === 'google') return ['api_key'];
  if (kind === 'ollama' && (settings.provider ?? '').trim() === 'ollama-cloud') return ['api_key'];
  return [];
}

function visibleFields(fields, settings) {
  return fields.filter((f) => !f.when || f.when(settings));
}

function defaultTimezone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  } catch {
    return '';
  }
}

function timezoneNames() {
  try {
    return Intl.supportedValuesOf('timeZone');
  } catch {
    return [];
  }
}

// Older drafts may use "sender" for the address and "model" for the Ollama
// model; the form edits the names the device looks at first.
function adoptLegacy(settings, from, to) {
  if (!(to in settings) && from in settings) {
    const { [from]: value, ...rest } = settings;
    return { ...rest, [to]: value };
  }
  return settings;
}

let uidCounter = 0;
const nextUid = () => ++uidCounter;

function formFromDraft(draft) {
  const provider = draft?.llm_provider ?? null;
  const providerSettings = {};
  if (provider) {
    providerSettings[provider.kind] =
      provider.kind === 'ollama' ? adoptLegacy({ ...provider.settings }, 'model', 'default') : { ...provider.settings };
  }
  return {
    deviceName: draft?.device_name ?? '',
    timezone: draft?.timezone ?? defaultTimezone(),
    providerKind: provider?.kind ?? '',
    providerSettings,
    providerSecrets: {},
    gateways: (draft?.gateways ?? []).map((g) => ({
      uid: nextUid(),
      id: g.id,
      kind: g.kind,
      enabled: g.enabled,
      settings: g.kind === 'email' ? adoptLegacy({ ...g.settings }, 'sender', 'sender_email') : { ...g.settings },
      secrets: {},
    })),
  };
}

function storedFromDraft(draft) {
  const gateways = {};
  for (const g of draft?.gateways ?? []) gateways[g.id] = g.secret_fields ?? [];
  return { provider: draft?.llm_provider?.secret_fields ?? [], gateways };
}

// Known settings go out trimmed and only when not blank (a blank one would
// shadow its fallback, e.g. "sender"); keys the form does not know go out
// exactly as they came.
function settingsOut(settings, fields) {
  const known = new Set(fields.filter((f) => f.type !== 'secret').map((f) => f.key));
  const out = {};
  for (const [key, value] of Object.entries(settings)) {
    if (!known.has(key)) {
      out[key] = value;
      continue;
    }
    const v = String(value).trim();
    if (v !== '') out[key] = v;
  }
  return out;
}

// A blank secret is left out: the device then keeps the stored one.
function secretsOut(secrets, names) {
  const out = {};
  for (const name of names) {
    const v = (secrets[name] ?? '').trim();
    if (v !== '') out[name] = v;
  }
  return out;
}

function requestBody(form) {
  const text = (v) => (v.trim() === '' ? null : v.trim());
  const body = {
    device_name: text(form.deviceName),
    timezone: text(form.timezone),
    gateways: form.gateways.map((g) => {
      const fields = GATEWAY_FIELDS[g.kind] ?? [];
      return {
        id: g.id,
        kind: g.kind,
        enabled: g.enabled,
        settings: settingsOut(g.settings, fields),
        secrets: secretsOut(g.secrets, fields.filter((f) => f.type === 'secret').map((f) => f.key)),
      };
    }),
    llm_provider: null,
  };
  if (form.providerKind) {
    const kind = form.providerKind;
    const settings = form.providerSettings[kind] ?? {};
    body.llm_provider = {
      kind,
      settings: settingsOut(settings, PROVIDER_FIELDS[kind] ?? []),
      secrets: secretsOut(form.providerSecrets[kind] ?? {}, keptProviderSecrets(kind, settings)),
    };
  }
  return body;
}

// --- Where a message of the device belongs -----------------------------
// Save refusals name only the kind of value ("gateway.settings values must
// be …"), so the same format rules run over the body that was sent to find
// the first value that broke them, in the device's order.

const utf8Length = (s) => new TextEncoder().encode(s).length;
const visible = (s) => ![...s].some((ch) => {
  const c = ch.codePointAt(0);
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
});
const identifierOk = (s) => utf8Length(s) >= 1 && utf8Length(s) <= 64 && /^[A-Za-z0-9._-]+$/.test(s);
const valueOk = (s) => utf8Length(s) <= 256 && visible(s);

// The first key of a map that breaks the map rules, keys in byte order.
function badMapKey(map) {
  const keys = Object.keys(map).sort((a, b) => {
    const x = new TextEncoder().encode(a);
    const y = new TextEncoder().encode(b);
    for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  });
  return keys.find((k) => !identifierOk(k) || !valueOk(map[k]));
}

// Returns { key: error slot, focus: element id } or null when the message
// names nothing on the form. Slots: "device_name", "timezone", "provider",
// "provider:<kind>:<key>", "gateways", "gw:<uid>", "gw:<uid>:<key>".
function placeSaveError(message, body, form) {
  if (message.startsWith('device_name ')) return { key: 'device_name', focus: 'sd-device-name' };
  if (message.startsWith('timezone ')) return { key: 'timezone', focus: 'sd-timezone' };
  if (message.startsWith('no more than ')) return { key: 'gateways', focus: 'sd-gw-type' };
  const gw = /^gateway\.(id|settings|secrets) /.exec(message);
  if (gw) {
    for (const [i, g] of body.gateways.entries()) {
      const uid = form.gateways[i]?.uid;
      if (uid === undefined) break;
      if (!identifierOk(g.id)) return gatewaySlot(form.gateways[i]);
      for (const part of ['settings', 'secrets']) {
        const key = badMapKey(g[part]);
        if (key !== undefined) return gatewaySlot(form.gateways[i], key);
      }
    }
    return null;
  }
  const pr = /^llm_provider\.(settings|secrets) /.exec(message);
  if (pr && body.llm_provider) {
    const key = badMapKey(body.llm_provider[pr[1]]);
    return providerSlot(form, key);
  }
  return null;
}

// Install readiness messages name "gateway <id>" or "llm provider" and the
// key in quotes.
function placeReadiness(message, form) {
  if (message.startsWith('enable at least one gateway')) return { key: 'gateways', focus: 'sd-gw-type' };
  if (message.startsWith('an LLM provider must be configured')) return { key: 'provider', focus: 'sd-provider' };
  const gw = /^gateway (\S+) (?:requires (?:setting|secret) '([^']+)'|setting '([^']+)')/.exec(message);
  if (gw) {
    const g = form.gateways.find((x) => x.id === gw[1] && x.enabled) ?? form.gateways.find((x) => x.id === gw[1]);
    return g ? gatewaySlot(g, gw[2] ?? gw[3]) : null;
  }
  const pr = /^llm provider (?:requires (?:setting|secret) '([^']+)'|setting '([^']+)')/.exec(message);
  if (pr && form.providerKind) return providerSlot(form, pr[1] ?? pr[2]);
  return null;
}

function gatewaySlot(g, key) {
  const fields = visibleFields(GATEWAY_FIELDS[g.kind] ?? [], g.settings);
  if (key !== undefined && fields.some((f) => f.key === key)) {
    return { key: `gw:${g.uid}:${key}`, focus: `gw${g.uid}-${key}` };
  }
  return { key: `gw:${g.uid}`, focus: `gw${g.uid}-enabled` };
}

function providerSlot(form, key) {
  const kind = form.providerKind;
  const fields = visibleFields(PROVIDER_FIELDS[kind] ?? [], form.providerSettings[kind] ?? {});
  if (key !== undefined && fields.some((f) => f.key === key)) {
    return { key: `provider:${kind}:${key}`, focus: `sd-p-${kind}-${key}` };
  }
  return { key: 'provider', focus: 'sd-provider' };
}

function newGatewayId(kind, gateways, retired) {
  const taken = new Set([...gateways.map((g) => g.id), ...retired]);
  for (let n = 1; ; n++) {
    const id = `${kind}-${n}`;
    if (!taken.has(id)) return id;
  }
}

// Typed but unsaved work survives a visit to another tab, as long as the
// stored draft did not change meanwhile.
let keptWork = null;

// --- Pieces of the form ---------------------------------------------------

function describedBy(...ids) {
  const list = ids.filter(Boolean).join(' ');
  return list || undefined;
}

function SettingField({ id, field, value, onValue, error, todo, stored }) {
  const hintText = field.type === 'secret' && stored ? STORED_HINT : field.hint;
  const hintId = hintText ? `${id}-hint` : null;
  const errorId = error ? `${id}-error` : null;
  const todoId = !error && todo ? `${id}-todo` : null;
  const common = {
    id,
    'aria-describedby': describedBy(errorId, todoId, hintId),
    'aria-invalid': error ? 'true' : undefined,
  };
  const messages = html`
    ${error && html`<p class="error" id=${errorId}>${error}</p>`}
    ${todoId && html`<p class="todo" id=${todoId}>${todo}</p>`}
  `;

  if (field.type === 'check') {
    return html`
      <div class="field">
        <div class="check">
          <input type="checkbox" ...${common} checked=${(value ?? '').trim() === 'true'}
            onChange=${(e) => onValue(e.currentTarget.checked ? 'true' : '')} />
          <label for=${id}>${field.label}</label>
        </div>
        ${hintText && html`<span class="hint" id=${hintId}>${hintText}</span>`}
        ${messages}
      </div>
    `;
  }

  let control;
  if (field.type === 'select') {
    // An absent value shows the option that stands for it (the first).
    const hasBlank = field.options.some(([v]) => v === '');
    const current = (value ?? '') === '' && !hasBlank ? field.options[0][0] : value ?? '';
    const known = field.options.some(([v]) => v === current);
    control = html`
      <select ...${common} value=${current} onChange=${(e) => onValue(e.currentTarget.value)}>
        ${field.options.map(([v, text]) => html`<option value=${v}>${text}</option>`)}
        ${!known && html`<option value=${current}>${current}</option>`}
      </select>
    `;
  } else if (field.type === 'secret') {
    control = html`<input type="password" autocomplete="off" spellcheck=${false} ...${common}
      value=${value ?? ''} onInput=${(e) => onValue(e.currentTarget.value)} />`;
  } else {
    const type = field.type === 'url' ? 'url' : field.type === 'email' ? 'email' : 'text';
    const numeric = field.type === 'port' || field.numeric;
    control = html`<input type=${type} inputmode=${numeric ? 'numeric' : undefined}
      autocomplete="off" autocapitalize="off" spellcheck=${false} ...${common}
      value=${value ?? ''} onInput=${(e) => onValue(e.currentTarget.value)} />`;
  }
  return html`
    <div class="field">
      <label for=${id}>${field.label}</label>
      ${control}
      ${hintText && html`<span class="hint" id=${hintId}>${hintText}</span>`}
      ${messages}
    </div>
  `;
}

function GatewayCard({ gateway, option, stored, errors, todos, onChange, onRemove }) {
  const g = gateway;
  const base = `gw${g.uid}`;
  const fields = visibleFields(GATEWAY_FIELDS[g.kind] ?? [], g.settings);
  const known = new Set((GATEWAY_FIELDS[g.kind] ?? []).map((f) => f.key));
  const others = Object.keys(g.settings).filter((k) => !known.has(k));
  const ownError = errors[`gw:${g.uid}`];
  const ownTodo = todos[`gw:${g.uid}`];
  const label = option?.label ?? g.kind;

  const setSetting = (key, value) => onChange({ ...g, settings: { ...g.settings, [key]: value } }, `gw:${g.uid}:${key}`);
  const setSecret = (key, value) => onChange({ ...g, secrets: { ...g.secrets, [key]: value } }, `gw:${g.uid}:${key}`);

  return html`
    <fieldset class="gateway" aria-describedby=${describedBy(ownError && `${base}-error`, !ownError && ownTodo && `${base}-todo`)}>
      <legend>${label} (${g.id})</legend>
      ${option?.description && html`<p class="muted small">${option.description}</p>`}
      ${(ownError || ownTodo) &&
      html`<div class="field">
        ${ownError && html`<p class="error" id=${`${base}-error`}>${ownError}</p>`}
        ${!ownError && ownTodo && html`<p class="todo" id=${`${base}-todo`}>${ownTodo}</p>`}
      </div>`}
      <div class="check">
        <input type="checkbox" id=${`${base}-enabled`} checked=${g.enabled}
          onChange=${(e) => onChange({ ...g, enabled: e.currentTarget.checked }, `gw:${g.uid}`)} />
        <label for=${`${base}-enabled`}>Enabled</label>
      </div>
      ${fields.map((f) => {
        const slot = `gw:${g.uid}:${f.key}`;
        const secret = f.type === 'secret';
        return html`<${SettingField} key=${f.key} id=${`${base}-${f.key}`} field=${f}
          value=${secret ? g.secrets[f.key] : g.settings[f.key]}
          onValue=${(v) => (secret ? setSecret(f.key, v) : setSetting(f.key, v))}
          error=${errors[slot]} todo=${todos[slot]} stored=${secret && stored.includes(f.key)} />`;
      })}
      ${others.length > 0 &&
      html`<p class="muted small">Also kept as stored: ${others.join(', ')}.</p>`}
      <div class="actions">
        <button type="button" class="btn" onClick=${onRemove}
          aria-describedby=${`${base}-legend-note`}>Remove</button>
        <span class="visually-hidden" id=${`${base}-legend-note`}>${label} (${g.id})</span>
      </div>
    </fieldset>
  `;
}

// --- The view ---------------------------------------------------------------

export function SetupView({ device, refreshDevice, navigate }) {
  const [load, setLoad] = useState({ state: 'loading' });
  const [form, setForm] = useState(null);
  const [stored, setStored] = useState({ provider: [], gateways: {} });
  const [retired, setRetired] = useState([]);
  const [dirty, setDirty] = useState(false);
  const [addKind, setAddKind] = useState('telegram');
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState(null); // { kind: 'ok' | 'bad', text }
  const [errors, setErrors] = useState({});
  const [readiness, setReadiness] = useState(null); // { message, slot } or null
  const [focusTarget, setFocusTarget] = useState(null);
  const [restored, setRestored] = useState(false);
  const baseRef = useRef(null);
  const workRef = useRef(null);
  workRef.current = { form, dirty, stored, retired };

  const timezones = useMemo(timezoneNames, []);

  const checkReadiness = async (currentForm) => {
    try {
      await get('/api/v1/install/checkpoints');
      setReadiness(null);
    } catch (e) {
      if (e.status === 400) setReadiness({ message: e.message, slot: placeReadiness(e.message, currentForm) });
      else setReadiness(null);
    }
  };

  const loadAll = async () => {
    setLoad({ state: 'loading' });
    try {
      const [providers, gateways, draft] = await Promise.all([
        get('/api/v1/options/llm-providers'),
        get('/api/v1/options/gateways'),
        get('/api/v1/setup/draft'),
      ]);
      const base = draft?.updated_at_unix ?? null;
      baseRef.current = base;
      let nextForm;
      if (keptWork && keptWork.base === base) {
        nextForm = keptWork.form;
        setStored(keptWork.stored);
        setRetired(keptWork.retired);
        setDirty(true);
        setRestored(true);
      } else {
        nextForm = formFromDraft(draft);
        const s = storedFromDraft(draft);
        setStored(s);
        setRetired(Object.keys(s.gateways));
        setDirty(false);
      }
      keptWork = null;
      setForm(nextForm);
      setLoad({ state: 'ready', providers, gateways, hasDraft: draft !== null });
      if (draft !== null) checkReadiness(nextForm);
    } catch (e) {
      setLoad({ state: 'error', message: e.message });
    }
  };

  useEffect(() => {
    loadAll();
    refreshDevice?.(); // for the note about a stopped install
    return () => {
      const work = workRef.current;
      keptWork = work.dirty && work.form
        ? { base: baseRef.current, form: work.form, stored: work.stored, retired: work.retired }
        : null;
    };
  }, []);

  // Focus goes to the first field a message names, after it is drawn.
  useEffect(() => {
    if (!focusTarget) return;
    document.getElementById(focusTarget.id)?.focus();
    setFocusTarget(null);
  }, [focusTarget]);

  if (load.state === 'loading') {
    return html`<h1>Setup</h1><p class="muted" aria-busy="true">Loading the setup…</p>`;
  }
  if (load.state === 'error') {
    return html`
      <h1>Setup</h1>
      <div class="notice bad" role="alert">Could not load the setup: ${load.message}</div>
      <div class="actions"><button type="button" class="btn" onClick=${loadAll}>Try again</button></div>
    `;
  }

  const providerOptions = load.providers;
  const gatewayOptions = load.gateways;
  const optionOf = (kind) => gatewayOptions.find((o) => o.kind === kind);

  // Every edit clears the message on the value it changes; the others stay
  // until the next save.
  const edit = (next, slot) => {
    setForm(next);
    setDirty(true);
    if (slot && errors[slot]) {
      const { [slot]: _, ...rest } = errors;
      setErrors(rest);
    }
  };

  const todos = readiness?.slot ? { [readiness.slot.key]: readiness.message } : {};

  const providerKind = form.providerKind;
  const providerOption = providerOptions.find((o) => o.kind === providerKind);
  const providerSettings = form.providerSettings[providerKind] ?? {};
  const providerSecrets = form.providerSecrets[providerKind] ?? {};
  const kept = keptProviderSecrets(providerKind, providerSettings);
  const providerFields = visibleFields(PROVIDER_FIELDS[providerKind] ?? [], providerSettings);

  const setProviderSetting = (key, value) =>
    edit({ ...form, providerSettings: { ...form.providerSettings, [providerKind]: { ...providerSettings, [key]: value } } },
      `provider:${providerKind}:${key}`);
  const setProviderSecret = (key, value) =>
    edit({ ...form, providerSecrets: { ...form.providerSecrets, [providerKind]: { ...providerSecrets, [key]: value } } },
      `provider:${providerKind}:${key}`);

  const full = form.gateways.length >= MAX_GATEWAYS;

  const addGateway = () => {
    if (full) return;
    const g = { uid: nextUid(), id: newGatewayId(addKind, form.gateways, retired), kind: addKind, enabled: true, settings: {}, secrets: {} };
    edit({ ...form, gateways: [...form.gateways, g] }, 'gateways');
    setFocusTarget({ id: `gw${g.uid}-enabled` });
  };

  const removeGateway = (g) => {
    setRetired((r) => (r.includes(g.id) ? r : [...r, g.id]));
    edit({ ...form, gateways: form.gateways.filter((x) => x.uid !== g.uid) }, `gw:${g.uid}`);
    setFocusTarget({ id: 'sd-gw-type' });
  };

  const changeGateway = (next, slot) =>
    edit({ ...form, gateways: form.gateways.map((x) => (x.uid === next.uid ? next : x)) }, slot);

  const save = async (event) => {
    event.preventDefault();
    if (saving) return;
    const sent = form;
    const body = requestBody(sent);
    setSaving(true);
    setNotice(null);
    try {
      const view = await put('/api/v1/setup/draft', body);
      const s = storedFromDraft(view);
      setStored(s);
      setRetired((r) => [...new Set([...r, ...Object.keys(s.gateways)])]);
      baseRef.current = view?.updated_at_unix ?? null;
      // Secrets are stored now: their inputs empty, their hints say so.
      const after = { ...sent, providerSecrets: {}, gateways: sent.gateways.map((g) => ({ ...g, secrets: {} })) };
      setForm((current) => (current === sent ? after : current));
      setDirty(false);
      setRestored(false);
      setErrors({});
      setNotice({ kind: 'ok', text: 'Draft saved.' });
      refreshDevice?.();
      checkReadiness(after);
    } catch (e) {
      const slot = placeSaveError(e.message, body, sent);
      setErrors(slot ? { [slot.key]: e.message } : {});
      setNotice({ kind: 'bad', text: e.message });
      setFocusTarget({ id: slot ? slot.focus : 'sd-notice' });
    } finally {
      setSaving(false);
    }
  };

  const progress = device && !device.error ? device.install_progress : null;
  const stopped = progress && (progress.state === 'blocked' || progress.state === 'failed');

  const gwError = errors.gateways;
  const gwTodo = !gwError && todos.gateways;
  const providerError = errors.provider;
  const providerTodo = !providerError && todos.provider;

  return html`
    <h1>Setup</h1>
    <p class="muted">
      Choose the language model the assistant uses and where it can be reached. Saving keeps a draft
      on the device; nothing changes until you start the install.
    </p>

    <div aria-live="polite">
      ${notice?.kind === 'ok' &&
      html`<div class="notice ok" id="sd-notice" tabindex="-1">${notice.text}</div>
        <div class="actions save-next">
          <button type="button" class="btn primary" onClick=${() => navigate('install')}>Go to install</button>
        </div>`}
    </div>
    ${notice?.kind === 'bad' && html`<div class="notice bad" id="sd-notice" role="alert" tabindex="-1">${notice.text}</div>`}
    ${restored && html`<p class="notice warn">Your unsaved changes are still here. Save the draft to keep them.</p>`}
    ${stopped &&
    html`<div class="notice warn">
      <strong>The last install ${progress.state === 'blocked' ? 'was blocked' : 'failed'}:</strong> ${progress.detail}
      <br />Fix the draft below, save it, then start the install again.
    </div>`}
    ${readiness &&
    html`<div class="notice warn" id="sd-readiness">
      <strong>Not ready to install yet:</strong> ${readiness.message}
    </div>`}

    <form class="setup" onSubmit=${save} noValidate aria-busy=${saving ? 'true' : undefined}>
      <fieldset class="card">
        <legend>Device</legend>
        <div class="field">
          <label for="sd-device-name">Device name</label>
          <input id="sd-device-name" type="text" autocomplete="off" maxLength="64" value=${form.deviceName}
            aria-invalid=${errors.device_name ? 'true' : undefined}
            aria-describedby=${describedBy(errors.device_name && 'sd-device-name-error', 'sd-device-name-hint')}
            onInput=${(e) => edit({ ...form, deviceName: e.currentTarget.value }, 'device_name')} />
          <span class="hint" id="sd-device-name-hint">Optional. Up to 64 characters, for example Kitchen assistant.</span>
          ${errors.device_name && html`<p class="error" id="sd-device-name-error">${errors.device_name}</p>`}
        </div>
        <div class="field">
          <label for="sd-timezone">Time zone</label>
          <input id="sd-timezone" type="text" autocomplete="off" autocapitalize="off" spellcheck=${false}
            list=${timezones.length ? 'sd-timezones' : undefined} value=${form.timezone}
            aria-invalid=${errors.timezone ? 'true' : undefined}
            aria-describedby=${describedBy(errors.timezone && 'sd-timezone-error', 'sd-timezone-hint')}
            onInput=${(e) => edit({ ...form, timezone: e.currentTarget.value }, 'timezone')} />
          ${timezones.length > 0 &&
          html`<datalist id="sd-timezones">${timezones.map((z) => html`<option value=${z} />`)}</datalist>`}
          <span class="hint" id="sd-timezone-hint">A time zone name such as Europe/Berlin.</span>
          ${errors.timezone && html`<p class="error" id="sd-timezone-error">${errors.timezone}</p>`}
        </div>
      </fieldset>

      <fieldset class="card">
        <legend>Language model</legend>
        <div class="field">
          <label for="sd-provider">LLM provider</label>
          <select id="sd-provider" value=${providerKind}
            aria-invalid=${providerError ? 'true' : undefined}
            aria-describedby=${describedBy(providerError && 'sd-provider-error', providerTodo && 'sd-provider-todo',
              providerOption && 'sd-provider-hint')}
            onChange=${(e) => edit({ ...form, providerKind: e.currentTarget.value }, 'provider')}>
            <option value="">None chosen yet</option>
            ${providerOptions.map((o) => html`<option value=${o.kind}>${o.label}</option>`)}
          </select>
          ${providerOption && html`<span class="hint" id="sd-provider-hint">${providerOption.description}</span>`}
          ${providerError && html`<p class="error" id="sd-provider-error">${providerError}</p>`}
          ${providerTodo && html`<p class="todo" id="sd-provider-todo">${providerTodo}</p>`}
        </div>
        ${providerFields.map((f) => {
          const secret = f.type === 'secret';
          return html`<${SettingField} key=${`${providerKind}-${f.key}`} id=${`sd-p-${providerKind}-${f.key}`} field=${f}
            value=${secret ? providerSecrets[f.key] : providerSettings[f.key]}
            onValue=${(v) => (secret ? setProviderSecret(f.key, v) : setProviderSetting(f.key, v))}
            error=${errors[`provider:${providerKind}:${f.key}`]} todo=${todos[`provider:${providerKind}:${f.key}`]}
            stored=${secret && kept.includes(f.key) && stored.provider.includes(f.key)} />`;
        })}
        ${providerKind === 'open-ai-compatible' &&
        html`<p class="muted small">The device connects to this server without an API key.</p>`}
      </fieldset>

      <section class="card gateways" aria-labelledby="sd-gateways-title">
        <h2 id="sd-gateways-title">Gateways</h2>
        <p class="muted small">
          Where people reach the assistant. Add up to eight; at least one must be enabled to install.
        </p>
        ${(gwError || gwTodo) &&
        html`<div class="field">
          ${gwError && html`<p class="error" id="sd-gateways-error">${gwError}</p>`}
          ${gwTodo && html`<p class="todo" id="sd-gateways-todo">${gwTodo}</p>`}
        </div>`}
        ${form.gateways.length === 0 && html`<p class="muted">No gateway yet.</p>`}
        ${form.gateways.map(
          (g) => html`<${GatewayCard} key=${g.uid} gateway=${g} option=${optionOf(g.kind)}
            stored=${stored.gateways[g.id] ?? []} errors=${errors} todos=${todos}
            onChange=${changeGateway} onRemove=${() => removeGateway(g)} />`,
        )}
        <div class="add-gateway">
          <div class="field">
            <label for="sd-gw-type">Gateway type</label>
            <select id="sd-gw-type" value=${addKind} onChange=${(e) => setAddKind(e.currentTarget.value)}
              aria-invalid=${gwError ? 'true' : undefined}
              aria-describedby=${describedBy(gwError && 'sd-gateways-error', gwTodo && 'sd-gateways-todo')}>
              ${gatewayOptions.map((o) => html`<option value=${o.kind}>${o.label}</option>`)}
            </select>
          </div>
          <button type="button" class="btn" onClick=${addGateway} disabled=${full}
            aria-describedby=${full ? 'sd-gw-full' : undefined}>Add gateway</button>
        </div>
        ${full && html`<p class="hint muted small" id="sd-gw-full">
          Eight gateways is the most a draft can hold. Remove one to add another.</p>`}
      </section>

      <div class="actions">
        <button type="submit" class="btn primary" disabled=${saving}>Save draft</button>
        ${dirty && !saving && html`<span class="muted small unsaved">Unsaved changes</span>`}
        ${saving && html`<span class="muted small">Saving…</span>`}
      </div>
    </form>
  `;
}
