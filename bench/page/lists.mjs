// Long lists in the built page (Chromium, the stand-in core of the
// end-to-end tests): 20,000 finished tasks and nothing running.
//  - History and each Downloads tab: time from the click to the rows drawn
//    (target 300 ms), rows and DOM nodes in the document;
//  - JS heap after visiting them (the web process's whole anonymous memory
//    is measured in the real window by bench/desktop; target 160 MiB there);
//  - scrolling History by 120 px a frame for 3 s: frame interval p95
//    (target 16.7 ms).
import { nav, open_page, start_browser } from "../../apps/desktop/web/e2e/harness.mjs";

const COUNT = 20_000;
const now = Date.now();
const taskList = Array.from({ length: COUNT }, (_, i) => ({
  title: `Видео номер ${i} с довольно длинным русским названием`,
  status: i % 10 === 3 ? "failed" : "completed",
  error: i % 10 === 3 ? "Сетевая ошибка: timeout" : null,
  completedAt: now - i * 60_000,
  bytesDone: 1e8,
  bytesTotal: 1e8,
}));

const browser = await start_browser();
try {
  const page = await open_page(browser, { preset: { taskList } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.getByText("Готов", { exact: true }).waitFor({ timeout: 120_000 });
  // From the click to the frame after the first row of the view is in the document.
  const drawn = async (click, first) => {
    await page.evaluate(() => (window.__clicked = 0));
    const t0 = await page.evaluate(() => performance.now());
    await click();
    await page.getByText(first, { exact: true }).first().waitFor({ timeout: 120_000 });
    const t1 = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
    const { metrics } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    const rows = await page.evaluate(() => document.querySelectorAll("main li").length);
    return { ms: t1 - t0, rows, nodes: m.Nodes };
  };
  const line = (name, r) =>
    console.log(
      `  ${name.padEnd(26)} drawn ${r.ms.toFixed(0).padStart(5)} ms after the click (target < 300; includes the driver's round trip), ` +
        `${r.rows} rows, ${r.nodes} DOM nodes`,
    );
  console.log(`long lists, ${COUNT} finished tasks (stand-in core, Chromium):`);
  line("History", await drawn(() => nav(page, "История").click(), taskList[0].title));
  await nav(page, "Загрузки").click();
  for (const [tab, first] of [
    ["Активные", null],
    ["В очереди", null],
    ["Завершённые", taskList[0].title],
    ["Ошибки", taskList[3].title],
    ["На паузе", null],
  ]) {
    const tabButton = page.getByRole("tab", { name: new RegExp(`^${tab}`) });
    if (first) line(`Downloads: ${tab}`, await drawn(() => tabButton.click(), first));
    else await tabButton.click();
  }
  await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  const heap = metrics.find((x) => x.name === "JSHeapUsedSize").value / 1048576;
  console.log(`  JS heap after visiting them: ${heap.toFixed(1)} MiB`);

  await nav(page, "История").click();
  await page.getByText(taskList[0].title, { exact: true }).waitFor({ timeout: 120_000 });
  const scroll = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const main = document.querySelector("main");
        const frames = [];
        let last = performance.now();
        const end = last + 3000;
        const step = (t) => {
          frames.push(t - last);
          last = t;
          main.scrollTop += 120;
          if (t < end) requestAnimationFrame(step);
          else {
            frames.sort((a, b) => a - b);
            resolve({ p95: frames[Math.floor(frames.length * 0.95)], frames: frames.length, top: main.scrollTop });
          }
        };
        requestAnimationFrame(step);
      }),
  );
  console.log(
    `  scrolling History 120 px a frame for 3 s: frame interval p95 ${scroll.p95.toFixed(1)} ms (target < 16.7), ${scroll.frames} frames`,
  );
  await page.close();
} finally {
  await browser.close();
}
