// The page as loaded, resolving links against the fake service, the error
// paths of a parse, and the page's helper functions.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { downloadQuery, links, page2Title, readRows, resolveLink, setUp, submit, toPath } from "./harness.mjs";

const world = setUp();

const isParse = toPath("/api/parse");
const isParseRoute = (url) => url.pathname === "/api/parse";

describe("as loaded", () => {
  test("head, initial state and the requests of the load", async () => {
    const requests = [];
    let firstPing;
    const page = await world.openPage({
      prepare: (context) => {
        context.on("request", (r) => requests.push(r.url()));
        firstPing = context.waitForEvent("response", toPath("/api/ping"));
      },
    });
    try {
      assert.equal((await firstPing).status(), 204);

      assert.equal(await page.title(), "Reelkite · 粘贴链接，拿 mp4 直链");
      const head = await page.evaluate(() => ({
        compatMode: document.compatMode,
        lang: document.documentElement.lang,
        first: document.head.firstElementChild.outerHTML,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name="viewport"]')?.content,
        referrer: document.querySelector('meta[name="referrer"]')?.content,
        outside: [...document.querySelectorAll("link, script[src], img, iframe")].length,
        lastInBody: document.body.lastElementChild.tagName,
      }));
      assert.deepEqual(head, {
        compatMode: "CSS1Compat",
        lang: "zh-CN",
        first: '<meta charset="utf-8">',
        charset: "UTF-8",
        viewport: "width=device-width, initial-scale=1",
        referrer: "no-referrer",
        outside: 0,
        lastInBody: "SCRIPT",
      });

      const state = await page.evaluate(() => {
        const el = (id) => document.getElementById(id);
        return {
          focused: document.activeElement.id,
          autocomplete: el("url").autocomplete,
          value: el("url").value,
          go: el("go").textContent,
          goDisabled: el("go").disabled,
          msgHidden: el("msg").hidden,
          msgText: el("msg").textContent,
          msgHeight: el("msg").getBoundingClientRect().height,
          resultHidden: el("result").hidden,
          resultText: el("result").innerHTML,
          resultHeight: el("result").getBoundingClientRect().height,
          quit: el("quit").textContent,
        };
      });
      assert.deepEqual(state, {
        focused: "url",
        autocomplete: "off",
        value: "",
        go: "解析",
        goDisabled: false,
        msgHidden: true,
        msgText: "",
        msgHeight: 0,
        resultHidden: true,
        resultText: "",
        resultHeight: 0,
        quit: "退出程序",
      });

      // Nothing but the document and the first ping; the browser's own
      // favicon probe is not the page's doing.
      const paths = requests
        .map((u) => {
          assert.ok(u.startsWith(world.server.url + "/"), `request outside the program: ${u}`);
          return new URL(u).pathname;
        })
        .filter((p) => p !== "/favicon.ico");
      assert.deepEqual(paths, ["/", "/api/ping"]);
    } finally {
      await page.context().close();
    }
  });
});

