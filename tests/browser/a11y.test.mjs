// The page for people who use it by keyboard, by screen reader, in a
// contrast theme, zoomed in or with their own text spacing: axe-core's
// WCAG 2.2 A/AA and best-practice rules over the page's states, the
// keyboard path through it, and Chromium's accessibility tree, which is
// what a screen reader reads.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import { links, page2Title, patience, resolveLink, setUp, submit, toPath } from "./harness.mjs";

const world = setUp();
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const axeTags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"];

// The live region's text, without waiting for a region that is not there.
const statusText = (page) => page.evaluate(() => document.getElementById("status")?.textContent);
const isParseRoute = (url) => url.pathname === "/api/parse";
const start = new Date("2025-01-01T08:00:00Z").getTime();

// Options for openPage: the clipboard granted, and the page's timers
// stopped, so that a copy's 已复制 stays until the test has read it
// however slow the machine.
const quietPage = (options = {}) => ({
  ...options,
  prepare: async (context) => {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: world.server.url });
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 3_600_000);
  },
});

// WCAG 1.4.12: what a reader's own style sheet may ask of the text.
const textSpacing = `* { line-height: 1.5 !important; letter-spacing: 0.12em !important;
  word-spacing: 0.16em !important; } p { margin-bottom: 2em !important; }`;

async function axeViolations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(
    (tags) =>
      axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] }).then((r) =>
        r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
      ),
    axeTags,
  );
}

// What leaves its place: sideways scrolling, anything of the card outside
// the card, a control whose text overflows its box, a control under
// 24 x 24 px whose 24 px circle reaches another control (WCAG 2.5.8).
function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) faults.push(`scrolls sideways: ${doc.scrollWidth} > ${doc.clientWidth}`);
    const card = document.getElementById("result");
    if (!card.hidden) {
      const c = card.getBoundingClientRect();
      for (const el of card.querySelectorAll("*")) {
        const r = el.getBoundingClientRect();
        if (r.left < c.left || r.right > c.right || r.top < c.top || r.bottom > c.bottom) {
          faults.push(`${el.tagName}.${el.className} leaves the card`);
        }
      }
    }
    const controls = [...document.querySelectorAll("input, button, a")].filter((el) => el.getClientRects().length);
    const name = (el) => el.id || el.className;
    for (const el of controls) {
      // A field scrolls a long value within itself; a button or link must show all its text.
      if (el.tagName !== "INPUT" && (el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight)) {
        faults.push(`${name(el)} clips its text`);
      }
      const r = el.getBoundingClientRect();
      if (r.width >= 24 && r.height >= 24) continue;
      const x = (r.left + r.right) / 2;
      const y = (r.top + r.bottom) / 2;
      for (const other of controls) {
        if (other === el) continue;
        const o = other.getBoundingClientRect();
        const dx = Math.max(o.left - x, 0, x - o.right);
        const dy = Math.max(o.top - y, 0, y - o.bottom);
        if (Math.hypot(dx, dy) < 12) faults.push(`${name(el)} (${r.width} x ${r.height}) crowds ${name(other)}`);
      }
    }
    return faults;
  });
}

describe("every state of the page", () => {
  const states = [
    { name: "as loaded" },
    { name: "a card of several parts", link: links.page2 },
    { name: "an error", link: links.missing },
    { name: "the dark theme with a card", colorScheme: "dark", link: links.page2 },
    { name: "400 px", width: 400, link: links.page2 },
    { name: "320 px", width: 320, link: links.page2 },
    { name: "320 px, an error", width: 320, link: "随便一段文字" },
    { name: "text spacing widened", spacing: true, link: links.page2 },
    { name: "320 px, text spacing widened", width: 320, spacing: true, link: links.page2 },
    { name: "forced colours", forcedColors: "active", link: links.page2 },
    { name: "forced colours, dark", forcedColors: "active", colorScheme: "dark", link: links.page2 },
  ];
  for (const s of states) {
    test(s.name, async () => {
      const viewport = { width: s.width ?? 1000, height: 800 };
      await world.withPage({ viewport, colorScheme: s.colorScheme ?? "light" }, async (page) => {
        if (s.forcedColors) await page.emulateMedia({ forcedColors: s.forcedColors });
        if (s.spacing) await page.addStyleTag({ content: textSpacing });
        if (s.link) await resolveLink(page, s.link);
        assert.deepEqual(await axeViolations(page), []);
        assert.deepEqual(await layoutFaults(page), []);
      });
    });
  }
});

