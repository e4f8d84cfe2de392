#!/usr/bin/env node
// Differential check of RUROV's URL parser against Node.js's built-in URL
// class, an independent implementation of the same living standard.
//
//   node url_differential.js <rurov-dev> <urltestdata.json> [--count N] [--seed S] [--verbose]
//
// Cases: every entry of the conformance table, then N generated inputs
// (default 20000, fixed seed) mixing schemes, every IPv4 and IPv6 host form,
// percent-encodings, backslashes, dot segments, white space and non-ASCII.
// Each case goes through `rurov-dev url --batch` and through `new URL()`;
// the outcome (failure, or the ten accessors) must agree. A difference is
// allowed only when known_differences.js names it with its reason. Exit 0
// when every difference is known, 1 otherwise.
'use strict';

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const FIELDS = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash'];

function parseArgs(argv) {
  const out = { count: 20000, seed: 20240601, verbose: false, positional: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--count') out.count = Number(argv[++i]);
    else if (argv[i] === '--seed') out.seed = Number(argv[++i]);
    else if (argv[i] === '--verbose') out.verbose = true;
    else out.positional.push(argv[i]);
  }
  if (out.positional.length !== 2) {
    console.error('usage: url_differential.js <rurov-dev> <urltestdata.json> [--count N] [--seed S] [--verbose]');
    process.exit(2);
  }
  return out;
}

// mulberry32: a small seeded generator, so that the generated set is the
// same on every machine.
function generator(seed) {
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
    pick: (list) => list[Math.floor(next() * list.length)],
    chance: (p) => next() < p,
    int: (n) => Math.floor(next() * n),
  };
}

const SCHEMES = ['http', 'https', 'HTTP', 'hTTps', 'ws', 'wss', 'ftp', 'file', 'FILE', 'sc', 'foo', 'a+b-c.d',
  'data', 'javascript', 'blob', 'mailto', 'about', 'h\tttp', '1http', ''];
const SEPARATORS = ['://', ':', ':/', ':\\\\', ':///', ':\\/', ':/\\', '://///', ': //', ''];
const USERINFO = ['', '', '', 'user@', 'user:pass@', 'us%65r:p%40ss@', '@', ':@', 'a b:c d@', 'ü:ö@',
  'user:pa:ss@', 'a@b@', 'x\\y@', '%@'];
const HOSTS = [
  // names
  'example.com', 'EXAMPLE.com', 'ex%41mple.com', 'sub.example.co.uk.', 'a..b', 'localhost', 'LocalHost.',
  'xn--e1afmkfd.xn--p1ai', 'пример.рф', 'ПРИМЕР.РФ', '☃.net', 'faß.de', 'ＥＸＡＭＰＬＥ.com', 'ex\u00ADample.com',
  'a\u200Db.com', 'xn--', 'xn--a.com', 'xn--zca.com', '%E2%98%83.net', 'ex ample.com', 'ex%20ample.com', 'a<b',
  'a^b', 'a|b', 'a%00b', '%2e', '.', '..', '', 'x'.repeat(64) + '.com', 'a.b.c.d.e.f',
  // IDNA: mapping, normalisation, joiners, bidi, invalid punycode
  'ǅ.com', 'ß.com', 'a\u0301.com', 'xn--nxasmq6b.com', '\u0661\u0662.com', 'a\u0661.com', '\u05D0a.com',
  'a\u200Cb.com', '\u094D\u200C.com', 'xn--ls8h.la', '\u{1F4A9}.la', 'ﬀ.com', '①.com', '\u2488.com',
  'xn--tda.com', 'XN--TDA.com', 'xn--a-ecp.ru', '\u00A0.com', 'a\u3002b', 'a\uFF0Eb', '\u0000.com',
  'xn--55qw42g.xn--55qw42g', 'a-.com', '-a.com', 'a--b.com', 'xn--0.com',
  // IPv4 in every form
  '127.0.0.1', '0x7f.0.0.1', '0X7F.0.0.1', '0177.0.0.1', '2130706433', '127.1', '127.0.1', '0x7f000001',
  '017700000001', '0', '0x', '0x.0', '1.2.3.4.', '1.2.3.4..', '1.2.3.4.5', '256.0.0.1', '255.255.255.255',
  '4294967295', '4294967296', '0x100000000', '09.1', '1.2.3.08', '1.2.3.0x', '１２７.０.０.１', '127.0.0.1%2e',
  '0..1', '1.2.3.-1', '999999999999', '0xffffffff', '00000000000000000001',
  // IPv6 in every form
  '[::1]', '[::]', '[0:0:0:0:0:0:0:1]', '[1:2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7:8:9]', '[1::2::3]',
  '[::ffff:1.2.3.4]', '[::ffff:1.2.3]', '[::1.2.3.4.5]', '[::ffff:0x7f.0.0.1]', '[2001:DB8::8:800:200C:417A]',
  '[fe80::1%25eth0]', '[v1.x]', '[::1', '::1]', '[:1]', '[1:]', '[::12345]', '[0:0::0:0:8]', '[1:0:0:2::3:0]',
  '[::127.0.0.1]', '[1:2:3:4:5:6:1.2.3.4]', '[1:2:3:4:5:6:7:1.2.3.4]', '[ffff::]',
];
const PORTS = ['', '', '', ':80', ':443', ':21', ':0', ':65535', ':65536', ':8a', ': 1', ':00080', ':', ':-1',
  ':4294967377', ':１'];
