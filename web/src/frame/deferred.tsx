import { use, type ComponentType } from "react";

export interface DeferredComponent<P> {
  (props: P): React.JSX.Element;
  /** Starts fetching the component's code; later calls return the same promise. */
  preload: () => Promise<ComponentType<P>>;
}

/**
 * A component whose code arrives in its own chunk. Until the chunk is in, rendering suspends
 * (the nearest Suspense shows its fallback); afterwards it renders at once, and always as the
 * same element type, so a screen that suspended once keeps its state when it resolves.
 */
export function deferred<P extends object>(load: () => Promise<ComponentType<P>>): DeferredComponent<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const preload = () => {
    pending ??= load().then(
      (component) => (loaded = component),
      (reason) => {
        // A failed fetch may be retried by the next render.
        pending = null;
        throw reason;
      },
    );
    return pending;
  };
  function Deferred(props: P) {
    const Loaded = loaded ?? use(preload());
    return <Loaded {...props} />;
  }
  return Object.assign(Deferred, { preload });
}
