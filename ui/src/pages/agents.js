// The agent registry: status and when each agent was last heard from.
import { html } from '../lib.js';
import { useApi } from '../api.js';
import { Badge, ErrorNote, Loading, PageTitle } from '../components.js';
import { formatAgo, formatTime, instantMs } from '../format.js';

export function Agents() {
  const { data, error, loading, reload } = useApi('/agents');
  const agents = data?.agents || [];
  return html`
    <${PageTitle} title="Agents">
      <button type="button" onClick=${reload}>Refresh</button>
    <//>
    <${ErrorNote} error=${error} />
    ${loading && !data && html`<${Loading} />`}
    ${data && agents.length === 0 && html`<p class="note">No agent has registered yet.</p>`}
    ${agents.length > 0 && html`
      <div class="table-wrap">
        <table class="agents">
          <thead>
            <tr><th scope="col">Host</th><th scope="col">Status</th><th scope="col">Last seen</th>
              <th scope="col">IP</th><th scope="col">Version</th><th scope="col">Registered</th></tr>
          </thead>
          <tbody>
            ${agents.map((a) => {
              const seen = instantMs(a.last_seen);
              return html`<tr key=${a.id}>
                <th scope="row">${a.hostname}</th>
                <td><${Badge} kind=${a.status === 'active' ? 'ok' : 'warn'}>${a.status}<//></td>
                <td title=${formatTime(seen)}>${formatAgo(seen)}</td>
                <td>${a.ip}</td>
                <td>${a.version}</td>
                <td class="nowrap">${formatTime(instantMs(a.created_at))}</td>
              </tr>`;
            })}
          </tbody>
        </table>
      </div>`}`;
}
