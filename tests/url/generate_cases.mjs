// Writes ../data/url_cases.json from Node's built-in URL, the reference reading of each input.
// Run once with `node generate_cases.mjs` and commit the output; the tests do not need Node.

import { writeFileSync } from "node:fs";
import { domainToUnicode, fileURLToPath } from "node:url";

// The schemes that url_test.cpp registers with url::register_tuple_origin_scheme.
const tupleOriginSchemes = ["mirn-app:", "mirn-ipc:", "deskapp:"];

// International hosts: mapped to ASCII by UTS #46 (non-transitional, bidi and joiner checks, no
// hyphen or DNS length checks), or refused.
const international = [
  "http://\u00e9.com/",
  "http://\u00c9.COM/",
  "https://b\u00fccher.example/",
  "https://EXAMPLE.b\u00fccher/",
  "http://\u2603.net/",
  "http://\u05d0\u05d1.com/",
  // Full-width letters, digits and stops.
  "http://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com/",
  "http://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45\uff0e\uff43\uff4f\uff4d/",
  "http://\uff11\uff12\uff17.\uff10.\uff10.\uff11/",
  "http://\uff10\uff58\uff17\uff46.\uff11/",
  "http://\uff11\uff12\uff17.\uff10.\uff10.\uff12\uff15\uff16/",
  "ws://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com/",
  "http://a:\uff18\uff10/",
  "http://\uff05\uff14\uff11.com/",
  "http://a\uff1cb.com/",
  "http://a\uff0fb.com/",
  "http://a\uff20b.com/",
  // Ideographic and other full stops.
  "https://good.example\u3002evil.example/",
  "http://a\uff61b\uff0ec/",
  "http://example\u3002com\u3002/",
  "http://127\u30020\u30020\u30021/",
  "http://\u3002/",
  // Zero-width and ignored characters.
  "http://a\u200bb.com/",
  "http://a\u00adb.com/",
  "http://\ufeffexample.com/",
  "http://a\u2060b.com/",
  "http://a\u200cb.com/",
  "http://a\u200db.com/",
  "http://\u0915\u094d\u200d\u0937.com/",
  "http://\u0915\u094d\u200c\u0937.com/",
  "http://\u200b/",
  "http://\u00ad.com/",
  // Sharp s, final sigma and other deviations: kept, not mapped away.
  "https://fa\u00df.de/",
  "https://FA\u00dF.DE/",
  "http://\u1e9e.com/",
  "http://\u03c2.com/",
  "http://\u03a3.com/",
  "wss://stra\u00dfe.example:443/x",
  // Percent-encoded UTF-8.
  "http://%C3%A9.com/",
  "http://b%C3%BCcher.example/",
  "http://%E2%98%83.net/",
  "http://%EF%BC%A5.com/",
  "http://%E3%80%82example/",
  "http://fa%C3%9F.de/",
  "http://%C3.com/",
  "http://%C3%28.com/",
  "http://%E2%80%8B/",
  // Punycode labels, valid and not.
  "http://xn--9ca.com/",
  "http://XN--9CA.com/",
  "http://xn--bcher-kva.example/",
  "http://xn--ls8h.la/",
  "http://xn--zca.de/",
  "http://xn--55qx5d.cn/",
  "http://xn--/",
  "http://xn--a/",
  "http://xn--a.com/",
  "http://xn--zz-/",
  "http://xn--9ca.xn--/",
  "http://a.xn--0/",
  "http://xn--abc-/",
  "http://xn--ab-/",
  "http://xn--ba-./",
  "http://xn--9ca-/",
  "http://xn--9c/",
  "http://xn--tda.com/",
  "http://xn--a-ecp.ru/",
  "http://xn--80ak6aa92e.com/",
  "http://xn--ss-/",
  "http://xn--xn--9ca/",
  "http://xn---/",
  "http://xn--\u00e9.com/",
  "wss://xn--/",
  // Other refusals: bidi, combining marks, disallowed characters.
  "http://a\u05d0.com/",
  "http://1\u05d0.com/",
  "http://\u05d0a\u05d1.com/",
  "http://a.\u05d0/",
  "http://\u05d01.com/",
  "http://\u0301a.com/",
  "http://\ufffd.com/",
  "http://\uffff.com/",
  "http://a\u0000b\u00e9/",
  "http://\u00e9 x/",
  // Hyphens and lengths are not checked.
  "http://-\u00e9.com/",
  "http://\u00e9-.com/",
  "http://ab--\u00e9.com/",
  "http://" + "\u00e9".repeat(70) + ".com/",
  "http://a..\u00e9/",
  // Where the host is not the one of a special scheme.
  "foo://\u00e9.com/",
  "file://\u00e9/x",
  "file://xn--/x",
];

