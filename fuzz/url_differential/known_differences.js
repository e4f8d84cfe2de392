// The differences between RUROV's URL parser and Node.js's that stand, each
// with the reason. A rule covers a whole class of inputs; a case names one
// input exactly. url_differential.js fails on any difference not covered here.
'use strict';

const { domainToUnicode } = require('url');

const OTHER_FIELDS = ['protocol', 'username', 'password', 'host', 'hostname', 'port', 'search', 'hash'];

// The input as the parser sees it: leading and trailing C0 controls and
// spaces trimmed, tabs and line breaks removed.
function cleaned(input) {
  return input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
}

function hasOpaquePath(base) {
  if (base === null) return false;
  try {
    const u = new URL(base);
    return !u.pathname.startsWith('/') && u.host === '';
  } catch (e) {
    return false;
  }
}

// A serialised hierarchical path with its "." and ".." segments resolved
// the way the standard's path state resolves them.
function resolveDotSegments(pathname) {
  const segments = pathname.split('/').slice(1);
  const out = [];
  segments.forEach((segment, i) => {
    const last = i === segments.length - 1;
    if (segment === '.') {
      if (last) out.push('');
    } else if (segment === '..') {
      out.pop();
      if (last) out.push('');
    } else {
      out.push(segment);
    }
  });
  return '/' + out.join('/');
}

const SPECIAL = ['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'];

const rules = [
  {
    id: 'ada-relative-against-opaque-base',
    reason: 'The standard refuses a relative input against a base with an opaque path ("about:blank", ' +
      '"sc:opaque") unless the input starts with "#". Node.js 20 (ada 2.9) accepts any such input that ' +
      'holds a "#" anywhere, e.g. "x#f" against "about:blank" gives "about:blank/x#f". RUROV follows the standard.',
    applies: (c, ours, theirs) => ours.failure && !theirs.failure && hasOpaquePath(c.base) &&
      !cleaned(c.input).startsWith('#') && cleaned(c.input).includes('#'),
  },
  {
    id: 'ada-non-special-double-dot-at-end',
    reason: 'A non-special URL whose path ends in a ".." segment not followed by "/" gets an empty last ' +
      'segment under the standard\'s path state ("sc://h/.." is "sc://h/", as "/foo/.." is "/foo/"). ' +
      'ada 2.9 leaves the path empty when the ".." empties it ("sc://h"). RUROV follows the standard.',
    applies: (c, ours, theirs) => !ours.failure && !theirs.failure && ours.pathname === '/' &&
      theirs.pathname === '' && OTHER_FIELDS.every((f) => ours[f] === theirs[f]) &&
      !SPECIAL.includes(ours.protocol),
  },
  {
    id: 'ada-dot-segments-kept-after-empty-segments',
    reason: 'In a path that starts with empty segments ("sc://///.x/a/./b", "file://///.x/../.."), ada 2.9 ' +
      'keeps the "." and ".." segments when another segment merely starts with a dot; the standard ' +
      'resolves them ("sc://///.x/a/b"). RUROV follows the standard.',
    applies: (c, ours, theirs) => !ours.failure && !theirs.failure &&
      theirs.pathname.startsWith('/') && ours.pathname !== theirs.pathname &&
      ours.pathname === resolveDotSegments(theirs.pathname) && OTHER_FIELDS.every((f) => ours[f] === theirs[f]),
  },
  {
    id: 'ada-no-bidi-rule',
    reason: 'The standard\'s domain to ASCII runs UTS #46 with CheckBidi set: in a domain with a ' +
      'right-to-left label every label must satisfy the Bidi rule of RFC 5893 ("١٢.com" starts with ' +
      'Arabic-Indic digits, "a١.com" mixes a left-to-right letter with them). ada 2.9 does not check ' +
      'the Bidi rule and accepts such hosts; the conformance suite leaves these cases out while ' +
      'whatwg/url#543 is open. RUROV applies the rule, as the standard says.',
    applies: (c, ours, theirs) => ours.failure && !theirs.failure &&
      /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u.test(
        domainToUnicode(theirs.hostname)),
  },
  {
    id: 'opaque-path-space-before-query-or-fragment',
    reason: 'The standard now percent-encodes a space that ends an opaque path right before "?" or "#" ' +
      '("sc:a #b" is "sc:a%20#b"), so that the path never ends in a bare space when the query or ' +
      'fragment is later removed. ada 2.9 in Node.js 20 predates that change and keeps the space. ' +
      'RUROV follows the current standard.',
    applies: (c, ours, theirs) => !ours.failure && !theirs.failure && ours.host === '' &&
      !ours.pathname.startsWith('/') && ours.pathname.endsWith('%20') && theirs.pathname.endsWith(' ') &&
      ours.pathname.slice(0, -3) === theirs.pathname.slice(0, -1) &&
      OTHER_FIELDS.every((f) => ours[f] === theirs[f]),
  },
];

// Single inputs: {input, base, reason}.
const cases = [];

module.exports = { rules, cases };
