import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, fresh_host, settle } from "../lib/test_support";
import { UPDATE_CHECK_INTERVAL_MS, create_app_update_store, toast_state } from "./app_update";

describe("toast_state", () => {
  it.each<[boolean, boolean, boolean, boolean, boolean, string]>([
    // auto, available, postponed, installing, busy
    [true, false, false, true, false, "off"],
    [false, true, false, true, false, "installing"],
    [false, true, false, false, false, "off"],
    [true, false, false, false, false, "off"],
    [true, true, true, false, false, "off"],
    [true, true, false, false, true, "waiting"],
    [true, true, false, false, false, "countdown"],
  ])("auto %s, available %s, postponed %s, installing %s, busy %s → %s", (a, av, p, i, b, state) => {
    expect(toast_state(a, av, p, i, b)).toBe(state);
  });
});

describe("AppUpdateStore", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("checks at start and then every six hours, with one timer however often scheduled", async () => {
    const host = fresh_host();
    host.answer("updates_enabled", true).answer("check_app_update", null);
    const store = create_app_update_store();
    await store.getState().init();
    expect(store.getState()).toMatchObject({ enabled: true, upToDate: true, available: null });
    expect(host.calls_of("check_app_update")).toHaveLength(1);
    store.getState().schedule();
    await store.getState().init();
    expect(host.calls_of("updates_enabled")).toHaveLength(1);

    host.answer("check_app_update", { version: "0.2.0", notes: null });
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS - 1);
    expect(host.calls_of("check_app_update")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.calls_of("check_app_update")).toHaveLength(2);
    expect(store.getState()).toMatchObject({ available: { version: "0.2.0" }, upToDate: false });
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS * 2);
    expect(host.calls_of("check_app_update")).toHaveLength(4);
  });

  it("updates_enabled failing: disabled, no check, no timer, and init does nothing again", async () => {
    const host = fresh_host();
    host.reject("updates_enabled", "boom").answer("check_app_update", null);
    const store = create_app_update_store();
    await store.getState().init();
    await store.getState().init();
    store.getState().schedule();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS * 2);
    expect(store.getState().enabled).toBe(false);
    expect(host.calls_of("check_app_update")).toHaveLength(0);
    expect(host.calls_of("updates_enabled")).toHaveLength(1);
  });

  it("an explicit failed check shows its error; a later silent check clears it even when it fails", async () => {
    const host = fresh_host();
    host.reject("check_app_update", "Не удалось проверить обновления: timeout");
    const store = create_app_update_store();
    await store.getState().check(false);
    expect(store.getState().error).toBe("Не удалось проверить обновления: timeout");
    await store.getState().check(true);
    expect(store.getState()).toMatchObject({ error: null, checking: false, upToDate: false });
  });

  it("refuses a check while one runs", async () => {
    const host = fresh_host();
    const answer = deferred<null>();
    host.on("check_app_update", () => answer.promise);
    const store = create_app_update_store();
    const first = store.getState().check(false);
    await store.getState().check(false);
    await settle();
    expect(host.calls_of("check_app_update")).toHaveLength(1);
    answer.resolve(null);
    await first;
  });

  it("install follows progress and a failure postpones", async () => {
    const host = fresh_host();
    const answer = deferred<null>();
    host.on("install_app_update", () => answer.promise);
    const store = create_app_update_store();
    const install = store.getState().install();
    await settle();
    expect(store.getState().installing).toBe(true);
    host.emit("update://progress", { done: 50, total: 100 });
    expect(store.getState().progress).toBe(0.5);
    host.emit("update://progress", { done: 150, total: 100 });
    expect(store.getState().progress).toBe(1);
    host.emit("update://progress", { done: 5, total: 0 });
    expect(store.getState().progress).toBeNull();
    answer.reject("Сначала дождитесь окончания загрузок или поставьте их на паузу");
    await install;
    expect(store.getState()).toMatchObject({
      installing: false,
      postponed: true,
      error: "Сначала дождитесь окончания загрузок или поставьте их на паузу",
    });
    expect(host.listener_count("update://progress")).toBe(0);
  });

  it("an install whose subscription fails is not left in flight", async () => {
    const host = fresh_host();
    host.reject("plugin:event|listen", "not allowed").reject("install_app_update", "x");
    const store = create_app_update_store();
    await store.getState().install();
    expect(store.getState().installing).toBe(false);
  });

  it("postpone only ever sets the flag", () => {
    fresh_host();
    const store = create_app_update_store();
    store.getState().postpone();
    store.getState().postpone();
    expect(store.getState().postponed).toBe(true);
  });
});