const PATHS = ['', '/', '/a/b', '/a/../b', '/a/./b', '/..', '/../..', '/%2e%2E/x', '/.%2e/x', '/a/%2e.', '\\a\\b',
  '/a\\..\\b', '/a b', '/ü/ä', '/%zz', '/%2F', '//x', '///x', '/C:/x', '/C|/x', '/c:', '/a/.%2e/b', '/;x=1',
  '/a%', '/"<>`{}', '/\u{1F600}', '/\uFFFD', '/a?b', '/a#b', "/'", '/%00', '/\u0000', '/\t/x'];
const RELATIVE = ['', 'x', './x', '../x', '../../../x', '.', '..', '/x', '//h/x', '\\\\h\\x', '?q', '#f', 'x?q#f',
  ';x', 'C:/x', 'C|/x', '//C:/x', '/.//x', 'a:b', 'http:x', 'https:/x', 'file:x', 'sc:x', '..\\x', '%2e%2e/x'];
const QUERIES = ['', '', '?', '?a=b', '?a b', '?ü', "?'\"<>`", '?%', '?%zz', '?a=1&a=2', '?#', '?\u{1F600}'];
const FRAGMENTS = ['', '', '#', '#f', '#f g', '#ü', '#`', '#"<>', '#%', '#\u0000', '##'];
const BASES = [null, null, 'http://example.org/foo/bar?x#y', 'https://user:pw@[::1]:8443/a/b/c', 'file:///C:/a/b',
  'file://host/a/b', 'sc://h/a/b', 'sc:opaque', 'about:blank', 'http://[::ffff:1.2.3.4]/', 'wss://h:1/'];
const NOISE = ['\t', '\n', '\r', ' ', '\u0000', '\u001F', '\u00A0', '\uFEFF'];

function generate(count, seed) {
  const r = generator(seed);
  const cases = [];
  for (let i = 0; i < count; i++) {
    const base = r.pick(BASES);
    let input;
    if (base !== null && r.chance(0.3)) {
      input = r.pick(RELATIVE) + (r.chance(0.3) ? r.pick(QUERIES) : '') + (r.chance(0.3) ? r.pick(FRAGMENTS) : '');
    } else {
      input = r.pick(SCHEMES) + r.pick(SEPARATORS) + r.pick(USERINFO) + r.pick(HOSTS) + r.pick(PORTS) +
        r.pick(PATHS) + r.pick(QUERIES) + r.pick(FRAGMENTS);
    }
    // Sprinkle white space and control characters: leading and trailing ones
    // are trimmed, tabs and line breaks anywhere are removed, others count.
    if (r.chance(0.15)) {
      const at = r.int(input.length + 1);
      input = input.slice(0, at) + r.pick(NOISE) + input.slice(at);
    }
    if (r.chance(0.05)) input = r.pick(NOISE) + input + r.pick(NOISE);
    cases.push({ input, base, source: 'generated' });
  }
  return cases;
}

