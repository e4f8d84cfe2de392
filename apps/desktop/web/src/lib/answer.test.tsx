// @vitest-environment happy-dom
import { act, useState } from "react";
import { describe, expect, it } from "vitest";
import { program_version, use_answer, use_program_version } from "./answer";
import { mounted_root } from "./dom_test_support";
import { deferred, fresh_host, settle } from "./test_support";

const { container, root } = mounted_root("each");

function Asker({ ask }: { ask: () => Promise<string> }) {
  const [text, setText] = useState("waiting");
  use_answer(ask, setText, (e) => setText(`refused: ${String(e)}`));
  return <span>{text}</span>;
}

function Version() {
  return <span>{use_program_version() ?? "none"}</span>;
}

describe("use_answer", () => {
  it("hands over the answer, or the refusal", async () => {
    await act(async () => root.render(<Asker ask={() => Promise.resolve("yes")} />));
    expect(container.textContent).toBe("yes");
    await act(async () => root.render(null));
    await act(async () => root.render(<Asker ask={() => Promise.reject("no")} />));
    expect(container.textContent).toBe("refused: no");
  });

  it("asks once per mount and drops an answer that comes after the component has gone", async () => {
    const late = deferred<string>();
    let asked = 0;
    const ask = () => {
      asked += 1;
      return late.promise;
    };
    await act(async () => root.render(<Asker ask={ask} />));
    await act(async () => root.render(<Asker ask={ask} />));
    expect(asked).toBe(1);
    await act(async () => root.render(null));
    late.resolve("too late");
    await settle();
    expect(asked).toBe(1);
    expect(container.textContent).toBe("");
  });
});

describe("program_version", () => {
  it("asks the core once for every reader, and again after a refusal", async () => {
    const host = fresh_host();
    host.reject("app_version", { kind: "store", error: "x" });
    await expect(program_version()).rejects.toBeDefined();
    host.answer("app_version", "0.1.12");
    await act(async () =>
      root.render(
        <>
          <Version />
          <Version />
        </>,
      ),
    );
    expect(container.textContent).toBe("0.1.120.1.12");
    await expect(program_version()).resolves.toBe("0.1.12");
    expect(host.calls_of("app_version")).toHaveLength(2);
  });
});
