#!/usr/bin/env node
// netbill's HTML report (-H) in headless chromium, against netbill -o csv
// and -s of the same input.
//
//   report_check.mjs NETBILL MKFLOW [SEED]
//
// For each kind of scenario (scenario.mjs: plain names; every hostile
// name; IPv6 supernets with commitments; a month not over yet; a name too
// long to escape into a file name), made from SEED (default 1), it runs
// netbill -H and opens index.html, and checks:
// - the page is quiet and closed: no console error, no page error, no
//   dialog ever, no request for anything but the report's own files;
// - names stay text: the name cells hold one link and no other element, the
//   page has the scripts of the plain scenario's page and no more, no
//   attribute anywhere carries a name's script;
// - the table is the CSV: the columns in its order, one row per CSV row in
//   its order, each name as the CSV has it (bytes of no valid UTF-8 and
//   control bytes as %XX), each figure's data-v its field, its text and
//   tooltip the same value, the foot the column sums (BigInt: commitments
//   pass 2^53), the projection where the period is not over;
// - each sortable header sorts stably, numbers descending first then
//   ascending, names ascending first, by the CSV's values as BigInt;
// - the filter hides exactly the rows whose shown name lacks the text;
// then follows the links of a few names (every hostile one) to their
// statements: the file exists, its figures are the CSV's, its busiest
// intervals the series' ten largest (ties earliest first), it prints on one
// A4 page and one Letter page with its navigation hidden; and screenshots
// of an index and a statement are not blank.
//
// Each failure is printed with the scenario, page, row and column, and what
// was expected against what was found; the scenarios stay in their
// temporary directory then. Exit status 0 when every check passed, 1
// otherwise, 2 for a wrong call.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';
import { decodePng, inkOf } from './png.mjs';
import { KINDS, HOSTILE_NAMES, LONG_NAME, makeScenario, runNetbill, shownName, statementFile } from './scenario.mjs';

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
// The longest name a file system takes in one directory entry.
const NAME_MAX = 255;
// A figure's text rounds it to a few digits: within this share of it.
const SHOWN_TOLERANCE = 0.01;
// Where a numeric column is empty (no commitment): below every number, so
// first when ascending and last when descending.
const EMPTY_KEY = null;

if (process.argv.length < 4 || process.argv.length > 5) {
  console.error('usage: report_check.mjs NETBILL MKFLOW [SEED]');
  process.exit(2);
}
const [netbill, mkflow] = process.argv.slice(2, 4).map((p) => path.resolve(p));
const seed = Number(process.argv[4] ?? 1);

let failures = 0;
// fail(where, what): one failed check, said at once.
function fail(where, what) {
  failures++;
  console.log(`FAIL ${where}: ${what}`);
}
const show = (x) => JSON.stringify(x);
// A URL for a message, its escapes undone where they are UTF-8.
const readable = (url) => {
  try {
    return decodeURIComponent(url);
  } catch {
    return url;
  }
};

// The column's unit as the page shows it, from the CSV's column name.
function unitOf(col) {
  if (col.endsWith('_bps')) return 'bit/s';
  if (col.startsWith('bytes') || col === 'projected_bytes') return 'B';
  return '';  // a count of intervals
}
const SI = { '': 1, k: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15, E: 1e18 };

// checkFigure(where, col, v, text, title): a numeric cell's shown text and
// tooltip against its exact value v (a string of digits, or '').
function checkFigure(where, col, v, text, title) {
  const unit = unitOf(col);
  if (v === '') {
    if (/\d/.test(text)) fail(where, `an empty figure is shown as ${show(text)}`);
    return;
  }
  if (unit) {
    const m = /^(\d+(?:\.\d+)?)\s?([kMGTPE]?)(B|bit\/s)$/.exec(text.trim());
    if (!m || m[3] !== unit) {
      fail(where, `shown as ${show(text)}, not a number with an SI prefix and ${unit}`);
    } else {
      const shown = Number(m[1]) * SI[m[2]], exact = Number(v);
      if (Math.abs(shown - exact) > Math.max(SHOWN_TOLERANCE * exact, 0.5)) {
        fail(where, `shown as ${show(text)}, far from the exact ${v}`);
      }
    }
  } else if (text.replace(/[^\d]/g, '') !== v) {
    fail(where, `shown as ${show(text)}, expected the count ${v}`);
  }
  // The tooltip (the index's figures have one): the exact value in groups
  // of three digits, with the unit.
  if (title === undefined) return;
  const groups = [];
  for (let i = v.length; i > 0; i -= 3) groups.unshift(v.slice(Math.max(0, i - 3), i));
  const grouped = new RegExp(`(^|[^\\d])${groups.join('[,.\\u00a0\\u202f\\u2009 \']')}([^\\d]|$)`);
  if (!grouped.test(title ?? '') || (unit && !(title ?? '').includes(unit))) {
    fail(where, `tooltip ${show(title)}: expected ${v} grouped in threes, with ${unit || 'no unit'}`);
  }
}

