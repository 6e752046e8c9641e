#!/usr/bin/env node
// The setup interface end to end: Debian's Chromium, headless, driven by
// playwright-core, against the real service on the simulated appliance.
//
//   node tests/web/e2e.mjs --binary BUILD/tovi-local-api --source . --artifacts BUILD/web-artifacts
//                          [--group NAME]...   (default: every group)
//
// Each group gets its own appliance under /tmp (free loopback ports, stopped
// with SIGINT, nothing may be left running) and its own browser context, and
// runs its flows in order; after a failure the rest of the group is skipped,
// as later flows build on earlier ones. Screenshots of every page go to the
// artefacts folder, a FAIL-*.png for each failure.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const WRITE = { 'x-tovi-local-write': 'setup-ui' };
const CSP = "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";
const TABS = ['Status', 'Setup', 'Install', 'Troubleshooting', 'Recovery', 'Cloud link'];
const SERVICES = ['BLE onboarding', 'Local setup API', 'Runtime health daemon', 'Hermes gateway', 'Nginx', 'Local discovery'];
const SETUP_TOKEN = 'demo-token';
// An install against the stand-ins takes seconds; the margin is for a busy machine.
const RUN_TIMEOUT = 120_000;

const { values: ARGS } = parseArgs({
  options: {
    binary: { type: 'string' },
    source: { type: 'string' },
    artifacts: { type: 'string' },
    group: { type: 'string', multiple: true },
  },
});
for (const name of ['binary', 'source', 'artifacts']) {
  if (!ARGS[name]) {
    console.error(`usage: e2e.mjs --binary FILE --source DIR --artifacts DIR [--group NAME]...`);
    process.exit(2);
  }
}
const BINARY = path.resolve(ARGS.binary);
const SOURCE = path.resolve(ARGS.source);
const ARTIFACTS = path.resolve(ARGS.artifacts);

// ---- the simulated appliance ---------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Runs a command with everything but /tmp (which holds the root) read-only,
// so a write that escapes the appliance root fails the run instead of
// touching this machine. Needs root and mount namespaces; without them the
// command runs as it is.
function readOnlyWrapper() {
  if (process.getuid?.() !== 0) return [];
  if (spawnSync('unshare', ['--mount', 'true']).status !== 0) return [];
  const script = ['set -e', 'mount --make-rprivate /', 'mount --bind /tmp /tmp'];
  const targets = fs
    .readFileSync('/proc/self/mounts', 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split(' ')[1]);
  for (const target of ['/', ...targets.filter((t) => t !== '/' && t !== '/tmp')]) {
    if (['proc', 'sys', 'dev', 'tmp'].includes(target.split('/')[1])) continue;
    // Mount points come from the kernel's table, quoted for the shell.
    script.push(`mount -o remount,bind,ro '${target.replaceAll("'", "'\\''")}' 2>/dev/null || true`);
  }
  script.push('exec "$@"');
  return ['unshare', '--mount', '--', '/bin/sh', '-c', script.join('\n'), 'sh'];
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^[ZX]/.test(stat.slice(stat.lastIndexOf(')') + 2));
  } catch {
    return false;
  }
}

