// Subscriptions tied to a component's life: one that the shell confirms
// after the component has gone is ended at once.

import { useEffect, type DependencyList } from "react";
import type { Unlisten } from "./transport";

// Starts a subscription and returns the operation that ends it, whether the
// shell has confirmed it yet or not. A refused subscription is ignored.
export function hold_subscription(subscribe: () => Promise<Unlisten>): () => void {
  let ended = false;
  let unlisten: Unlisten | undefined;
  subscribe().then(
    (stop) => {
      if (ended) stop();
      else unlisten = stop;
    },
    () => {},
  );
  return () => {
    ended = true;
    unlisten?.();
    unlisten = undefined;
  };
}

// Holds a subscription while the component is mounted:
//   use_subscription(() => on_bridge_open(take_pending), []);
export function use_subscription(subscribe: () => Promise<Unlisten>, deps: DependencyList): void {
  useEffect(() => hold_subscription(subscribe), deps);
}
