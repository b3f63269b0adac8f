// Writes ../data/url_cases.json from Node's built-in URL, the reference reading of each input.
// Run once with `node generate_cases.mjs` and commit the output; the tests do not need Node.

import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// Must match url::kTupleOriginSchemes.
const tupleOriginSchemes = ["mirn-app:", "mirn-ipc:", "deskapp:"];

// Hosts that are non-ASCII after percent-decoding: Node maps them with IDNA, we refuse them.
const idna = [
  "http://\u00e9.com/",
  "http://%C3%A9.com/",
  "https://b\u00fccher.example/",
  "http://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com/",
  "https://good.example\u3002evil.example/",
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
  "http://xn--9ca.com/",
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
  if (tupleOriginSchemes.includes(u.protocol)) {
    c.origin = u.hostname === "" ? "null" : `${u.protocol}//${u.host}`;
    c.origin_rule = "tuple origin for the program's standard schemes";
  }
  return c;
}

const cases = inputs.map(record);
for (const input of idna) {
  const u = new URL(input);  // throws if Node itself refuses: then it is no IDNA case
  if (!/[^\x00-\x7f]|%[89a-f]/i.test(input)) throw new Error(`not an IDNA case: ${input}`);
  cases.push({ input, failure: true, refused_idna: true, node_href: u.href });
}

const out = fileURLToPath(new URL("../data/url_cases.json", import.meta.url));
writeFileSync(out, JSON.stringify(cases, null, 1) + "\n");
console.log(`${cases.length} cases written to ${out}`);
