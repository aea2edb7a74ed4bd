// Pages of other sites against the program, in the browser the user has
// open while it runs: what they send reaches the program, which answers
// them nothing but its page, and that page will not show inside them.
//
// The hostile pages come from a server of this file on two ports of its own.
// On one port they are another loopback port's pages (same-site with the
// program) and evil.example's, a public name the browser resolves to
// loopback (cross-site): both are in Chromium's loopback address space, so
// its local network checks let their requests through, as they do for an
// https page the user granted local network access. The other port is
// marked public, as a plain-http page on the internet: from there the
// checks stop everything but navigations, which still reach the program.

import assert from "node:assert/strict";
import http from "node:http";
import { after, test } from "node:test";
import { idleExitLine, setUp, within } from "./harness.mjs";

// What the hostile server serves on both its ports, by path.
const hostilePages = new Map();
function serveHostile(req, res) {
  const html = hostilePages.get(new URL(req.url, "http://any/").pathname);
  res.writeHead(html ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
  res.end(html ?? "");
}
const hostileServer = http.createServer(serveHostile);
const publicServer = http.createServer(serveHostile);
// Listening before the browser starts: it is told the public port.
for (const server of [hostileServer, publicServer]) {
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
}
after(() => {
  hostileServer.close();
  publicServer.close();
});

const world = setUp({
  sharedServer: false,
  browserArgs: () => [
    "--host-resolver-rules=MAP evil.example 127.0.0.1",
    `--ip-address-space-overrides=127.0.0.1:${publicServer.address().port}=public`,
  ],
});

const loopbackPort = `http://127.0.0.1:${hostileServer.address().port}`;
const otherSite = `http://evil.example:${hostileServer.address().port}`;
const publicSite = `http://evil.example:${publicServer.address().port}`;
// Where the requests come from: every kind, or those whose subresources
// Chromium lets through to loopback.
const everyOrigin = [loopbackPort, otherSite, publicSite];
const loopbackSpace = [loopbackPort, otherSite];

let visits = 0;

/**
 * Opens `html` as a page of `origin` in a context of its own and waits until
 * the program has answered each of the addresses in `targets`. Returns the
 * page, the downloads it started, and each answer of the program as
 * Chromium read it off the wire, before any blocking of its own (of an
 * image's body, of a reply without CORS leave, of a frame):
 * { method, url, status, failure }.
 */
async function visit(origin, html, targets) {
  const path = `/visit-${++visits}`;
  hostilePages.set(path, html);
  const program = new URL(targets[0]).origin;
  const context = await world.browser.newContext();
  try {
    const page = await context.newPage();
    const downloads = [];
    page.on("download", (d) => downloads.push(d.suggestedFilename()));
    // Chromium's own view of its requests: it sees the statuses of those it
    // then blocks, and preflights, which Playwright's events leave out.
    // Its events for one request come in any order.
    const cdp = await context.newCDPSession(page);
    const requests = new Map();
    const answers = [];
    let answered;
    const allAnswered = new Promise((ok) => (answered = ok));
    const update = (id, fields) => {
      const r = Object.assign(requests.get(id) ?? {}, fields);
      requests.set(id, r);
      if (!r.url || new URL(r.url).origin !== program || r.status === undefined || !r.ended || r.counted) return;
      r.counted = true;
      answers.push({ method: r.method, url: r.url, status: r.status, failure: r.failure });
      if (targets.every((t) => answers.some((a) => a.url === t))) answered();
    };
    cdp.on("Network.requestWillBeSent", (e) => update(e.requestId, { method: e.request.method, url: e.request.url }));
    cdp.on("Network.responseReceivedExtraInfo", (e) => update(e.requestId, { status: e.statusCode }));
    cdp.on("Network.loadingFinished", (e) => update(e.requestId, { ended: true }));
    cdp.on("Network.loadingFailed", (e) => update(e.requestId, { ended: true, failure: e.errorText }));
    await cdp.send("Network.enable");
    // The page may leave at once, or never finish loading while it sends.
    await page.goto(origin + path, { waitUntil: "commit" });
    await within(allAnswered, `the program's answers to ${targets.join(", ")} from ${origin}`);
    return { page, answers, downloads };
  } catch (e) {
    await context.close();
    throw e;
  }
}

/** Expects every answer of an API route to have been a refusal. */
function expectRefused(answers, origin) {
  const api = answers.filter((a) => new URL(a.url).pathname.startsWith("/api/"));
  assert.notEqual(api.length, 0);
  for (const a of api) assert.equal(a.status, 403, `${a.method} ${a.url} from ${origin}`);
}

/** Status and body of a GET from outside the browser, as a download tool sends it. */
function get(url) {
  return new Promise((ok, fail) => {
    http
      .get(url, { agent: false }, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (s) => (body += s));
        res.on("end", () => ok({ status: res.statusCode, body }));
      })
      .on("error", fail);
  });
}

/**
 * Starts a download, as a download tool would, that the video server holds
 * in the middle of its body; resolves once the program counts it with a
 * function that lets it go. While it runs the watchdog leaves the program be.
 */
