// Page frames and memory, measured in the built page with the stand-in core
// of the end-to-end tests (apps/desktop/web/e2e):
//  1. while 4 downloads emit progress every 250 ms for 10 s, on the
//     downloads view and on the overview: long tasks (> 50 ms) reported by
//     the Performance API, the longest one, and frame intervals;
//  2. the JS heap and DOM size after 1,000 tasks are listed (the lists keep
//     only the rows in view in the document).
// Needs the page built (apps/desktop/web/dist) and Debian's chromium.
// Prints the figures; the target is no long task at all while progress runs.

import { nav, open_page, start_browser } from "../../apps/desktop/web/e2e/harness.mjs";

const SECONDS = Number(process.env.RUROV_BENCH_SECONDS ?? 10);

async function measure_progress(browser, view) {
  const taskList = Array.from({ length: 4 }, (_, i) => ({
    title: `Загрузка ${i + 1}`,
    status: "downloading",
    bytesTotal: 2 * 1024 ** 3,
  }));
  const page = await open_page(browser, { preset: { taskList } });
  await page.getByText("Загрузка", { exact: true }).first().waitFor({ timeout: 15_000 });
  if (view !== "overview") await nav(page, "Загрузки").click();
  await page.waitForTimeout(1000);
  const result = await page.evaluate(async (seconds) => {
    const long = [];
    const observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) long.push(e.duration);
    });
    observer.observe({ type: "longtask", buffered: false });
    const frames = [];
    let last = performance.now();
    let running = true;
    const frame = (t) => {
      frames.push(t - last);
      last = t;
      if (running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    const stop = window.__core.autoProgress(250, 3 * 1048576);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    stop();
    running = false;
    observer.disconnect();
    frames.sort((a, b) => a - b);
    const p = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))] ?? 0;
    return {
      longTasks: long.length,
      longestMs: long.length ? Math.max(...long) : 0,
      frames: frames.length,
      p50: p(0.5),
      p99: p(0.99),
      worst: frames.at(-1) ?? 0,
    };
  }, SECONDS);
  await page.close();
  return result;
}

async function measure_memory(browser) {
  const now = Date.now();
  const statuses = ["completed", "completed", "completed", "failed", "queued", "paused", "canceled"];
  const taskList = Array.from({ length: 1000 }, (_, i) => ({
    title: `Видео номер ${i + 1} с довольно длинным русским названием`,
    status: statuses[i % statuses.length],
    completedAt: now - i * 60_000,
    bytesDone: 1e8,
    bytesTotal: 1e8,
    priority: i % 5,
  }));
  const page = await open_page(browser, { preset: { taskList } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { metrics } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { heapMiB: m.JSHeapUsedSize / 1048576, nodes: m.Nodes };
  };
  await page.getByText("Готов", { exact: true }).waitFor({ timeout: 15_000 });
  const start = Date.now();
  await nav(page, "Загрузки").click();
  await page.getByRole("tab", { name: /Завершённые/ }).click();
  await page.waitForFunction(() => document.querySelectorAll("main li").length > 0, null, { timeout: 30_000 });
  const listMs = Date.now() - start;
  const downloads = await heap();
  await nav(page, "История").click();
  await page.waitForFunction(() => document.querySelectorAll("main li").length > 0, null, { timeout: 30_000 });
  const history = await heap();
  await page.close();
  return { listMs, downloads, history };
}

const browser = await start_browser();
try {
  console.log(`page frames while 4 downloads emit progress every 250 ms for ${SECONDS} s:`);
  for (const view of ["downloads", "overview"]) {
    const r = await measure_progress(browser, view);
    console.log(
      `  ${view.padEnd(9)} long tasks > 50 ms: ${r.longTasks} (longest ${r.longestMs.toFixed(0)} ms); ` +
        `frames ${r.frames}, interval p50 ${r.p50.toFixed(1)} ms, p99 ${r.p99.toFixed(1)} ms, worst ${r.worst.toFixed(1)} ms`,
    );
  }
  const m = await measure_memory(browser);
  console.log("memory after 1,000 tasks are listed:");
  console.log(
    `  downloads view (completed tab): JS heap ${m.downloads.heapMiB.toFixed(1)} MiB, DOM nodes ${m.downloads.nodes}, shown in ${m.listMs} ms`,
  );
  console.log(
    `  history view:                   JS heap ${m.history.heapMiB.toFixed(1)} MiB, DOM nodes ${m.history.nodes}`,
  );
} finally {
  await browser.close();
}
