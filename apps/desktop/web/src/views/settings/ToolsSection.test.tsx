// @vitest-environment happy-dom
import { act } from "react";
import { expect, it } from "vitest";
import { mounted_root } from "../../lib/dom_test_support";
import { deferred, fresh_host, settle } from "../../lib/test_support";
import type { ToolStatus } from "../../lib/types";
import { DEFAULT_SETTINGS } from "../../stand_in/demo";
import { UiText } from "../../text/ui_text";
import { ToolsSection } from "./ToolsSection";

const host = fresh_host();
const { container, root } = mounted_root("all");

it("says a tool is missing only once the core has answered", async () => {
  const answer = deferred<ToolStatus[]>();
  host.on("tools_status", () => answer.promise).answer("check_ytdlp_update", null);
  await act(async () => root.render(<ToolsSection draft={DEFAULT_SETTINGS} />));
  await act(async () => settle());
  const buttons = () => [...container.querySelectorAll("button")].map((b) => b.textContent ?? "");
  expect(container.textContent).not.toContain(UiText.tools.notInstalled);
  expect(buttons().filter((b) => b.startsWith("Скачать"))).toEqual([]);

  await act(async () => {
    answer.resolve([
      { tool: "ytDlp", path: "/usr/bin/yt-dlp", source: "system", version: "2023.03.04", problem: null },
      { tool: "ffmpeg", path: null, source: null, version: null, problem: null },
      { tool: "ffprobe", path: null, source: null, version: null, problem: null },
    ]);
    await settle();
  });
  expect(container.textContent).toContain("2023.03.04");
  expect(container.textContent?.split(UiText.tools.notInstalled).length).toBe(2);
  expect(buttons().filter((b) => b.startsWith("Скачать"))).toEqual(["Скачать FFmpeg (≈115 МБ)"]);
});
