// Asks once for the setup token the device was given; the API client keeps
// it for this browser session and asks again when the service refuses it.

import { html, useEffect, useRef, useState } from '../vendor/htm-preact.js';

export function TokenDialog({ reason, onDone }) {
  const dialog = useRef(null);
  const [value, setValue] = useState('');

  useEffect(() => {
    dialog.current?.showModal();
  }, []);

  const submit = (event) => {
    event.preventDefault();
    onDone(value);
  };

  return html`
    <dialog ref=${dialog} aria-labelledby="token-title" onCancel=${(e) => { e.preventDefault(); onDone(null); }}>
      <form onSubmit=${submit}>
        <h2 id="token-title">Setup token</h2>
        <p>
          ${reason === 'wrong'
            ? 'The device did not accept that setup token. Check it and try again.'
            : 'This device asks for its setup token before any change. You find it with the device.'}
        </p>
        <div class="field">
          <label for="setup-token">Setup token</label>
          <input id="setup-token" type="password" autocomplete="off" required
            value=${value} onInput=${(e) => setValue(e.currentTarget.value)} />
        </div>
        <div class="actions">
          <button class="btn primary" type="submit">Continue</button>
          <button class="btn" type="button" onClick=${() => onDone(null)}>Cancel</button>
        </div>
      </form>
    </dialog>
  `;
}
