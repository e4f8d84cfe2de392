// The main window frame against the stand-in core: links handed over by the
// browser, the clipboard suggestion, the update notice, the window buttons,
// and every view at the window's smallest size.

import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, nav, open_page, ORIGIN, screenshot, shared_browser } from "./harness.mjs";
import { HLS_INFO, HLS_LINK } from "./media.mjs";

const WAIT = { timeout: 15_000 };
const browser = shared_browser();

const heading = (page, name) => page.getByRole("heading", { name, level: 1 });

test("links from the browser: pending at start, then on each bridge event", async () => {
  const page = await open_page(browser(), {
    preset: {
      analyses: { [HLS_LINK]: { ok: { ...HLS_INFO, title: null } } },
      pendingOpen: { url: HLS_LINK, pageUrl: null, title: "  Название со страницы " },
    },
  });
  // Launched by the bridge: analysed without any event, titled from the request.
  await heading(page, "Инспектор").waitFor(WAIT);
  await page.getByRole("heading", { name: "Название со страницы" }).waitFor(WAIT);

  await nav(page, "История").click();
  await heading(page, "История").waitFor(WAIT);
  await page.evaluate(() => {
    window.__core.pendingOpen = { url: "https://unknown.example/x", pageUrl: "https://unknown.example/", title: null };
    window.__core.emit("bridge://open", null);
  });
  await heading(page, "Обзор").waitFor(WAIT);
  await page.getByRole("alert").filter({ hasText: "Источник не поддерживается" }).waitFor(WAIT);
  const [analysis] = await calls(page, "analyze_page");
  assert.deepEqual(analysis.args, { url: "https://unknown.example/x", pageUrl: "https://unknown.example/" });
  await page.close();
});

test("a link on the clipboard is offered once and analysed on request", async () => {
  const page = await open_page(browser(), { preset: { analyses: { [HLS_LINK]: { ok: HLS_INFO } } } });
  await page.getByText("Готов", { exact: true }).waitFor(WAIT);
  await page.evaluate((link) => {
    window.__core.clipboard = `  ${link}\n`;
  }, HLS_LINK);
  await page.getByText("В буфере:").waitFor(WAIT);
  assert.equal(await page.getByText(HLS_LINK).getAttribute("data-tip"), HLS_LINK);
  await screenshot(page, "overview-clipboard");
  await page.getByRole("button", { name: "Анализировать ссылку из буфера" }).click();
  await heading(page, "Инспектор").waitFor(WAIT);
  await nav(page, "Обзор").click();
  // Taken once, not offered again while it stays on the clipboard.
  await page.waitForTimeout(2500);
  assert.equal(await page.getByText("В буфере:").count(), 0);
  await page.close();
});

test("the update notice waits for the queue, counts down and can be put off", async () => {
  const page = await open_page(browser(), {
    preset: {
      updatesEnabled: true,
      appUpdate: { version: "0.2.0", notes: "Исправления" },
      taskList: [{ title: "В очереди", status: "queued" }],
    },
  });
  const toast = page.getByRole("status");
  await toast.getByText("RUROV 0.2.0 установится, когда закончатся загрузки").waitFor(WAIT);
  assert.equal(await toast.getByRole("button", { name: "Обновить сейчас" }).isDisabled(), true);
  assert.equal(
    await nav(page, "Настройки").locator("span[data-tip]").getAttribute("data-tip"),
    "Доступно обновление RUROV 0.2.0",
  );
  await screenshot(page, "update-notice");

  const id = await page.evaluate(() => [...window.__core.tasks.keys()][0]);
  await page.evaluate((i) => window.__core.put({ ...window.__core.tasks.get(i), status: "canceled" }), id);
  await toast.getByText(/RUROV 0\.2\.0 установится через 1[0-5] с/).waitFor(WAIT);
  await toast.getByText(/через 1[0-3] с/).waitFor(WAIT);
  await toast.getByRole("button", { name: "Позже" }).click();
  await toast.waitFor({ state: "detached", ...WAIT });
  assert.equal((await calls(page, "install_app_update")).length, 0);
  await page.close();
});