describe("resolving a link", () => {
  const cleanTitle = "【实况】三段式演示 _第一季_ & 花絮 - P2 P2 正片";

  test("the card shows the video and one row per part, with links and names", async () => {
    const page = await world.openPage();
    const sent = page.waitForRequest(isParse);
    const answered = page.waitForResponse(isParse);
    await resolveLink(page, links.page2);
    const request = await sent;
    assert.equal(new URL(request.url()).search, "?url=" + encodeURIComponent(links.page2));
    assert.equal((await request.allHeaders()).referer, undefined);
    const reply = await (await answered).json();

    assert.equal(await page.isVisible("#result"), true);
    assert.equal(await page.isHidden("#msg"), true);
    assert.equal(await page.textContent(".title"), page2Title);
    assert.equal(await page.textContent(".meta"), "测试UP主 · 18:25");
    assert.equal(await page.getAttribute(".head img", "src"), reply.cover);
    assert.equal(await page.getAttribute(".head img", "alt"), "");

    const [hd, ld] = reply.formats;
    const expected = [
      { label: "高清 720P", size: "94.2 MB", part: hd.parts[0], name: cleanTitle + "_高清720P.mp4" },
      { label: "流畅 360P · 第 1/2 段", size: "11.8 MB", part: ld.parts[0], name: cleanTitle + "_流畅360P_part1.mp4" },
      { label: "流畅 360P · 第 2/2 段", size: "9.8 MB", part: ld.parts[1], name: cleanTitle + "_流畅360P_part2.mp4" },
    ];
    const rows = await readRows(page);
    assert.equal(rows.length, expected.length);
    rows.forEach((row, i) => {
      const want = expected[i];
      assert.equal(row.label, want.label);
      assert.equal(row.size, want.size);
      assert.equal(row.copy, want.part.url);
      assert.deepEqual(downloadQuery(row.href), { path: "/api/dl", u: want.part.url, name: want.name, keys: ["u", "name"] });
      assert.equal(row.href, "/api/dl?u=" + encodeURIComponent(want.part.url) + "&name=" + encodeURIComponent(want.name));
    });
    assert.deepEqual(await page.$$eval("#result button.copy", (b) => b.map((x) => x.textContent)), ["复制链接", "复制链接", "复制链接"]);
    assert.deepEqual(await page.$$eval("#result a.dl", (a) => a.map((x) => x.textContent)), ["下载", "下载", "下载"]);
    await page.context().close();
  });

  test("a short link resolves to the page it points at", async () => {
    const page = await world.openPage();
    await resolveLink(page, links.short);
    assert.equal(await page.textContent(".title"), page2Title);
    assert.equal((await readRows(page)).length, 3);
    await page.context().close();
  });

  test("markup in the title, owner, label and address stays text", async () => {
    const page = await world.openPage();
    const answered = page.waitForResponse(isParse);
    await resolveLink(page, links.markup);
    const reply = await (await answered).json();
    const title = '<img src=x onerror="window.__pwned=1">标题';
    assert.equal(reply.title, title);

    // Let the cover settle first: an injected <img src=x> would have failed
    // to load by then too.
    await page.waitForFunction(() => document.querySelector(".head img").complete);
    const seen = await page.evaluate(() => ({
      title: document.querySelector(".title").textContent,
      meta: document.querySelector(".meta").textContent,
      label: document.querySelector(".q").textContent,
      imgs: document.querySelectorAll("#result img").length,
      tags: [...document.querySelectorAll("#result .title *, #result .meta *, #result .q *")].length,
      copy: document.querySelector("button.copy").dataset.url,
      pwned: window.__pwned,
    }));
    assert.deepEqual(seen, {
      title,
      meta: "<b>主</b> · 1:15",
      label: "<i>高清</i>",
      imgs: 1,
      tags: 0,
      copy: reply.formats[0].parts[0].url,
      pwned: undefined,
    });
    assert.match(seen.copy, /"x"&c='y'&d=<z>$/);
    const [row] = await readRows(page);
    assert.deepEqual(downloadQuery(row.href), {
      path: "/api/dl",
      u: reply.formats[0].parts[0].url,
      name: "_img src=x onerror=_window.__pwned=1_标题_<i>高清</i>.mp4",
      keys: ["u", "name"],
    });
    await page.context().close();
  });

  test("a reply with other shapes: part counts, zero values, a long title, the order sent", async () => {
    const page = await world.openPage({ viewport: { width: 700, height: 800 } });
    const longTitle = "x".repeat(150);
    const reply = {
      title: longTitle,
      owner: "甲",
      cover: "",
      duration: 0,
      formats: [
        { quality: 16, label: "360P", parts: [{ url: "https://a.bilivideo.com/4", size: 5 * 2 ** 30 }] },
        {
          quality: 80,
          label: " 1080P\t高码率 ",
          parts: [
            { url: "https://a.bilivideo.com/1", size: 0 },
            { url: "https://a.bilivideo.com/2", size: 1048577 },
            { url: "https://a.bilivideo.com/3", size: 512 },
          ],
        },
      ],
    };
    await page.route(isParseRoute, (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) }),
    );
    await resolveLink(page, "BV1Qx4y1c7Kp");

    assert.equal(await page.textContent(".title"), longTitle);
    assert.equal(await page.textContent(".meta"), "甲 · ");
    const cut = "x".repeat(100);
    const rows = (await readRows(page)).map((r) => [r.label, r.size, downloadQuery(r.href).name]);
    assert.deepEqual(rows, [
      ["360P", "5120.0 MB", cut + "_360P.mp4"],
      [" 1080P\t高码率  · 第 1/3 段", "", cut + "_1080P高码率_part1.mp4"],
      [" 1080P\t高码率  · 第 2/3 段", "1.0 MB", cut + "_1080P高码率_part2.mp4"],
      [" 1080P\t高码率  · 第 3/3 段", "1 KB", cut + "_1080P高码率_part3.mp4"],
    ]);

    // A title without break opportunities wraps inside the card.
    const box = await page.evaluate(() => {
      const card = document.getElementById("result");
      const title = card.querySelector(".title");
      return {
        card: card.getBoundingClientRect().right,
        main: document.querySelector("main").getBoundingClientRect().right,
        overflow: card.scrollWidth - card.clientWidth,
        titleLines: Math.round(title.getBoundingClientRect().height / parseFloat(getComputedStyle(title).lineHeight)),
      };
    });
    assert.ok(box.card <= box.main, `card ends at ${box.card}, past main at ${box.main}`);
    assert.equal(box.overflow, 0);
    assert.ok(box.titleLines > 1, "the long title should wrap");
    await page.context().close();
  });
});

