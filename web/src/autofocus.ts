// `autoFocus` as the screens mean it: the field takes the keys when it appears. The framework leaves it to the
// attribute, and a document honours that attribute once, for the first field that carries it; so each element that
// asks is focused once, as it is mounted.
import { options, type VNode } from 'preact';

const focused = new WeakSet<Element>();

type Ref = ((el: Element | null) => void) | { current: Element | null } | null | undefined;

function focus_once(forward: Ref) {
  return (el: Element | null) => {
    if (el && !focused.has(el)) {
      focused.add(el);
      (el as HTMLElement).focus();
    }
    if (typeof forward === 'function') forward(el);
    else if (forward) forward.current = el;
  };
}

const previous = options.vnode;
options.vnode = (vnode: VNode) => {
  const props = vnode.props as { autoFocus?: unknown } | null;
  if (typeof vnode.type === 'string' && props && props.autoFocus) {
    delete props.autoFocus;
    vnode.ref = focus_once(vnode.ref as Ref) as VNode['ref'];
  }
  previous?.(vnode);
};
