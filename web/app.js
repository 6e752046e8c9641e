// The setup interface: a header with the device, a tab bar, and one view per
// tab, chosen by the location hash so the back button and reloads work.

import { html, render, useState, useEffect, useCallback } from './vendor/htm-preact.js';
import { get, onTokenNeeded } from './api.js';
import { TokenDialog } from './views/token.js';
import { StatusView } from './views/status.js';
import { SetupView } from './views/setup.js';
import { InstallView } from './views/install.js';
import { TroubleshootingView } from './views/troubleshooting.js';
import { RecoveryView } from './views/recovery.js';
import { CloudView } from './views/cloud.js';

const TABS = [
  { id: 'status', label: 'Status', View: StatusView },
  { id: 'setup', label: 'Setup', View: SetupView },
  { id: 'install', label: 'Install', View: InstallView },
  { id: 'troubleshooting', label: 'Troubleshooting', View: TroubleshootingView },
  { id: 'recovery', label: 'Recovery', View: RecoveryView },
  { id: 'cloud', label: 'Cloud link', View: CloudView },
];

function currentTab() {
  const id = location.hash.replace(/^#\/?/, '');
  return TABS.find((t) => t.id === id) ?? TABS[0];
}

export function navigate(id) {
  location.hash = `#/${id}`;
}

function App() {
  const [tab, setTab] = useState(currentTab());
  const [device, setDevice] = useState(null);
  const [tokenRequest, setTokenRequest] = useState(null);

  useEffect(() => {
    const onHash = () => setTab(currentTab());
    addEventListener('hashchange', onHash);
    return () => removeEventListener('hashchange', onHash);
  }, []);

  // The token dialog answers the API client's question through a promise.
  useEffect(() => {
    onTokenNeeded((reason) => new Promise((resolve) => setTokenRequest({ reason, resolve })));
  }, []);

  const refreshDevice = useCallback(async () => {
    try {
      setDevice(await get('/api/v1/device/status'));
    } catch (e) {
      setDevice({ error: e.message });
    }
  }, []);
  // Read afresh on every tab: a save or an install may have changed it.
  useEffect(() => {
    refreshDevice();
  }, [refreshDevice, tab]);

  useEffect(() => {
    document.title = `${tab.label} · Tovi setup`;
    document.getElementById('main')?.focus({ preventScroll: true });
  }, [tab]);

  const { View } = tab;
  return html`
    <a class="skip" href="#main">Skip to content</a>
    <header class="top">
      <div class="brand">Tovi setup</div>
      <div class="device-line" aria-live="polite">
        ${device?.local_hostname ?? ''}
      </div>
    </header>
    <nav class="tabs" aria-label="Sections">
      ${TABS.map(
        (t) => html`<a href=${`#/${t.id}`} class="tab" aria-current=${t.id === tab.id ? 'page' : undefined}
          >${t.label}</a>`,
      )}
    </nav>
    <main id="main" tabindex="-1">
      <${View} device=${device} refreshDevice=${refreshDevice} navigate=${navigate} />
    </main>
    ${tokenRequest &&
    html`<${TokenDialog}
      reason=${tokenRequest.reason}
      onDone=${(token) => {
        tokenRequest.resolve(token);
        setTokenRequest(null);
      }}
    />`}
  `;
}

render(html`<${App} />`, document.getElementById('app'));
