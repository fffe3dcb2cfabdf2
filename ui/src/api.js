// The API client: the access token (kept in session storage, sent as Bearer), JSON requests,
// and a hook that loads a resource and loads it again when its URL changes.
import { useLayoutEffect, useState } from './lib.js';

const TOKEN_KEY = 'kelvra.token';
const sessionListeners = new Set();

export function token() {
  return sessionStorage.getItem(TOKEN_KEY);
}

export function signIn(newToken) {
  sessionStorage.setItem(TOKEN_KEY, newToken);
  sessionListeners.forEach((listener) => listener(null));
}

// `message` tells the sign-in form why the session ended (none for a sign-out).
export function signOut(message = null) {
  sessionStorage.removeItem(TOKEN_KEY);
  sessionListeners.forEach((listener) => listener(message));
}

export function onSessionChange(listener) {
  sessionListeners.add(listener);
  return () => sessionListeners.delete(listener);
}

export class ApiError extends Error {
  constructor(status, message, body = null) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// A query string from an object: empty values are left out, arrays repeat their key.
export function queryString(params = {}) {
  const q = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    for (const v of Array.isArray(value) ? value : [value]) {
      if (v !== undefined && v !== null && v !== '') q.append(key, String(v));
    }
  }
  const text = q.toString();
  return text ? `?${text}` : '';
}

const SESSION_ENDED = 'Your session has ended or was refused. Sign in again.';

// Calls /api/v1 + path. Answers other than 2xx throw an ApiError with the server's message;
// a refused credential also ends the session.
export async function api(path, { method = 'GET', params, body, auth = true, signal } = {}) {
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (auth) {
    const current = token();
    if (!current) {
      signOut(SESSION_ENDED);
      throw new ApiError(401, 'Not signed in');
    }
    headers.Authorization = `Bearer ${current}`;
  }
  let response;
  try {
    response = await fetch(`/api/v1${path}${queryString(params)}`, {
      method, headers, signal, body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, 'The server cannot be reached.');
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!response.ok) {
    const message = (data && (data.message || data.error)) || text || response.statusText;
    if (auth && response.status === 401) signOut(SESSION_ENDED);
    throw new ApiError(response.status, message, data);
  }
  return data;
}

// { data, error, loading, reload }: GET path with params, again whenever they change or
// reload() is called; an answer that arrives after a newer request started is dropped. The
// request leaves as soon as the component is in the document, not after the next paint.
export function useApi(path, params) {
  const url = path === null ? null : path + queryString(params);
  const [state, setState] = useState({ data: null, error: null, loading: url !== null });
  const [version, setVersion] = useState(0);
  useLayoutEffect(() => {
    if (url === null) return undefined;
    const controller = new AbortController();
    setState((s) => ({ ...s, loading: true, error: null }));
    api(path, { params, signal: controller.signal }).then(
      (data) => setState({ data, error: null, loading: false }),
      (error) => {
        if (error.name !== 'AbortError') setState({ data: null, error, loading: false });
      },
    );
    return () => controller.abort();
  }, [url, version]);
  return { ...state, reload: () => setVersion((v) => v + 1) };
}
