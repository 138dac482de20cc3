// The bills the browser test looks at: random scenarios of definitions and
// flows made from a seed, with customer names chosen to break a page that
// writes a name as markup, a file name or a URL without escaping it; netbill
// run on each for its CSV and series (the oracle) and its HTML report (what
// is checked).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// A small seeded generator (mulberry32): the same seed makes the same
// scenario on every machine.
export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),  // lo..hi, both included
    pick: (list) => list[Math.floor(next() * list.length)],
  };
}

const utf8 = (s) => Buffer.from(s, 'utf8');
const bytes = (s) => Buffer.from(s, 'latin1');  // one byte a character, for bytes that are no UTF-8

// Names that a page must show as text: markup, entities, quotes of both
// kinds, the CSV's separator, bytes that are not UTF-8 (a Latin-1 byte, a
// lone 0xff, a lead byte at the end), a control byte, a name that is a URL
// escape already, names that are special as file names, 200 bytes of
// ASCII ending in markup (the longest name custs keeps), names that differ
// only in case (their files must not collide), characters beyond the BMP.
export const HOSTILE_NAMES = [
  utf8('<script>alert(1)</script>'),
  utf8('<img/src=x/onerror=alert(2)>'),
  utf8('a&b'),
  utf8('&lt;b&gt;'),
  utf8('"quoted"'),
  utf8("'single'"),
  utf8('x</td><td>'),
  utf8('a,b'),
  bytes('caf\xe9'),
  bytes('\xff'),
  bytes('bad\xc3'),
  bytes('\x01ctrl'),
  utf8('%41'),
  utf8('..'),
  utf8('index'),
  utf8('L'.repeat(199) + '<'),
  utf8('Acme'),
  utf8('acme'),
  utf8('ACME'),
  utf8('Z\u00fcrich-\u03a9'),
  utf8('\u{1f680}rocket'),
];
// A name of 200 bytes of two-byte characters: escaped byte by byte, its
// file name would be 593 bytes, more than a file system takes. It has a
// scenario of its own, so that a report that cannot hold it fails alone.
export const LONG_NAME = utf8('long-' + '\u00f1'.repeat(97) + 'z');

// The kinds of scenario: which columns and paragraphs the pages get.
//   plain      plain names only, IPv4: the pages' own scripts, to compare
//   hostile    every hostile name, IPv4, an interval of 10 minutes
//   dual       IPv6 supernets (an nfdump file with IPv6 flows beside ours)
//              and commitments, a period that is over
//   so-far     the same in a month whose flows stop in its middle
//   long-name  LONG_NAME beside plain names
export const KINDS = ['plain', 'hostile', 'dual', 'so-far', 'long-name'];

const INTERVAL = { plain: 300, hostile: 600, dual: 300, 'so-far': 300, 'long-name': 300 };
// The IPv6 flows of this nfdump file (nfcapd's, in the repository) lie in
// 2001:db8::/32 between 1700000000 and 1700003700 (14 November 2023 UTC).
const NFDUMP_V6 = path.join(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname),
  '..', 'nfcapd', 'v9-none.nf');
const V6_START = 1699999800;

// Commitments beyond 2^53 that a double cannot tell apart (...992 and
// ...993 are one double): a page that sorts them as Numbers ties them.
const BIG_COMMITS = ['9007199254740993', '9007199254740992', '9007199254740995', '18014398509481985'];