test("window buttons, the drag region and the maximized state", async () => {
  const page = await open_page(browser());
  const controls = page.getByRole("group", { name: "Управление окном" });
  await controls.getByRole("button", { name: "Свернуть" }).click();
  await controls.getByRole("button", { name: "Развернуть" }).click();
  await controls.getByRole("button", { name: "Закрыть" }).click();
  const bar = page.getByRole("banner");
  await bar.click({ position: { x: 300, y: 10 } });
  await bar.dblclick({ position: { x: 300, y: 10 } });
  await page.waitForFunction(
    () => window.__core.calls.some((c) => c.cmd === "plugin:window|internal_toggle_maximize"),
    null,
    WAIT,
  );
  const names = (await calls(page))
    .map((c) => c.cmd)
    // Questions (the maximized state; the clipboard watch's visibility, asked
    // on its own timer) are not the buttons' actions.
    .filter((c) => c.startsWith("plugin:window|") && !c.endsWith("is_maximized") && !c.endsWith("is_visible"));
  assert.deepEqual(names.slice(0, 4), [
    "plugin:window|minimize",
    "plugin:window|toggle_maximize",
    "plugin:window|close",
    "plugin:window|start_dragging",
  ]);
  await page.evaluate(() => {
    window.__core.maximized = true;
    window.__core.emit("window://resized", null);
  });
  await controls.getByRole("button", { name: "Восстановить" }).waitFor(WAIT);
  await page.close();
});