describe("the input", () => {
  test("empty and blank input send nothing and show nothing", async () => {
    const page = await world.openPage();
    const parses = [];
    page.on("request", (r) => isParse(r) && parses.push(r.url()));

    for (const text of ["", "   ", " \t\u3000\ufeff\u00a0 "]) {
      await submit(page, text);
      await page.fill("#url", text);
      await page.press("#url", "Enter");
    }
    assert.equal(page.url(), world.server.url + "/", "the form must not navigate");
    // A real link afterwards: any request the blank ones had started would
    // have been sent before this one.
    await resolveLink(page, links.page2);
    assert.deepEqual(parses, [world.server.url + "/api/parse?url=" + encodeURIComponent(links.page2)]);
    await page.context().close();
  });

  test("a link with surrounding blanks is sent as typed", async () => {
    const page = await world.openPage();
    const sent = page.waitForRequest(isParse);
    await resolveLink(page, "  BV1Qx4y1c7Kp ");
    assert.equal(new URL((await sent).url()).search, "?url=%20%20BV1Qx4y1c7Kp%20");
    assert.equal(await page.textContent(".title"), "【实况】三段式演示 <第一季> & 花絮 - P1 P1 开场");
    await page.context().close();
  });

  test("while a parse runs the button is busy and the old card hidden", async () => {
    const page = await world.openPage();
    await resolveLink(page, links.page2);
    const oldCard = await page.innerHTML("#result");

    let release;
    const held = new Promise((ok) => (release = ok));
    let routed = 0;
    await page.route(isParseRoute, async (route) => {
      routed++;
      await held;
      await route.continue();
    });
    await submit(page, links.markup);
    await page.waitForFunction(() => document.getElementById("go").disabled);
    const busy = await page.evaluate(() => {
      const go = document.getElementById("go");
      const style = getComputedStyle(go);
      return {
        text: go.textContent,
        opacity: style.opacity,
        cursor: style.cursor,
        msgHidden: document.getElementById("msg").hidden,
        resultHidden: document.getElementById("result").hidden,
      };
    });
    assert.deepEqual(busy, { text: "解析中…", opacity: "0.6", cursor: "default", msgHidden: true, resultHidden: true });
    assert.equal(await page.innerHTML("#result"), oldCard, "the hidden card keeps its content");

    // Enter on a disabled submit button starts nothing.
    await page.press("#url", "Enter");
    release();
    await page.waitForFunction(() => !document.getElementById("go").disabled);
    assert.equal(await page.textContent("#go"), "解析");
    assert.equal(await page.textContent(".meta"), "<b>主</b> · 1:15");
    assert.equal(routed, 1);
    await page.context().close();
  });
});

describe("failed parses", () => {
  // The message box shows `text` (any text when undefined) as plain text,
  // with the card hidden and the button idle again.
  async function expectMessage(page, text) {
    const seen = await page.evaluate(() => ({
      msgHidden: document.getElementById("msg").hidden,
      msg: document.getElementById("msg").textContent,
      msgTags: document.getElementById("msg").children.length,
      resultHidden: document.getElementById("result").hidden,
      go: document.getElementById("go").textContent,
      goDisabled: document.getElementById("go").disabled,
    }));
    const { msg, ...rest } = seen;
    assert.deepEqual(rest, { msgHidden: false, msgTags: 0, resultHidden: true, go: "解析", goDisabled: false });
    if (text === undefined) assert.notEqual(msg, "");
    else assert.equal(msg, text);
  }

  test("errors of the program show their text", async () => {
    const page = await world.openPage();
    for (const [link, text] of [
      [links.missing, "啥都木有 (-404)"],
      ["随便一段文字", "没有识别到 B 站视频链接（需要包含 BV 号）"],
    ]) {
      // A card from before must not stay up under the message.
      await resolveLink(page, links.page2);
      await resolveLink(page, link);
      await expectMessage(page, text);
    }
    await page.context().close();
  });

  test("error replies of other shapes", async () => {
    const page = await world.openPage();
    let next;
    await page.route(isParseRoute, (route) => route.fulfill(next));
    const cases = [
      { status: 500, body: "{}", text: "解析失败" },
      { status: 400, body: '{"error":""}', text: "解析失败" },
      { status: 404, body: '{"error":null}', text: "解析失败" },
      { status: 400, body: '{"error":5}', text: "解析失败" },
      { status: 502, body: '{"error":"<b>坏</b> & <i>x</i>"}', text: "<b>坏</b> & <i>x</i>" },
      // The browser's own wording: only that there is one.
      { status: 200, body: "<html>not json</html>", text: undefined },
      { status: 502, body: "", text: undefined },
      { status: 200, body: '{"title":"no formats"}', text: undefined },
    ];
    for (const c of cases) {
      next = { status: c.status, contentType: "application/json", body: c.body };
      await resolveLink(page, links.page2);
      await expectMessage(page, c.text);
    }
    await page.context().close();
  });
});

