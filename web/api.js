// The one way the pages talk to the service: JSON in and out, the write
// header on every change, and the setup token (when the device wants one)
// kept for this browser session only.

const TOKEN_KEY = 'tovi-setup-token';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

let askForToken = async () => null;

// `ask(reason)` shows the token dialog and resolves to the token, or null
// when the person cancels.
export function onTokenNeeded(ask) {
  askForToken = ask;
}

export function storedToken() {
  return sessionStorage.getItem(TOKEN_KEY);
}

export function forgetToken() {
  sessionStorage.removeItem(TOKEN_KEY);
}

function rememberToken(token) {
  sessionStorage.setItem(TOKEN_KEY, token);
}

async function errorOf(response) {
  const text = await response.text();
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === 'string') return new ApiError(response.status, body.error);
  } catch {
    // a plain-text refusal
  }
  return new ApiError(response.status, text.trim() || `${response.status} ${response.statusText}`);
}

async function send(method, path, body) {
  const headers = { accept: 'application/json' };
  if (method !== 'GET') {
    headers['x-tovi-local-write'] = 'setup-ui';
    const token = storedToken();
    if (token !== null) headers['x-tovi-setup-token'] = token;
  }
  const init = { method, headers, cache: 'no-store' };
  if (body !== undefined) {
    headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  return fetch(path, init);
}

// Resolves to the parsed answer (null when it has no body); rejects with an
// ApiError that carries the service's own message. A 401 on a write asks for
// the setup token and tries once more with it.
export async function api(method, path, body) {
  let response = await send(method, path, body);
  if (response.status === 401 && method !== 'GET') {
    const first = await errorOf(response);
    const token = await askForToken(storedToken() === null ? 'needed' : 'wrong');
    if (token === null) throw first;
    rememberToken(token);
    response = await send(method, path, body);
  }
  if (!response.ok) throw await errorOf(response);
  const text = await response.text();
  return text ? JSON.parse(text) : null;
}

export const get = (path) => api('GET', path);
export const put = (path, body) => api('PUT', path, body);
export const post = (path, body) => api('POST', path, body);

// Follows the install progress stream. `onRecord` gets every record; the
// browser reconnects by itself when the service restarts, and `onLink(up)`
// says whether the stream is connected. Returns a function that stops it.
export function followProgress(onRecord, onLink = () => {}) {
  let source = null;
  let retry = null;
  let stopped = false;
  const open = () => {
    source = new EventSource('/api/v1/install/progress/stream');
    source.onopen = () => onLink(true);
    source.onerror = () => {
      onLink(false);
      // The browser retries by itself unless the answer was not a stream
      // (a proxy's error page while the service restarts): then reopen.
      if (source.readyState === EventSource.CLOSED && !stopped) {
        clearTimeout(retry);
        retry = setTimeout(open, 2000);
      }
    };
    source.addEventListener('install-progress', (event) => {
      try {
        onRecord(JSON.parse(event.data));
      } catch {
        // a broken record: the next one repairs the view
      }
    });
  };
  open();
  return () => {
    stopped = true;
    clearTimeout(retry);
    source.close();
  };
}