const inputs = [
  // Trimming, tab and newline removal.
  "  http://example.com/  ",
  "\u0000\u001f http://example.com/\u0001",
  "ht\ttp://exa\nmple.com/pa\rth",
  "\thttp://a/b\t?c\n#d\r",
  "http://a/\u0000x",
  // Schemes and slashes.
  "HTTP://EXAMPLE.COM/",
  "HtTpS://Example.com:443/",
  "http:example.com/",
  "https:///example.com/",
  "http:\\\\example.com\\a\\b",
  // Backslashes.
  "https://evil.example\\@good.example/",
  "http://a\\b/c",
  "http://a/b\\c\\..\\d",
  "foo://a\\b/",
  "foo://a/b\\c",
  // Userinfo.
  "https://user:pass@example.com/",
  "https://good.example@evil.example/",
  "https://a@b@example.com/",
  "http://a:b@c:d@e/",
  "https://us er:pa ss@example.com/",
  "https://:pass@example.com/",
  "https://@example.com/",
  "https://u;=[]|/:p^@x/",
  "http://user@/",
  "http://user:pass@:80/",
  // Hosts.
  "http://ExAmPle.CoM/",
  "http://%65xample.com/",
  "http://exa%4Dple.com/",
  "http://./",
  "http://a%25b/",
  "http://a%2Fb/",
  "http://a b/",
  "http://a<b/",
  "http://a^b/",
  "http://a%00b/",
  "http://a%7Fb/",
  "http://%ff.com/",
  "http:///",
  "http://:80/",
  // IPv4.
  "http://127.0.0.1/",
  "http://0x7f.1/",
  "http://127.1/",
  "http://2130706433/",
  "http://0300.0250.1.1/",
  "http://017700000001/",
  "http://127.0.0.1./",
  "http://0x/",
  "http://%30x7f.1/",
  "http://1.2.65535/",
  "http://4294967295/",
  "http://09.foo/",
  "foo://127.1/",
  "http://4294967296/",
  "http://999999999999999999999/",
  "http://256.0.0.1/",
  "http://1.2.3.256/",
  "http://1.2.65536/",
  "http://1.2.3.4.5/",
  "http://1.2.3.09/",
  "http://foo.09/",
  "http://foo.0x1/",
  "http://0xg.1/",
  // IPv6.
  "http://[::1]/",
  "http://[::]/",
  "http://[1:0:0:2::3:0]/",
  "http://[1:0:0:0:2:0:0:3]/",
  "http://[0:0:1:0:0:0:0:0]/",
  "http://[2001:DB8::1]:8080/",
  "http://[::ffff:192.168.0.1]/",
  "http://[::1.2.3.4]/",
  "foo://[::1]/",
  "http://[::1]x/",
  "http://[::1/",
  "http://[1:2:3:4:5:6:7:8:9]/",
  "http://[1::2::3]/",
  "http://[1:]/",
  "http://[::1.2.3]/",
  "http://[::01.2.3.4]/",
  "http://[::1.2.3.256]/",
  "http://[::%31]/",
  "foo://[zz]/",
  // Ports.
  "http://a:80/",
  "https://a:443/",
  "https://a:80/",
  "http://a:65535/",
  "http://a:/",
  "http://a:00080/",
  "http://a:81?x",
  "ws://a:80/",
  "wss://a:443/x",
  "ftp://a:21/",
  "foo://a:80/",
  "http://a:65536/",
  "http://a:99999999999999999999/",
  "http://a:8a/",
  "foo://a:b/",
  // Dot segments.
  "http://a/b/c/./../d",
  "http://a/../../x",
  "http://a/b/.",
  "http://a/b/..",
  "http://a/b/%2e/c",
  "http://a/b/%2E%2e/c",
  "http://a/b/c/.%2E",
  "http://a/b/...",
  "http://a/b/..?q",
  "http://a/b/.#f",
  "foo://a/b/../c",
  "foo:/a/../b",
  // Percent-encoding.
  "http://a/a b\"c<d>e`f{g}h",
  "http://a/?a b\"c'd<e>f`g",
  "foo://a/?a b'c",
  "http://a/#a b\"c<d>e`f",
  "http://a/\u00e4?\u00f6#\u00fc",
  "http://a/\u{1F600}",
  "http://a/%zz%41",
  "http://a/?x#y#z",
  "http://a/?",
  "http://a/#",
  // ws and wss.
  "ws://example.com/socket",
  "wss://Example.com:443/x?y",
  // Non-special schemes.
  "mirn-app://localhost/",
  "mirn-app://LOCALHOST/x",
  "mirn-app://localhost:8000/index.html",
  "mirn-ipc://localhost/invoke",
  "deskapp://app/",
  "mirn-app:index.html",
  "mirn-app:///x",
  "about:blank",
  "data:text/plain,x",
  "data:text/plain,a b",
  "mailto:a@b",
  "foo:a b?c d#e f",
  "foo://",
  "foo:/.//x/",
  "foo://u:p@h:1/p?q#f",
  "foo://\u00e9/",
  "foo://a%zz/",
  "foo://a b/",
  // file.
  "file:///home/u/a%20b.mkv",
  "file://localhost/etc/x",
  "file://host/share/x",
  "FILE://HOST/X",
  "file:x",
  "file:///C|/x/..",
  "file://C|/x",
  "file:///a/../../b",
  "file://host:80/",
  // Not absolute URLs.
  "not a url",
  "",
  "/relative/path",
  "//example.com/",
  "example.com",
  "1http://a/",
];

