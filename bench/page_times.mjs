#!/usr/bin/env node
// bench/page_times.mjs: how fast netbill -H's pages are in Debian's
// headless chromium, driven by the browser test's puppeteer-core
// (tests/browser/node_modules). Not a pass/fail test: bench/run prints its
// lines and takes the index's figures into its goals.
//
//   page_times.mjs REPORT_DIR FIGURES [RUNS]
//
// Each figure is the median of RUNS (default 5) after one warm-up:
// - the index's DOMContentLoaded and load events and its first contentful
//   paint, from the performance entries, each load in a fresh tab;
// - a click on the overage column's header (the billable one's without
//   commitments) up to the rows re-ordered and laid out again, clicks
//   alternating between descending and ascending;
// - the filter: a text that leaves a few rows, and clearing it, each up to
//   the rows laid out again;
// - the largest statement's load event.
// FIGURES gets one "NAME VALUE" line per figure in ms, for bench/run.
// Exits 1 when a page fails to load or has no table to sort.

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '..', 'tests', 'browser', 'package.json'));
const puppeteer = (await import(pathToFileURL(require.resolve('puppeteer-core')).href)).default;

if (process.argv.length < 4 || process.argv.length > 5) {
  console.error('usage: page_times.mjs REPORT_DIR FIGURES [RUNS]');
  process.exit(2);
}
const [report, figuresFile] = process.argv.slice(2, 4);
const runs = Number(process.argv[4] ?? 5);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
// measure(f): f's result RUNS times after one warm-up, as their median.
async function measure(f) {
  const values = [];
  for (let r = 0; r <= runs; r++) {
    const v = await f(r);
    if (r > 0) values.push(v);
  }
  return median(values);
}

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu'],
});
const figures = {};
try {
  const index = pathToFileURL(path.join(report, 'index.html')).href;
  // One load in a fresh tab: its navigation and paint entries.
  const load = async (url) => {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 900 });
    const response = await page.goto(url, { waitUntil: 'load' });
    if (!response || !response.ok()) throw new Error(`${url} did not load`);
    // The load event's end is set once its handlers have run.
    await page.waitForFunction(() => performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0);
    const t = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      return { dcl: nav.domContentLoadedEventEnd, load: nav.loadEventEnd, fcp: fcp ? fcp.startTime : NaN };
    });
    await page.close();
    return t;
  };
  const loads = [];
  await measure(async () => {
    const t = await load(index);
    loads.push(t);
    return t.load;
  });
  loads.shift();  // the warm-up
  figures.index_dcl_ms = median(loads.map((t) => t.dcl));
  figures.index_load_ms = median(loads.map((t) => t.load));
  figures.index_fcp_ms = median(loads.map((t) => t.fcp));

  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(index, { waitUntil: 'load' });
  const rows = await page.$$eval('#bills tbody tr', (trs) => trs.length);
  const column = await page.evaluate(() =>
    document.querySelector('#bills thead th[data-col="overage_bps"]') ? 'overage_bps' : 'billable_bps');
  if (!(await page.$(`#bills thead th[data-col="${column}"]`))) throw new Error(`index.html has no ${column} column`);
  // A click, the rows re-ordered and laid out (offsetHeight forces the
  // layout the next frame would make).
  figures.sort_ms = await measure(() => page.$eval(`#bills thead th[data-col="${column}"]`, (th) => {
    const t0 = performance.now();
    th.click();
    void document.body.offsetHeight;
    return performance.now() - t0;
  }));
  // The filter as typing sets it, then cleared.
  const names = await page.$$eval('#bills tbody td.name', (tds) => tds.map((td) => td.textContent));
  const text = names.length ? names[Math.floor(names.length / 2)].slice(0, -1) : 'x';
  const filterTo = (value) => page.$eval('#filter', (input, v) => {
    const t0 = performance.now();
    input.value = v;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    void document.body.offsetHeight;
    return performance.now() - t0;
  }, value);
  const cleared = [];
  figures.filter_ms = await measure(async () => {
    const t = await filterTo(text);
    cleared.push(await filterTo(''));
    return t;
  });
  cleared.shift();
  figures.filter_clear_ms = median(cleared);
  const shown = await page.evaluate((v) => {
    const input = document.getElementById('filter');
    input.value = v;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    return [...document.querySelectorAll('#bills tbody tr')].filter((tr) => !tr.hidden).length;
  }, text);
  await page.close();

  // The largest statement.
  const dir = path.join(report, 'customer');
  const largest = fs.readdirSync(dir).map((f) => ({ f, size: fs.statSync(path.join(dir, f)).size }))
    .sort((a, b) => b.size - a.size)[0];
  figures.statement_load_ms = await measure(async () =>
    (await load(pathToFileURL(path.join(dir, largest.f)).href)).load);

  const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : 'none');
  console.log(`  index      DOMContentLoaded ${ms(figures.index_dcl_ms)}   load ${ms(figures.index_load_ms)}   ` +
    `first contentful paint ${ms(figures.index_fcp_ms)}   (median of ${runs} loads)`);
  console.log(`  sort       ${ms(figures.sort_ms)}   a click on ${column} re-ordering ${rows} rows, up to their layout`);
  console.log(`  filter     ${ms(figures.filter_ms)} to ${JSON.stringify(text)} (${shown} of ${rows} rows shown), ` +
    `${ms(figures.filter_clear_ms)} to clear it`);
  console.log(`  statement  load ${ms(figures.statement_load_ms)}   the largest, ${largest.f} (${largest.size} bytes)`);
} finally {
  await browser.close();
}
fs.writeFileSync(figuresFile, Object.entries(figures).map(([k, v]) => `${k} ${v}\n`).join(''));
