// The copy buttons of the result card and the system clipboard.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { links, patience, resolveLink, setUp, toPath } from "./harness.mjs";

// A fresh context per case (withPage), so that granted permissions and init
// scripts do not carry over.
const world = setUp();
const grantClipboard = (context) =>
  context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: world.server.url });

const copyButtons = (page) => page.locator("#result button.copy");

async function waitForText(locator, text) {
  await locator.filter({ hasText: new RegExp(`^${text}$`) }).waitFor({ timeout: patience });
}

describe("copy buttons", () => {
  test("a granted clipboard receives the part's address", async () => {
    await world.withPage(
      { prepare: grantClipboard },
      async (page) => {
        await resolveLink(page, links.page2);
        const urls = await copyButtons(page).evaluateAll((b) => b.map((x) => x.dataset.url));
        assert.equal(urls.length, 3);

        // The second row, so that the one handler on the card has to find
        // the button that was clicked.
        const button = copyButtons(page).nth(1);
        await button.click();
        await waitForText(button, "已复制");
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), urls[1]);
        assert.deepEqual(await copyButtons(page).allTextContents(), ["复制链接", "已复制", "复制链接"]);
        await waitForText(button, "复制链接");
      },
    );
  });

  test("an address with quotes and markup is copied as sent", async () => {
    await world.withPage(
      { prepare: grantClipboard },
      async (page) => {
        const answered = page.waitForResponse(toPath("/api/parse"));
        await resolveLink(page, links.markup);
        const url = (await (await answered).json()).formats[0].parts[0].url;
        const button = copyButtons(page).first();
        await button.click();
        await waitForText(button, "已复制");
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
      },
    );
  });

  // Every way the write can fail ends on the button alone.
  const refusals = [
    ["writeText rejects", () => (navigator.clipboard.writeText = () => Promise.reject(new DOMException("no", "NotAllowedError")))],
    ["writeText throws", () => (navigator.clipboard.writeText = () => { throw new Error("no"); })],
    ["no clipboard at all", () => Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined })],
  ];
  for (const [name, script] of refusals) {
    test(`a refused copy shows 复制失败 (${name})`, async () => {
      await world.withPage(
        { prepare: (context) => context.addInitScript(script) },
        async (page) => {
          await resolveLink(page, links.page2);
          const button = copyButtons(page).first();
          await button.click();
          await waitForText(button, "复制失败");
          assert.equal(await page.isHidden("#msg"), true);
          await waitForText(button, "复制链接");
        },
      );
    });
  }

  test("the button reads 复制链接 again 1,500 ms after the outcome", async () => {
    const start = new Date("2025-01-01T08:00:00Z").getTime();
    await world.withPage(
      {
        prepare: async (context) => {
          await grantClipboard(context);
          await context.clock.install({ time: start });
        },
      },
      async (page) => {
        // From here the page's clock moves only when told to, so the
        // checks below are exact whatever the speed of the machine.
        await page.clock.pauseAt(start + 3_600_000);
        await resolveLink(page, links.page2);
        const button = copyButtons(page).first();
        await button.click();
        await waitForText(button, "已复制");
        await page.clock.runFor(1499);
        assert.equal(await button.textContent(), "已复制");
        await page.clock.runFor(1);
        assert.equal(await button.textContent(), "复制链接");
      },
    );
  });
});
