// API keys: create one (its full text is shown once, with a copy button), list, delete.
import { html, useRef, useState } from '../lib.js';
import { api, useApi } from '../api.js';
import { ErrorNote, Field, Loading, PageTitle } from '../components.js';
import { formatAgo, formatTime, instantMs } from '../format.js';

// The clipboard API exists only on secure origins (https, localhost); elsewhere the selected
// text is copied the old way.
async function copyText(input) {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(input.value);
    return;
  }
  input.select();
  if (!document.execCommand('copy')) throw new Error('Copying is not allowed here: select the key and copy it.');
}

function NewKey({ created, onDone }) {
  const input = useRef(null);
  const [copied, setCopied] = useState(null);
  const copy = async () => {
    try {
      await copyText(input.current);
      setCopied('Copied');
    } catch (e) {
      setCopied(e.message);
    }
  };
  return html`
    <section class="card new-key" aria-labelledby="new-key-title">
      <h2 id="new-key-title">Key “${created.name}” created</h2>
      <p>Copy it now: it is not shown again.</p>
      <div class="copy-row">
        <label class="visually-hidden" for="new-key-value">New API key</label>
        <input id="new-key-value" readonly value=${created.key} ref=${input}
          onFocus=${(e) => e.currentTarget.select()} />
        <button type="button" class="primary" onClick=${copy}>Copy</button>
        <span role="status" class="muted">${copied}</span>
      </div>
      <button type="button" onClick=${onDone}>Done</button>
    </section>`;
}

function KeyRow({ apiKey, onDeleted, onError }) {
  const [confirming, setConfirming] = useState(false);
  const remove = async () => {
    try {
      await api(`/api-keys/${encodeURIComponent(apiKey.id)}`, { method: 'DELETE' });
      onDeleted();
    } catch (e) {
      onError(e);
      setConfirming(false);
    }
  };
  const used = apiKey.last_used ? instantMs(apiKey.last_used) : null;
  return html`<tr data-key-id=${apiKey.id}>
    <th scope="row">${apiKey.name}</th>
    <td><code>${apiKey.prefix}…</code></td>
    <td class="nowrap">${formatTime(instantMs(apiKey.created_at))}</td>
    <td title=${used ? formatTime(used) : ''}>${used ? formatAgo(used) : 'never'}</td>
    <td class="nowrap">${confirming
      ? html`<button type="button" class="danger" onClick=${remove}
          aria-label=${`Confirm deleting ${apiKey.name}`}>Delete for good</button>
        <button type="button" onClick=${() => setConfirming(false)}>Keep</button>`
      : html`<button type="button" onClick=${() => setConfirming(true)}
          aria-label=${`Delete ${apiKey.name}`}>Delete</button>`}</td>
  </tr>`;
}

export function ApiKeys() {
  const { data, error, loading, reload } = useApi('/api-keys');
  const [name, setName] = useState('');
  const [created, setCreated] = useState(null);
  const [actionError, setActionError] = useState(null);
  const keys = data?.api_keys || [];

  const create = async (event) => {
    event.preventDefault();
    setActionError(null);
    try {
      setCreated(await api('/api-keys', { method: 'POST', body: { name: name.trim() } }));
      setName('');
      reload();
    } catch (e) {
      setActionError(e);
    }
  };

  return html`
    <${PageTitle} title="API keys" />
    <form class="filters" onSubmit=${create} aria-label="Create an API key">
      <${Field} label="Name of the new key" wide>
        <input value=${name} onInput=${(e) => setName(e.currentTarget.value)} required
          placeholder="e.g. web-01 agent" />
      <//>
      <div class="actions"><button type="submit" class="primary">Create key</button></div>
    </form>
    ${created && html`<${NewKey} created=${created} onDone=${() => setCreated(null)} />`}
    <${ErrorNote} error=${error || actionError} />
    ${loading && !data && html`<${Loading} />`}
    ${data && keys.length === 0 && html`<p class="note">No API key yet.</p>`}
    ${keys.length > 0 && html`
      <div class="table-wrap">
        <table class="keys">
          <thead>
            <tr><th scope="col">Name</th><th scope="col">Key</th><th scope="col">Created</th>
              <th scope="col">Last used</th><th scope="col"><span class="visually-hidden">Action</span></th></tr>
          </thead>
          <tbody>
            ${keys.map((k) => html`<${KeyRow} key=${k.id} apiKey=${k} onDeleted=${reload} onError=${setActionError} />`)}
          </tbody>
        </table>
      </div>`}`;
}