// Where Node's URL (ada 2.9 in Node 20) lags the current UTS #46, which the URL Standard follows,
// the case records the refusal and why. An "xn--" label whose punycode decodes to ASCII only is
// no encoding of an international label (an error since Unicode 15.1), found by rule below; the
// bidi rule (RFC 5893, which CheckBidi applies to every label of a name that has a right-to-left
// label) is listed by input.
const bidiRule = {
  "http://a\u05d0.com/": "a label that starts left-to-right holds no right-to-left character",
  "http://1\u05d0.com/": "a label starts with a letter of either direction, not a digit",
};

function lagsUts46(input, u) {
  if (!["http:", "https:", "ws:", "wss:", "ftp:", "file:"].includes(u.protocol)) return null;
  for (const label of u.hostname.split(".")) {
    if (/^xn--/i.test(label) && /^[\x00-\x7f]*$/.test(domainToUnicode(label)))
      return `the punycode label ${label} decodes to ASCII only`;
  }
  return bidiRule[input] ?? null;
}

function record(input) {
  let u;
  try {
    u = new URL(input);
  } catch {
    return { input, failure: true };
  }
  const c = {
    input,
    href: u.href,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
    origin: u.origin,
  };
  const lag = lagsUts46(input, u);
  if (lag) return { input, failure: true, failure_rule: lag, node_href: u.href };
  if (tupleOriginSchemes.includes(u.protocol)) {
    c.origin = u.hostname === "" ? "null" : `${u.protocol}//${u.host}`;
    c.origin_rule = "tuple origin for the program's standard schemes";
  }
  return c;
}

const cases = [...inputs, ...international].map(record);
for (const input of Object.keys(bidiRule)) {
  // Once Node refuses it too, the entry is no longer needed.
  if (!cases.find((c) => c.input === input)?.failure_rule) throw new Error(`Node refuses ${input}`);
}

const out = fileURLToPath(new URL("../data/url_cases.json", import.meta.url));
writeFileSync(out, JSON.stringify(cases, null, 1) + "\n");
console.log(`${cases.length} cases written to ${out}`);
