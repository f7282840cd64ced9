#!/usr/bin/env node
// Expected results for the runtime address "ws://" + host + ":" + port, taken
// from Node's WHATWG URL class. Writes the C++ table that
// tests/unit/codec/ws_url_test.cpp includes:
//
//   node tools/url_oracle.js > tests/unit/codec/url_cases.inc
//
// Node only says that a URL failed, not why, so each failing case names the
// error kind that the URL Standard's state machine leads to; the script stops
// if Node and that expectation disagree on success or failure.
//
// Where libidn2 cannot give Node's answer, `ours` holds the error kind that the
// library returns instead and `why` says where the difference comes from.
// Such rows, and those marked `varies`, depend on which IDNA rules the
// platform follows (IDNA2003 or IDNA2008, transitional or not): Windows may
// give Node's result or an IdnaError for them, never another host.
'use strict';

// A case: [host, port, error kind when Node fails] or an object with
// host (a string, or hex: the host's raw bytes), port, kind, ours, why, varies.
const CASES = [
  // Names and ports.
  ['localhost', 9696],
  ['localhost', 0],
  ['localhost', 80],
  ['localhost', 443],
  ['localhost', 65535],
  ['localhost', 65536, 'InvalidPort'],
  ['localhost', 70000, 'InvalidPort'],
  ['localhost', -1, 'InvalidPort'],
  ['localhost', 2147483647, 'InvalidPort'],
  ['localhost', -2147483648, 'InvalidPort'],
  ['EXAMPLE.com', 9696],
  ['ex%41mple.com', 9696],
  ['a..b', 9696],
  ['a.', 9696],
  ['.', 9696],
  ['a_b', 9696],
  ["a!b$&'()*+,;=~b", 9696],

  // IPv4 in its many spellings; a host that ends in a number must be one.
  ['127.0.0.1', 9696],
  ['127.0.0.1', 80],
  ['127.1', 9696],
  ['0x7f.1', 9696],
  ['0177.0.0.1', 9696],
  ['0X7F.00.0.01', 9696],
  ['4294967295', 9696],
  ['4294967296', 9696, 'InvalidIpv4Address'],
  ['0xffffffff', 9696],
  ['0x100000000', 9696, 'InvalidIpv4Address'],
  ['99999999999999999999999', 9696, 'InvalidIpv4Address'],
  ['000000000000000000000000000001', 9696],
  ['1.65536', 9696],
  ['1.2.3.4.5', 9696, 'InvalidIpv4Address'],
  ['1.2.3.256', 9696, 'InvalidIpv4Address'],
  ['256.1.1.1', 9696, 'InvalidIpv4Address'],
  ['1.2.3.4.', 9696],
  ['1.2.3.4..', 9696],  // the last label is empty: a domain
  ['1.2.3.4.5.', 9696, 'InvalidIpv4Address'],
  ['0x', 9696],
  ['1.0x', 9696],
  ['08', 9696, 'InvalidIpv4Address'],
  ['09.1', 9696, 'InvalidIpv4Address'],
  ['a.1', 9696, 'InvalidIpv4Address'],
  ['1.a', 9696],
  ['0x1g', 9696],
  ['%31%32%37.0.0.1', 9696],
  ['\uff11\uff12\uff17.0.0.1', 9696],  // full-width digits map to ASCII ones

  // IPv6.
  ['[::1]', 9696],
  ['[::1]', 80],
  ['[::ffff:1.2.3.4]', 9696],
  ['[1:0:0:0:0:0:0:1]', 9696],
  ['[::]', 9696],
  ['[1::]', 9696],
  ['[0:0:1:0:0:0:1:0]', 9696],
  ['[1:0:0:2:0:0:3:4]', 9696],
  ['[1:2:3:4:5:6:7:8]', 9696],
  ['[1:0:3:4:5:6:7:8]', 9696],
  ['[ABCD::EF]', 9696],
  ['[::1.2.3.4]', 9696],
  ['[1:2:3:4:5:6:1.2.3.4]', 9696],
  ['[::1', 9696, 'InvalidIpv6Address'],
  ['[', 9696, 'InvalidIpv6Address'],
  ['[]', 9696, 'InvalidIpv6Address'],
  ['[::1]x', 9696, 'InvalidIpv6Address'],
  ['[1:2:3:4:5:6:7:8:9]', 9696, 'InvalidIpv6Address'],
  ['[1:2:3:4:5:6:7]', 9696, 'InvalidIpv6Address'],
  ['[1:2:3:4:5:6:7:1.2.3.4]', 9696, 'InvalidIpv6Address'],
  ['[1::2::3]', 9696, 'InvalidIpv6Address'],
  ['[:1::]', 9696, 'InvalidIpv6Address'],
  ['[1:]', 9696, 'InvalidIpv6Address'],
  ['[12345::]', 9696, 'InvalidIpv6Address'],
  ['[::1.2.3]', 9696, 'InvalidIpv6Address'],
  ['[::1.2.3.04]', 9696, 'InvalidIpv6Address'],
  ['[::1.2.3.256]', 9696, 'InvalidIpv6Address'],
  ['[::%31]', 9696, 'InvalidIpv6Address'],
  ['[::1]:80', 9696, 'InvalidPort'],
  ['::1', 9696, 'EmptyHost'],

  // Characters no domain may hold, also after percent-decoding.
  ['ex%zzample', 9696, 'InvalidDomainCharacter'],
  ['ex ample', 9696, 'InvalidDomainCharacter'],
  ['exa<mple', 9696, 'InvalidDomainCharacter'],
  ['exa|mple', 9696, 'InvalidDomainCharacter'],
  ['a^b', 9696, 'InvalidDomainCharacter'],
  ['a]', 9696, 'InvalidDomainCharacter'],
  ['a%00b', 9696, 'InvalidDomainCharacter'],
  ['a%2Fb', 9696, 'InvalidDomainCharacter'],
  ['a%3Ab', 9696, 'InvalidDomainCharacter'],
  ['a%25b', 9696, 'InvalidDomainCharacter'],
  ['a\x01b', 9696, 'InvalidDomainCharacter'],
  ['a\x7fb', 9696, 'InvalidDomainCharacter'],
  ['b\u00fc cher.de', 9696, 'InvalidDomainCharacter'],
  ['b\u00fc<cher.de', 9696, 'InvalidDomainCharacter'],
  ['a\uff03b', 9696, 'InvalidDomainCharacter'],  // full-width "#" maps to "#"

  // International names.
  ['b\u00fccher.de', 9696],
  ['B\u00dcCHER.DE', 9696],
  ['xn--bcher-kva.de', 9696],
  ['XN--BCHER-KVA.de', 9696],
  ['b%C3%BCcher.de', 9696],
  {host: '\u2603.net', port: 9696, varies: true},
  {host: 'xn--n3h.net', port: 9696, varies: true},
  {host: "\u2603'x.net", port: 9696, varies: true},
  ['\u2603\u200d', 9696, 'IdnaError'],  // a joiner must follow a virama
  ['xn--ab-m1t', 9696, 'IdnaError'],     // "a", ZWJ, "b"
  ['xn--256_', 9696, 'IdnaError'],       // "_" is no Punycode digit
  {host: '\u00df.de', port: 9696, varies: true},  // non-transitional: not "ss"
  ['\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com', 9696],
  ['a\u3002b', 9696],
  ['a\uff0eb\uff61c', 9696],
  ['a\u00adb', 9696],
  ['\u216b', 9696],
  ['\u0639\u0631\u0628\u064a.com', 9696],
  ['xn--a.com', 9696, 'IdnaError'],
  ['xn--', 9696, 'IdnaError'],
  ['xn--abc.com', 9696, 'IdnaError'],
  ['a\u200db', 9696, 'IdnaError'],
  ['\u00ad', 9696, 'IdnaError'],
  ['%ff', 9696, 'IdnaError'],
  [{hex: '61ff62'}, 9696, 'IdnaError'],  // a byte that is not UTF-8
  {host: '-b\u00fc.de', port: 9696, ours: 'IdnaError',
   why: 'libidn2 applies the IDNA2008 hyphen rules'},
  {host: '\u2603\u00c4', port: 9696, ours: 'IdnaError',
   why: 'libidn2 follows the IDNA2008 ban on symbols, worked around only for labels that need no mapping'},
  {host: 'xn--abc-.com', port: 9696, ours: 'IdnaError',
   why: 'libidn2 rejects a Punycode label that decodes to ASCII alone'},

  // Texts in the host that change how the whole URL parses.
  ['', 9696, 'EmptyHost'],
  [':', 9696, 'EmptyHost'],
  ['a:1', 9696, 'InvalidPort'],
  ['a:', 9696, 'InvalidPort'],
  ['a:80/', 9696],
  ['x/y', 9696],
  ['x/y', 80],
  ['x?y', 9696],
  ['x?#', 9696],
  ['x#y', 9696],
  ['x\\y', 9696],
  ['x/y?z#w', 9696],
  ['/a', 9696],
  ['\\\\a', 9696],
  ['u@x', 9696],
  ['u:p ss@x', 9696],
  ['a@b@c', 9696],
  ['@x', 9696],
  ['@', 9696, 'EmptyHost'],
  ['a@', 9696, 'EmptyHost'],
  ['loc\talhost', 9696],
  ['local\nhost\r', 9696],
  ['a/../b/./c/%2e%2E/d', 9696],
  ['a/b/../', 9696],
  ["a?x y'\"<>`", 9696],
  ['a#x y"<>`', 9696],
  ['a/x y"<>`{}^|\u00e9', 9696],
];

