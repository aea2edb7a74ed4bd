// How the page looks: the two colour schemes, the narrow layout, the quit
// button.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { links, resolveLink, setUp, submit } from "./harness.mjs";

const world = setUp();

// Computed colours of the parts that take them from the theme. The result
// card is filled first so that its rows and the message box exist.
async function colours(page) {
  return page.evaluate(() => {
    const css = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      bg: css("body").backgroundColor,
      text: css("body").color,
      sub: css(".sub").color,
      input: [css("#url").color, css("#url").backgroundColor, css("#url").borderTopColor],
      go: [css("#go").color, css("#go").backgroundColor],
      card: [css("#result").backgroundColor, css("#result").borderTopColor],
      meta: css(".meta").color,
      size: css(".size").color,
      copy: [css("button.copy").color, css("button.copy").backgroundColor, css("button.copy").borderTopColor],
      dl: [css("a.dl").color, css("a.dl").backgroundColor],
      footer: css("footer").color,
      quit: css("#quit").color,
      msg: css("#msg").color,
    };
  });
}

// Each scheme is a palette: every part takes its colours from these few.
const white = "rgb(255, 255, 255)";
const clear = "rgba(0, 0, 0, 0)";
// `fill` is the filled controls' background: white text on the dark
// theme's accent would be too faint, so both themes fill with the light one.
// `edge` is the field's border, which must stand out where `border` is faint.
function theme({ bg, text, muted, surface, border, edge, accent, fill, error }) {
  return {
    bg,
    text,
    sub: muted,
    input: [text, surface, edge],
    go: [white, fill],
    card: [surface, border],
    meta: muted,
    size: muted,
    copy: [accent, clear, accent],
    dl: [white, fill],
    footer: muted,
    quit: muted,
    msg: error,
  };
}
const themes = {
  light: theme({
    bg: "rgb(247, 248, 250)",
    text: "rgb(26, 29, 35)",
    muted: "rgb(107, 114, 128)",
    surface: white,
    border: "rgb(229, 231, 235)",
    edge: "rgb(133, 139, 150)",
    accent: "rgb(37, 99, 235)",
    fill: "rgb(37, 99, 235)",
    error: "rgb(220, 38, 38)",
  }),
  dark: theme({
    bg: "rgb(15, 17, 21)",
    text: "rgb(232, 234, 237)",
    muted: "rgb(154, 160, 171)",
    surface: "rgb(24, 27, 34)",
    border: "rgb(42, 46, 56)",
    edge: "rgb(104, 111, 124)",
    accent: "rgb(59, 130, 246)",
    fill: "rgb(37, 99, 235)",
    error: "rgb(248, 113, 113)",
  }),
};

describe("colours", () => {
  for (const scheme of ["light", "dark"]) {
    test(`${scheme} scheme`, async () => {
      await world.withPage({ colorScheme: scheme }, async (page) => {
        await resolveLink(page, links.page2);
        assert.deepEqual(await colours(page), themes[scheme]);
      });
    });
  }

  test("the theme follows a change of preference without a reload", async () => {
    await world.withPage({ colorScheme: "light" }, async (page) => {
      await resolveLink(page, links.page2);
      await page.emulateMedia({ colorScheme: "dark" });
      assert.deepEqual(await colours(page), themes.dark);
      await page.emulateMedia({ colorScheme: "light" });
      assert.deepEqual(await colours(page), themes.light);
    });
  });
});

describe("layout", () => {
  const widths = [
    { width: 480, direction: "column", cover: { width: 96, height: 60 } },
    { width: 481, direction: "row", cover: { width: 128, height: 80 } },
    { width: 1200, direction: "row", cover: { width: 128, height: 80 } },
  ];
  for (const w of widths) {
    test(`viewport ${w.width}`, async () => {
      await world.withPage({ viewport: { width: w.width, height: 800 } }, async (page) => {
        await resolveLink(page, links.page2);
        const seen = await page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect();
          const cover = box(".head img");
          const input = box("#url");
          const go = box("#go");
          return {
            direction: getComputedStyle(document.getElementById("form")).flexDirection,
            cover: { width: cover.width, height: cover.height },
            goBelowInput: go.top >= input.bottom,
            sameWidth: input.width === go.width,
            sameRow: go.top === input.top,
          };
        });
        assert.equal(seen.direction, w.direction);
        assert.deepEqual(seen.cover, w.cover);
        if (w.direction === "column") {
          assert.ok(seen.goBelowInput && seen.sameWidth, "input above a full-width button");
        } else {
          assert.ok(seen.sameRow, "input and button share a row");
        }
      });
    });
  }

  test("the quit button reads as footer text", async () => {
    await world.withPage({}, async (page) => {
      const seen = await page.evaluate(() => {
        const s = getComputedStyle(document.getElementById("quit"));
        const f = getComputedStyle(document.querySelector("footer"));
        return {
          background: s.backgroundColor,
          border: s.borderTopStyle,
          padding: s.paddingTop,
          decoration: s.textDecorationLine,
          fontSize: s.fontSize,
          fontWeight: s.fontWeight,
          marginLeft: s.marginLeft,
          cursor: s.cursor,
          sameColour: s.color === f.color,
        };
      });
      assert.deepEqual(seen, {
        background: "rgba(0, 0, 0, 0)",
        border: "none",
        padding: "0px",
        decoration: "underline",
        fontSize: "12px",
        fontWeight: "400",
        marginLeft: "8px",
        cursor: "pointer",
        sameColour: true,
      });
    });
  });

  test("the focused input's outline covers its border", async () => {
    await world.withPage({}, async (page) => {
      await page.focus("#url");
      const seen = await page.evaluate(() => {
        const s = getComputedStyle(document.getElementById("url"));
        return [s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor];
      });
      assert.deepEqual(seen, ["solid", "2px", "-1px", "rgb(37, 99, 235)"]);
    });
  });

  test("the error message appears under the form", async () => {
    await world.withPage({}, async (page) => {
      await submit(page, links.missing);
      await page.locator("#msg").waitFor({ state: "visible" });
      const seen = await page.evaluate(() => ({
        msgTop: document.getElementById("msg").getBoundingClientRect().top,
        formBottom: document.getElementById("form").getBoundingClientRect().bottom,
      }));
      assert.equal(seen.msgTop - seen.formBottom, 16);
    });
  });
});
