// The application: the sign-in gate, the page frame (navigation, the signed-in user, sign-out)
// and the choice of page from the path under /ui.
import { html, render, useEffect, useState } from './lib.js';
import { onSessionChange, signOut, token, useApi } from './api.js';
import { BASE, navigate, uiPath, useLocation } from './router.js';
import { Login } from './pages/login.js';
import { Overview } from './pages/overview.js';
import { TraceSearch } from './pages/traces.js';
import { TraceView } from './pages/trace.js';
import { LogSearch } from './pages/logs.js';
import { MetricChart } from './pages/metrics.js';
import { Agents } from './pages/agents.js';
import { Alerts } from './pages/alerts.js';
import { ApiKeys } from './pages/keys.js';

const SECTIONS = [
  ['/', 'Overview'], ['/traces', 'Traces'], ['/logs', 'Logs'], ['/metrics', 'Metrics'],
  ['/agents', 'Agents'], ['/alerts', 'Alerts'], ['/keys', 'API keys'],
];

// The page for a path below /ui ("/traces/abc"), its section and its title.
function route(path, location) {
  const parts = path.split('/').filter(Boolean).map(decodeURIComponent);
  const [first = '', second] = parts;
  if (parts.length === 0) return { section: '/', title: 'Overview', page: html`<${Overview} />` };
  if (first === 'traces' && second !== undefined && parts.length === 2) {
    return { section: '/traces', title: 'Trace', page: html`<${TraceView} key=${second} traceId=${second} />` };
  }
  if (parts.length === 1) {
    const pages = {
      traces: ['Traces', TraceSearch], logs: ['Logs', LogSearch], metrics: ['Metrics', MetricChart],
      agents: ['Agents', Agents], alerts: ['Alerts', Alerts], keys: ['API keys', ApiKeys],
    };
    if (pages[first]) {
      const [title, Page] = pages[first];
      return { section: `/${first}`, title, page: html`<${Page} location=${location} />` };
    }
  }
  return {
    section: null,
    title: 'Not found',
    page: html`<h1>Not found</h1><p>No page at ${path}. <a href=${uiPath('/')}>Overview</a></p>`,
  };
}

function Frame({ section, children }) {
  const me = useApi('/me');
  return html`
    <a class="skip" href="#main">Skip to content</a>
    <header class="top">
      <a class="brand" href=${uiPath('/')}>KELVRA</a>
      <nav aria-label="Sections">
        <ul>
          ${SECTIONS.map(([path, label]) => html`<li>
            <a href=${uiPath(path)} aria-current=${section === path ? 'page' : undefined}>${label}</a>
          </li>`)}
        </ul>
      </nav>
      <div class="user">
        ${me.data?.email && html`<span class="muted" title=${me.data.role}>${me.data.email}</span>`}
        <button type="button" onClick=${() => {
          signOut();
          navigate(uiPath('/login'));
        }}>Sign out</button>
      </div>
    </header>
    <main id="main" tabindex="-1">${children}</main>`;
}

function App() {
  const location = useLocation();
  const [session, setSession] = useState(() => ({ signedIn: Boolean(token()), message: null }));
  useEffect(() => onSessionChange((message) => setSession({ signedIn: Boolean(token()), message })), []);

  const below = location.path.slice(BASE.length) || '/';
  const atLogin = below.replace(/\/+$/, '') === '/login';
  useEffect(() => {
    if (session.signedIn && atLogin) navigate(uiPath('/'), { replace: true });
  }, [session.signedIn, atLogin]);

  const current = session.signedIn && !atLogin ? route(below, location) : null;
  useEffect(() => {
    document.title = current ? `${current.title} · KELVRA` : 'Sign in · KELVRA';
  });
  if (!current) return html`<${Login} message=${session.message} />`;
  return html`<${Frame} section=${current.section}>${current.page}<//>`;
}

const root = document.getElementById('app');
root.textContent = '';
render(html`<${App} />`, root);
