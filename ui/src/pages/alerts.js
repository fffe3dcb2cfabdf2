// The alerts, with a resolve button on each firing one.
import { html, useState } from '../lib.js';
import { api, useApi } from '../api.js';
import { navigate, uiPath } from '../router.js';
import { Badge, ErrorNote, Field, Loading, PageTitle } from '../components.js';
import { formatTime, instantMs } from '../format.js';

const SEVERITY_KIND = { critical: 'error', error: 'error', warning: 'warn', warn: 'warn' };

export function Alerts({ location }) {
  const status = location.params.get('status') || '';
  const { data, error, loading, reload } = useApi('/alerts', { status, limit: 200 });
  const [busy, setBusy] = useState(null);
  const [actionError, setActionError] = useState(null);
  const alerts = data?.alerts || [];

  const resolve = async (alert) => {
    setBusy(alert.id);
    setActionError(null);
    try {
      await api(`/alerts/${encodeURIComponent(alert.id)}/resolve`, { method: 'PUT' });
      reload();
    } catch (e) {
      setActionError(e);
    } finally {
      setBusy(null);
    }
  };

  return html`
    <${PageTitle} title="Alerts">
      <${Field} label="Status">
        <select value=${status} onChange=${(e) => navigate(uiPath('/alerts', { status: e.currentTarget.value }))}>
          <option value="">All</option>
          <option value="firing">Firing</option>
          <option value="resolved">Resolved</option>
        </select>
      <//>
    <//>
    <${ErrorNote} error=${error || actionError} />
    ${loading && !data && html`<${Loading} />`}
    ${data && alerts.length === 0 && html`<p class="note">No alert.</p>`}
    ${alerts.length > 0 && html`
      <div class="table-wrap">
        <table class="alerts">
          <thead>
            <tr><th scope="col">Alert</th><th scope="col">Severity</th><th scope="col">Status</th>
              <th scope="col">Service</th><th scope="col">Host</th><th scope="col">Message</th>
              <th scope="col">Fired</th><th scope="col"><span class="visually-hidden">Action</span></th></tr>
          </thead>
          <tbody>
            ${alerts.map((a) => html`<tr key=${a.id} data-alert-id=${a.id}>
              <th scope="row">${a.name}</th>
              <td><${Badge} kind=${SEVERITY_KIND[(a.severity || '').toLowerCase()]}>${a.severity}<//></td>
              <td><${Badge} kind=${a.status === 'firing' ? 'error' : 'ok'}>${a.status}<//></td>
              <td>${a.service}</td>
              <td>${a.host}</td>
              <td>${a.message}</td>
              <td class="nowrap">${formatTime(instantMs(a.fired_at))}</td>
              <td>${a.status === 'firing' && html`
                <button type="button" onClick=${() => resolve(a)} disabled=${busy === a.id}
                  aria-label=${`Resolve ${a.name}`}>Resolve</button>`}</td>
            </tr>`)}
          </tbody>
        </table>
      </div>`}`;
}
