// Starts Debian's chromium through playwright-core and serves the built page
// (dist/) under a fixed origin, with the stand-in core behind the stand-in
// shell (src/stand_in/shell.ts, bundled here into the script injected into
// each page). No browser is ever downloaded: the executable is the system's.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { bundle_stand_in_shell } from "./stand_in_bundle.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = resolve(here, "..");
export const DIST_DIR = resolve(process.env.RUROV_WEB_DIST ?? join(WEB_DIR, "dist"));
export const SHOT_DIR = resolve(process.env.RUROV_SCREENSHOT_DIR ?? join(WEB_DIR, "../../../build/screenshots"));
export const ORIGIN = "http://rurov.test";
const CHROMIUM = process.env.RUROV_CHROMIUM ?? "/usr/bin/chromium";
// The ctest run bundles the stand-in shell once (RUROV_STAND_IN_BUNDLE names
// the file); a test file run alone bundles it itself.
const FAKE_CORE = process.env.RUROV_STAND_IN_BUNDLE
  ? readFileSync(process.env.RUROV_STAND_IN_BUNDLE, "utf8")
  : await bundle_stand_in_shell();

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
};

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--lang=ru-RU",
];

/** One browser with a fresh profile folder for a whole test file. */
export async function start_browser() {
  if (!existsSync(join(DIST_DIR, "index.html"))) throw new Error(`no built page in ${DIST_DIR}; run the build first`);
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing; scripts/setup.sh installs chromium`);
  const profile = mkdtempSync(join(tmpdir(), "rurov-e2e-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1200, height: 760 }, // the main window's size
    locale: "ru-RU",
    timezoneId: "Europe/Moscow",
  });
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const path = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
    const file = resolve(DIST_DIR, path === "" ? "index.html" : path);
    if (!file.startsWith(DIST_DIR) || !existsSync(file)) return route.fulfill({ status: 404, body: "not found" });
    return route.fulfill({
      status: 200,
      contentType: TYPES[extname(file)] ?? "application/octet-stream",
      body: readFileSync(file),
    });
  });
  // Nothing outside the page's own origin is reachable from the tests.
  await context.route(
    (url) => !url.href.startsWith(ORIGIN) && !url.href.startsWith("data:"),
    (route) => route.abort(),
  );
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** One browser for a whole test file: started before its tests, closed
 *  after them. Returns the getter of the running browser. */
export function shared_browser() {
  let browser;
  before(async () => {
    browser = await start_browser();
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

/** Opens the page with the stand-in core, after `preset` has been laid over
 *  its initial state (plain data only: it crosses into the page as JSON). */
export async function open_page(browser, { preset = {}, mini = false, viewport } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(`window.__CORE_PRESET__ = ${JSON.stringify(preset)};`);
  await page.addInitScript(FAKE_CORE);
  await page.goto(`${ORIGIN}/index.html${mini ? "?view=mini" : ""}`);
  page.errors = errors;
  return page;
}

/** Saves a screenshot under build/screenshots for the CI artefacts. */
export async function screenshot(page, name) {
  mkdirSync(SHOT_DIR, { recursive: true });
  await page.waitForTimeout(400); // let the rise-in animations end
  await page.screenshot({ path: join(SHOT_DIR, `${name}.png`) });
}

/** The sidebar button of a page, by its label. */
export function nav(page, label) {
  return page.getByRole("navigation", { name: "Разделы" }).getByRole("button", { name: new RegExp(`^${label}`) });
}

/**
 * Opens a view from the sidebar and waits until it is shown (its heading is
 * the button's label). A view whose script is still on its way opens once the
 * script is in, and the last view stays meanwhile: rows read before then may
 * be the last view's.
 */
export async function open_view(page, label, timeout = 30_000) {
  await nav(page, label).click();
  await page.getByRole("heading", { name: label, level: 1 }).waitFor({ timeout });
}

/** The calls the stand-in core received, optionally only those of one command. */
export function calls(page, cmd) {
  return page.evaluate((c) => window.__core.calls.filter((x) => !c || x.cmd === c), cmd ?? null);
}
