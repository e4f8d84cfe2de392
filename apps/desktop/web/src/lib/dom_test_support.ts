// The page's component tests render into one React root per test file, in a
// container attached to the test document; React is told that its updates
// are wrapped in act().

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, afterEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The root is emptied after every test ("each") or once the file is done
// ("all").
export function mounted_root(clear: "each" | "all"): { container: HTMLDivElement; root: Root } {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  (clear === "each" ? afterEach : afterAll)(() => act(() => root.render(null)));
  return { container, root };
}
