// The sign-in form: e-mail and password to POST /auth/login; the token goes to session storage.
import { html, useState } from '../lib.js';
import { api, signIn } from '../api.js';
import { Field } from '../components.js';

function failureText(error) {
  if (error.status === 401) return 'Wrong e-mail address or password.';
  if (error.status === 429) return `Too many failed attempts. ${error.body?.message || ''}`.trim();
  return error.message;
}

export function Login({ message }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);

  const submit = async (event) => {
    event.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const answer = await api('/auth/login', { method: 'POST', auth: false, body: { email, password } });
      signIn(answer.token);
    } catch (e) {
      setError(failureText(e));
      setBusy(false);
    }
  };

  return html`
    <main class="login" id="main">
      <form class="card login-form" onSubmit=${submit} aria-labelledby="login-title">
        <h1 id="login-title">Sign in to KELVRA</h1>
        ${message && !error && html`<p class="note" role="status">${message}</p>`}
        <${Field} label="E-mail">
          <input type="email" name="email" autocomplete="username" required
            value=${email} onInput=${(e) => setEmail(e.currentTarget.value)} />
        <//>
        <${Field} label="Password">
          <input type="password" name="password" autocomplete="current-password" required
            value=${password} onInput=${(e) => setPassword(e.currentTarget.value)} />
        <//>
        ${error && html`<p class="note error" role="alert">${error}</p>`}
        <button type="submit" class="primary" disabled=${busy}>${busy ? 'Signing in…' : 'Sign in'}</button>
      </form>
    </main>`;
}
