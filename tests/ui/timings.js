// The browser side of the ui benchmark (bench/scenarios/ui.py): `node timings.js ARGS_JSON`
// opens each page of ARGS.pages RUNS times and prints one JSON line of figures.
//
// A page counts as drawn at its own performance mark (the waterfall, the log table and the
// chart each set one once their content is on screen), read as milliseconds since the start
// of the navigation. "cold" runs use a fresh browser context (nothing cached), "warm" ones
// load the page again in the same context (the hashed files come from the cache). Also:
// the bytes the page's own files took over the wire, from the Resource Timing entries.
'use strict';

const { checkProblems, launch, openPage } = require('./browser');

// Milliseconds from the start of the navigation to the page's mark, and from the end of the
// answer of its API request (`api`, a part of its URL) to the mark.
async function drawnAfter(page, { path, ready, mark, api }) {
  await page.goto(path);
  await page.locator(ready).waitFor({ timeout: 30000 });
  return page.evaluate(([name, apiPart]) => {
    const drawn = performance.getEntriesByName(name).pop();
    const data = performance.getEntriesByType('resource').filter((e) => e.name.includes(apiPart)).pop();
    return { total: drawn.startTime, afterData: drawn.startTime - data.responseEnd };
  }, [mark, api]);
}

async function assetBytes(page) {
  return page.evaluate(() => {
    const own = (e) => new URL(e.name).pathname.startsWith('/ui/');
    const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource').filter(own)];
    return {
      files: entries.length,
      encoded: entries.reduce((n, e) => n + e.encodedBodySize, 0),
      decoded: entries.reduce((n, e) => n + e.decodedBodySize, 0),
      transferred: entries.reduce((n, e) => n + e.transferSize, 0),
    };
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function main() {
  const args = JSON.parse(process.argv[2]);
  const browser = await launch();
  const figures = {};
  try {
    for (const target of args.pages) {
      const cold = [];
      const warm = [];
      for (let run = 0; run < args.runs; run += 1) {
        // The real policy: nothing rewritten, so that the cache works as it does for a user.
        const opened = await openPage(browser, { baseUrl: args.url, token: args.token, strictCsp: false });
        cold.push(await drawnAfter(opened.page, target));
        warm.push(await drawnAfter(opened.page, target));
        checkProblems(opened.problems);
        await opened.context.close();
      }
      figures[target.name] = {
        cold: median(cold.map((t) => t.total)),
        coldMax: Math.max(...cold.map((t) => t.total)),
        coldAfterData: median(cold.map((t) => t.afterData)),
        warm: median(warm.map((t) => t.total)),
        warmAfterData: median(warm.map((t) => t.afterData)),
      };
    }
    // The whole UI, as a first visit of the dashboard page loads it.
    const opened = await openPage(browser, { baseUrl: args.url, token: args.token, strictCsp: false });
    await opened.page.goto('/ui/');
    await opened.page.locator('#count-agents').waitFor({ timeout: 30000 });
    await opened.page.waitForLoadState('networkidle');
    figures.assets = await assetBytes(opened.page);
    checkProblems(opened.problems);
  } finally {
    await browser.close();
  }
  process.stdout.write(`${JSON.stringify(figures)}\n`);
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
