// Small component model: state, a render function that returns a fragment (normally built
// with `html`), and a container that is morphed to each new render. State changes are
// batched: every component whose state was set in one turn renders once, in one microtask.

import { morph } from './morph.js';
import { onSSEEvent, offSSEEvent } from '../os-core.js';

const RESERVED = new Set(['state', 'render', 'sseEvents', 'onMount', 'onDestroy', 'mountTo']);
const queue = new Set();
let scheduled = false;

function flush() {
  scheduled = false;
  const batch = [...queue];
  queue.clear();
  for (const c of batch) if (c.mounted) c.renderNow();
}

function schedule(c) {
  queue.add(c);
  if (!scheduled) {
    scheduled = true;
    queueMicrotask(flush);
  }
}

function defineComponent(definition = {}) {
  const def = definition;
  const instance = { state: {}, refs: {} };
  const internal = { mounted: false, container: null, handlers: [], renderNow };

  // Every function of the definition becomes a method bound to the instance, so that a
  // template can write onclick="${this.onSave}".
  for (const [name, value] of Object.entries(def)) {
    if (!RESERVED.has(name) && typeof value === 'function') instance[name] = value.bind(instance);
  }

  function renderNow() {
    let frag;
    try {
      frag = instance.render();
      if (!(frag instanceof DocumentFragment)) {
        console.warn('[component] render() 应返回 DocumentFragment，得到:', typeof frag);
        return;
      }
      morph(internal.container, frag);
      const refs = {};
      for (const el of internal.container.querySelectorAll('[ref]')) refs[el.getAttribute('ref')] = el;
      instance.refs = refs;
    } catch (err) {
      console.error('[component] render 异常:', err);
    }
  }

  function subscribe() {
    const events = def.sseEvents || {};
    internal.handlers = Object.entries(events)
      .filter(([, fn]) => typeof fn === 'function')
      .map(([type, fn]) => [type, fn.bind(instance)]);
    for (const [type, fn] of internal.handlers) onSSEEvent(type, fn);
  }

  function unsubscribe() {
    for (const [type, fn] of internal.handlers) offSSEEvent(type, fn);
    internal.handlers = [];
  }

  instance.render = function render() {
    return def.render ? def.render.call(instance, instance) : undefined;
  };

  instance.mount = function mount() {
    if (internal.mounted) return;
    const container = def.mountTo ? document.querySelector(def.mountTo) : null;
    if (!container) {
      console.warn('[component] mountTo 容器未找到:', def.mountTo);
      return;
    }
    internal.container = container;
    instance.state = typeof def.state === 'function' ? def.state.call(instance) || {} : {};
    internal.mounted = true;
    subscribe();
    renderNow();
    if (typeof def.onMount === 'function') {
      try {
        const r = def.onMount.call(instance);
        if (r && typeof r.then === 'function') r.then(null, (err) => console.error('[component] onMount 错误:', err));
      } catch (err) {
        console.error('[component] onMount 错误:', err);
      }
    }
  };

  instance.destroy = function destroy() {
    if (!internal.mounted) return;
    if (typeof def.onDestroy === 'function') {
      try {
        def.onDestroy.call(instance);
      } catch (err) {
        console.error('[component] onDestroy 错误:', err);
      }
    }
    unsubscribe();
    const c = internal.container;
    while (c.firstChild) c.removeChild(c.firstChild);
    internal.mounted = false;
    internal.container = null;
    instance.refs = {};
    queue.delete(internal);
  };

  instance.setState = function setState(partial) {
    if (!internal.mounted) return;
    instance.state = { ...instance.state, ...partial };
    schedule(internal);
  };

  if (def.mountTo) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => instance.mount(), { once: true });
    else queueMicrotask(() => instance.mount());
  }
  return instance;
}

export { defineComponent };
