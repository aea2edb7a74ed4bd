// Shared pieces of the browser tests: the program's server against the fake
// video service as a child process, and Chromium driven by playwright-core.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const repoRoot = resolve(here, "../..");

const serverBinary =
  process.env.REELKITE_TESTSERVER ?? join(repoRoot, "build/tests/reelkite_testserver");

// How long to wait for things that should happen at once (the banner, an
// element turning up). Only a bound against hanging, never a measurement.
export const patience = 30_000;

// The fixture world of the fake service.
export const links = {
  page2: "https://www.bilibili.com/video/BV1Qx4y1c7Kp?p=2",
  short: "https://b23.tv/abc",
  missing: "https://www.bilibili.com/video/BV1zzzzzzzzz",
  markup: "https://www.bilibili.com/video/BV1Markup000",
};
export const page2Title = "【实况】三段式演示 <第一季> & 花絮 - P2 P2 正片";
export const videoSize = 3 * 1024 * 1024 + 12345;

/** The file every video-server host of the fake serves. */
export function videoBytes() {
  const b = Buffer.alloc(videoSize);
  for (let i = 0; i < videoSize; i++) b[i] = (i * 131 + Math.floor(i / 251)) & 0xff;
  return b;
}

/** The line the program prints when its watchdog ends it; a quit ends it without a word. */
export const idleExitLine = "页面已关闭，程序退出。";

/**
 * Starts the test server and resolves once its banner has named the address.
 * `exited` resolves with { code, signal } when the process ends. With
 * `idleLimitMs` the program ends itself once idle that long (whole seconds
 * of the last ping count, so more than 1000), instead of after three minutes.
 */
export async function startServer({ idleLimitMs } = {}) {
  // The fake writes its CA file into the temp folder and the program ends
  // with _Exit, so give it a folder of its own to throw away afterwards.
  const tmp = mkdtempSync(join(tmpdir(), "reelkite-browser-"));
  const requestsLog = join(tmp, "service-requests");
  const args = ["--requests-log", requestsLog, "-no-browser"];
  if (idleLimitMs) args.unshift("--idle-period-ms", "50", "--idle-limit-ms", String(idleLimitMs));
  const child = spawn(serverBinary, args, {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, TMPDIR: tmp },
  });
  let stdout = "";
  let stderr = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (s) => (stderr += s));
  const exited = new Promise((ok) => child.on("exit", (code, signal) => ok({ code, signal })));

  const url = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no banner from ${serverBinary}: ${stdout}${stderr}`)), patience);
    const done = (f) => (v) => {
      clearTimeout(timer);
      f(v);
    };
    child.on("error", done(fail));
    child.stdout.on("data", (s) => {
      stdout += s;
      const m = /^Reelkite 已启动： (http:\/\/127\.0\.0\.1:\d+)\r?\n/.exec(stdout);
      if (m) done(ok)(m[1]);
    });
    exited.then(({ code, signal }) =>
      done(fail)(new Error(`test server ended early (${code ?? signal}): ${stdout}${stderr}`)),
    );
  });

  let ended = false;
  exited.then(() => (ended = true));
  return {
    url,
    exited,
    output: () => stdout,
    /** "HOST PATH" of each request the fake service and video servers have seen, in order. */
    serviceRequests() {
      try {
        return readFileSync(requestsLog, "utf8").split("\n").filter(Boolean);
      } catch (e) {
        if (e.code === "ENOENT") return [];
        throw e;
      }
    },
    async stop() {
      if (!ended) child.kill("SIGKILL");
      await exited;
      rmSync(tmp, { recursive: true, force: true });
    },
  };
}

/**
 * The set-up of a test file: its test server (unless `sharedServer` is false)
 * and Chromium, started before the file's first test and stopped after its
 * last, with ways to open the program's page in a context of its own.
 * `browserArgs()` gives more Chromium switches, asked for at launch.
 */
export function setUp({ sharedServer = true, browserArgs = () => [] } = {}) {
  const servers = [];
  const world = {
    /** The file's test server. */
    server: undefined,
    browser: undefined,

    /** Starts one more test server (options as startServer's), stopped with the rest at the end. */
    async startServer(options) {
      const server = await startServer(options);
      servers.push(server);
      return server;
    },

    /**
     * Opens the page of `server` (the file's by default) in a fresh context
     * made with the other options; `prepare(context)` runs before the page
     * exists. The caller closes `page.context()`.
     */
    async openPage({ server = world.server, prepare, ...options } = {}) {
      const context = await world.browser.newContext(options);
      try {
        await prepare?.(context);
        const page = await context.newPage();
        page.setDefaultTimeout(patience);
        await page.goto(server.url + "/");
        return page;
      } catch (e) {
        await context.close();
        throw e;
      }
    },

    /** Runs `body(page)` on a page opened as by openPage, then closes its context. */
    async withPage(options, body) {
      const page = await world.openPage(options);
      try {
        await body(page);
      } finally {
        await page.context().close();
      }
    },
  };

  before(async () => {
    if (sharedServer) world.server = await world.startServer();
    world.browser = await launchBrowser(browserArgs());
  });
  after(async () => {
    await world.browser?.close();
    for (const server of servers) await server.stop();
  });
  return world;
}

/** Waits for a promise, failing instead of hanging when it never settles. */
export function within(promise, what) {
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`gave up waiting for ${what}`)), patience);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/** Chromium from the system with a throw-away profile per launch, and any more switches. */
export function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
      ...extraArgs,
    ],
  });
}

/** Types a link into the form and submits it with the button. */
export async function submit(page, link) {
  await page.fill("#url", link);
  await page.click("#go");
}

/** Whether a request or response is for the program's `path`, for waitForRequest and the like. */
export const toPath = (path) => (r) => new URL(r.url()).pathname === path;

/** Submits a link and waits for the card or the message to show. */
export async function resolveLink(page, link) {
  const reply = page.waitForResponse(toPath("/api/parse"));
  await submit(page, link);
  await reply;
  await page.waitForFunction(() => !document.getElementById("go").disabled, null, { timeout: patience });
}

/** The rows of the result card as the user sees them. */
export function readRows(page) {
  return page.$$eval("#result li", (items) =>
    items.map((li) => ({
      label: li.querySelector(".q").textContent,
      size: li.querySelector(".size").textContent,
      copy: li.querySelector("button.copy").dataset.url,
      href: li.querySelector("a.dl").getAttribute("href"),
    })),
  );
}

/** The u and name values a download link sends, decoded as the server does. */
export function downloadQuery(href) {
  const u = new URL(href, "http://127.0.0.1/");
  return { path: u.pathname, u: u.searchParams.get("u"), name: u.searchParams.get("name"), keys: [...u.searchParams.keys()] };
}
