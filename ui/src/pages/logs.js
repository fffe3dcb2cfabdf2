// The log search, newest first, with the searched text marked; "Follow" asks for newer lines
// every 2 s and puts them on top without moving what the reader is looking at.
import {
  html, useEffect, useLayoutEffect, useMemo, useRef, useState,
} from '../lib.js';
import { api, useApi } from '../api.js';
import { navigate, uiPath } from '../router.js';
import {
  ErrorNote, Field, Loading, PageTitle, ServiceOptions, TimeRange,
} from '../components.js';
import { formatTime, instantMs } from '../format.js';

const FOLLOW_INTERVAL_MS = 2000;
const LEVELS = ['debug', 'info', 'warn', 'warning', 'error', 'fatal'];
const FILTERS = ['service', 'level', 'q', 'host', 'trace_id', 'from', 'to', 'limit'];
const NO_LINES = [];

const lineKey = (l) => `${l.timestamp}\u0000${l.service}\u0000${l.host}\u0000${l.level}\u0000${l.message}`;

const ESCAPES = {
  '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
};
const escapeHtml = (text) => String(text ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);

// The text as HTML, every case-insensitive occurrence of `term` in a <mark>.
export function markedHtml(text, term) {
  if (!term || !text) return escapeHtml(text);
  const lower = text.toLowerCase();
  const needle = term.toLowerCase();
  let out = '';
  let at = 0;
  for (let i = lower.indexOf(needle); i !== -1; i = lower.indexOf(needle, at)) {
    out += `${escapeHtml(text.slice(at, i))}<mark>${escapeHtml(text.slice(i, i + needle.length))}</mark>`;
    at = i + needle.length;
  }
  return out + escapeHtml(text.slice(at));
}

function levelKind(level) {
  const l = (level || '').toLowerCase();
  if (l.startsWith('err') || l === 'fatal' || l === 'critical') return 'error';
  if (l.startsWith('warn')) return 'warn';
  return '';
}

