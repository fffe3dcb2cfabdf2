// The dashboard page: the counts and the services, each with links to its data.
import { html } from '../lib.js';
import { useApi } from '../api.js';
import { uiPath } from '../router.js';
import { ErrorNote, Loading, PageTitle } from '../components.js';
import { formatNumber } from '../format.js';

function Count({ label, value, detail, href, id }) {
  const body = html`<span class="count-value" id=${id}>${formatNumber(value)}</span>
    <span class="count-label">${label}</span>
    ${detail && html`<span class="count-detail">${detail}</span>`}`;
  return html`<li class="card count">${href ? html`<a href=${href}>${body}</a>` : body}</li>`;
}

export function Overview() {
  const overview = useApi('/dashboard/overview');
  const services = useApi('/services');
  const o = overview.data;
  const names = services.data?.services || [];
  return html`
    <${PageTitle} title="Overview" />
    <${ErrorNote} error=${overview.error} />
    ${overview.loading && !o && html`<${Loading} />`}
    ${o && html`
      <ul class="counts" aria-label="Counts">
        <${Count} id="count-agents" label="Agents" value=${o.agents?.total}
          detail=${`${formatNumber(o.agents?.active)} active`} href=${uiPath('/agents')} />
        <${Count} id="count-alerts" label="Firing alerts" value=${o.alerts?.firing}
          href=${uiPath('/alerts', { status: 'firing' })} />
        <${Count} id="count-services" label="Services sending metrics" value=${o.services?.count} />
      </ul>`}
    <section aria-labelledby="services-title">
      <h2 id="services-title">Services</h2>
      <${ErrorNote} error=${services.error} />
      ${services.loading && !services.data && html`<${Loading} />`}
      ${services.data && names.length === 0 && html`<p class="note">No service has sent anything yet.</p>`}
      ${names.length > 0 && html`
        <div class="table-wrap">
          <table class="services">
            <thead><tr><th scope="col">Service</th><th scope="col">Data</th></tr></thead>
            <tbody>
              ${names.map((s) => html`
                <tr>
                  <th scope="row">${s}</th>
                  <td class="links">
                    <a href=${uiPath('/traces', { service: s })}>Traces</a>
                    <a href=${uiPath('/logs', { service: s })}>Logs</a>
                    <a href=${uiPath('/metrics', { service: s })}>Metrics</a>
                  </td>
                </tr>`)}
            </tbody>
          </table>
        </div>`}
    </section>`;
}
