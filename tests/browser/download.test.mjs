// Following a download link: the browser saves the video server's file
// through the program under the name the page chose.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { test } from "node:test";
import { links, patience, readRows, resolveLink, setUp, toPath, videoBytes } from "./harness.mjs";

const world = setUp();

test("a download link saves the whole file under the generated name", async () => {
  await world.withPage({ acceptDownloads: true }, async (page) => {
    await resolveLink(page, links.page2);
    const rows = await readRows(page);
    const expected = videoBytes();
    const title = "【实况】三段式演示 _第一季_ & 花絮 - P2 P2 正片";

    // The single part and the last of the two, which differ in name only.
    for (const [row, name] of [
      [0, title + "_高清720P.mp4"],
      [2, title + "_流畅360P_part2.mp4"],
    ]) {
      const sent = page.waitForRequest(toPath("/api/dl"));
      const started = page.waitForEvent("download", { timeout: patience });
      await page.locator("#result a.dl").nth(row).click();
      const download = await started;
      assert.equal(download.suggestedFilename(), name);
      assert.equal(download.url(), world.server.url + rows[row].href);
      const headers = await (await sent).allHeaders();
      assert.equal(headers.referer, undefined, "a download must not carry a Referer");

      assert.equal(await download.failure(), null);
      const saved = await readFile(await download.path());
      assert.equal(saved.length, expected.length);
      assert.ok(saved.equals(expected), "the saved file differs from the video server's");
    }

    // The page stays as it was.
    assert.equal(page.url(), world.server.url + "/");
    assert.equal(await page.isVisible("#result"), true);
    assert.deepEqual(await page.locator("#result button.copy").allTextContents(), ["复制链接", "复制链接", "复制链接"]);
  });
});

test("a download address pasted into the address bar saves the file", async () => {
  await world.withPage({ acceptDownloads: true }, async (page) => {
    await resolveLink(page, links.page2);
    const href = (await readRows(page))[0].href;
    const other = await page.context().newPage();
    const sent = other.waitForRequest(toPath("/api/dl"));
    const started = other.waitForEvent("download", { timeout: patience });
    // Playwright reports a navigation that turns into a download as failed.
    await other.goto(world.server.url + href).catch(() => {});
    const download = await started;
    assert.equal((await (await sent).allHeaders())["sec-fetch-site"], "none");
    assert.equal(await download.failure(), null);
    const saved = await readFile(await download.path());
    assert.ok(saved.equals(videoBytes()), "the saved file differs from the video server's");
  });
});
