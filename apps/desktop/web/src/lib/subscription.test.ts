import { describe, expect, it } from "vitest";
import { on_bridge_open } from "./events";
import { hold_subscription } from "./subscription";
import { deferred, fresh_host, settle } from "./test_support";

describe("hold_subscription", () => {
  it("ends a subscription the shell confirms after its holder has gone", async () => {
    const host = fresh_host();
    const confirm = deferred<number>();
    host.on("plugin:event|listen", () => confirm.promise).answer("plugin:event|unlisten", null);
    let calls = 0;
    const release = hold_subscription(() => on_bridge_open(() => (calls += 1)));
    release();
    confirm.resolve(7);
    await settle();
    expect(host.calls_of("plugin:event|unlisten")[0]!.args).toEqual({ event: "bridge://open", eventId: 7 });
    expect(calls).toBe(0);
  });

  it("delivers while held and stops on release", async () => {
    const host = fresh_host();
    let calls = 0;
    const release = hold_subscription(() => on_bridge_open(() => (calls += 1)));
    await settle();
    host.emit("bridge://open");
    release();
    host.emit("bridge://open");
    expect(calls).toBe(1);
    await settle();
    expect(host.listener_count("bridge://open")).toBe(0);
  });

  it("ignores a refused subscription", async () => {
    const host = fresh_host();
    host.reject("plugin:event|listen", "not allowed");
    const release = hold_subscription(() => on_bridge_open(() => {}));
    await settle();
    expect(() => release()).not.toThrow();
  });
});