function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The focused element's ring, with the colour behind it: the nearest
// ancestor's background that is not transparent.
const focusedRing = (page) =>
  page.evaluate(() => {
    const key = (el) => (el.closest("#result") ? el.className + [...document.getElementsByClassName(el.className)].indexOf(el) : el.id);
    const el = document.activeElement;
    const s = getComputedStyle(el);
    let behind = "rgb(255, 255, 255)";
    for (let e = el.parentElement; e; e = e.parentElement) {
      const bg = getComputedStyle(e).backgroundColor;
      if (bg !== "rgba(0, 0, 0, 0)") {
        behind = bg;
        break;
      }
    }
    return { id: key(el), outline: `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, behind };
  });

// And the ring of every control once nothing has the focus.
const restingRings = (page) =>
  page.evaluate(() => {
    const key = (el) => (el.closest("#result") ? el.className + [...document.getElementsByClassName(el.className)].indexOf(el) : el.id);
    document.activeElement.blur();
    const rings = {};
    for (const el of document.querySelectorAll("#url, #go, #result button, #result a, #quit")) {
      const s = getComputedStyle(el);
      rings[key(el)] = `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
    }
    return rings;
  });

// The controls drawn without an edge of their own (a border), which a
// contrast theme leaves as bare words; the quit button reads as a link.
const edgeless = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#url, #go, #result button, #result a")]
      .filter((el) => {
        const s = getComputedStyle(el);
        return s.borderTopStyle === "none" || parseFloat(s.borderTopWidth) === 0;
      })
      .map((el) => el.id),
  );

// WCAG 1.4.11: what shows where each control is, its border or its fill,
// stands 3:1 against what lies behind it, in both themes.
describe("the edges of the controls", () => {
  for (const colorScheme of ["light", "dark"]) {
    test(`stand out from their backgrounds (${colorScheme})`, async () => {
      await world.withPage({ colorScheme }, async (page) => {
        await resolveLink(page, links.page2);
        const edges = await page.evaluate(() => {
          const behind = (el) => {
            for (let e = el.parentElement; e; e = e.parentElement) {
              const bg = getComputedStyle(e).backgroundColor;
              if (bg !== "rgba(0, 0, 0, 0)") return bg;
            }
            return "rgb(255, 255, 255)";
          };
          const s = (sel) => getComputedStyle(document.querySelector(sel));
          const el = (sel) => document.querySelector(sel);
          return [
            ["field edge on the page", s("#url").borderTopColor, behind(el("#url"))],
            ["field edge on the field", s("#url").borderTopColor, s("#url").backgroundColor],
            ["解析 on the page", s("#go").backgroundColor, behind(el("#go"))],
            ["copy edge on the card", s("#result button.copy").borderTopColor, behind(el("#result button.copy"))],
            ["下载 on the card", s("#result a.dl").backgroundColor, behind(el("#result a.dl"))],
          ];
        });
        for (const [what, edge, back] of edges) {
          const ratio = contrast(edge, back);
          assert.ok(ratio >= 3, `${what}: ${edge} on ${back} is ${ratio.toFixed(2)}:1`);
        }
      });
    });
  }
});

