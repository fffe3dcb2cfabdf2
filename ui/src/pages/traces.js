// The trace search: one row per trace (the API's group=trace summaries), a duration bar
// scaled to the slowest trace found.
import { html, useState } from '../lib.js';
import { useApi } from '../api.js';
import { navigate, uiPath } from '../router.js';
import {
  Badge, ErrorNote, Field, Loading, PageTitle, ServiceOptions, TimeRange,
} from '../components.js';
import { formatDuration, formatTime, instantMs, parseDuration } from '../format.js';

const STATUSES = [['', 'Any'], ['error', 'Error'], ['ok', 'OK'], ['unset', 'Unset']];

// The attribute filter of the URL (attr.KEY=VALUE) as the form's "KEY=VALUE".
function attributeOf(params) {
  for (const [key, value] of params) {
    if (key.startsWith('attr.')) return `${key.slice(5)}=${value}`;
  }
  return '';
}

function searchParams(form) {
  const params = {
    service: form.service, from: form.from, to: form.to, min_duration: form.minDuration,
    max_duration: form.maxDuration, status: form.status, limit: form.limit,
  };
  const eq = form.attribute.indexOf('=');
  if (eq > 0) params[`attr.${form.attribute.slice(0, eq).trim()}`] = form.attribute.slice(eq + 1).trim();
  return params;
}

function SearchForm({ params }) {
  const [form, setForm] = useState(() => ({
    service: params.get('service') || '',
    from: params.get('from') || '',
    to: params.get('to') || '',
    minDuration: params.get('min_duration') || '',
    maxDuration: params.get('max_duration') || '',
    status: params.get('status') || '',
    attribute: attributeOf(params),
    limit: params.get('limit') || '',
  }));
  const [problem, setProblem] = useState(null);
  const set = (key) => (event) => setForm({ ...form, [key]: event.currentTarget.value });

  const submit = (event) => {
    event.preventDefault();
    for (const [key, label] of [['minDuration', 'Min duration'], ['maxDuration', 'Max duration']]) {
      if (form[key] && parseDuration(form[key]) === null) {
        return setProblem(`${label} must be a duration such as 250ms, 2s or 1m.`);
      }
    }
    if (form.attribute && form.attribute.indexOf('=') <= 0) {
      return setProblem('The attribute filter takes the form key=value.');
    }
    setProblem(null);
    return navigate(uiPath('/traces', searchParams(form)));
  };

  return html`
    <form class="filters" onSubmit=${submit} aria-label="Trace search">
      <${Field} label="Service">
        <input list="trace-services" value=${form.service} onInput=${set('service')} placeholder="any" />
      <//>
      <${ServiceOptions} id="trace-services" />
      <${TimeRange} from=${form.from} to=${form.to}
        onChange=${(from, to) => setForm({ ...form, from, to })} />
      <${Field} label="Min duration">
        <input value=${form.minDuration} onInput=${set('minDuration')} placeholder="e.g. 250ms" size="8" />
      <//>
      <${Field} label="Max duration">
        <input value=${form.maxDuration} onInput=${set('maxDuration')} placeholder="e.g. 2s" size="8" />
      <//>
      <${Field} label="Status">
        <select value=${form.status} onChange=${set('status')}>
          ${STATUSES.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
        </select>
      <//>
      <${Field} label="Attribute">
        <input value=${form.attribute} onInput=${set('attribute')} placeholder="key=value" />
      <//>
      <div class="actions"><button type="submit" class="primary">Search</button></div>
      ${problem && html`<p class="note error" role="alert">${problem}</p>`}
    </form>`;
}

function Results({ traces }) {
  if (traces.length === 0) return html`<p class="note">No trace matches.</p>`;
  const slowest = Math.max(...traces.map((t) => t.duration_ns || 0), 1);
  return html`
    <div class="table-wrap">
      <table class="traces">
        <thead>
          <tr>
            <th scope="col">Start</th><th scope="col">Root operation</th>
            <th scope="col">Service</th><th scope="col" class="num">Spans</th>
            <th scope="col" class="duration-col">Duration</th>
          </tr>
        </thead>
        <tbody>
          ${traces.map((t) => html`
            <tr key=${t.trace_id}>
              <td class="nowrap">${formatTime(instantMs(t.start_time))}</td>
              <td>
                <a href=${uiPath(`/traces/${encodeURIComponent(t.trace_id)}`)}>${t.root_operation || t.trace_id}</a>
                ${t.error_count > 0 && html` <${Badge} kind="error">${t.error_count} error${t.error_count > 1 ? 's' : ''}<//>`}
              </td>
              <td title=${(t.services || []).join(', ')}>${t.root_service}${(t.services?.length || 0) > 1 ? ` +${t.services.length - 1}` : ''}</td>
              <td class="num">${t.span_count ?? '—'}</td>
              <td class="duration-col">
                <span class="duration-text">${formatDuration(t.duration_ns)}</span>
                <span class="duration-bar" aria-hidden="true">
                  <span style=${{ width: `${Math.max(0.5, (100 * (t.duration_ns || 0)) / slowest)}%` }}></span>
                </span>
              </td>
            </tr>`)}
        </tbody>
      </table>
    </div>`;
}

export function TraceSearch({ location }) {
  const params = location.params;
  const query = { group: 'trace' };
  for (const [key, value] of params) query[key] = value;
  const { data, error, loading } = useApi('/traces', query);
  return html`
    <${PageTitle} title="Traces" />
    <${SearchForm} key=${location.href} params=${params} />
    <${ErrorNote} error=${error} />
    ${loading && html`<${Loading} what="Searching" />`}
    ${data && !loading && html`<${Results} traces=${data.traces || []} />`}`;
}
