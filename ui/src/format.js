// Instants, durations and numbers as the pages show them, and the time windows of the
// search forms (the API's from/to: a duration back from now, RFC 3339 or Unix seconds).

// Milliseconds since the epoch of an RFC 3339 text, with the fraction beyond the
// millisecond kept (Date.parse stops at milliseconds).
export function instantMs(text) {
  const m = /^(.*T\d\d:\d\d:\d\d)(?:[.,](\d+))?(Z|[+-]\d\d:\d\d)$/i.exec(text || '');
  if (!m) return Date.parse(text);
  const fraction = m[2] ? Number(`0.${m[2]}`) * 1000 : 0;
  return Date.parse(m[1] + m[3]) + fraction;
}

const pad = (n, width = 2) => String(n).padStart(width, '0');

// Local time: "2026-01-02 15:04:05" (with milliseconds when asked).
export function formatTime(ms, { millis = false } = {}) {
  if (!Number.isFinite(ms)) return '—';
  const d = new Date(ms);
  const text = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} `
    + `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  return millis ? `${text}.${pad(d.getMilliseconds(), 3)}` : text;
}

function trimmed(value, digits) {
  return Number(value.toFixed(digits)).toString();
}

// Nanoseconds as "850 ns", "12.5 µs", "3.27 ms", "1.5 s", "2 min 5 s".
export function formatDuration(ns) {
  if (!Number.isFinite(ns)) return '—';
  const abs = Math.abs(ns);
  if (abs < 1e3) return `${trimmed(ns, 0)} ns`;
  if (abs < 1e6) return `${trimmed(ns / 1e3, abs < 1e4 ? 2 : 1)} µs`;
  if (abs < 1e9) return `${trimmed(ns / 1e6, abs < 1e7 ? 2 : 1)} ms`;
  if (abs < 60e9) return `${trimmed(ns / 1e9, 2)} s`;
  const minutes = Math.floor(ns / 60e9);
  return `${minutes} min ${Math.round((ns - minutes * 60e9) / 1e9)} s`;
}

// "just now", "45 s ago", "3 min ago", "5 h ago", "2 d ago".
export function formatAgo(ms, now = Date.now()) {
  const s = Math.round((now - ms) / 1000);
  if (!Number.isFinite(s)) return '—';
  if (s < 5) return 'just now';
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

export function formatNumber(value) {
  if (value === null || value === undefined || !Number.isFinite(Number(value))) return '—';
  return Number(value).toLocaleString('en-US', { maximumFractionDigits: 3 });
}

const UNIT_NS = { ns: 1, us: 1e3, 'µs': 1e3, 'μs': 1e3, ms: 1e6, s: 1e9, m: 60e9, h: 3600e9 };

// Nanoseconds of a duration text such as "1h30m" or "250ms"; null when it is none.
export function parseDuration(text) {
  const t = String(text || '').trim();
  if (!/^(\d+(\.\d+)?(ns|us|µs|μs|ms|s|m|h))+$/.test(t)) return null;
  let total = 0;
  for (const [, n, , unit] of t.matchAll(/(\d+(\.\d+)?)(ns|us|µs|μs|ms|s|m|h)/g)) {
    total += Number(n) * UNIT_NS[unit];
  }
  return total;
}

// Milliseconds since the epoch of a from/to value; empty means now.
export function resolveInstant(text, now = Date.now()) {
  if (!text) return now;
  const back = parseDuration(text);
  if (back !== null) return now - back / 1e6;
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  return instantMs(text);
}

export const RANGES = [
  ['15m', 'Last 15 minutes'],
  ['1h', 'Last hour'],
  ['6h', 'Last 6 hours'],
  ['24h', 'Last 24 hours'],
  ['168h', 'Last 7 days'],
];
export const DEFAULT_RANGE = '1h';

// A duration text of a whole number of the largest fitting unit: 90 s -> "1m30s".
export function durationText(seconds) {
  let s = Math.max(1, Math.round(seconds));
  let text = '';
  for (const [unit, size] of [['h', 3600], ['m', 60], ['s', 1]]) {
    if (s >= size) {
      text += `${Math.floor(s / size)}${unit}`;
      s %= size;
    }
  }
  return text;
}
