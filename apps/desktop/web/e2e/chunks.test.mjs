// The page's scripts: the main window starts on one script and fetches the
// other views' code on its own once it is idle; a view asked for before its
// code is in leaves the last view in place until it arrives.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { DIST_DIR, nav, open_page, ORIGIN, shared_browser } from "./harness.mjs";

const WAIT = { timeout: 15_000 };
const browser = shared_browser();

const heading = (page, name) => page.getByRole("heading", { name, level: 1 });
const first_script = () => {
  const html = readFileSync(join(DIST_DIR, "index.html"), "utf8");
  const [, src] = html.match(/<script\b[^>]*\bsrc="\.\/([^"]+)"/) ?? [];
  assert.ok(src, "index.html names its script");
  return `${ORIGIN}/${src}`;
};

test("the Overview comes up on the first script alone; the other views follow when the page is idle", async () => {
  const { context } = browser();
  const entry = first_script();
  // Every other script of the page is held until the test lets it through.
  const held = [];
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  const hold = async (route) => {
    if (route.request().url() === entry) return route.fallback();
    held.push(route.request().url());
    await released;
    return route.fallback();
  };
  await context.route(`${ORIGIN}/assets/*.js`, hold);
  try {
    const page = await open_page(browser());
    await heading(page, "Обзор").waitFor(WAIT);
    // The Overview answers while the rest is still held.
    const field = page.getByRole("textbox").first();
    await field.fill("https://example.com/a.m3u8");
    assert.equal(await field.inputValue(), "https://example.com/a.m3u8");

    // Without any click the page asks for the other views' code.
    const deadline = Date.now() + WAIT.timeout;
    while (held.length === 0 && Date.now() < deadline) await page.waitForTimeout(50);
    assert.ok(held.length > 0, "the other views' scripts are fetched when the page is idle");

    // A view asked for while its code is held: the Overview stays, the page
    // area never stands empty, and the view shows once its code arrives.
    await nav(page, "История").click();
    await page.waitForTimeout(300);
    assert.equal(await heading(page, "Обзор").isVisible(), true, "the last view stays until the next is in");
    release();
    await heading(page, "История").waitFor(WAIT);
    for (const [label, title] of [
      ["Загрузки", "Загрузки"],
      ["Инспектор", "Инспектор"],
      ["Браузер", "Браузер"],
      ["Настройки", "Настройки"],
      ["Обзор", "Обзор"],
    ]) {
      await nav(page, label).click();
      await heading(page, title).waitFor(WAIT);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    release();
    await context.unroute(`${ORIGIN}/assets/*.js`, hold);
  }
});

test("the mini panel's code is not loaded by the main window, nor the main window's views by the panel", async () => {
  const { context } = browser();
  const seen = [];
  const note = (request) => {
    if (request.url().endsWith(".js")) seen.push(request.url());
  };
  context.on("request", note);
  try {
    const main = await open_page(browser());
    await heading(main, "Обзор").waitFor(WAIT);
    for (const label of ["Загрузки", "Инспектор", "История", "Браузер", "Настройки"]) {
      await nav(main, label).click();
      await heading(main, label).waitFor(WAIT);
    }
    const of_main = new Set(seen.splice(0));
    await main.close();

    const mini = await open_page(browser(), { mini: true });
    await mini.getByText("Нет активных загрузок").waitFor(WAIT);
    await mini.waitForTimeout(2500); // past the main window's idle preload, were it to run here
    const of_mini = new Set(seen.splice(0));
    await mini.close();

    const entry = first_script();
    const only_main = [...of_main].filter((u) => !of_mini.has(u));
    const only_mini = [...of_mini].filter((u) => !of_main.has(u));
    assert.ok(of_main.has(entry) && of_mini.has(entry), "both windows start on the same script");
    assert.ok(only_mini.length > 0, `the panel has code of its own: ${[...of_mini]}`);
    assert.ok(only_main.length > 0, `the main window's views are not loaded by the panel: ${[...of_mini]}`);
  } finally {
    context.off("request", note);
  }
});