function holdDownload(server) {
  const address = encodeURIComponent("https://held.bilivideo.com/v.mp4");
  return new Promise((ok, fail) => {
    const req = http.get(`${server.url}/api/dl?u=${address}&name=held.mp4`, { agent: false }, (res) => {
      res.on("error", () => {}); // the end we cause
      if (res.statusCode === 200) ok(() => req.destroy());
      else fail(new Error(`the held download got ${res.statusCode}`));
    });
    req.on("error", fail);
  });
}

/** Ends the held download and expects the watchdog to end the program, and so to say. */
async function expectIdleExit(server, release) {
  release();
  assert.deepEqual(await within(server.exited, "the program's idle exit"), { code: 0, signal: null });
  assert.ok(server.output().includes(idleExitLine), "ended by a quit, not by its watchdog");
}

/** The tab the hostile page navigated shows the refusal; closes its context. */
async function expectRefusalShown(page, target) {
  try {
    await page.waitForURL(target);
    assert.equal(await page.locator("body").textContent(), "forbidden\n");
  } finally {
    await page.context().close();
  }
}

// A navigation of the page itself, and a form it posts.
const navigation = (target) => `<script>location.href = ${JSON.stringify(target)}</script>`;
const formPost = (target) =>
  `<form method="post" action="${target}"><input name="x" value="1"></form><script>document.forms[0].submit()</script>`;

test("another site's page cannot end the program", async () => {
  const server = await world.startServer({ idleLimitMs: 1500 });
  const release = await holdDownload(server);
  const quit = (how) => `${server.url}/api/quit?${how}`;

  for (const origin of loopbackSpace) {
    // An image, a fetch whose answer the page cannot read, and a fetch that
    // needs the program's leave first (a CORS preflight, OPTIONS).
    const targets = [quit("img"), quit("fetch"), quit("preflight")];
    const { page, answers } = await visit(
      origin,
      `<img src="${targets[0]}"><script>
        fetch(${JSON.stringify(targets[1])}, { mode: "no-cors" }).catch(() => {});
        fetch(${JSON.stringify(targets[2])}, { method: "POST", headers: { "Content-Type": "application/json" } })
          .catch(() => {});
      </script>`,
      targets,
    );
    await page.context().close();
    expectRefused(answers, origin);
    assert.ok(answers.some((a) => a.method === "OPTIONS" && a.url === targets[2]), "no preflight");
  }

  for (const origin of everyOrigin) {
    for (const [target, html] of [
      [quit("navigation"), navigation(quit("navigation"))],
      [quit("form"), formPost(quit("form"))],
    ]) {
      const { page, answers } = await visit(origin, html, [target]);
      expectRefused(answers, origin);
      await expectRefusalShown(page, target);
    }
  }

  // Every attempt has had its answer: the program is still here, and ends
  // only when its watchdog finds it idle.
  assert.equal((await get(server.url + "/")).status, 200);
  await expectIdleExit(server, release);
});

test("another site's page cannot download or play a file through the program", async () => {
  const server = await world.startServer();
  const address = encodeURIComponent("https://cn-gd.bilivideo.com/evil.mp4");
  const dl = (how) => `${server.url}/api/dl?u=${address}&name=evil.exe&${how}`;

  for (const origin of loopbackSpace) {
    const targets = [dl("img"), dl("fetch"), dl("video")];
    const { page, answers } = await visit(
      origin,
      `<img src="${targets[0]}"><video src="${targets[2]}" autoplay muted></video><script>
        fetch(${JSON.stringify(targets[1])}, { mode: "no-cors" }).catch(() => {});
      </script>`,
      targets,
    );
    await page.context().close();
    expectRefused(answers, origin);
  }

  for (const origin of everyOrigin) {
    const { page, answers, downloads } = await visit(origin, navigation(dl("navigation")), [dl("navigation")]);
    expectRefused(answers, origin);
    await expectRefusalShown(page, dl("navigation"));
    assert.deepEqual(downloads, []);
  }

  // Each answer came after any request to the video server it would have made.
  assert.deepEqual(server.serviceRequests(), []);
  assert.equal((await get(server.url + "/")).status, 200);
});

test("another site's page cannot keep the program alive, by pinging or by framing its page", async () => {
  const server = await world.startServer({ idleLimitMs: 1500 });
  const release = await holdDownload(server);
  const ping = `${server.url}/api/ping`;
  const pages = [];
  try {
    for (const origin of loopbackSpace) {
      // The page framed, and pings of its own every 100 ms for as long as it
      // is open; the test waits for the frame and the first three pings.
      const targets = [server.url + "/", ...[1, 2, 3].map((n) => `${ping}?${n}`)];
      const { page, answers } = await visit(
        origin,
        `<iframe src="${server.url}/"></iframe><script>
          let n = 0;
          setInterval(() => {
            const img = new Image();
            img.src = ${JSON.stringify(ping)} + "?" + ++n;
            fetch(${JSON.stringify(ping)} + "?fetch" + n, { mode: "no-cors" }).catch(() => {});
          }, 100);
        </script>`,
        targets,
      );
      pages.push(page);
      // The page was served, and the browser would not show it in the frame.
      const frame = answers.find((a) => a.url === targets[0]);
      assert.deepEqual([frame.status, frame.failure], [200, "net::ERR_BLOCKED_BY_RESPONSE"], origin);
      expectRefused(answers, origin);
    }

    // The pings go on; the program ends all the same once idle.
    await expectIdleExit(server, release);
  } finally {
    for (const page of pages) await page.context().close();
  }
});
