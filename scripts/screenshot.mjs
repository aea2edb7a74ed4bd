// Makes the README's picture: the page with a resolved video, in Chromium
// against the test server; with --forced-colors, the same page as a
// contrast theme draws it. Run through scripts/screenshot.sh.
//
//   REELKITE_TESTSERVER=<build>/tests/reelkite_testserver node scripts/screenshot.mjs [--forced-colors] <out.png>

import { statSync } from "node:fs";
import { launchBrowser, links, patience, resolveLink, startServer } from "../tests/browser/harness.mjs";

const args = process.argv.slice(2);
const forced = args[0] === "--forced-colors";
const out = args[forced ? 1 : 0];
if (!out) {
  console.error("usage: node scripts/screenshot.mjs [--forced-colors] <out.png>");
  process.exit(2);
}

// A stand-in for the cover, whose real host the browser cannot reach.
const coverSvg = `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="200" viewBox="0 0 320 200">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#fbbf24"/><stop offset="1" stop-color="#db2777"/></linearGradient></defs>
<rect width="320" height="200" fill="url(#g)"/>
<circle cx="160" cy="100" r="44" fill="#fff" fill-opacity=".85"/>
<path d="M146 76v48l40-24z" fill="#db2777"/></svg>`;

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 900, height: 900 }, deviceScaleFactor: 1, colorScheme: "light" });
  const page = await context.newPage();
  page.setDefaultTimeout(patience);
  if (forced) await page.emulateMedia({ forcedColors: "active" });
  await page.goto(server.url + "/");
  await page.route(
    (url) => url.hostname.endsWith(".hdslb.com"),
    (route) => route.fulfill({ contentType: "image/svg+xml", body: coverSvg }),
  );
  await resolveLink(page, links.page2);
  await page.locator("#url").blur();
  if (forced) {
    // Tabbed to the first download link, to show the focus ring too.
    await page.focus("#url");
    for (let i = 0; i < 3; i++) await page.keyboard.press("Tab");
  }
  await page.waitForFunction(() => {
    const img = document.querySelector(".head img");
    return img.complete && img.naturalWidth > 0;
  });
  await page.screenshot({ path: out, scale: "css", animations: "disabled", caret: "hide" });
} finally {
  await browser.close();
  await server.stop();
}
console.log(`${out}: ${statSync(out).size} bytes`);