test("the view the window opens on stands in place; each switch rises in", async () => {
  const page = await open_page(browser());
  await heading(page, "Обзор").waitFor(WAIT);
  // The page area's content column and the rise-in animations running on it.
  const column = () =>
    page.evaluate(() => {
      const el = document.querySelector("main > div");
      return { rises: el.classList.contains("animate-rise"), running: el.getAnimations().length };
    });
  assert.deepEqual(await column(), { rises: false, running: 0 });
  await nav(page, "История").click();
  await heading(page, "История").waitFor(WAIT);
  assert.equal((await column()).rises, true);
  // Back on the view it opened on: a switch like any other.
  await nav(page, "Обзор").click();
  await heading(page, "Обзор").waitFor(WAIT);
  assert.equal((await column()).rises, true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("no view overflows the window at its smallest size", async () => {
  const page = await open_page(browser(), {
    viewport: { width: 960, height: 620 },
    preset: {
      analyses: { [HLS_LINK]: { ok: HLS_INFO } },
      updatesEnabled: true,
      taskList: [
        {
          title: "Очень длинное название видеозаписи, которое не помещается в одну строку списка загрузок",
          status: "downloading",
          bytesDone: 5e7,
        },
        {
          title: "Готовый файл с длинным названием, чтобы проверить обрезку многоточием",
          status: "completed",
          completedAt: Date.now(),
        },
        {
          title: "Ошибка",
          status: "failed",
          error: "Сетевая ошибка: соединение сброшено сервером после долгого ожидания ответа",
        },
      ],
    },
  });
  await page.getByRole("textbox", { name: "Ссылка на видео" }).fill(HLS_LINK);
  await page.getByRole("button", { name: "Анализ", exact: true }).click();
  await heading(page, "Инспектор").waitFor(WAIT);
  for (const view of ["Обзор", "Загрузки", "Инспектор", "История", "Браузер", "Настройки"]) {
    await nav(page, view).click();
    await heading(page, view).waitFor(WAIT);
    await page.waitForTimeout(300);
    const overflow = await page.evaluate(() => {
      const main = document.querySelector("main");
      return {
        page: document.documentElement.scrollWidth - window.innerWidth,
        main: main ? main.scrollWidth - main.clientWidth : 0,
      };
    });
    assert.deepEqual(overflow, { page: 0, main: 0 }, `${view} overflows`);
  }
  await nav(page, "Загрузки").click();
  await screenshot(page, "downloads-small");
  await page.close();
});

// WebKitGTK paints the window in software: a change of layout inside a
// column of the frame that the frame itself has to lay out again makes it
// repaint that column from the change down to the window's bottom, twice a
// second while downloads report progress. The page area and the sidebar are
// sized by the frame alone, so they are laid out on their own (size and
// layout containment) and a figure that changes repaints only itself.
test("the page area and the sidebar are laid out apart from the frame, at the same place and size", async () => {
  const page = await open_page(browser(), {
    preset: { taskList: [{ title: "Большой файл", status: "downloading", bytesDone: 5e7 }] },
  });
  await heading(page, "Обзор").waitFor(WAIT);
  await nav(page, "Загрузки").click();
  await heading(page, "Загрузки").waitFor(WAIT);
  await page.locator("main li [role=progressbar]").waitFor(WAIT);
  const boxes = await page.evaluate(() =>
    ["main", "aside", "main li [role=progressbar]", "aside [role=progressbar]"].map((selector) => {
      const el = document.querySelector(selector);
      const r = el.getBoundingClientRect();
      const outer = el.parentElement.getBoundingClientRect();
      const pad = getComputedStyle(el.parentElement);
      return {
        selector,
        contain: getComputedStyle(el).contain,
        box: [r.left, r.top, r.width, r.height],
        room: outer.width - parseFloat(pad.paddingLeft) - parseFloat(pad.paddingRight),
      };
    }),
  );
  const [main, aside, rowBar, sideBar] = boxes;
  for (const { selector, contain } of boxes)
    assert.ok(/strict|size.*layout|layout.*size/.test(contain), `${selector} is laid out on its own (${contain})`);
  const viewport = page.viewportSize();
  // The sidebar: 216 px wide, 10 px inside the window's edges; the page
  // area: the rest beside it, below the 30 px title bar, to 10 px above the
  // bottom edge.
  assert.deepEqual(aside.box, [10, 10, 216, viewport.height - 20]);
  assert.deepEqual(main.box, [236, 30, viewport.width - 246, viewport.height - 40]);
  // The bars (a row's and the sidebar's running total): 3 px high, as wide
  // as the room they stand in.
  for (const bar of [rowBar, sideBar]) {
    assert.equal(bar.box[3], 3, `${bar.selector} is 3 px high`);
    assert.equal(bar.box[2], bar.room, `${bar.selector} fills its room`);
  }
  await page.close();
});

test("drops on the link form: a file warns, a link list is analysed", async () => {
  const page = await open_page(browser(), { preset: { analyses: { [HLS_LINK]: { ok: HLS_INFO } } } });
  const form = page.locator("form");
  await form.waitFor(WAIT);
  const drop = async (fill) => {
    const data = await page.evaluateHandle(fill);
    await form.dispatchEvent("dragover", { dataTransfer: data });
    await form.dispatchEvent("drop", { dataTransfer: data });
  };
  await drop(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["x"], "video.mp4", { type: "video/mp4" }));
    return dt;
  });
  await page
    .getByRole("alert")
    .filter({ hasText: "Файлы с диска RUROV пока не открывает - перетащите ссылку на видео или плейлист" })
    .waitFor(WAIT);
  assert.equal(await page.getByRole("textbox", { name: "Ссылка на видео" }).inputValue(), "");

  await drop(() => {
    const dt = new DataTransfer();
    dt.setData(
      "text/uri-list",
      `# comment\r\n${"https://media.example/lecture/master.m3u8"}\r\nhttps://other.example/`,
    );
    return dt;
  });
  await heading(page, "Инспектор").waitFor(WAIT);
  const [analysis] = await calls(page, "analyze_url");
  assert.deepEqual(analysis.args, { input: HLS_LINK });
  await page.close();
});

test("the address decides the window, and only text fields keep a context menu", async () => {
  const page = await open_page(browser());
  await page.goto(`${ORIGIN}/index.html?view=other`);
  await nav(page, "Обзор").waitFor(WAIT);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("mini")), false);
  const prevented = (selector) =>
    page.evaluate((s) => {
      const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.querySelector(s).dispatchEvent(event);
      return event.defaultPrevented;
    }, selector);
  assert.equal(await prevented("input"), false);
  assert.equal(await prevented("h1"), true);
  await page.close();
});
