// Helpers for the unit tests: a fresh mock host per test and a way to let
// pending promise chains run.

import { MockHost } from "./mock_host";
import { set_host } from "./transport";

export function fresh_host(): MockHost {
  const host = new MockHost();
  set_host(host);
  return host;
}

// Lets every queued promise continuation run (the mock answers later).
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}

// A promise with its resolve and reject at hand.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
