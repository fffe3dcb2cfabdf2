// One trace as a waterfall: spans nested under their parents, bars placed by start and sized
// by duration on the trace's time axis; a chosen span's attributes, events, status and kind.
import {
  h, html, useEffect, useMemo, useRef, useState,
} from '../lib.js';
import { useApi } from '../api.js';
import { uiPath } from '../router.js';
import { Badge, ErrorNote, Loading, PageTitle } from '../components.js';
import { formatDuration, formatTime, instantMs } from '../format.js';

const EVENTS_KEY = 'span.events';
const MAX_INDENT_DEPTH = 24;

export const isError = (span) => /error/i.test(span.status_code || '');

// The spans in the order drawn: each parent followed by its children, siblings by start time.
// A span whose parent is not in the trace counts as a root; spans caught in a cycle of parents
// are drawn from the earliest of them, so that every span appears once.
export function layoutSpans(spans) {
  const nodes = spans.map((span) => {
    const start = instantMs(span.start_time);
    const byEnd = instantMs(span.end_time);
    const end = Number.isFinite(byEnd) ? byEnd : start + (span.duration_ns || 0) / 1e6;
    return { span, start, end, children: [] };
  });
  const byId = new Map(nodes.map((n) => [n.span.span_id, n]));
  const roots = [];
  for (const n of nodes) {
    const parent = n.span.parent_span_id ? byId.get(n.span.parent_span_id) : undefined;
    if (parent && parent !== n) parent.children.push(n);
    else roots.push(n);
  }
  const order = (a, b) => a.start - b.start || (a.span.span_id < b.span.span_id ? -1 : 1);
  for (const n of nodes) n.children.sort(order);
  const rows = [];
  const seen = new Set();
  const walk = (root) => {
    const stack = [[root, 0]];
    while (stack.length) {
      const [n, depth] = stack.pop();
      if (seen.has(n)) continue;
      seen.add(n);
      rows.push({ ...n, depth });
      for (let i = n.children.length - 1; i >= 0; i -= 1) stack.push([n.children[i], depth + 1]);
    }
  };
  roots.sort(order).forEach(walk);
  nodes.filter((n) => !seen.has(n)).sort(order).forEach(walk);
  const start = Math.min(...nodes.map((n) => n.start));
  const end = Math.max(...nodes.map((n) => n.end));
  return { rows, start, end };
}