async function until(check, ms, what, { interval = 200, process: child } = {}) {
  const giveUp = Date.now() + ms;
  for (;;) {
    if (child && child.exitCode !== null) throw new Error(`sim/run ended (${child.exitCode}) while waiting for ${what}`);
    const value = await check();
    if (value) return value;
    if (Date.now() > giveUp) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

class Appliance {
  constructor(token) {
    this.token = token;
    this.root = fs.mkdtempSync('/tmp/tovi-web-e2e-');
    this.logPath = `${this.root}.log`;
  }

  async start() {
    const a = this;
    [a.port, a.httpPort, a.smtpPort] = [await freePort(), await freePort(), await freePort()];
    a.base = `http://127.0.0.1:${a.port}`;
    const env = { ...process.env };
    delete env.TOVI_HERMES_SETUP_TOKEN;
    if (a.token !== undefined) env.TOVI_HERMES_SETUP_TOKEN = a.token;
    const command = [
      ...readOnlyWrapper(),
      path.join(SOURCE, 'sim', 'run'),
      '--binary', BINARY, '--root', a.root, '--bind', `127.0.0.1:${a.port}`, '--ui', path.join(SOURCE, 'web'),
      '--http-port', String(a.httpPort), '--smtp-port', String(a.smtpPort),
    ];
    const log = fs.openSync(a.logPath, 'w');
    a.process = spawn(command[0], command.slice(1), { env, stdio: ['ignore', log, log], detached: true });
    fs.closeSync(log);
    a.exited = new Promise((resolve) => a.process.once('exit', resolve));
    await until(() => a.healthy(), 60_000, 'the service to answer /healthz', { process: a.process });
  }

  async healthy() {
    try {
      const r = await fetch(`${this.base}/healthz`, { signal: AbortSignal.timeout(2000) });
      return r.ok;
    } catch {
      return false;
    }
  }

  async api(method, url, body, headers = {}) {
    const init = { method, headers: { ...headers } };
    if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const r = await fetch(this.base + url, init);
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${url}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  file(...parts) {
    return path.join(this.root, ...parts);
  }

  servicePid() {
    try {
      return fs.readFileSync(this.file('run', 'sim', 'pids', 'tovi-hermes-local-api.service.pid'), 'utf8').trim();
    } catch {
      return '';
    }
  }

  // The demo draft the stand-ins accept, for groups that need a finished
  // install to look at rather than to make one through the pages.
  async install() {
    const headers = { ...WRITE, ...(this.token ? { 'x-tovi-setup-token': this.token } : {}) };
    await this.api('PUT', '/api/v1/setup/draft', demoDraft(this), headers);
    await this.api('POST', '/api/v1/install/start', undefined, headers);
    const record = await until(
      async () => {
        const r = await this.api('GET', '/api/v1/install/progress');
        return ['completed', 'blocked', 'failed'].includes(r.state) && r;
      },
      RUN_TIMEOUT,
      'the seeded install to end',
    );
    if (record.state !== 'completed') throw new Error(`seeded install ended ${record.state}: ${record.detail}`);
  }

  livePids() {
    const dir = this.file('run', 'sim', 'pids');
    if (!fs.existsSync(dir)) return [];
    return fs
      .readdirSync(dir)
      .map((name) => [name, Number.parseInt(fs.readFileSync(path.join(dir, name), 'utf8'), 10)])
      .filter(([, pid]) => pid > 0 && alive(pid));
  }

  async stop() {
    if (!this.process) return;
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill('SIGINT');
      const timer = new Promise((resolve) => setTimeout(() => resolve('timeout'), 30_000));
      if ((await Promise.race([this.exited, timer])) === 'timeout') {
        process.kill(-this.process.pid, 'SIGKILL');
        throw new Error('sim/run did not stop on SIGINT');
      }
    }
    const left = this.livePids();
    if (left.length) throw new Error(`processes left running after Ctrl-C: ${JSON.stringify(left)}`);
  }

  logTail() {
    try {
      return fs.readFileSync(this.logPath, 'utf8').slice(-4000);
    } catch {
      return '';
    }
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
    fs.rmSync(this.logPath, { force: true });
  }
}

function demoDraft(a) {
  return {
    device_name: 'tovi-pi',
    timezone: 'Europe/Berlin',
    gateways: [
      { id: 'telegram-1', kind: 'telegram', enabled: true, settings: { chat_id: '4242' },
        secrets: { bot_token: '123456:demo-telegram-token' } },
      { id: 'email-1', kind: 'email', enabled: true,
        settings: { imap_host: '127.0.0.1', imap_port: '993', smtp_host: '127.0.0.1', smtp_port: String(a.smtpPort),
          smtp_tls_mode: 'none', sender_email: 'demo@tovi.local' },
        secrets: { smtp_password: 'demo-smtp-password' } },
    ],
    llm_provider: { kind: 'open-ai-compatible',
      settings: { base_url: `http://127.0.0.1:${a.httpPort}/v1`, model: 'demo-model' }, secrets: {} },
  };
}

// A mail server of our own on a port the draft names: "the outside service
// is down" until it starts, without changing the draft.
async function startMailServer(port) {
  const child = spawn('/usr/bin/python3', [path.join(SOURCE, 'sim', 'peers.py'), '--http', '0', '--smtp', String(port)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let output = '';
  await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      output += chunk;
      if (/^peers ready /m.test(output)) resolve();
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => (output += chunk));
    child.once('exit', (code) => reject(new Error(`sim/peers.py ended (${code}): ${output}`)));
  });
  child.stdout.resume();
  return {
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// ---- browser helpers -------------------------------------------------------------

let shotCount = 0;
async function shot(page, name, { fullPage = true } = {}) {
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage, animations: 'disabled' });
  shotCount += 1;
  return file;
}

function tab(page, name) {
  return page.getByRole('navigation', { name: 'Sections' }).getByRole('link', { name, exact: true });
}

async function openTab(page, name) {
  await tab(page, name).click();
  await page.locator(`nav .tab[aria-current="page"]`, { hasText: name }).waitFor();
}

// The first element matching `locator` whose text matches `pattern` becomes visible.
async function seeText(locator, pattern, timeout) {
  await locator.filter({ hasText: pattern }).first().waitFor({ state: 'visible', timeout });
}

function mainStatus(page) {
  return page.getByRole('main').getByRole('status');
}

// Starts recording every text the role="status" elements of the view show;
// the function returned gives the record, so a test can tell the progress was
// shown live and not only at the end.
async function watchStatus(page) {
  await page.evaluate(() => {
    window.__statusTexts = [];
    const note = () => {
      for (const el of document.querySelectorAll('main [role="status"]')) {
        const text = el.textContent.replace(/\s+/g, ' ').trim();
        const seen = window.__statusTexts;
        if (text && seen[seen.length - 1] !== text) seen.push(text);
      }
    };
    window.__statusObserver?.disconnect();
    window.__statusObserver = new MutationObserver(note);
    window.__statusObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  });
  return async () => page.evaluate(() => window.__statusTexts);
}

async function stepStates(page) {
  return page.locator('ol[aria-label="Install steps"] > li').evaluateAll((items) =>
    items.map((li) => ({ text: li.textContent.replace(/\s+/g, ' ').trim(), state: li.dataset.state })),
  );
}

// The checklist holds the run's steps in the service's order, the i-th in
// the state `expected(i)`.
async function expectSteps(page, a, expected) {
  const checkpoints = await a.api('GET', '/api/v1/install/checkpoints');
  const shown = await stepStates(page);
  const labels = checkpoints.map((c) => c.label);
  if (shown.length !== labels.length || !labels.every((label, i) => shown[i].text.startsWith(label))) {
    throw new Error(`the checklist does not list the run's steps in order: ${JSON.stringify(shown.map((s) => s.text))}`);
  }
  const states = shown.map((s) => s.state);
  const want = labels.map((_, i) => expected(i));
  if (JSON.stringify(states) !== JSON.stringify(want)) {
    throw new Error(`step states ${JSON.stringify(states)}, expected ${JSON.stringify(want)}`);
  }
}

async function waitFinal(page, word) {
  const status = mainStatus(page).filter({ hasText: /completed|blocked|failed/ });
  await status.first().waitFor({ timeout: RUN_TIMEOUT });
  const text = (await status.first().textContent()).replace(/\s+/g, ' ').trim();
  if (!new RegExp(`(^|\\W)${word}`).test(text)) throw new Error(`the run ended otherwise than ${word}: ${text}`);
  return text;
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// ---- the flows -------------------------------------------------------------------

function gateway(page, kind) {
  return page.getByRole('group', { name: new RegExp(`^${kind} \\(`) });
}

const KIND_LABELS = { telegram: 'Telegram', discord: 'Discord', email: 'Email', webhook: 'Webhook' };

async function addGateway(page, kind) {
  const cards = gateway(page, KIND_LABELS[kind]);
  const before = await cards.count();
  await page.getByLabel('Gateway type').selectOption(kind);
  await page.getByRole('button', { name: 'Add gateway' }).click();
  await cards.nth(before).waitFor();
}

// Fills whatever the control is: a text field, or a choice among fixed values.
async function setField(scope, label, value) {
  const control = scope.getByLabel(label, { exact: true });
  const tag = await control.evaluate((el) => el.tagName);
  if (tag === 'SELECT') await control.selectOption(value);
  else await control.fill(value);
}

async function fillProvider(page, a) {
  await page.getByLabel('LLM provider').selectOption('open-ai-compatible');
  await setField(page, 'API base URL', `http://127.0.0.1:${a.httpPort}/v1`);
  await setField(page, 'Model', 'demo-model');
}

async function fillTelegram(page, chatId) {
  const g = gateway(page, 'Telegram');
  await setField(g, 'Bot token', '123456:demo-telegram-token');
  await setField(g, 'Chat id', chatId);
}

async function fillEmail(page, smtpPort) {
  const g = gateway(page, 'Email').last();
  await setField(g, 'Email address', 'demo@tovi.local');
  await setField(g, 'IMAP server', '127.0.0.1');
  await setField(g, 'IMAP port', '993');
  await setField(g, 'SMTP server', '127.0.0.1');
  await setField(g, 'SMTP port', String(smtpPort));
  await setField(g, 'SMTP encryption', 'none');
  await setField(g, 'Mailbox password', 'demo-smtp-password');
}

async function saveDraft(page) {
  const saved = page.locator('.notice.ok', { hasText: 'Draft saved.' });
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/v1/setup/draft') && r.request().method() === 'PUT');
  await page.getByRole('button', { name: 'Save draft' }).click();
  const status = (await answer).status();
  check(status === 200, `the draft was refused with ${status}`);
  await saved.waitFor();
}

async function startInstall(page) {
  await openTab(page, 'Install');
  await page.getByRole('button', { name: 'Start install' }).click();
}

async function fullSetup({ page, a }) {
  await page.goto(`${a.base}/#/setup`);
  await fillProvider(page, a);
  await addGateway(page, 'telegram');
  await fillTelegram(page, '4242');
  await addGateway(page, 'email');
  await fillEmail(page, a.smtpPort);
  await shot(page, 'flow-setup-filled');
  await saveDraft(page);
  await shot(page, 'flow-setup-saved');

  // Secrets are write-only: after a reload the page shows them as stored,
  // never their values, and the settings come back from the device.
  await page.reload();
  const telegram = gateway(page, 'Telegram');
  await telegram.getByText('stored — leave blank to keep').first().waitFor();
  check((await telegram.getByLabel('Bot token').inputValue()) === '', 'the stored bot token was put back into its field');
  check((await telegram.getByLabel('Chat id').inputValue()) === '4242', 'the saved chat id did not come back');
  check(!(await page.content()).includes('demo-telegram-token'), 'a stored secret reached the page');

  await startInstall(page);
  await waitFinal(page, 'completed');
  await expectSteps(page, a, () => 'done');
  await shot(page, 'flow-install-completed');
  await statusShows(page, /^Complete$/, /set up and running/);
}

async function blockedAndFixed({ page, a }) {
  await page.goto(`${a.base}/#/setup`);
  await fillProvider(page, a);
  await addGateway(page, 'telegram');
  await fillTelegram(page, '9999');
  await saveDraft(page);
  await startInstall(page);
  const text = await waitFinal(page, 'blocked');
  check(/chat not found/.test(text), `the blocked state does not say what to fix: ${text}`);
  const gatewayStep = (await a.api('GET', '/api/v1/install/checkpoints')).findIndex((c) => c.name === 'validate-configured-gateways');
  await expectSteps(page, a, (i) => (i < gatewayStep ? 'done' : i === gatewayStep ? 'blocked' : 'pending'));
  await shot(page, 'flow-install-blocked');

  await page.getByRole('button', { name: 'Fix the draft' }).click();
  await page.waitForURL(/#\/setup$/);
  const chat = gateway(page, 'Telegram').getByLabel('Chat id');
  await until(async () => (await chat.inputValue()) === '9999', 10_000, 'the saved chat id in the Setup tab');
  await chat.fill('4242');
  await saveDraft(page);
  await startInstall(page);
  await waitFinal(page, 'completed');
  await expectSteps(page, a, () => 'done');
}

// "Retry from this step" is for a cause outside the device: the draft names
// a mail server that is down; once it runs, the run resumes where it stopped.
async function blockedAndRetried({ page, a }) {
  const downPort = await freePort();
  await openTab(page, 'Setup');
  await addGateway(page, 'email');
  await fillEmail(page, downPort);
  await saveDraft(page);
  await startInstall(page);
  await waitFinal(page, 'blocked');
  const gatewayStep = (await a.api('GET', '/api/v1/install/checkpoints')).findIndex((c) => c.name === 'validate-configured-gateways');
  await expectSteps(page, a, (i) => (i < gatewayStep ? 'done' : i === gatewayStep ? 'blocked' : 'pending'));

  const mail = await startMailServer(downPort);
  try {
    const started = page.waitForResponse((r) => r.url().endsWith('/api/v1/install/start'));
    await page.getByRole('button', { name: 'Retry from this step' }).click();
    const body = await (await started).json();
    check(/from checkpoint 'validate-configured-gateways'/.test(body.message ?? ''), `not a retry from the step: ${JSON.stringify(body)}`);
    await waitFinal(page, 'completed');
    await expectSteps(page, a, () => 'done');
    await shot(page, 'flow-install-retried');
  } finally {
    await mail.stop();
  }
}

async function setupToken({ page, a }) {
  await page.goto(`${a.base}/#/setup`);
  await fillProvider(page, a);
  await page.getByRole('button', { name: 'Save draft' }).click();

  const dialog = page.getByRole('dialog', { name: 'Setup token' });
  await dialog.waitFor();
  await shot(page, 'flow-token-asked');
  await dialog.getByLabel('Setup token').fill('not-the-token');
  await dialog.getByRole('button', { name: 'Continue' }).click();

  // Refused: either the dialog asks again at once, or the refusal is shown
  // and the next save asks again; both say the token was not accepted.
  const refused = dialog.filter({ hasText: 'did not accept' }).or(page.locator('.notice.bad'));
  await refused.first().waitFor();
  if (!(await dialog.isVisible())) await page.getByRole('button', { name: 'Save draft' }).click();
  await seeText(dialog, /did not accept/);
  await shot(page, 'flow-token-refused');
  check(
    (await page.getByLabel('API base URL').inputValue()) === `http://127.0.0.1:${a.httpPort}/v1`,
    'what was typed was lost after the refused token',
  );
  await dialog.getByLabel('Setup token').fill(SETUP_TOKEN);
  await dialog.getByRole('button', { name: 'Continue' }).click();
  await page.locator('.notice.ok', { hasText: 'Draft saved.' }).waitFor();
  const draft = await a.api('GET', '/api/v1/setup/draft');
  check(draft.llm_provider?.settings?.model === 'demo-model', `the device holds another draft: ${JSON.stringify(draft)}`);

  // Asked once per session: the next write goes without a question.
  await setField(page, 'Model', 'demo-model-mini');
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/v1/setup/draft') && r.request().method() === 'PUT');
  await page.getByRole('button', { name: 'Save draft' }).click();
  check((await answer).status() === 200, 'the second save was refused');
  check(!(await dialog.isVisible()), 'the token was asked for again');
}

async function troubleshooting({ page, a }) {
  await a.install();
  await page.goto(`${a.base}/#/troubleshooting`);
  for (const label of SERVICES) {
    const section = page.getByRole('region', { name: label, exact: true });
    await section.waitFor();
    await section.getByRole('button', { name: `Restart ${label}` }).waitFor();
  }
  await seeText(page.getByRole('region', { name: 'Hermes gateway', exact: true }), /State: active/);
  await shot(page, 'flow-troubleshooting');

  const nginx = page.getByRole('region', { name: 'Nginx', exact: true });
  await nginx.getByRole('button', { name: 'Restart Nginx' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await shot(page, 'flow-troubleshooting-confirm');
  await dialog.getByRole('button', { name: 'Restart', exact: true }).click();
  await seeText(nginx, /Restart requested for Nginx/);

  const downloading = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Download export' }).or(page.getByRole('button', { name: 'Download export' })).click();
  const download = await downloading;
  check(/^tovi-pi-diagnostics-\d+\.json$/.test(download.suggestedFilename()), `export named ${download.suggestedFilename()}`);
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  check(exported.device?.local_hostname === 'tovi-pi', 'the export has no device summary');

  // The page's own service: it goes away and comes back under a new
  // process, and the page collects the diagnostics from that one by itself.
  const before = a.servicePid();
  const reloaded = page.waitForResponse(
    (r) => r.url().endsWith('/api/v1/troubleshooting/diagnostics') && r.ok() && a.servicePid() !== before,
    { timeout: 90_000 },
  );
  const api = page.getByRole('region', { name: 'Local setup API', exact: true });
  await api.getByRole('button', { name: 'Restart Local setup API' }).click();
  await dialog.getByRole('button', { name: 'Restart', exact: true }).click();
  await seeText(api, /Restart requested for Local setup API/);
  await reloaded;
  await page.getByRole('region', { name: 'Local setup API', exact: true }).waitFor();
  await shot(page, 'flow-troubleshooting-reconnected');

  const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/v1/troubleshooting/diagnostics'));
  await page.getByRole('button', { name: 'Refresh' }).click();
  check((await refreshed).ok(), 'Refresh did not collect the diagnostics again');
}

async function confirmRecovery(page, button, choices) {
  await openTab(page, 'Recovery');
  for (const [label, on] of choices) await page.getByRole('main').getByLabel(label).setChecked(on);
  await page.getByRole('button', { name: button }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await shot(page, `flow-recovery-${slug(button)}-confirm`);
  const seen = await watchStatus(page);
  await dialog.getByRole('button', { name: 'Confirm' }).click();
  await dialog.waitFor({ state: 'hidden' });
  return seen;
}

async function statusShows(page, ...patterns) {
  await openTab(page, 'Status');
  for (const pattern of patterns) await seeText(page.getByRole('main').locator('dd, p'), pattern);
}

async function runtimeCleanup({ page, a }) {
  const seen = await confirmRecovery(page, 'Run runtime cleanup', [
    ['Remove the installed runtime', true],
    ['Clear runtime diagnostics', true],
    ['Clear the staged draft', false],
  ]);
  await seeText(mainStatus(page), /Runtime cleanup finished/, 60_000);
  const texts = await seen();
  check(texts.some((t) => /Cleaning the local tovi runtime/.test(t)), `no live progress shown: ${JSON.stringify(texts)}`);
  await shot(page, 'flow-recovery-cleanup-done');
  check(!fs.existsSync(a.file('etc', 'systemd', 'system', 'tovi-hermes-gateway.service')), 'the gateway unit is still installed');
  const device = await a.api('GET', '/api/v1/device/status');
  check(device.staged_draft_present, 'the cleanup removed the draft it was told to keep');
  await statusShows(page, /Saved on the device/);
}

async function factoryReset({ page, a }) {
  const seen = await confirmRecovery(page, 'Factory reset', [['Wipe network configuration', true]]);
  await seeText(mainStatus(page), /Factory reset: finished/, 60_000);
  const texts = await seen();
  check(
    texts.some((t) => /Returning the Pi to BLE onboarding and removing tovi-managed Wi-Fi settings/.test(t)),
    `no live progress shown: ${JSON.stringify(texts)}`,
  );
  await shot(page, 'flow-recovery-reset-done');
  check(!fs.existsSync(a.file('etc', 'NetworkManager', 'system-connections', 'tovi-hermes.nmconnection')), 'the network profile is still there');
  check(!fs.existsSync(a.file('etc', 'wpa_supplicant', 'wpa_supplicant.conf')), 'the managed Wi-Fi file is still there');
  check(fs.existsSync(a.file('var', 'lib', 'tovi-hermes', 'bootstrap-state.json')), 'BLE onboarding wrote no new state');
  await statusShows(page, /^Not complete$/, /None saved yet/);
  await shot(page, 'flow-status-after-reset');
}

// ---- layout at 360 px --------------------------------------------------------------

// Elements whose box reaches past the right edge of the viewport, unless a
// scrolling or clipping ancestor inside the viewport holds them (the tab bar
// scrolls sideways, logs scroll in their box: the page itself must not).
async function overflowing(page) {
  return page.evaluate(() => {
    const width = window.innerWidth;
    const bad = [];
    const clipsInside = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX !== 'visible') return p.getBoundingClientRect().right <= width + 0.5;
      }
      return false;
    };
    const describe = (el) => {
      const id = el.id ? `#${el.id}` : '';
      const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
      return `${el.tagName.toLowerCase()}${id}${cls} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
    };
    for (const el of document.body.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      if (r.right > width + 0.5 && !clipsInside(el)) bad.push(`${describe(el)} right=${Math.round(r.right)}`);
    }
    return { scrollWidth: document.documentElement.scrollWidth, width, bad: bad.slice(0, 10) };
  });
}

// What shows that a tab has its content, not just its loading state.
const READY = {
  Status: (page) => page.getByRole('heading', { name: 'Next step' }),
  Setup: (page) => page.getByLabel('LLM provider'),
  Install: (page) => mainStatus(page).filter({ hasText: /completed/ }),
  Troubleshooting: (page) => page.getByRole('region', { name: 'Local discovery', exact: true }),
  Recovery: (page) => page.getByRole('button', { name: 'Factory reset' }),
  'Cloud link': (page) => page.getByLabel('Cloud API base URL'),
};

function slug(name) {
  return name.toLowerCase().replaceAll(' ', '-');
}

async function layout({ browser, a, watch }) {
  await a.install();
  const problems = [];
  for (const [width, height, schemes] of [
    [360, 800, ['light', 'dark']],
    [1280, 900, ['light', 'dark']],
  ]) {
    for (const colorScheme of schemes) {
      const context = await browser.newContext({ viewport: { width, height }, colorScheme });
      const page = await context.newPage();
      watch(page);
      try {
        for (const name of TABS) {
          await page.goto(`${a.base}/#/${name === 'Cloud link' ? 'cloud' : slug(name)}`);
          await READY[name](page).waitFor();
          await shot(page, `${width}-${colorScheme}-${slug(name)}`);
          if (width === 360) await shot(page, `${width}-${colorScheme}-${slug(name)}-screen`, { fullPage: false });
          if (width === 360 && name === 'Install') {
            // The screenful a phone shows of the run: its state and the steps.
            await mainStatus(page).evaluate((el) => (el.closest('section') ?? el).scrollIntoView({ block: 'start' }));
            await shot(page, `${width}-${colorScheme}-install-steps-screen`, { fullPage: false });
          }
          if (width === 360) {
            const o = await overflowing(page);
            if (o.scrollWidth > o.width || o.bad.length) problems.push(`${name} (${colorScheme}): ${JSON.stringify(o)}`);
          }
        }
        if (width === 360) {
          // A confirmation on a phone: the dialog fits too.
          await page.goto(`${a.base}/#/recovery`);
          await page.getByRole('button', { name: 'Factory reset' }).click();
          await page.getByRole('dialog').waitFor();
          await shot(page, `${width}-${colorScheme}-recovery-dialog`, { fullPage: false });
          const o = await overflowing(page);
          if (o.scrollWidth > o.width || o.bad.length) problems.push(`factory reset dialog (${colorScheme}): ${JSON.stringify(o)}`);
          await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
        }
      } finally {
        await context.close();
      }
    }
  }
  check(problems.length === 0, `wider than the screen at 360 px:\n  ${problems.join('\n  ')}`);
}

// ---- the groups and the runner ---------------------------------------------------

const GROUPS = {
  install: [
    ['full setup and install', fullSetup],
    ['runtime cleanup', runtimeCleanup],
    ['factory reset with a network wipe', factoryReset],
  ],
  blocked: [
    ['blocked on a wrong chat id, draft fixed', blockedAndFixed],
    ['blocked on a mail server that is down, retried from the step', blockedAndRetried],
  ],
  token: [['setup token asked, refused and accepted', setupToken]],
  troubleshooting: [['services, restarts, export and reconnect', troubleshooting]],
  layout: [['every tab at 360 px and 1280 px, light and dark', layout]],
};
const TOKENS = { token: SETUP_TOKEN };

async function runGroup(browser, name) {
  const results = [];
  for (const old of fs.readdirSync(ARTIFACTS).filter((f) => f.startsWith(`FAIL-${name}-`))) {
    fs.rmSync(path.join(ARTIFACTS, old));
  }
  const a = new Appliance(TOKENS[name]);
  try {
    await a.start();
  } catch (e) {
    results.push({ name: `${name}: start the appliance`, error: e });
    await a.stop().catch(() => {});
    return finish(a, results, name);
  }
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const faults = [];
  // Uncaught errors and refused inline code fail the group; so does an
  // answer of the interface without its content security policy.
  const watch = (page) => {
    page.setDefaultTimeout(30_000);
    page.on('pageerror', (e) => faults.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) faults.push(`CSP: ${m.text()}`);
    });
    page.on('response', (r) => {
      const url = new URL(r.url());
      if (url.origin === a.base && !url.pathname.startsWith('/api/') && url.pathname !== '/healthz'
          && r.headers()['content-security-policy'] !== CSP) {
        faults.push(`no content security policy on ${url.pathname}`);
      }
    });
  };
  const page = await context.newPage();
  watch(page);
  let failed = false;
  for (const [title, flow] of GROUPS[name]) {
    const label = `${name}: ${title}`;
    if (failed) {
      results.push({ name: label, skipped: true });
      continue;
    }
    try {
      await flow({ page, a, browser, watch });
      if (faults.length) throw new Error([...new Set(faults.splice(0))].join('\n'));
      results.push({ name: label });
    } catch (e) {
      failed = true;
      let where = '';
      try {
        where = await shot(page, `FAIL-${name}-${slug(title)}`);
      } catch {
        // the page itself is gone
      }
      results.push({ name: label, error: e, where });
    }
  }
  await context.close();
  try {
    await a.stop();
  } catch (e) {
    results.push({ name: `${name}: stop the appliance`, error: e });
  }
  return finish(a, results, name);
}

