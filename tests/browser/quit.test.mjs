// Pinging, the quit button, and a page whose program has ended.

import assert from "node:assert/strict";
import { test } from "node:test";
import { links, resolveLink, setUp, submit, toPath, within } from "./harness.mjs";

// Each case quits or may quit its program, so each starts its own.
const world = setUp({ sharedServer: false });

const start = new Date("2025-01-01T08:00:00Z").getTime();

// A page whose timers move only when the test says so, with its pings counted.
async function openPausedPage(server) {
  const pings = [];
  let firstPing;
  const page = await world.openPage({
    server,
    prepare: async (context) => {
      await context.clock.install({ time: start });
      context.on("request", (r) => toPath("/api/ping")(r) && pings.push(r));
      firstPing = context.waitForEvent("request", toPath("/api/ping"));
    },
  });
  await firstPing;
  // Jumping ahead fires the ping timer at most once; count from here on.
  await page.clock.pauseAt(start + 3_600_000);
  return { context: page.context(), page, pings };
}

// Requests reach the test in the order the page sent them, so once a
// request sent after the timers have run is seen, so are theirs.
async function barrier(page) {
  const seen = page.waitForRequest(toPath("/barrier"));
  await page.evaluate(() => void fetch("/barrier").catch(() => {}));
  await seen;
}

test("the page pings at load and every 10 seconds", async () => {
  const server = await world.startServer();
  const { context, page, pings } = await openPausedPage(server);
  try {
    await barrier(page);
    const counted = pings.length;
    for (const [ms, more] of [
      [9_999, 0],
      [1, 1],
      [20_000, 3],
    ]) {
      await page.clock.runFor(ms);
      await barrier(page);
      assert.equal(pings.length - counted, more);
    }
    assert.equal(await (await pings.at(-1).response()).status(), 204);
  } finally {
    await context.close();
  }
});

test("the quit view waits for the quit request to end, and a failed one still ends in it", async () => {
  const server = await world.startServer();
  await world.withPage({ server }, async (page) => {
    let inFlight;
    const seen = new Promise((ok) => (inFlight = ok));
    await page.route((url) => url.pathname === "/api/quit", (route) => inFlight(route));
    await page.click("#quit");
    const route = await seen;
    assert.equal(await page.locator("h1").textContent(), "Reelkite");
    await route.abort("connectionrefused");
    await page.locator("h1", { hasText: "已退出" }).waitFor();
    assert.equal(await page.locator("p.sub").textContent(), "可以关闭这个页面了。");
  });
});

test("quitting ends the program; a page left open then fails gracefully", async (t) => {
  const server = await world.startServer();
  const { context, page } = await openPausedPage(server);
  const other = await world.openPage({ server });
  try {
    await resolveLink(other, links.page2);

    await t.test("the quit button shows the quit view and the program exits with 0", async () => {
      const quitSent = page.waitForRequest(toPath("/api/quit"));
      await page.click("#quit");
      await quitSent;
      await page.locator("h1", { hasText: "已退出" }).waitFor();
      const view = await page.evaluate(() => ({
        body: [...document.body.children].map((e) => e.tagName),
        main: [...document.querySelector("main").children].map((e) => [e.tagName, e.className, e.textContent]),
        title: document.title,
      }));
      assert.deepEqual(view, {
        body: ["MAIN"],
        main: [
          ["H1", "", "已退出"],
          ["P", "sub", "可以关闭这个页面了。"],
        ],
        title: "Reelkite · 粘贴链接，拿 mp4 直链",
      });
      assert.deepEqual(await within(server.exited, "the program to exit"), { code: 0, signal: null });
    });

    await t.test("pinging goes on after the quit view", async () => {
      const next = page.waitForEvent("requestfailed", toPath("/api/ping"));
      await page.clock.runFor(10_000);
      await next;
      assert.equal(await page.locator("h1").textContent(), "已退出");
    });

    await t.test("a submission shows the network failure and frees the button", async () => {
      await submit(other, links.page2);
      await other.locator("#msg").waitFor({ state: "visible" });
      await other.waitForFunction(() => !document.getElementById("go").disabled);
      const seen = await other.evaluate(() => ({
        msg: document.getElementById("msg").textContent,
        go: document.getElementById("go").textContent,
        resultHidden: document.getElementById("result").hidden,
      }));
      assert.notEqual(seen.msg.trim(), "");
      assert.equal(seen.go, "解析");
      assert.equal(seen.resultHidden, true);
    });

    await t.test("the quit button still shows the quit view", async () => {
      await other.click("#quit");
      await other.locator("h1", { hasText: "已退出" }).waitFor();
      assert.equal(await other.locator("p.sub").textContent(), "可以关闭这个页面了。");
    });
  } finally {
    await other.context().close();
    await context.close();
  }
});