// A page with its guards: every console error, page error, dialog and
// request outside the report is a failure of the page it happened on.
async function guardedPage(browser, report, label) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const where = () => `${label()} (${readable(page.url())})`;
  const inside = pathToFileURL(report).href + '/';
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    const url = req.url();
    if (url.startsWith(inside) || url.startsWith('data:') || url === 'about:blank') {
      req.continue();
      return;
    }
    fail(where(), `a request outside the report: ${url.slice(0, 200)}`);
    req.abort();
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') fail(where(), `console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => fail(where(), `page error: ${err.message}`));
  page.on('dialog', async (dialog) => {
    fail(where(), `a dialog opened (${dialog.type()}): ${show(dialog.message())}`);
    await dialog.dismiss();
  });
  return page;
}

// What the index shows, read in the page.
function readIndex() {
  const table = document.getElementById('bills');
  const cellOf = (td) => ({
    v: td.getAttribute('data-v'), text: td.textContent.trim(), title: td.getAttribute('title'),
  });
  const rows = table ? [...table.tBodies[0].rows] : [];
  return {
    period: document.getElementById('period')?.textContent ?? null,
    soFar: document.getElementById('so-far')?.textContent ?? null,
    filterType: document.getElementById('filter')?.getAttribute('type') ?? null,
    shown: document.getElementById('shown')?.textContent ?? null,
    headers: table ? [...table.tHead.rows[0].cells].map((th) => th.getAttribute('data-col')) : [],
    rows: rows.map((tr) => {
      const name = tr.cells[0];
      const link = name?.querySelector('a');
      return {
        cells: tr.cells.length,
        nameClass: name?.className,
        nameElements: name ? name.querySelectorAll('*').length : 0,
        href: link?.getAttribute('href') ?? null,
        linkAttributes: link ? link.getAttributeNames() : [],
        name: link?.textContent ?? null,
        figures: [...tr.cells].slice(1, -1).map(cellOf),
        ratesClass: tr.cells[tr.cells.length - 1]?.className,
        sparkline: (() => {
          const svg = tr.cells[tr.cells.length - 1]?.querySelector('svg');
          if (!svg) return null;
          const box = svg.getBBox();
          return { width: box.width, height: box.height };
        })(),
        hidden: tr.hidden,
      };
    }),
    foot: table?.tFoot ? [...table.tFoot.rows[0].cells].map(cellOf) : null,
    footRows: table?.tFoot ? table.tFoot.rows.length : 0,
  };
}

