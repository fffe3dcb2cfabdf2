// The system's Chromium (Debian's chromium package) driven by playwright-core, for the browser
// tests and the ui benchmark: a page whose console errors, uncaught exceptions and refused
// requests are collected, so that a run can fail on any of them.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KELVRA_CHROMIUM || '/usr/bin/chromium';
const TOKEN_KEY = 'kelvra.token';
// The server's policy without 'unsafe-inline' and without remote origins: the page must work
// under it, so the tests put it on every page they load.
const STRICT_CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
  + "font-src 'self' data:; connect-src 'self'";
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

async function launch() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`no Chromium at ${CHROMIUM}: run scripts/setup`);
  return chromium.launch({ executablePath: CHROMIUM, args: ['--disable-dev-shm-usage'] });
}

// A fresh context and page at `baseUrl`. With `token`, the session storage holds it before
// any script of the page runs (as after a sign-in). `strictCsp` replaces the documents'
// Content-Security-Policy by STRICT_CSP.
async function openPage(browser, {
  baseUrl, token, viewport = DESKTOP, strictCsp = true, permissions = [],
}) {
  const context = await browser.newContext({ baseURL: baseUrl, viewport });
  if (permissions.length) await context.grantPermissions(permissions, { origin: baseUrl });
  if (token) {
    await context.addInitScript(([key, value]) => {
      if (!sessionStorage.getItem(key)) sessionStorage.setItem(key, value);
    }, [TOKEN_KEY, token]);
  }
  if (strictCsp) {
    await context.route('**/ui/**', async (route) => {
      if (route.request().resourceType() !== 'document') return route.continue();
      const response = await route.fetch();
      const headers = { ...response.headers(), 'content-security-policy': STRICT_CSP };
      // The body handed over is already decoded.
      delete headers['content-encoding'];
      delete headers['content-length'];
      return route.fulfill({ response, headers, body: await response.body() });
    });
  }
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') {
      problems.push({ text: message.text(), url: message.location().url || '' });
    }
  });
  page.on('pageerror', (error) => problems.push({ text: `uncaught ${error.message}`, url: '' }));
  page.on('requestfailed', (request) => {
    const failure = request.failure()?.errorText || 'failed';
    // A request cancelled by the page itself (a newer search replaced it) is no fault.
    if (failure !== 'net::ERR_ABORTED') problems.push({ text: `${failure}: ${request.url()}`, url: request.url() });
  });
  return { context, page, problems };
}

// Throws on any collected problem not matched by one of `allowed` (regular expressions tested
// against "text url").
function checkProblems(problems, allowed = []) {
  const left = problems.filter((p) => !allowed.some((re) => re.test(`${p.text} ${p.url}`)));
  if (left.length) {
    throw new Error(`the browser reported:\n${left.map((p) => `  ${p.text} ${p.url}`).join('\n')}`);
  }
}

async function screenshot(page, outDir, name) {
  fs.mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });
}

module.exports = {
  DESKTOP, PHONE, STRICT_CSP, TOKEN_KEY, checkProblems, launch, openPage, screenshot,
};