function tableCases(file) {
  const table = JSON.parse(fs.readFileSync(file, 'utf8'));
  return table.filter((c) => typeof c === 'object').map((c) => ({
    input: c.input,
    base: c.base === undefined ? null : c.base,
    source: 'table',
  }));
}

function nodeResult(c) {
  try {
    const u = c.base === null ? new URL(c.input) : new URL(c.input, c.base);
    const out = {};
    for (const f of FIELDS) out[f] = u[f];
    return out;
  } catch (e) {
    return { failure: true };
  }
}

function rurovResults(tool, cases) {
  const input = cases.map((c) => JSON.stringify({ input: c.input, base: c.base })).join('\n') + '\n';
  const run = spawnSync(tool, ['url', '--batch'], { input, maxBuffer: 1 << 30, timeout: 300000 });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`${tool} url --batch exited with ${run.status}: ${run.stderr}`);
  const lines = run.stdout.toString('utf8').split('\n').filter((l) => l.length > 0);
  if (lines.length !== cases.length) throw new Error(`${lines.length} answers for ${cases.length} cases`);
  return lines.map((l) => JSON.parse(l));
}

function differingFields(a, b) {
  if (a.failure || b.failure) return a.failure && b.failure ? [] : ['failure'];
  return FIELDS.filter((f) => a[f] !== b[f]);
}

function key(c) {
  return JSON.stringify([c.input, c.base]);
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  if (!process.versions.ada || Number(process.versions.ada.split('.')[0]) < 2) {
    console.log(`skipped: Node.js ${process.version} has no ada 2 URL parser`);
    process.exit(77);
  }
  const [tool, tablePath] = args.positional;
  const known = require(path.join(__dirname, 'known_differences.js'));
  const knownByKey = new Map(known.cases.map((d) => [key(d), d]));
  const ruleCounts = new Map(known.rules.map((r) => [r.id, 0]));

  // The standard's input is a string of Unicode scalar values: lone
  // surrogates become U+FFFD before parsing, for both sides alike.
  const cases = [...tableCases(tablePath), ...generate(args.count, args.seed)].map((c) => ({
    ...c,
    input: c.input.toWellFormed(),
    base: c.base === null ? null : c.base.toWellFormed(),
  }));
  const ours = rurovResults(tool, cases);

  let unknown = 0;
  let listed = 0;
  const seen = new Set();
  cases.forEach((c, i) => {
    if (ours[i].error) throw new Error(`case ${JSON.stringify(c)} was not read: ${ours[i].error}`);
    const theirs = nodeResult(c);
    const fields = differingFields(ours[i], theirs);
    if (fields.length === 0) return;
    const entry = knownByKey.get(key(c));
    if (entry) {
      listed++;
      seen.add(key(c));
      if (args.verbose) console.log(`known (${entry.reason}): ${JSON.stringify(c.input)} base ${JSON.stringify(c.base)}`);
      return;
    }
    const rule = known.rules.find((r) => r.applies(c, ours[i], theirs));
    if (rule) {
      listed++;
      ruleCounts.set(rule.id, ruleCounts.get(rule.id) + 1);
      if (args.verbose) console.log(`known (${rule.id}): ${JSON.stringify(c.input)} base ${JSON.stringify(c.base)}`);
      return;
    }
    unknown++;
    console.log(`DIFFERENT [${c.source}] input ${JSON.stringify(c.input)} base ${JSON.stringify(c.base)}`);
    for (const f of fields) {
      const a = f === 'failure' ? !!ours[i].failure : ours[i][f];
      const b = f === 'failure' ? !!theirs.failure : theirs[f];
      console.log(`  ${f}: rurov ${JSON.stringify(a)}  node ${JSON.stringify(b)}`);
    }
  });
  const stale = known.cases.filter((d) => !seen.has(key(d)));
  for (const d of stale) console.log(`note: listed difference no longer seen: ${JSON.stringify(d.input)}`);
  for (const [id, n] of ruleCounts) console.log(`known difference ${id}: ${n} cases`);

  console.log(`${cases.length} cases (Node.js ${process.version}, its URL parser ada ${process.versions.ada || '?'}): ` +
    `${unknown} unexplained differences, ${listed} listed ones`);
  process.exit(unknown === 0 ? 0 : 1);
}

main();
