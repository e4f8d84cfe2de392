// Tooltips: drawn by the page after the pointer rests on an element, and gone
// with their element, on scrolling, resizing and when the window loses focus.

import assert from "node:assert/strict";
import { test } from "node:test";
import { open_page, open_view, screenshot, shared_browser } from "./harness.mjs";

const WAIT = { timeout: 15_000 };
const browser = shared_browser();

const tooltip = (page) => page.getByRole("tooltip");

function finished(count) {
  const now = Date.now();
  return Array.from({ length: count }, (_, i) => ({
    title: `Видео ${i}`,
    status: "completed",
    outputPath: `/home/user/Загрузки/RUROV/Видео ${i}.mp4`,
    completedAt: now - i * 60_000,
    bytesDone: 1e8,
    bytesTotal: 1e8,
  }));
}

// Rests the pointer on an element as a user does: when the page scrolls or
// redraws under a pointer that has just stopped (the view still settling),
// the user moves it a little and waits again.
async function rest_on(page, locator) {
  await page.mouse.move(0, 0);
  await locator.hover();
  try {
    await tooltip(page).waitFor({ timeout: 3_000 });
  } catch {
    await locator.hover({ position: { x: 3, y: 3 } });
    await tooltip(page).waitFor(WAIT);
  }
}

async function gone(page) {
  await tooltip(page).waitFor({ state: "detached", ...WAIT });
}

test("a row's tooltip shows its file and goes when the row leaves the list", async () => {
  const page = await open_page(browser(), { preset: { taskList: finished(40) } });
  await open_view(page, "История");
  const name = page.getByRole("listitem").filter({ hasText: "Видео 1" }).getByText("Видео 1", { exact: true });
  await rest_on(page, name);
  assert.equal(await tooltip(page).textContent(), "/home/user/Загрузки/RUROV/Видео 1.mp4");
  const box = await tooltip(page).boundingBox();
  const target = await name.boundingBox();
  assert.ok(box.y >= target.y + target.height - 1, "the tooltip sits under its element");
  await screenshot(page, "tooltip-history-row");

  // The task is removed by the core while the pointer rests on its row.
  await page.evaluate(() => {
    const core = window.__core;
    const task = [...core.tasks.values()].find((t) => t.title === "Видео 1");
    core.tasks.delete(task.id);
    core.emit("downloads://removed", task.id);
  });
  await page.getByText("Видео 1", { exact: true }).waitFor({ state: "detached", ...WAIT });
  await gone(page);
  await page.close();
});

test("a tooltip goes on scrolling, resizing and when the window loses focus", async () => {
  const page = await open_page(browser(), { preset: { taskList: finished(40) } });
  await open_view(page, "История");
  const name = page.getByText("Видео 2", { exact: true });
  await name.waitFor(WAIT);

  await rest_on(page, name);
  await page.getByRole("main").evaluate((el) => el.scrollBy(0, 40));
  await gone(page);

  await rest_on(page, name);
  await page.setViewportSize({ width: 1100, height: 700 });
  await gone(page);

  await rest_on(page, name);
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await gone(page);

  // The window buttons name themselves the same way.
  await rest_on(page, page.getByRole("button", { name: "Закрыть" }));
  assert.equal(await tooltip(page).textContent(), "Закрыть");
  await page.mouse.move(600, 400);
  await gone(page);
  await page.close();
});