function valueText(value) {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function Attributes({ attributes }) {
  const entries = Object.entries(attributes || {}).filter(([key]) => key !== EVENTS_KEY);
  if (entries.length === 0) return html`<p class="note">No attributes.</p>`;
  return html`<table class="attributes">
    <tbody>
      ${entries.map(([key, value]) => html`<tr><th scope="row">${key}</th><td>${valueText(value)}</td></tr>`)}
    </tbody>
  </table>`;
}

function Events({ events, spanStart }) {
  if (!Array.isArray(events) || events.length === 0) return html`<p class="note">No events.</p>`;
  return html`<ol class="events">
    ${events.map((e) => html`<li>
      <strong>${e.name}</strong>
      <span class="muted"> at +${formatDuration((instantMs(e.time) - spanStart) * 1e6)}</span>
      ${e.attributes && html`<${Attributes} attributes=${e.attributes} />`}
    </li>`)}
  </ol>`;
}

function SpanDetail({ row, onClose }) {
  const s = row.span;
  return html`
    <section class="card span-detail" aria-labelledby="span-detail-title">
      <header>
        <h2 id="span-detail-title">${s.operation}</h2>
        <button type="button" onClick=${onClose}>Close</button>
      </header>
      <dl class="facts">
        <dt>Service</dt><dd>${s.service}</dd>
        <dt>Kind</dt><dd>${s.kind || '—'}</dd>
        <dt>Status</dt><dd>${isError(s) ? html`<${Badge} kind="error">${s.status_code}<//>` : s.status_code || '—'}
          ${s.status_message && html` <span>${s.status_message}</span>`}</dd>
        <dt>Start</dt><dd>${formatTime(row.start, { millis: true })}</dd>
        <dt>Duration</dt><dd>${formatDuration(s.duration_ns)}</dd>
        <dt>Span ID</dt><dd><code>${s.span_id}</code></dd>
        <dt>Parent</dt><dd>${s.parent_span_id ? html`<code>${s.parent_span_id}</code>` : 'none (root)'}</dd>
      </dl>
      <h3>Attributes</h3>
      <${Attributes} attributes=${s.attributes} />
      <h3>Events</h3>
      <${Events} events=${s.attributes?.[EVENTS_KEY]} spanStart=${row.start} />
    </section>`;
}

function Axis({ total }) {
  return html`<div class="axis" aria-hidden="true">
    ${[0, 0.25, 0.5, 0.75, 1].map((f) => html`<span style=${{ left: `${f * 100}%` }}>${formatDuration(total * f * 1e6)}</span>`)}
  </div>`;
}

function spanRow(row, start, total, selected, onSelect) {
  const s = row.span;
  const error = isError(s);
  const left = (100 * (row.start - start)) / total;
  const width = Math.max((100 * (row.end - row.start)) / total, 0.2);
  const indent = 0.5 + Math.min(row.depth, MAX_INDENT_DEPTH) * 0.75;
  const label = h('button', {
    type: 'button',
    class: 'span-label',
    'aria-pressed': selected === s.span_id,
    style: { paddingLeft: `${indent}rem` },
    onClick: () => onSelect(selected === s.span_id ? null : s.span_id),
  },
  h('span', { class: 'span-service' }, s.service),
  h('span', { class: 'span-operation' }, s.operation),
  error && h('span', { class: 'visually-hidden' }, ' (error)'));
  const track = h('div', { class: 'span-track' },
    h('span', { class: 'span-bar', style: { left: `${Math.min(left, 99.8)}%`, width: `${width}%` } }),
    h('span', { class: 'span-duration' }, formatDuration(s.duration_ns)));
  return h('li', {
    key: s.span_id,
    class: error ? 'span-row error' : 'span-row',
    'data-span-id': s.span_id,
    'data-depth': row.depth,
  }, label, track);
}

function Waterfall({ layout, selected, onSelect }) {
  const list = useRef(null);
  const total = Math.max(layout.end - layout.start, 1e-6);
  useEffect(() => {
    performance.mark('kelvra:trace-drawn');
    list.current.dataset.drawn = 'true';
  }, [layout]);
  return html`
    <div class="waterfall">
      <div class="waterfall-head"><span>Span</span><${Axis} total=${total} /></div>
      <ol class="spans" ref=${list} aria-label="Spans">
        ${layout.rows.map((row) => spanRow(row, layout.start, total, selected, onSelect))}
      </ol>
    </div>`;
}

export function TraceView({ traceId }) {
  const { data, error, loading } = useApi(`/traces/${encodeURIComponent(traceId)}`, { attributes: 'true' });
  const layout = useMemo(() => (data?.spans?.length ? layoutSpans(data.spans) : null), [data]);
  const [selected, setSelected] = useState(null);
  const chosen = layout && selected ? layout.rows.find((r) => r.span.span_id === selected) : null;
  const root = layout?.rows[0]?.span;
  const services = layout ? [...new Set(layout.rows.map((r) => r.span.service))].sort() : [];
  const errors = layout ? layout.rows.filter((r) => isError(r.span)).length : 0;
  const logWindow = layout && {
    trace_id: traceId,
    from: new Date(layout.start - 60000).toISOString(),
    to: new Date(layout.end + 60000).toISOString(),
  };
  return html`
    <${PageTitle} title=${root ? root.operation : 'Trace'}>
      <p class="muted"><code>${traceId}</code></p>
    <//>
    <${ErrorNote} error=${error} />
    ${loading && html`<${Loading} />`}
    ${layout && html`
      <ul class="summary">
        <li><strong>${layout.rows.length}</strong> spans</li>
        <li><strong>${formatDuration((layout.end - layout.start) * 1e6)}</strong></li>
        <li>started ${formatTime(layout.start, { millis: true })}</li>
        <li>${services.join(', ')}</li>
        ${errors > 0 && html`<li><${Badge} kind="error">${errors} error${errors > 1 ? 's' : ''}<//></li>`}
        <li><a href=${uiPath('/logs', logWindow)}>Logs of this trace</a></li>
      </ul>
      <div class=${chosen ? 'trace-layout with-detail' : 'trace-layout'}>
        <${Waterfall} layout=${layout} selected=${selected} onSelect=${setSelected} />
        ${chosen && html`<${SpanDetail} row=${chosen} onClose=${() => setSelected(null)} />`}
      </div>`}`;
}