// scenario(kind, seed, dir): writes dir/our.nets, custs, maybe commits and
// dir/flows, and returns what netbill is run with:
//   { kind, seed, dir, names: [Buffer], options: [string], so_far: bool }
export function makeScenario(kind, seed, dir, mkflow) {
  const r = rng(seed);
  fs.mkdirSync(path.join(dir, 'flows'), { recursive: true });
  const names = [];
  const plainCount = kind === 'plain' ? 5 : r.int(3, 12);
  for (let i = 0; i < plainCount; i++) names.push(utf8(`cust${String(r.int(0, 99999)).padStart(5, '0')}-${i}`));
  if (kind === 'long-name') names.push(LONG_NAME);
  else if (kind !== 'plain') names.push(...HOSTILE_NAMES);
  const dual = kind === 'dual' || kind === 'so-far';

  // Customer i holds 10.0.i.0/24 (and 2001:db8:i·0x400::/38); 10.0.250.0/24
  // is held by none, so DEFAULT has a row. Every name but a few has traffic.
  const idle = new Set([r.int(0, names.length - 1), r.int(0, names.length - 1)]);
  let nets = '10.0.0.0/16\n';
  if (dual) nets += '2001:db8::/32\n';
  fs.writeFileSync(path.join(dir, 'our.nets'), nets);
  const custs = [];
  names.forEach((name, i) => {
    custs.push(Buffer.concat([utf8(`10.0.${i}.0/24 `), name, utf8('\n')]));
    if (dual) custs.push(Buffer.concat([utf8(`2001:db8:${(i * 0x400).toString(16)}::/38 `), name, utf8('\n')]));
  });
  fs.writeFileSync(path.join(dir, 'custs'), Buffer.concat(custs));

  const options = ['-i', String(INTERVAL[kind])];
  if (dual) {
    // Big commitments for some, ordinary ones for others, none for the rest.
    const lines = [];
    names.forEach((name, i) => {
      const c = i < BIG_COMMITS.length ? BIG_COMMITS[i] : r.pick(['', '', '100M', '1.5G', '2500k', '64k', '0']);
      if (c) lines.push(Buffer.concat([name, utf8(` ${c}\n`)]));
    });
    fs.writeFileSync(path.join(dir, 'commits'), Buffer.concat(lines));
    options.push('-C', 'commits');
    fs.copyFileSync(NFDUMP_V6, path.join(dir, 'flows', 'nfcapd.202311142210'));
  }

  // IPv4 flows: 5-minute files from start, some flows lasting up to 20
  // minutes so that they spread over intervals; sizes from a few bytes to
  // 4 GB. 'single' sends nothing but the same bytes in each of 24 files,
  // so that its busiest table has ties only and more candidates than it
  // shows, also with intervals of two files.
  const start = dual ? V6_START : 1796083200 + 300 * r.int(0, 2000);  // December 2026
  const files = r.int(24, 36);
  const single = names.findIndex((n) => n.equals(utf8("'single'")));
  for (let f = 0; f < files; f++) {
    const t = start + 300 * f;
    const lines = [];
    const flows = r.int(5, 40);
    for (let k = 0; k < flows; k++) {
      let c = r.int(0, names.length);  // names.length: an address of DEFAULT
      if (idle.has(c) || c === single) continue;
      const own = c === names.length ? `10.0.250.${r.int(1, 254)}` : `10.0.${c}.${r.int(1, 254)}`;
      const outside = `198.18.${r.int(0, 255)}.${r.int(1, 254)}`;
      const off = r.int(0, 299);
      const end = off + (r.next() < 0.3 ? r.int(0, 1200) : r.int(0, 30));
      const size = () => Math.floor(2 ** (r.next() * 32));
      const fb = size(), rb = size();
      const [src, dst] = r.next() < 0.5 ? [own, outside] : [outside, own];
      lines.push(`tcp ${src}:${r.int(1024, 65535)} ${dst}:443 ${off} ${end} ${1 + (fb >>> 10)} ${fb} ${1 + (rb >>> 10)} ${rb}`);
    }
    if (single >= 0 && f < 24) lines.push(`udp 10.0.${single}.7:53 198.18.0.1:5353 10 10 1 77777 1 22222`);
    lines.unshift(`header ${t} ${t + 300} 0 ${lines.length} 0`);
    const text = path.join(dir, 'flows', `flow.${f}.txt`);
    fs.writeFileSync(text, lines.join('\n') + '\n');
    execFileSync(mkflow, ['text', text, path.join(dir, 'flows', `flow.${String(f).padStart(4, '0')}`)]);
    fs.unlinkSync(text);
  }

  // The period: the flows' span, a period that they outlast, or the month
  // of the flows while they stop in its middle (not over: "so far").
  let soFar = false;
  if (kind === 'dual') {
    // Over: the flows go on after its end (the IPv6 ones end by then).
    const from = start - 300 * r.int(0, 12), to = start + 300 * (files - r.int(2, 6));
    options.push('-f', `@${from}`, '-t', `@${to}`);
  } else if (kind === 'so-far') {
    options.push('-m', '2023-11');
    soFar = true;
  }
  if (kind !== 'plain' && kind !== 'long-name') options.push('-p', String(r.int(90, 99)));
  return { kind, seed, dir, names, options, soFar, interval: INTERVAL[kind] };
}