// What any page holds that a name may have injected: its scripts, event
// handler attributes, and any attribute that holds a name's alert.
function readInjection() {
  const handlers = [];
  for (const el of document.querySelectorAll('*')) {
    for (const a of el.getAttributeNames()) {
      const value = el.getAttribute(a);
      if (/^on/i.test(a) || /alert\(/.test(value)) handlers.push(`<${el.tagName.toLowerCase()} ${a}=${JSON.stringify(value)}>`);
    }
  }
  return {
    scripts: [...document.scripts].map((s) => s.parentElement.tagName.toLowerCase() + ':' + s.text.length),
    handlers,
    strays: [...document.querySelectorAll('img, iframe, object, embed, link[rel=stylesheet], base')].map((e) => e.outerHTML),
  };
}

// injection(where, page, reference): the page's scripts count against the
// plain scenario's page of the same kind; no handler or foreign element.
async function checkInjection(where, page, reference) {
  const got = await page.evaluate(readInjection);
  if (reference && got.scripts.length !== reference.scripts.length) {
    fail(where, `${got.scripts.length} scripts (${got.scripts.join(', ')}); a page of plain names has ` +
      `${reference.scripts.length}`);
  }
  for (const h of got.handlers) fail(where, `an attribute that runs or holds script: ${h.slice(0, 200)}`);
  for (const s of got.strays) fail(where, `an element that a self-contained page has no use for: ${s.slice(0, 200)}`);
  return got;
}

const indexOf = (s) => path.join(s.bill.report, 'index.html');
// The href the index holds for a name.
const hrefOf = (name) => 'customer/' + statementFile(name).replace(/%/g, '%25');
// The order's key of a row for a column: BigInt of the CSV's field.
const bigOrEmpty = (v) => (v === '' ? EMPTY_KEY : BigInt(v));

// The rows' stable order by keys: numbers (BigInt, EMPTY_KEY below all)
// or, for names, the CSV's order (bytewise).
function sortedOrder(order, key, descending) {
  const cmp = (a, b) => {
    const x = key(a), y = key(b);
    if (x === y) return 0;
    if (x === EMPTY_KEY) return -1;
    if (y === EMPTY_KEY) return 1;
    return x < y ? -1 : x > y ? 1 : 0;
  };
  return order.map((r, i) => [r, i]).sort(([a, i], [b, j]) => (descending ? cmp(b, a) : cmp(a, b)) || i - j)
    .map(([r]) => r);
}

async function checkIndex(browser, s, references) {
  const { csv } = s.bill;
  const label = `[${s.kind}, seed ${s.seed}] index.html`;
  const page = await guardedPage(browser, s.bill.report, () => label);
  await page.goto(pathToFileURL(indexOf(s)).href, { waitUntil: 'load' });
  const injection = await checkInjection(label, page, references.index);
  if (s.kind === 'plain') references.index = injection;

  const idx = await page.evaluate(readIndex);
  if (!idx.period?.trim()) fail(label, 'no <p id="period"> with text');
  if (s.soFar && !/so far/i.test(idx.soFar ?? '')) fail(label, `the period is not over: <p id="so-far"> says ${show(idx.soFar)}, expected "so far, up to ..."`);
  if (!s.soFar && idx.soFar !== null) fail(label, `the period is over, yet <p id="so-far"> says ${show(idx.soFar)}`);
  if (idx.filterType !== 'search') fail(label, `<input id="filter"> has type ${show(idx.filterType)}, expected "search"`);

  // The columns: the CSV's, the projection when not over, the sparkline.
  const numeric = csv.header.slice(1).concat(s.soFar ? ['projected_bytes'] : []);
  const expectHeaders = ['customer', ...numeric, 'rates'];
  if (show(idx.headers) !== show(expectHeaders)) {
    fail(label, `header columns ${show(idx.headers)}, expected ${show(expectHeaders)}`);
    await page.close();
    return;
  }
  if (idx.rows.length !== csv.rows.length) {
    fail(label, `${idx.rows.length} rows, the CSV has ${csv.rows.length}`);
    await page.close();
    return;
  }
  // The rows, in the CSV's order.
  const projected = [];
  csv.rows.forEach((fields, i) => {
    const row = idx.rows[i], name = fields[0];
    const where = `${label} row ${i + 1} (${show(shownName(name))})`;
    if (row.cells !== expectHeaders.length) fail(where, `${row.cells} cells, expected ${expectHeaders.length}`);
    if (row.nameClass !== 'name') fail(where, `the first cell's class is ${show(row.nameClass)}, expected "name"`);
    if (row.nameElements !== 1) fail(where, `the name cell holds ${row.nameElements} elements, expected one link`);
    if (row.name !== shownName(name)) fail(where, `name shown as ${show(row.name)}, expected ${show(shownName(name))}`);
    const file = statementFile(name);
    // A name whose escaped file name is too long for a directory entry
    // cannot have it: its link is checked by following it.
    if (Buffer.byteLength(file) <= NAME_MAX && row.href !== hrefOf(name)) {
      fail(where, `link ${show(row.href)}, expected ${show(hrefOf(name))}`);
    }
    numeric.forEach((col, j) => {
      const cell = row.figures[j], at = `${where} column ${col}`;
      if (!cell) return fail(at, 'no cell');
      if (col === 'projected_bytes') {
        projected.push(cell.v);
        const sofar = BigInt(fields[1].toString()) + BigInt(fields[2].toString());
        if (!/^\d+$/.test(cell.v ?? '') || BigInt(cell.v) < sofar) {
          fail(at, `data-v ${show(cell.v)}: expected a whole number of bytes, at least the ${sofar} so far`);
        }
      } else if (cell.v !== fields[j + 1].toString()) {
        return fail(at, `data-v ${show(cell.v)}, the CSV has ${show(fields[j + 1].toString())}`);
      }
      checkFigure(at, col, cell.v ?? '', cell.text, cell.title);
    });
    if (row.ratesClass !== 'rates' || !row.sparkline) fail(where, 'the last cell is no td.rates with an svg');
    if (row.hidden) fail(where, 'hidden before any filter');
  });
  const withTraffic = idx.rows.find((r, i) => csv.rows[i][1].toString() !== '0' && r.sparkline);
  if (withTraffic && !(withTraffic.sparkline.width > 0 && withTraffic.sparkline.height > 0)) {
    fail(label, `the sparkline of a customer with traffic draws nothing (bounding box ${show(withTraffic.sparkline)})`);
  }

  // The foot: the count, then each column's sum.
  if (!idx.foot || idx.footRows !== 1) {
    fail(label, `the table's foot has ${idx.footRows} rows, expected 1`);
  } else {
    // The count may be grouped in threes, as figures are.
    const count = /^([\d,.\u00a0\u202f\u2009 ]+) customers?$/.exec(idx.foot[0]?.text ?? '');
    if (!count || count[1].replace(/\D/g, '') !== String(csv.rows.length)) {
      fail(label, `foot's first cell ${show(idx.foot[0]?.text)}, expected "${csv.rows.length} customers"`);
    }
    numeric.forEach((col, j) => {
      const values = col === 'projected_bytes' ? projected : csv.rows.map((f) => f[j + 1].toString());
      const sum = values.filter((v) => v !== '').reduce((a, v) => a + BigInt(v), 0n).toString();
      const cell = idx.foot[j + 1], at = `${label} foot column ${col}`;
      if (cell?.v !== sum) fail(at, `data-v ${show(cell?.v)}, expected the sum ${sum}`);
      else checkFigure(at, col, sum, cell.text, cell.title);
    });
  }

  s.projected = projected;
  s.checked.rows = csv.rows.length;
  await checkSorting(page, s, label, numeric, projected);
  await checkFilter(page, s, label);
  await checkScreenshot(browser, page, label);
  return page;
}

// Each sortable header twice, each order against the CSV's values sorted
// stably from the order before the click.
async function checkSorting(page, s, label, numeric, projected) {
  const { csv } = s.bill;
  const rowOf = new Map(csv.rows.map((f, i) => [i, f]));
  // A row is known by its link, which is one per name.
  const readOrder = () => page.evaluate(() => [...document.querySelectorAll('#bills tbody tr')]
    .map((tr) => tr.cells[0].querySelector('a').getAttribute('href')));
  const initial = await readOrder();
  const indexOfHref = new Map(initial.map((h, i) => [h, i]));
  const name = (i) => show(shownName(rowOf.get(i)[0]));
  let order = initial.map((h) => indexOfHref.get(h));
  for (const col of ['customer', ...numeric]) {
    const j = numeric.indexOf(col);
    const key = col === 'customer' ? (i) => BigInt(i)  // the CSV's order is the names' order
      : col === 'projected_bytes' ? (i) => bigOrEmpty(projected[i])
        : (i) => bigOrEmpty(rowOf.get(i)[j + 1].toString());
    const directions = col === 'customer' ? ['ascending', 'descending'] : ['descending', 'ascending'];
    for (const direction of directions) {
      await page.click(`#bills thead th[data-col="${col}"]`);
      const got = (await readOrder()).map((h) => indexOfHref.get(h));
      const expected = sortedOrder(order, key, direction === 'descending');
      const where = `${label} after clicking ${col} for ${direction}`;
      const k = expected.findIndex((r, n) => r !== got[n]);
      if (k >= 0) {
        const v = (i) => (i === undefined ? 'none' : `${name(i)} (${key(i) ?? 'empty'})`);
        fail(where, `row ${k + 1} is ${v(got[k])}, expected ${v(expected[k])}`);
      }
      const aria = await page.$eval(`#bills thead th[data-col="${col}"]`, (th) => th.getAttribute('aria-sort'));
      if (aria !== direction) fail(where, `aria-sort is ${show(aria)}, expected ${show(direction)}`);
      order = got.includes(undefined) ? order : got;
    }
    s.checked.sorts++;
  }
  // The rates column sorts nothing.
  const before = await readOrder();
  await page.click('#bills thead th[data-col="rates"]');
  if (show(await readOrder()) !== show(before)) fail(label, 'clicking the rates header re-ordered the rows');
}

// Texts typed into the filter, each against every row's shown name.
async function checkFilter(page, s, label) {
  const { csv } = s.bill;
  const texts = ['acme', 'ACME', '<', '&', '%', '"', "'", '\u00f1z', '\u{1f680}', 'no such name', 'cust', ''];
  const byHref = new Map(csv.rows.map((f) => [hrefOf(f[0]), shownName(f[0])]));
  for (const text of texts) {
    await page.click('#filter', { clickCount: 3 });
    await page.keyboard.press('Backspace');
    if (text) await page.type('#filter', text);
    const got = await page.evaluate(() => ({
      rows: [...document.querySelectorAll('#bills tbody tr')].map((tr) => ({
        href: tr.cells[0].querySelector('a').getAttribute('href'), name: tr.cells[0].textContent, hidden: tr.hidden,
      })),
      shown: document.getElementById('shown')?.textContent ?? '',
    }));
    const where = `${label} filter ${show(text)}`;
    s.checked.filters++;
    let visible = 0;
    for (const row of got.rows) {
      const name = byHref.get(row.href) ?? row.name;
      const keep = name.toLowerCase().includes(text.toLowerCase());
      if (keep) visible++;
      if (row.hidden === keep) fail(where, `row ${show(name)} is ${row.hidden ? 'hidden' : 'shown'}`);
    }
    if (!new RegExp(`(^|\\D)${visible}(\\D|$)`).test(got.shown)) {
      fail(where, `<span id="shown"> says ${show(got.shown)}, expected ${visible} rows shown`);
    }
  }
}

// A screenshot against one of about:blank's: drawn, not blank.
async function checkScreenshot(browser, page, label) {
  const blank = await browser.newPage();
  await blank.setViewport(page.viewport());
  await blank.goto('about:blank');
  const empty = inkOf(decodePng(Buffer.from(await blank.screenshot({ type: 'png' }))));
  await blank.close();
  const shot = inkOf(decodePng(Buffer.from(await page.screenshot({ type: 'png' }))));
  if (shot.colours < 8 || shot.inked < 0.005 || shot.colours <= empty.colours) {
    fail(label, `the screenshot looks blank: ${shot.colours} colours, ${(shot.inked * 100).toFixed(2)}% of ` +
      `pixels inked (about:blank: ${empty.colours} colours)`);
  }
}

// pages(pdf): how many pages pdfinfo counts.
function pdfPages(file) {
  const info = execFileSync('pdfinfo', [file]).toString();
  return Number(/^Pages:\s+(\d+)/m.exec(info)?.[1]);
}

// The busiest intervals of one customer from the series: by bytes in + out,
// ties earliest first, only intervals with traffic, ten at most.
function busiestOf(series, name) {
  return series.rows.filter((f) => f[0].equals(name))
    .map((f) => ({ start: BigInt(f[1].toString()), in: BigInt(f[2].toString()), out: BigInt(f[3].toString()) }))
    .filter((r) => r.in + r.out > 0n)
    .sort((a, b) => (a.in + a.out === b.in + b.out ? (a.start < b.start ? -1 : 1) : a.in + a.out > b.in + b.out ? -1 : 1))
    .slice(0, 10);
}

function readStatement() {
  const figures = {};
  for (const tr of document.querySelectorAll('#figures tr[data-col]')) {
    const td = tr.querySelector('td');
    figures[tr.getAttribute('data-col')] = {
      v: td?.getAttribute('data-v'), text: td?.textContent.trim(), title: td?.getAttribute('title'),
    };
  }
  const busiest = document.getElementById('busiest');
  const graph = document.querySelector('figure.graph svg');
  const box = graph?.getBBox();
  return {
    h1: document.querySelector('h1')?.textContent ?? null,
    h1Elements: document.querySelector('h1')?.children.length ?? 0,
    period: document.getElementById('period')?.textContent ?? null,
    soFar: document.getElementById('so-far')?.textContent ?? null,
    back: document.querySelector('nav a')?.href ?? null,
    figures,
    figureRows: document.querySelectorAll('#figures tr').length,
    // Its rows of figures (a note such as "no traffic" holds none).
    busiest: busiest ? [...busiest.querySelectorAll('tr')].filter((tr) => tr.querySelector('td[data-v]'))
      .map((tr) => [tr.cells[0].textContent, ...[...tr.cells].slice(1).map((td) => td.getAttribute('data-v'))]) : null,
    graph: box ? { width: box.width, height: box.height } : null,
  };
}

// Follows the link of each chosen name from the index to its statement.
async function checkStatements(browser, page, s, chosen, references, pdfFor, screenshotOf) {
  for (const i of chosen) {
    const label = `[${s.kind}, seed ${s.seed}] statement of ${show(shownName(s.bill.csv.rows[i][0]))}`;
    try {
      await checkStatement(browser, page, s, i, label, references, pdfFor.has(i), screenshotOf === i);
    } catch (e) {
      fail(label, `the check stopped: ${e.stack}`);
    }
  }
}

// One statement, reached as a reader reaches it: the index loaded, a click
// on the visible part of the name's link (a long name is cut off by its
// cell), the page it leads to.
async function checkStatement(browser, index, s, i, label, references, printed, screenshot) {
  const { csv, series, report } = s.bill;
  const numeric = csv.header.slice(1);
  const fields = csv.rows[i], name = fields[0];
  await index.goto(pathToFileURL(indexOf(s)).href, { waitUntil: 'load' });
  const point = await index.evaluate((text) => {
    const a = [...document.querySelectorAll('#bills tbody tr td.name a')].find((e) => e.textContent === text);
    if (!a) return null;
    a.scrollIntoView({ block: 'center' });
    const link = a.getBoundingClientRect(), cell = a.parentElement.getBoundingClientRect();
    const left = Math.max(link.left, cell.left), right = Math.min(link.right, cell.right);
    return { x: (left + right) / 2, y: (link.top + link.bottom) / 2 };
  }, shownName(name));
  if (!point) {
    fail(label, 'no link to it in the index');
    return;
  }
  await Promise.all([index.waitForNavigation({ waitUntil: 'load' }), index.mouse.click(point.x, point.y)]);
  const file = index.url().startsWith('file:') ? fileURLToPath(index.url()) : index.url();
  if (path.dirname(file) !== path.join(report, 'customer') || !fs.existsSync(file)) {
    fail(label, `the link leads to ${show(readable(file))}, no statement in ${report}/customer`);
    return;
  }
  s.checked.statements++;
  if (Buffer.byteLength(statementFile(name)) <= NAME_MAX && path.basename(file) !== statementFile(name)) {
    fail(label, `the statement is ${show(path.basename(file))}, expected ${show(statementFile(name))}`);
  }
  const injection = await checkInjection(label, index, references.statement);
  if (s.kind === 'plain' && !references.statement) references.statement = injection;

  const st = await index.evaluate(readStatement);
  if (st.h1 !== shownName(name) || st.h1Elements !== 0) {
    fail(label, `<h1> ${show(st.h1)} with ${st.h1Elements} elements, expected the text ${show(shownName(name))}`);
  }
  if (!st.period?.trim()) fail(label, 'no <p id="period"> with text');
  if (s.soFar !== /so far/i.test(st.soFar ?? '')) fail(label, `<p id="so-far"> ${show(st.soFar)} where the period is ${s.soFar ? 'not ' : ''}over`);
  if (st.back !== pathToFileURL(path.join(report, 'index.html')).href) fail(label, `<nav>'s link goes to ${show(st.back)}, not ../index.html`);
  const want = Object.fromEntries(numeric.map((c, j) => [c, fields[j + 1].toString()]));
  want.bytes_total = (BigInt(want.bytes_in) + BigInt(want.bytes_out)).toString();
  for (const [col, v] of Object.entries(want)) {
    const got = st.figures[col];
    if (got?.v !== v) fail(`${label} figure ${col}`, `data-v ${show(got?.v)}, the CSV has ${show(v)}`);
    else checkFigure(`${label} figure ${col}`, col, v, got.text, undefined);
  }
  // Where the period is not over, the projection, as the index has it.
  if (s.soFar) want.projected_bytes = s.projected[i];
  for (const col of Object.keys(st.figures)) if (!(col in want)) fail(label, `a figure ${show(col)} that the CSV has not`);
  if (!st.graph || !(st.graph.width > 0 && st.graph.height > 0)) fail(label, `no graph drawn in figure.graph (${show(st.graph)})`);

  // The busiest intervals against the series.
  const expected = busiestOf(series, name);
  if (!st.busiest) {
    fail(label, 'no <table id="busiest">');
  } else {
    if (st.busiest.length !== expected.length) {
      fail(label, `${st.busiest.length} busiest intervals, the series has ${expected.length} to show`);
    }
    expected.forEach((e, k) => {
      const row = st.busiest[k];
      if (!row) return;
      const rate = (b) => ((8n * b) / BigInt(s.interval)).toString();
      const want5 = [e.in.toString(), e.out.toString(), rate(e.in), rate(e.out)];
      const got = row.slice(1, 5);
      // The start in local time, which is UTC here: ties come earliest
      // first, and only the start tells tied rows apart.
      const start = new Date(Number(e.start) * 1000).toISOString().replace('T', ' ').slice(0, 16);
      if (row.length !== 5 || show(got) !== show(want5) || !row[0].includes(start)) {
        fail(`${label} busiest row ${k + 1}`, `start, in, out, rate in, rate out ${show(row)}, expected ` +
          `${show([start, ...want5])}`);
      }
    });
  }

  // Printed: the navigation hidden, one page of A4 and one of Letter.
  await index.emulateMediaType('print');
  const navShown = await index.evaluate(() => {
    const nav = document.querySelector('nav');
    return nav ? getComputedStyle(nav).display !== 'none' && getComputedStyle(nav).visibility !== 'hidden' : null;
  });
  await index.emulateMediaType(null);
  if (navShown !== false) fail(label, navShown === null ? 'no <nav>' : '<nav> is printed');
  if (printed) {
    for (const format of ['A4', 'Letter']) {
      const pdf = path.join(s.dir, `statement-${i}-${format}.pdf`);
      await index.pdf({ path: pdf, format });
      const pages = pdfPages(pdf);
      s.checked.pdfs++;
      if (pages !== 1) fail(label, `prints on ${pages} ${format} pages, expected 1 (${pdf})`);
    }
  }
  if (screenshot) await checkScreenshot(browser, index, label);
}

// The index of one scenario, then the statements of every hostile name and
// of the first two rows; the longest name's and the last one's printed
// (their tables are the widest), the longest name's screenshot taken.
async function checkScenario(browser, s, references) {
  const index = await checkIndex(browser, s, references);
  if (!index) return;
  const rows = s.bill.csv.rows;
  const hostile = new Set([...HOSTILE_NAMES, LONG_NAME].map((n) => n.toString('latin1')));
  const chosen = rows.map((f, i) => i).filter((i) => hostile.has(rows[i][0].toString('latin1')) || i < 2);
  const longest = chosen.reduce((a, i) => (rows[i][0].length > rows[a][0].length ? i : a), chosen[0]);
  await index.goto(pathToFileURL(indexOf(s)).href, { waitUntil: 'load' });
  await checkStatements(browser, index, s, chosen, references, new Set([longest, chosen[chosen.length - 1]]), longest);
  await index.close();
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'report-browser-'));
const browser = await puppeteer.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
});
const references = {};
try {
  for (const [k, kind] of KINDS.entries()) {
    const s = makeScenario(kind, seed * 100 + k, path.join(tmp, kind), mkflow);
    try {
      s.bill = runNetbill(netbill, s);
    } catch (e) {
      fail(`[${kind}, seed ${s.seed}]`, e.message);
      continue;
    }
    console.log(`${kind}: ${s.bill.csv.rows.length} rows, netbill ${s.options.join(' ')}`);
    const failedBefore = failures;
    s.checked = { rows: 0, sorts: 0, filters: 0, statements: 0, pdfs: 0 };
    try {
      await checkScenario(browser, s, references);
    } catch (e) {
      fail(`[${kind}, seed ${s.seed}]`, `the check stopped: ${e.stack}`);
    }
    const c = s.checked;
    console.log(`  checked ${c.rows} rows, ${c.sorts} columns sorted both ways, ${c.filters} filters, ` +
      `${c.statements} statements, ${c.pdfs} printed pages`);
    if (failures === failedBefore) fs.rmSync(s.dir, { recursive: true, force: true });
  }
} finally {
  await browser.close();
}
if (failures > 0) {
  console.log(`report_check: ${failures} checks failed; the scenarios are in ${tmp}`);
  process.exit(1);
}
fs.rmSync(tmp, { recursive: true, force: true });
console.log(`report_check: every check passed (seed ${seed}, ${KINDS.length} scenarios)`);