function hostOf(c) {
  return typeof c.host === 'string' ? c.host : new TextDecoder().decode(Buffer.from(c.host.hex, 'hex'));
}

function bytesOf(c) {
  return typeof c.host === 'string' ? Buffer.from(c.host, 'utf8') : Buffer.from(c.host.hex, 'hex');
}

// A C++ string literal; octal escapes never swallow a following digit.
function cxx(bytes) {
  let out = '"';
  for (const b of bytes) {
    if (b === 0x22 || b === 0x5c) out += '\\' + String.fromCharCode(b);
    else if (b >= 0x20 && b < 0x7f) out += String.fromCharCode(b);
    else out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

function node(host, port) {
  try {
    const u = new URL('ws://' + host + ':' + port);
    // u.search drops a "?" with nothing after it; the request target keeps it.
    const beforeFragment = u.href.split('#')[0];
    const query = beforeFragment.indexOf('?');
    return {href: u.href, host: u.hostname, port: u.port === '' ? 80 : Number(u.port),
            resource: u.pathname + (query < 0 ? '' : beforeFragment.slice(query))};
  } catch (e) {
    return null;
  }
}

const rows = [];
let problems = 0;
for (const raw of CASES) {
  const c = Array.isArray(raw) ? {host: raw[0], port: raw[1], kind: raw[2]} : raw;
  const host = hostOf(c);
  const got = node(host, c.port);
  const label = JSON.stringify(host) + ' ' + c.port;
  if ((got === null) !== (c.kind !== undefined)) {
    console.error(`${label}: Node says ${got === null ? 'failure' : got.href}, the table says ${c.kind ?? 'success'}`);
    ++problems;
    continue;
  }
  const kind = c.ours ?? c.kind ?? '';
  const varies = c.varies === true || c.ours !== undefined;
  const comment = c.why === undefined ? '' : ` // ${c.why}`;
  const fields = got === null ? '"", "", 0, ""' :
      `${cxx(Buffer.from(got.href))}, ${cxx(Buffer.from(got.host))}, ${got.port}, ${cxx(Buffer.from(got.resource))}`;
  rows.push(`    {${cxx(bytesOf(c))}, ${c.port}, ${fields}, "${kind}", ${varies}},${comment}`);
}
if (problems > 0) process.exit(1);

console.log(`// Generated by tools/url_oracle.js with Node ${process.version}; do not edit.
// {host, port, Node's href (empty when Node fails), host and port to connect
//  to, path and query; the error kind we report (empty when we succeed);
//  whether the result depends on the platform's IDNA rules}
${rows.join('\n')}`);