describe("by keyboard", () => {
  const order = ["go", "copy0", "dl0", "copy1", "dl1", "copy2", "dl2", "quit"];

  test("type, Enter: the result is read out and the focus stays in the field", async () => {
    await world.withPage(quietPage(), async (page) => {
      // The field takes the focus once the page has loaded, which a busy
      // machine may be a moment over: wait for it, within patience.
      const focused = () => page.evaluate(() => document.activeElement.id);
      for (const until = Date.now() + patience; (await focused()) !== "url" && Date.now() < until; ) {
        await new Promise((done) => setTimeout(done, 50));
      }
      assert.equal(await focused(), "url");
      await page.keyboard.type(links.page2);
      const reply = page.waitForResponse(toPath("/api/parse"));
      await page.keyboard.press("Enter");
      await reply;
      await page.waitForFunction(() => !document.getElementById("go").disabled);
      assert.equal(await page.evaluate(() => document.activeElement.id), "url");
      assert.equal(await statusText(page), `解析完成：${page2Title}，共 3 个下载链接`);
    });
  });

  // Light, dark and a contrast theme: each control in turn, its ring drawn
  // 2 px or more, at 3:1 against what lies behind it, and gone once it has
  // moved on.
  for (const mode of [{ colorScheme: "light" }, { colorScheme: "dark" }, { colorScheme: "light", forcedColors: "active" }]) {
    test(`Tab reaches every control in order, each with a visible ring (${mode.forcedColors ? "forced colours" : mode.colorScheme})`, async () => {
      await world.withPage(quietPage({ colorScheme: mode.colorScheme }), async (page) => {
        if (mode.forcedColors) await page.emulateMedia({ forcedColors: mode.forcedColors });
        await resolveLink(page, links.page2);
        await page.focus("#url");
        const rings = [await focusedRing(page)];
        for (let i = 0; i < order.length; i++) {
          await page.keyboard.press("Tab");
          rings.push(await focusedRing(page));
        }
        assert.deepEqual(rings.map((r) => r.id), ["url", ...order]);
        const resting = await restingRings(page);
        for (const r of rings) {
          const [style, width, ...colour] = r.outline.split(" ");
          assert.ok(style !== "none" && parseFloat(width) >= 2, `${r.id}: ${r.outline}`);
          assert.notEqual(resting[r.id], r.outline, `${r.id} looks the same focused`);
          const ratio = contrast(colour.join(" "), r.behind);
          assert.ok(ratio >= 3, `${r.id}: ring ${colour.join(" ")} on ${r.behind} is ${ratio.toFixed(2)}:1`);
        }
        if (mode.forcedColors) {
          assert.deepEqual(await edgeless(page), []);
        }
      });
    });
  }

  // The button is disabled while the parse runs, which drops its focus to
  // the body; it must come back, after a result and after an error.
  test("Space on 解析: the focus is on it again once the parse has ended", async () => {
    await world.withPage(quietPage(), async (page) => {
      for (const link of [links.page2, links.missing]) {
        await page.fill("#url", link);
        await page.focus("#go");
        const reply = page.waitForResponse(toPath("/api/parse"));
        await page.keyboard.press("Space");
        await reply;
        await page.waitForFunction(() => !document.getElementById("go").disabled);
        assert.equal(await page.evaluate(() => document.activeElement.id), "go", `after ${link}`);
      }
    });
  });

  test("Enter and Space on copy buttons copy, and say so", async () => {
    await world.withPage(quietPage(), async (page) => {
      await resolveLink(page, links.page2);
      const urls = await page.$$eval("#result button.copy", (b) => b.map((x) => x.dataset.url));
      for (const [key, row, said] of [
        ["Enter", 0, "已复制 高清 720P"],
        ["Space", 1, "已复制 流畅 360P · 第 1/2 段"],
      ]) {
        const button = page.locator("#result button.copy").nth(row);
        await button.focus();
        await page.keyboard.press(key);
        await button.filter({ hasText: /^已复制$/ }).waitFor();
        assert.equal(await statusText(page), said);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), urls[row]);
        assert.ok(await button.evaluate((b) => b === document.activeElement), "the focus stays on the button");
      }
      // The word goes when the button reads 复制链接 again, so that the
      // next copy is read out as a change.
      await page.clock.runFor(1500);
      assert.deepEqual(await page.$$eval("#result button.copy", (b) => b.map((x) => x.textContent)), ["复制链接", "复制链接", "复制链接"]);
      assert.equal(await statusText(page), "");
    });
  });
});