// The appliance's log is kept beside the screenshots when something failed.
function finish(a, results, name) {
  if (results.some((r) => r.error) && fs.existsSync(a.logPath)) {
    const log = path.join(ARTIFACTS, `FAIL-${name}-appliance.log`);
    fs.copyFileSync(a.logPath, log);
    results.at(-1).log = log;
  }
  a.remove();
  return results;
}

async function main() {
  const names = ARGS.group ?? Object.keys(GROUPS);
  const unknown = names.filter((n) => !GROUPS[n]);
  if (unknown.length) {
    console.error(`unknown group ${unknown.join(', ')}; groups: ${Object.keys(GROUPS).join(', ')}`);
    process.exit(2);
  }
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Chromium from Debian, never a downloaded one; no proxy for loopback.
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--no-proxy-server'] });
  const results = [];
  try {
    for (const name of names) results.push(...(await runGroup(browser, name)));
  } finally {
    await browser.close();
  }
  let failures = 0;
  for (const r of results) {
    if (r.error) {
      failures += 1;
      console.log(`not ok - ${r.name}\n  ${String(r.error.stack ?? r.error).replaceAll('\n', '\n  ')}`);
      if (r.where) console.log(`  screenshot: ${r.where}`);
    } else {
      console.log(`${r.skipped ? 'skip' : 'ok'} - ${r.name}`);
    }
    if (r.log) console.log(`  appliance log: ${r.log}`);
  }
  console.log(`${shotCount} screenshots in ${ARTIFACTS}`);
  process.exit(failures ? 1 : 0);
}

await main();
