// The browser side of tests/ui/test_ui_browser.py: `node scenarios.js NAME ARGS_JSON` runs one
// scenario in a fresh page, saves screenshots to ARGS.out and prints what it saw as one JSON
// line; it exits non-zero when a step fails or the browser reported an error. ARGS: url (the
// server), out (the screenshot folder), session (a token put into session storage before the
// page loads), token (the credential of requests the scenario sends itself), and its own.
'use strict';

const {
  PHONE, TOKEN_KEY, checkProblems, launch, openPage, screenshot,
} = require('./browser');

const storedToken = (page) => page.evaluate((key) => sessionStorage.getItem(key), TOKEN_KEY);
const heading = (page) => page.locator('main h1').first();
// Chromium's note on a 4xx answer the page asked for and handles itself.
const refusedBy = (status, route) => new RegExp(`status of ${status}\\b.*${route}`);

async function post(args, path, body, credential) {
  const response = await fetch(args.url + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${credential}` },
    body: JSON.stringify(body),
  });
  return response.status;
}

function logLine(service, message, level = 'info') {
  return {
    timestamp: new Date().toISOString(), service, host: 'ui-test', level, message, source: 'app',
  };
}

const scenarios = {
  // Signs in with the keyboard alone; /ui/login then leads to the dashboard page.
  async signIn({ page }, args) {
    await page.goto('/ui/');
    await page.getByRole('heading', { name: 'Sign in to KELVRA' }).waitFor();
    await screenshot(page, args.out, 'login');
    await page.keyboard.press('Tab');
    await page.keyboard.type(args.email);
    await page.keyboard.press('Tab');
    await page.keyboard.type(args.password);
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Overview' }).waitFor();
    const token = await storedToken(page);
    await page.goto('/ui/login');
    await page.getByRole('heading', { name: 'Overview' }).waitFor();
    const afterLogin = new URL(page.url()).pathname;
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in to KELVRA' }).waitFor();
    return {
      token, afterLogin, afterSignOut: new URL(page.url()).pathname,
      tokenAfterSignOut: await storedToken(page),
    };
  },

  async badPassword({ page, allow }, args) {
    await page.goto('/ui/');
    await page.getByLabel('E-mail').fill(args.email);
    await page.getByLabel('Password').fill(args.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    await screenshot(page, args.out, 'login-refused');
    allow(refusedBy(401, '/api/v1/auth/login'));
    return {
      alert: await alert.textContent(),
      token: await storedToken(page),
      signInShown: await page.getByRole('heading', { name: 'Sign in to KELVRA' }).isVisible(),
    };
  },

  // A refused token: back to the sign-in form with a message, the token gone.
  async refusedToken({ page, allow }, args) {
    await page.goto('/ui/agents');
    await page.getByRole('heading', { name: 'Sign in to KELVRA' }).waitFor();
    const status = page.locator('.login-form [role=status]');
    await status.waitFor();
    allow(refusedBy(401, '/api/v1/'));
    return { message: await status.textContent(), token: await storedToken(page), path: new URL(page.url()).pathname };
  },

  async overview({ page }, args) {
    await page.goto('/ui/');
    await page.locator('#count-agents').waitFor();
    await page.locator('table.services tbody tr').first().waitFor();
    await screenshot(page, args.out, 'overview');
    const count = (id) => page.locator(`#${id}`).textContent();
    return {
      agents: await count('count-agents'),
      agentsDetail: await page.locator('.count-detail').first().textContent(),
      firing: await count('count-alerts'),
      services: await count('count-services'),
      serviceRows: await page.locator('table.services tbody tr').evaluateAll((rows) => rows.map((r) => ({
        name: r.querySelector('th').textContent,
        links: [...r.querySelectorAll('a')].map((a) => a.getAttribute('href')),
      }))),
    };
  },

  // From the search to the waterfall, then the detail of one span.
  async trace({ page }, args) {
    await page.goto(`/ui/traces?service=${encodeURIComponent(args.service)}&from=3h`);
    const link = page.getByRole('link', { name: args.rootOperation });
    await link.waitFor();
    await screenshot(page, args.out, 'traces');
    const searchRow = await link.locator('xpath=ancestor::tr').evaluate((tr) => [...tr.cells].map((c) => c.textContent.trim()));
    await link.click();
    const spans = page.locator('ol.spans[data-drawn]');
    await spans.waitFor();
    const rows = await page.locator('ol.spans > li').evaluateAll((items) => items.map((li) => ({
      id: li.dataset.spanId, depth: Number(li.dataset.depth), error: li.classList.contains('error'),
      label: li.querySelector('.span-label').textContent.trim(),
    })));
    await screenshot(page, args.out, 'trace');
    await page.locator(`li[data-span-id="${args.openSpan}"] .span-label`).click();
    const detail = page.locator('.span-detail');
    await detail.waitFor();
    await screenshot(page, args.out, 'trace-span');
    return {
      path: new URL(page.url()).pathname,
      searchRow,
      rows,
      detail: {
        title: await detail.locator('h2').textContent(),
        facts: await detail.locator('.facts').evaluate((dl) => Object.fromEntries(
          [...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent.trim()]))),
        attributes: await detail.locator(':scope > table.attributes tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent])),
        events: await detail.locator('ol.events > li > strong').allTextContents(),
      },
      logsLink: await page.getByRole('link', { name: 'Logs of this trace' }).getAttribute('href'),
    };
  },

  // A search with the text marked; then "Follow" on a long list scrolled down: new lines
  // arrive on top and the line in view stays where it was.
  async logs({ page }, args) {
    await page.goto(`/ui/logs?service=${encodeURIComponent(args.service)}&q=${encodeURIComponent(args.q)}`);
    const found = page.locator('ol.log-lines > li');
    await found.first().waitFor();
    await screenshot(page, args.out, 'logs');
    const search = {
      messages: await page.locator('ol.log-lines .log-message').allTextContents(),
      marks: await page.locator('ol.log-lines mark').allTextContents(),
    };

    await page.goto(`/ui/logs?service=${encodeURIComponent(args.followService)}&limit=1000`);
    await page.locator(`ol.log-lines[data-count="${args.followCount}"]`).waitFor();
    const scroller = page.locator('.log-scroll');
    const anchor = () => scroller.evaluate((el) => {
      const top = el.getBoundingClientRect().top;
      const row = [...el.querySelectorAll('ol.log-lines > li')].find((li) => li.getBoundingClientRect().top >= top + 30);
      return { text: row.querySelector('.log-message').textContent, offset: row.getBoundingClientRect().top - top, scrollTop: el.scrollTop };
    });
    await scroller.evaluate((el) => { el.scrollTop = Math.floor(el.scrollHeight / 2); });
    const before = await anchor();
    await page.getByRole('switch', { name: 'Follow' }).check();
    const posted = args.newMessages.map((m) => logLine(args.followService, m));
    const status = await post(args, '/api/v1/ingest/logs', { logs: posted }, args.token);
    await page.locator(`ol.log-lines[data-count="${args.followCount + posted.length}"]`).waitFor({ timeout: 10000 });
    const after = await anchor();
    await screenshot(page, args.out, 'logs-follow');
    return {
      search,
      status,
      before,
      after,
      top: await page.locator('ol.log-lines .log-message').evaluateAll((cells, n) => cells.slice(0, n).map((c) => c.textContent), posted.length),
    };
  },

  async metrics({ page }, args) {
    await page.goto(`/ui/metrics?service=${encodeURIComponent(args.service)}&name=${encodeURIComponent(args.name)}&from=2h`);
    const chart = page.locator('.chart[data-drawn]');
    await chart.waitFor();
    const painted = await page.locator('.chart canvas').evaluate((canvas) => {
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let n = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) n += 1;
      return n;
    });
    const over = await page.locator('.chart .u-over').boundingBox();
    await page.mouse.move(over.x + over.width / 2, over.y + over.height / 2);
    const readout = page.locator('.readout output');
    await page.waitForFunction((el) => el.value !== '', await readout.elementHandle());
    await screenshot(page, args.out, 'metrics');
    return {
      points: Number(await chart.getAttribute('data-points')),
      painted,
      readout: await readout.textContent(),
      axes: await page.locator('.chart .u-axis').count(),
    };
  },

  // A key made in the page works for ingestion until it is deleted in the page.
  async apiKey({ page }, args) {
    await page.goto('/ui/keys');
    await page.getByLabel('Name of the new key').fill(args.name);
    await page.getByRole('button', { name: 'Create key' }).click();
    const shown = page.locator('#new-key-value');
    await shown.waitFor();
    const key = await shown.inputValue();
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.getByRole('status').filter({ hasText: 'Copied' }).waitFor();
    const clipboard = await page.evaluate(() => navigator.clipboard.readText());
    await page.locator('table.keys').getByRole('row', { name: new RegExp(args.name) }).waitFor();
    await screenshot(page, args.out, 'keys');
    const body = { logs: [logLine('ui-keys', 'sent with a key made in the page')] };
    const withKey = await post(args, '/api/v1/ingest/logs', body, key);

    await page.getByRole('button', { name: `Delete ${args.name}` }).click();
    await page.getByRole('button', { name: `Confirm deleting ${args.name}` }).click();
    await page.locator('table.keys').getByRole('row', { name: new RegExp(args.name) }).waitFor({ state: 'detached' });
    const afterDelete = await post(args, '/api/v1/ingest/logs', body, key);
    return { key, clipboard, withKey, afterDelete };
  },

  async alerts({ page }, args) {
    await page.goto('/ui/alerts?status=firing');
    const row = page.getByRole('row', { name: new RegExp(args.name) });
    await row.waitFor();
    await screenshot(page, args.out, 'alerts');
    await page.getByRole('button', { name: `Resolve ${args.name}` }).click();
    await row.waitFor({ state: 'detached' });
    await page.getByLabel('Status').selectOption('resolved');
    await row.waitFor();
    return { resolvedRow: await row.evaluate((tr) => [...tr.cells].map((c) => c.textContent.trim())) };
  },

  async agents({ page }, args) {
    await page.goto('/ui/agents');
    await page.locator('table.agents tbody tr').first().waitFor();
    await screenshot(page, args.out, 'agents');
    return {
      rows: await page.locator('table.agents tbody tr').evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent.trim()))),
    };
  },

  // Every page at a phone's width: nothing wider than the screen (tables scroll in their own
  // box), and one screenshot each.
  async phone({ page }, args) {
    const widths = {};
    for (const [name, path, ready] of args.pages) {
      await page.goto(path);
      await page.locator(ready).first().waitFor();
      await page.waitForLoadState('networkidle');
      widths[name] = await page.evaluate(() => document.documentElement.scrollWidth);
      await screenshot(page, args.out, `phone-${name}`);
    }
    return { widths, viewport: PHONE.width };
  },
};

async function main() {
  const [name, json] = process.argv.slice(2);
  const scenario = scenarios[name];
  if (!scenario) throw new Error(`unknown scenario ${name}; known: ${Object.keys(scenarios).join(', ')}`);
  const args = JSON.parse(json || '{}');
  const browser = await launch();
  try {
    const opened = await openPage(browser, {
      baseUrl: args.url,
      token: args.session,
      viewport: name === 'phone' ? PHONE : undefined,
      permissions: name === 'apiKey' ? ['clipboard-read', 'clipboard-write'] : [],
    });
    const allowed = [];
    opened.allow = (pattern) => allowed.push(pattern);
    let result;
    try {
      result = await scenario(opened, args);
    } catch (e) {
      await screenshot(opened.page, args.out, `${name}-failed`).catch(() => {});
      throw e;
    }
    checkProblems(opened.problems, allowed);
    process.stdout.write(`${JSON.stringify(result)}\n`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