// Chromium's accessibility tree through the DevTools protocol: every node
// that is not ignored, with its role, name, description and properties.
async function axTree(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const shown = nodes.filter((n) => !n.ignored);
    const prop = (n, name) => n.properties?.find((p) => p.name === name)?.value.value;
    const text = (n) =>
      n.role?.value === "StaticText" ? n.name.value : (n.childIds ?? []).map((id) => text(byId.get(id))).join("");
    return {
      named: (role) => shown.filter((n) => n.role?.value === role).map((n) => n.name?.value ?? ""),
      one: (role) => {
        const found = shown.filter((n) => n.role?.value === role);
        assert.equal(found.length, 1, `one ${role}`);
        const [n] = found;
        return { name: n.name?.value, description: n.description?.value, invalid: prop(n, "invalid"), live: prop(n, "live"), text: text(n) };
      },
    };
  } finally {
    await cdp.detach();
  }
}

describe("what a screen reader reads", () => {
  // A quality in three parts, whose rows differ only by their part
  // numbers, and one in a single part.
  const threeParts = {
    title: "三段视频",
    owner: "甲",
    cover: "",
    duration: 61,
    formats: [
      { quality: 80, label: "高清 1080P", parts: [1, 2, 3].map((i) => ({ url: `https://a.bilivideo.com/${i}`, size: 2 ** 20 * 3 })) },
      { quality: 16, label: "流畅 360P", parts: [{ url: "https://a.bilivideo.com/4", size: 2 ** 20 * 2 }] },
    ],
  };

  test("the field, each row's controls, and the result and copy read out", async () => {
    await world.withPage(quietPage(), async (page) => {
      await page.route(isParseRoute, (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(threeParts) }),
      );
      let tree = await axTree(page);
      assert.equal(tree.one("textbox").name, "B 站视频链接");
      assert.equal(tree.one("status").live, "polite");
      assert.equal(tree.one("status").text, "");

      await resolveLink(page, "BV1Qx4y1c7Kp");
      tree = await axTree(page);
      const rows = ["高清 1080P · 第 1/3 段", "高清 1080P · 第 2/3 段", "高清 1080P · 第 3/3 段", "流畅 360P"];
      assert.deepEqual(tree.named("button").filter((n) => n.startsWith("复制")), rows.map((r) => `复制链接 ${r}`));
      assert.deepEqual(tree.named("link"), rows.map((r) => `下载 ${r}`));
      assert.equal(tree.one("status").text, "解析完成：三段视频，共 4 个下载链接");

      const second = page.locator("#result button.copy").nth(1);
      await second.click();
      await second.filter({ hasText: /^已复制$/ }).waitFor();
      tree = await axTree(page);
      assert.equal(tree.one("status").text, "已复制 高清 1080P · 第 2/3 段");
      assert.ok(tree.named("button").includes("已复制 高清 1080P · 第 2/3 段"), "the name follows the button's text");

      // A new result takes the place of the last announcement.
      await page.unroute(isParseRoute);
      await resolveLink(page, links.page2);
      assert.equal((await axTree(page)).one("status").text, `解析完成：${page2Title}，共 3 个下载链接`);
    });
  });

  test("an error marks the field and describes it, until the next submit starts", async () => {
    await world.withPage(quietPage(), async (page) => {
      const field = async () => (await axTree(page)).one("textbox");
      assert.equal((await field()).invalid, "false");

      await resolveLink(page, links.missing);
      assert.deepEqual(await field(), {
        name: "B 站视频链接",
        description: "啥都木有 (-404)",
        invalid: "true",
        live: undefined,
        text: links.missing,
      });
      assert.equal((await axTree(page)).one("alert").text, "啥都木有 (-404)");

      // Hold the next parse: the marks go as it starts, not when it ends.
      let release;
      const held = new Promise((ok) => (release = ok));
      await page.route(isParseRoute, async (route) => {
        await held;
        await route.continue();
      });
      await submit(page, links.page2);
      await page.waitForFunction(() => document.getElementById("go").disabled);
      const during = await field();
      assert.equal(during.invalid, "false");
      assert.equal(during.description, undefined);
      release();
      await page.waitForFunction(() => !document.getElementById("go").disabled);
      assert.equal((await field()).invalid, "false");
    });
  });
});