describe("helper functions", () => {
  let page;
  before(async () => {
    page = await world.openPage();
  });
  after(() => page?.context().close());

  async function table(fn, cases) {
    const got = await page.evaluate(
      ([name, args]) => args.map((a) => globalThis[name](...a)),
      [fn, cases.map(([args]) => args)],
    );
    cases.forEach(([args, want], i) => assert.equal(got[i], want, `${fn}(${JSON.stringify(args)})`));
  }

  test("fmtSize", async () => {
    await table("fmtSize", [
      [[0], ""],
      [[undefined], ""],
      [[null], ""],
      [[1], "0 KB"],
      [[511], "0 KB"],
      [[512], "1 KB"],
      [[1536], "2 KB"], // a tie goes up
      [[1048576], "1024 KB"],
      [[1048577], "1.0 MB"],
      [[1310720], "1.3 MB"], // 1.25: a tie goes up
      [[1572864], "1.5 MB"],
      [[98765432], "94.2 MB"],
      [[12345678], "11.8 MB"],
      [[10234567], "9.8 MB"],
      [[50 * 2 ** 30], "51200.0 MB"],
    ]);
  });

  test("fmtTime", async () => {
    await table("fmtTime", [
      [[0], ""],
      [[undefined], ""],
      [[null], ""],
      [[5], "0:05"],
      [[59], "0:59"],
      [[60], "1:00"],
      [[1105], "18:25"],
      [[3600], "60:00"],
      [[3725], "62:05"],
    ]);
  });

  test("esc", async () => {
    await table("esc", [
      [[null], ""],
      [[undefined], ""],
      [[0], "0"],
      [[false], "false"],
      [["纯文本 plain"], "纯文本 plain"],
      [["a&b"], "a&amp;b"],
      [["&amp;"], "&amp;amp;"],
      [[`<a href="x" title='y'>`], "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;"],
      [["=/`\\"], "=/`\\"],
    ]);
  });

  test("fileName", async () => {
    const x99 = "x".repeat(99);
    await table("fileName", [
      [["标题", "高清 720P", 0, 1], "标题_高清720P.mp4"],
      [["t", "L", 0, 3], "t_L_part1.mp4"],
      [["t", "L", 2, 3], "t_L_part3.mp4"],
      // every run of the eleven characters becomes one "_"
      [['a\\/:*?"<>|\r\nb', "L", 0, 1], "a_b_L.mp4"],
      [["a/b\\c:d*e?f\"g<h>i|j\rk\nl", "L", 0, 1], "a_b_c_d_e_f_g_h_i_j_k_l_L.mp4"],
      [["a - b & c (1) 'd' #e", "L", 0, 1], "a - b & c (1) 'd' #e_L.mp4"],
      [["ends?", "L", 0, 1], "ends__L.mp4"],
      [["\nx\n", "L", 0, 1], "_x__L.mp4"], // replaced before trimming
      // white space at the ends only
      [["\t\v\f \u00a0\ufeff\u3000\u2003\u2028\u2029 a b \u3000\ufeff", "L", 0, 1], "a b_L.mp4"],
      [["   ", "L", 0, 1], "_L.mp4"],
      [["", "L", 0, 1], "_L.mp4"],
      // label: white space removed anywhere, nothing else changed
      [["t", " 高\u3000清\t720P\u00a0\n", 0, 1], "t_高清720P.mp4"],
      [["t", "a/b:c", 0, 1], "t_a/b:c.mp4"],
      // 100 UTF-16 units, counted after cleaning and trimming
      [["x".repeat(100), "L", 0, 1], "x".repeat(100) + "_L.mp4"],
      [["x".repeat(101), "L", 0, 2], "x".repeat(100) + "_L_part1.mp4"],
      [["  " + "x".repeat(100) + "  ", "L", 0, 1], "x".repeat(100) + "_L.mp4"],
      [["/".repeat(300), "L", 0, 1], "__L.mp4"],
      [[x99 + "a😀", "L", 0, 1], x99 + "a_L.mp4"],
      [["😀".repeat(60), "L", 0, 1], "😀".repeat(50) + "_L.mp4"],
    ]);
  });

  test("fileName cuts a surrogate pair whole", async () => {
    const x99 = "x".repeat(99);
    const got = await page.evaluate((t) => {
      const name = fileName(t, "L", 0, 1);
      return { name, wellFormed: name.isWellFormed(), encoded: encodeURIComponent(name) };
    }, x99 + "😀yy");
    assert.ok(got.wellFormed);
    assert.ok([x99 + "_L.mp4", x99 + "😀_L.mp4"].includes(got.name), got.name);
    assert.ok(got.encoded.endsWith("_L.mp4"));
  });
});
