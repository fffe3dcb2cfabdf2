// Pieces the pages share: labelled fields, the time-window control, notes for loading and
// errors, and the list of known services for the service fields.
import { html } from './lib.js';
import { useApi } from './api.js';
import {
  DEFAULT_RANGE, RANGES, parseDuration, resolveInstant,
} from './format.js';

export function Field({ label, children, wide = false }) {
  return html`<label class=${wide ? 'field wide' : 'field'}><span>${label}</span>${children}</label>`;
}

export function ErrorNote({ error }) {
  if (!error) return null;
  return html`<p class="note error" role="alert">${error.message || String(error)}</p>`;
}

export function Loading({ what = 'Loading' }) {
  return html`<p class="note" role="status">${what}…</p>`;
}

export function PageTitle({ title, children }) {
  return html`<header class="page-title"><h1>${title}</h1>${children}</header>`;
}

// The value of a datetime-local input for an instant, in local time.
function localInput(ms) {
  const d = new Date(ms - new Date(ms).getTimezoneOffset() * 60000);
  return Number.isFinite(ms) ? d.toISOString().slice(0, 19) : '';
}

// A preset window ("Last hour": from=1h, no to) or a custom one (two instants).
export function TimeRange({ from, to, onChange }) {
  const current = from || DEFAULT_RANGE;
  // A window back from now that the list lacks (from=3h in a link) is offered as it is.
  const ranges = RANGES.some(([value]) => value === current) || parseDuration(current) === null
    ? RANGES : [...RANGES, [current, `Last ${current}`]];
  const preset = !to && ranges.some(([value]) => value === current) ? current : 'custom';
  const choose = (event) => {
    const value = event.currentTarget.value;
    if (value !== 'custom') return onChange(value, '');
    const now = Date.now();
    return onChange(new Date(resolveInstant(current, now)).toISOString(),
      new Date(resolveInstant(to, now)).toISOString());
  };
  const setEnd = (which) => (event) => {
    const ms = new Date(event.currentTarget.value).getTime();
    if (!Number.isFinite(ms)) return;
    const iso = new Date(ms).toISOString();
    if (which === 'from') onChange(iso, to || new Date().toISOString());
    else onChange(from, iso);
  };
  return html`
    <${Field} label="Time range">
      <select value=${preset} onChange=${choose}>
        ${ranges.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
        <option value="custom">Custom range</option>
      </select>
    <//>
    ${preset === 'custom' && html`
      <${Field} label="From">
        <input type="datetime-local" step="1" value=${localInput(resolveInstant(from))}
          onChange=${setEnd('from')} />
      <//>
      <${Field} label="To">
        <input type="datetime-local" step="1" value=${localInput(resolveInstant(to))}
          onChange=${setEnd('to')} />
      <//>`}`;
}

// The services known to the server, for the service fields' suggestions.
export function ServiceOptions({ id }) {
  const { data } = useApi('/services');
  return html`<datalist id=${id}>
    ${(data?.services || []).map((s) => html`<option value=${s} />`)}
  </datalist>`;
}

export function Badge({ kind, children }) {
  return html`<span class=${`badge ${kind || ''}`}>${children}</span>`;
}