function SearchForm({ params }) {
  const [form, setForm] = useState(() => Object.fromEntries(FILTERS.map((k) => [k, params.get(k) || ''])));
  const set = (key) => (event) => setForm({ ...form, [key]: event.currentTarget.value });
  const submit = (event) => {
    event.preventDefault();
    navigate(uiPath('/logs', form));
  };
  return html`
    <form class="filters" onSubmit=${submit} aria-label="Log search">
      <${Field} label="Service">
        <input list="log-services" value=${form.service} onInput=${set('service')} placeholder="any" />
      <//>
      <${ServiceOptions} id="log-services" />
      <${Field} label="Level">
        <input list="log-levels" value=${form.level} onInput=${set('level')} placeholder="any" size="8" />
      <//>
      <datalist id="log-levels">${LEVELS.map((l) => html`<option value=${l} />`)}</datalist>
      <${Field} label="Text" wide>
        <input type="search" value=${form.q} onInput=${set('q')} placeholder="words in the message" />
      <//>
      ${(form.trace_id || params.get('trace_id')) && html`
        <${Field} label="Trace ID">
          <input value=${form.trace_id} onInput=${set('trace_id')} />
        <//>`}
      <${TimeRange} from=${form.from} to=${form.to}
        onChange=${(from, to) => setForm({ ...form, from, to })} />
      <${Field} label="Lines">
        <select value=${form.limit || '100'} onChange=${set('limit')}>
          ${['100', '500', '1000'].map((n) => html`<option value=${n}>${n}</option>`)}
        </select>
      <//>
      <div class="actions"><button type="submit" class="primary">Search</button></div>
    </form>`;
}

function lineHtml(l, term) {
  const time = formatTime(instantMs(l.timestamp), { millis: true });
  const trace = l.trace_id
    ? ` <a href="${escapeHtml(uiPath(`/traces/${encodeURIComponent(l.trace_id)}`))}">trace</a>` : '';
  const attributes = l.attributes
    ? `<details><summary>attributes</summary><pre>${escapeHtml(JSON.stringify(l.attributes, null, 2))}</pre></details>`
    : '';
  return `<li class="log-line"><span class="log-time">${time}</span>`
    + `<span class="log-level"><span class="badge ${levelKind(l.level)}">${escapeHtml(l.level)}</span></span>`
    + `<span class="log-service">${escapeHtml(l.service)}</span><span class="log-host">${escapeHtml(l.host)}</span>`
    + `<span class="log-message">${markedHtml(l.message, term)}${trace}${attributes}</span></li>`;
}

// A list rather than a table: its rows can skip layout while out of sight (see app.css),
// which a table's rows cannot. The rows are written as HTML (every text escaped) and handed
// to the browser's parser, which makes a thousand of them several times faster than creating
// their elements one call at a time; lines that Follow adds go in on top of the others.
function LogLines({ lines, term, scroller }) {
  const list = useRef(null);
  const shown = useRef({ lines: NO_LINES, term: null });
  useLayoutEffect(() => {
    const before = shown.current;
    const added = lines.length - before.lines.length;
    const rows = (some) => some.map((l) => lineHtml(l, term)).join('');
    if (before.term === term && added > 0 && lines[added] === before.lines[0]) {
      list.current.insertAdjacentHTML('afterbegin', rows(lines.slice(0, added)));
    } else {
      list.current.innerHTML = rows(lines);
    }
    shown.current = { lines, term };
  }, [lines, term]);
  useEffect(() => {
    performance.mark('kelvra:logs-drawn');
    list.current.dataset.count = String(lines.length);
  }, [lines]);
  return html`
    <div class="log-scroll" ref=${scroller}>
      <div class="log-line log-head" aria-hidden="true">
        <span>Time</span><span>Level</span><span>Service</span><span>Host</span><span>Message</span>
      </div>
      <ol class="log-lines" ref=${list} aria-label="Log lines, newest first"></ol>
    </div>`;
}

export function LogSearch({ location }) {
  const params = location.params;
  const query = {};
  for (const key of FILTERS) if (params.get(key)) query[key] = params.get(key);
  for (const [key, value] of params) if (key.startsWith('attr.')) query[key] = value;
  const { data, error, loading } = useApi('/logs', query);
  // Lines that Follow added on top of the search's answer; they belong to that answer only.
  const [followed, setFollowed] = useState({ answer: null, lines: [] });
  const [follow, setFollow] = useState(false);
  const [followError, setFollowError] = useState(null);
  const added = followed.answer === data ? followed.lines : NO_LINES;
  const lines = useMemo(() => [...added, ...(data?.logs || [])], [added, data]);
  const linesRef = useRef(lines);
  linesRef.current = lines;
  const dataRef = useRef(data);
  dataRef.current = data;
  const scroller = useRef(null);
  const keepView = useRef(null);

  useEffect(() => {
    if (!follow) return undefined;
    let stopped = false;
    const poll = async () => {
      const newest = linesRef.current[0]?.timestamp;
      const since = { ...query, from: newest || query.from };
      delete since.to;
      try {
        const newer = await api('/logs', { params: since });
        if (stopped) return;
        setFollowError(null);
        const seen = new Set(linesRef.current.map(lineKey));
        const fresh = (newer.logs || []).filter((l) => !seen.has(lineKey(l)));
        if (fresh.length === 0) return;
        const el = scroller.current;
        keepView.current = el ? { height: el.scrollHeight, top: el.scrollTop } : null;
        const search = dataRef.current;
        setFollowed((f) => ({ answer: search, lines: [...fresh, ...(f.answer === search ? f.lines : [])] }));
      } catch (e) {
        if (!stopped) setFollowError(e);
      }
    };
    const timer = setInterval(poll, FOLLOW_INTERVAL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [follow, location.href]);

  // Lines put on top push the rest down: scroll by as much, unless the reader is at the top
  // (then the newest lines are what they watch).
  useLayoutEffect(() => {
    const view = keepView.current;
    keepView.current = null;
    const el = scroller.current;
    if (view && el && view.top > 0) el.scrollTop = view.top + (el.scrollHeight - view.height);
  }, [lines]);

  return html`
    <${PageTitle} title="Logs">
      <label class="switch">
        <input type="checkbox" role="switch" checked=${follow}
          onChange=${(e) => setFollow(e.currentTarget.checked)} />
        <span>Follow</span>
      </label>
    <//>
    <${SearchForm} key=${location.href} params=${params} />
    <${ErrorNote} error=${error || followError} />
    ${loading && html`<${Loading} what="Searching" />`}
    ${data && !loading && (lines.length === 0
      ? html`<p class="note">No log line matches.</p>`
      : html`<p class="muted" role="status">${lines.length} line${lines.length === 1 ? '' : 's'}${follow ? ', following' : ''}</p>`)}
    ${lines.length > 0 && html`<${LogLines} lines=${lines} term=${params.get('q')} scroller=${scroller} />`}`;
}
