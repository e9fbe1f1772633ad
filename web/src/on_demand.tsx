// Code fetched when it is first shown: every screen but the first one (the wizard or the overview) comes on
// demand, so the page keeps the code of what was shown, not of all. A screen is shown only once its code is here:
// when it cannot be fetched (Korvane stopped or started anew, the tab is left from that start) the page stays on
// what it shows and says so, never blanks.
import { Component, lazy } from 'react';

export const STALE_PAGE = 'Korvane не отвечает — запустите её и откройте новый адрес';

/** A failed fetch of a screen's code: the page's server is gone or is another start's. */
export class StaleCode extends Error {}

/** The screens' loaders by tab: the frame switches to a tab once its code is here. */
export const screen_loaders = new Map<string, () => Promise<unknown>>();

export function on_demand<M, K extends keyof M>(tab: string | null, load: () => Promise<M>, name: K) {
  type Shown = Extract<M[K], React.ComponentType<any>>;
  let pending: Promise<M> | null = null;
  // Once the code is here the screen is drawn in the same render, not one suspended render later.
  let loaded: Shown | null = null;
  const get = () => {
    // A failure is not kept: the next click tries again.
    pending ??= load().then(
      (m) => {
        loaded = m[name] as Shown;
        return m;
      },
      (e: unknown) => {
        pending = null;
        throw new StaleCode(String(e));
      },
    );
    return pending;
  };
  if (tab) screen_loaders.set(tab, get);
  const Lazy = lazy(() => get().then((m) => ({ default: m[name] as Shown })));
  const OnDemand = (props: React.ComponentProps<Shown>) => {
    const Here = loaded as React.ComponentType<any> | null;
    return Here ? <Here {...props} /> : <Lazy {...props} />;
  };
  return Object.assign(OnDemand, { load: get });
}

/** Shows the stale-page text in place of a subtree whose code could not be fetched; other faults go on up. */
export class KeepShown extends Component<{ children: React.ReactNode; fallback?: React.ReactNode }, { error: unknown }> {
  state: { error: unknown } = { error: null };
  static getDerivedStateFromError(error: unknown) {
    return { error };
  }
  render() {
    if (this.state.error === null) return this.props.children;
    if (!(this.state.error instanceof StaleCode)) throw this.state.error;
    return (
      <>
        {this.props.fallback}
        <p className="explain">{STALE_PAGE}</p>
      </>
    );
  }
}
