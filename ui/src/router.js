// Navigation inside /ui without reloading the page: the History API, a hook giving the
// current location, and clicks on links under /ui taken over.
import { useEffect, useState } from './lib.js';
import { queryString } from './api.js';

export const BASE = '/ui';
const listeners = new Set();

function current() {
  return {
    path: window.location.pathname,
    params: new URLSearchParams(window.location.search),
    href: window.location.pathname + window.location.search,
  };
}

function changed() {
  listeners.forEach((listener) => listener(current()));
}

// A path under /ui with its query: uiPath('/logs', { service: 'api' }).
export function uiPath(path, params) {
  return BASE + path + queryString(params);
}

export function navigate(to, { replace = false } = {}) {
  if (replace) {
    window.history.replaceState(null, '', to);
  } else {
    window.history.pushState(null, '', to);
    window.scrollTo(0, 0);
  }
  changed();
}

export function useLocation() {
  const [location, setLocation] = useState(current);
  useEffect(() => {
    listeners.add(setLocation);
    return () => listeners.delete(setLocation);
  }, []);
  return location;
}

window.addEventListener('popstate', changed);

document.addEventListener('click', (event) => {
  if (event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = event.target.closest('a[href]');
  if (!link || link.target || link.hasAttribute('download')) return;
  const url = new URL(link.href);
  if (url.origin !== window.location.origin || !url.pathname.startsWith(`${BASE}/`)) return;
  event.preventDefault();
  navigate(url.pathname + url.search);
});
