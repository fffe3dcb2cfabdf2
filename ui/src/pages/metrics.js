// A metric series as a time-series chart (uPlot), with step and aggregation, and a read-out
// of the value under the pointer.
import {
  html, useLayoutEffect, useRef, useState,
} from '../lib.js';
import uPlot from '../../vendor/uplot.js';
import { useApi } from '../api.js';
import { navigate, uiPath } from '../router.js';
import {
  ErrorNote, Field, Loading, PageTitle, ServiceOptions, TimeRange,
} from '../components.js';
import {
  DEFAULT_RANGE, durationText, formatNumber, formatTime, instantMs, resolveInstant,
} from '../format.js';

const AGGREGATIONS = ['avg', 'min', 'max', 'sum', 'count', 'p50', 'p90', 'p95', 'p99', 'rate'];
const STEPS = [['auto', 'Automatic'], ['raw', 'Every sample'], ['1s', '1 s'], ['10s', '10 s'], ['1m', '1 min'],
  ['5m', '5 min'], ['15m', '15 min'], ['1h', '1 hour']];
const NICE_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600, 43200, 86400];
const TARGET_POINTS = 600;
const CHART_HEIGHT = 320;

// About TARGET_POINTS buckets over the window, on a round step.
export function automaticStep(from, to, now = Date.now()) {
  const seconds = (resolveInstant(to, now) - resolveInstant(from || DEFAULT_RANGE, now)) / 1000;
  const wanted = seconds / TARGET_POINTS;
  const step = NICE_STEPS.find((s) => s >= wanted) || Math.ceil(wanted / 86400) * 86400;
  return durationText(step);
}

function seriesQuery(params) {
  const step = params.get('step') || 'auto';
  const query = {
    service: params.get('service'), name: params.get('name'), host: params.get('host'),
    from: params.get('from'), to: params.get('to'),
  };
  if (step !== 'raw') {
    query.step = step === 'auto' ? automaticStep(query.from, query.to) : step;
    query.agg = params.get('agg') || 'avg';
  }
  return query;
}

function SearchForm({ params, names }) {
  const [form, setForm] = useState(() => ({
    service: params.get('service') || '', name: params.get('name') || '',
    host: params.get('host') || '', from: params.get('from') || '', to: params.get('to') || '',
    step: params.get('step') || 'auto', agg: params.get('agg') || 'avg',
  }));
  const set = (key) => (event) => setForm({ ...form, [key]: event.currentTarget.value });
  const submit = (event) => {
    event.preventDefault();
    const { step, agg, ...rest } = form;
    navigate(uiPath('/metrics', {
      ...rest, step: step === 'auto' ? '' : step, agg: step === 'raw' || agg === 'avg' ? '' : agg,
    }));
  };
  return html`
    <form class="filters" onSubmit=${submit} aria-label="Metric">
      <${Field} label="Service">
        <input list="metric-services" value=${form.service} onInput=${set('service')} required />
      <//>
      <${ServiceOptions} id="metric-services" />
      <${Field} label="Metric" wide>
        <input list="metric-names" value=${form.name} onInput=${set('name')} required />
      <//>
      <datalist id="metric-names">${names.map((n) => html`<option value=${n} />`)}</datalist>
      <${Field} label="Host">
        <input value=${form.host} onInput=${set('host')} placeholder="any" size="10" />
      <//>
      <${TimeRange} from=${form.from} to=${form.to}
        onChange=${(from, to) => setForm({ ...form, from, to })} />
      <${Field} label="Step">
        <select value=${form.step} onChange=${set('step')}>
          ${STEPS.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
        </select>
      <//>
      <${Field} label="Aggregation">
        <select value=${form.agg} onChange=${set('agg')} disabled=${form.step === 'raw'}>
          ${AGGREGATIONS.map((a) => html`<option value=${a}>${a}</option>`)}
        </select>
      <//>
      <div class="actions"><button type="submit" class="primary">Show</button></div>
    </form>`;
}

// Made before the browser paints the page, so that the chart appears with it.
function Chart({ points, label }) {
  const box = useRef(null);
  const readout = useRef(null);
  useLayoutEffect(() => {
    const xs = new Float64Array(points.length);
    const ys = new Float64Array(points.length);
    points.forEach((p, i) => {
      xs[i] = instantMs(p.timestamp) / 1000;
      ys[i] = p.value;
    });
    const el = box.current;
    const show = (u) => {
      const i = u.cursor.idx;
      readout.current.value = i === null || i === undefined
        ? '' : `${formatTime(xs[i] * 1000)}  ${label} = ${formatNumber(ys[i])}`;
    };
    const plot = new uPlot({
      width: el.clientWidth,
      height: CHART_HEIGHT,
      scales: { x: { time: true } },
      series: [
        { label: 'Time', value: (u, v) => (v === null ? '—' : formatTime(v * 1000)) },
        {
          label, stroke: '#1f6feb', width: 1.5, points: { show: points.length <= 120 },
          value: (u, v) => formatNumber(v),
        },
      ],
      axes: [{ label: 'Time (local)' }, { label, size: 70 }],
      hooks: {
        setCursor: [show],
        draw: [() => {
          performance.mark('kelvra:chart-drawn');
          el.dataset.drawn = 'true';
          el.dataset.points = String(points.length);
        }],
      },
    }, [xs, ys], el);
    const resize = new ResizeObserver(() => plot.setSize({ width: el.clientWidth, height: CHART_HEIGHT }));
    resize.observe(el);
    return () => {
      resize.disconnect();
      plot.destroy();
    };
  }, [points, label]);
  return html`
    <div class="card chart-card">
      <div class="chart" ref=${box} role="img" aria-label=${`Chart of ${label}, ${points.length} points`}></div>
      <p class="readout">Value under the pointer: <output ref=${readout}></output></p>
    </div>`;
}

export function MetricChart({ location }) {
  const params = location.params;
  const names = useApi('/metrics/names').data?.names || [];
  const chosen = params.get('service') && params.get('name');
  const query = seriesQuery(params);
  const { data, error, loading } = useApi(chosen ? '/metrics' : null, query);
  const points = data?.metrics || [];
  return html`
    <${PageTitle} title="Metrics" />
    <${SearchForm} key=${location.href} params=${params} names=${names} />
    <${ErrorNote} error=${error} />
    ${!chosen && names.length > 0 && html`
      <section aria-labelledby="names-title">
        <h2 id="names-title">Metrics</h2>
        <ul class="name-list">
          ${names.map((n) => html`<li><a href=${uiPath('/metrics', { service: params.get('service') || '', name: n })}>${n}</a></li>`)}
        </ul>
      </section>`}
    ${chosen && loading && html`<${Loading} />`}
    ${chosen && data && !loading && (points.length === 0
      ? html`<p class="note">No sample of ${query.name} from ${query.service} in this window.</p>`
      : html`
        <p class="muted">${points.length} point${points.length === 1 ? '' : 's'}${query.step ? `, ${query.agg} per ${query.step}` : ''}</p>
        <${Chart} points=${points} label=${query.name} />`)}`;
}