// Runs netbill on the scenario: its CSV and series, then its HTML report
// into dir/report, with the same options. Returns { csv, series, report }.
// Throws with netbill's standard error when a run fails.
export function runNetbill(netbill, s) {
  const run = (extra) => {
    try {
      return execFileSync(netbill, [...s.options, ...extra, 'flows'], {
        cwd: s.dir, env: { ...process.env, TZ: 'UTC', LC_ALL: 'C' }, maxBuffer: 1 << 28,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
    } catch (e) {
      throw new Error(`netbill ${[...s.options, ...extra, 'flows'].join(' ')} in ${s.dir} failed ` +
        `(status ${e.status}): ${String(e.stderr).slice(-800)}`);
    }
  };
  const csv = parseCsv(run(['-o', 'csv', '-s', 'series.csv']));
  const series = parseCsv(fs.readFileSync(path.join(s.dir, 'series.csv')));
  run(['-H', 'report']);
  return { csv, series, report: path.join(s.dir, 'report') };
}

// CSV of RFC 4180 as netbill writes it, over bytes (a name may be no
// UTF-8): a header of column names and rows of fields, each a Buffer.
// Returns { header: [string], rows: [[Buffer]] }.
export function parseCsv(buf) {
  const records = [];
  let fields = [], i = 0;
  while (i < buf.length) {
    let field;
    if (buf[i] === 0x22) {
      const parts = [];
      let j = i + 1;
      for (;;) {
        const q = buf.indexOf(0x22, j);
        if (q < 0) throw new Error('CSV: a quote not closed');
        parts.push(buf.subarray(j, q));
        if (buf[q + 1] === 0x22) { parts.push(Buffer.from('"')); j = q + 2; continue; }
        i = q + 1;
        break;
      }
      field = Buffer.concat(parts);
    } else {
      let j = i;
      while (j < buf.length && buf[j] !== 0x2c && buf[j] !== 0x0a) j++;
      field = buf.subarray(i, j);
      i = j;
    }
    fields.push(field);
    if (buf[i] === 0x2c) { i++; continue; }
    if (buf[i] === 0x0a) i++;
    records.push(fields);
    fields = [];
  }
  const [head, ...rows] = records;
  return { header: head.map(String), rows };
}

// A name as the pages show it (and the graphs): valid UTF-8 as it is,
// control bytes and bytes of no valid sequence as %XX.
export function shownName(name) {
  let out = '';
  for (let i = 0; i < name.length;) {
    const n = utf8Length(name, i);
    const b = name[i];
    if (b < 0x20 || b === 0x7f || n === 0) {
      out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
      i++;
    } else {
      out += name.subarray(i, i + n).toString('utf8');
      i += n;
    }
  }
  return out;
}

// The length of the valid UTF-8 sequence at p[i] (no overlong form, no
// surrogate, nothing past U+10FFFF), 0 when there is none.
function utf8Length(p, i) {
  const c = p[i];
  if (c < 0x80) return 1;
  let more, least, code;
  if ((c & 0xe0) === 0xc0) [more, least, code] = [1, 0x80, c & 0x1f];
  else if ((c & 0xf0) === 0xe0) [more, least, code] = [2, 0x800, c & 0x0f];
  else if ((c & 0xf8) === 0xf0) [more, least, code] = [3, 0x10000, c & 0x07];
  else return 0;
  if (i + more >= p.length) return 0;
  for (let k = 1; k <= more; k++) {
    if ((p[i + k] & 0xc0) !== 0x80) return 0;
    code = (code << 6) | (p[i + k] & 0x3f);
  }
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return more + 1;
}

// The statement's file name: each byte outside A-Z a-z 0-9 . _ - as %XX.
export function statementFile(name) {
  let out = '';
  for (const b of name) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9._-]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out + '.html';
}
