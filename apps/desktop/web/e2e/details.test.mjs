// What the views show in the small: percentages, counts, confirmations, the
// link a download is started with, and where a view opens.

import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, nav, open_page, screenshot, shared_browser } from "./harness.mjs";
import { HLS_INFO, HLS_LINK, UNSUPPORTED_ERROR } from "./media.mjs";

const WAIT = { timeout: 15_000 };
const browser = shared_browser();

const heading = (page, name) => page.getByRole("heading", { name, level: 1 });

async function analyse(page, link) {
  await page.getByRole("textbox", { name: "Ссылка на видео" }).fill(link);
  await page.getByRole("button", { name: "Анализ", exact: true }).click();
}

test("one percentage everywhere: 29 of 100 parts reads 29 % in the row and the ring", async () => {
  const page = await open_page(browser(), {
    preset: { taskList: [{ title: "Двадцать девять", status: "downloading", bytesDone: 29, bytesTotal: 100 }] },
  });
  const ring = page.getByRole("img", { name: /^Общий прогресс: / });
  await ring.waitFor(WAIT);
  assert.equal(await ring.getAttribute("aria-label"), "Общий прогресс: 29%");
  await page.waitForFunction(
    () => document.querySelector('[role="img"][aria-label^="Общий"] [data-value]')?.getAttribute("data-value") === "29%",
    null,
    WAIT,
  );

  await nav(page, "Загрузки").click();
  const row = page.getByRole("listitem").filter({ hasText: "Двадцать девять" });
  await row.getByText("29%", { exact: true }).waitFor(WAIT);
  await page.waitForFunction(
    () => [...document.querySelectorAll("li [data-value]")].some((e) => e.getAttribute("data-value") === "29%"),
    null,
    WAIT,
  );
  await screenshot(page, "percent-29");
  await page.close();
});

test("after a failed analysis the inspector downloads the link its result came from", async () => {
  const refused = "https://files.example/not-media.html";
  const page = await open_page(browser(), {
    preset: { analyses: { [HLS_LINK]: { ok: HLS_INFO }, [refused]: { err: UNSUPPORTED_ERROR } } },
  });
  await analyse(page, HLS_LINK);
  await heading(page, "Инспектор").waitFor(WAIT);
  await nav(page, "Обзор").click();
  await analyse(page, refused);
  await page.getByRole("alert").filter({ hasText: "Источник не поддерживается" }).waitFor(WAIT);

  await nav(page, "Инспектор").click();
  await page.getByRole("heading", { name: HLS_INFO.title }).waitFor(WAIT);
  await page.getByRole("button", { name: /^Скачать/ }).click();
  await page.getByText(`Добавлено в очередь: ${HLS_INFO.title}`).waitFor(WAIT);
  const starts = await calls(page, "start_download");
  assert.deepEqual(
    starts.map((s) => [s.args.url, s.args.pageUrl, s.args.info.sourceUrl]),
    [[HLS_LINK, null, HLS_LINK]],
  );
  await page.close();
});
