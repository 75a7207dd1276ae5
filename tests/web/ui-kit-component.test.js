import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openKitPage } from './lib/ui-kit-page.js';

// Mounts a component on #c whose render lists `state.rows`: each row is [key or null,
// tag, text]. Returns nothing; `window.list` is the instance.
function mountList(page, rows) {
  return page.evaluate(async (rows) => {
    const { defineComponent, html } = window.kit;
    window.list?.destroy();
    window.list = defineComponent({
      mountTo: '#c',
      state: () => ({ rows }),
      render() {
        return html`${this.state.rows.map(([key, tag, text]) => {
          const el = document.createElement(tag);
          if (key !== null) el.setAttribute('data-key', key);
          el.textContent = text;
          return el;
        })}`;
      },
    });
    await new Promise((r) => setTimeout(r, 0));
  }, rows);
}

// Tags every child of #c with a mark, re-renders with `rows`, and reports each new child
// as "text" plus "*" when it is an element kept from before.
function rerender(page, rows) {
  return page.evaluate(async (rows) => {
    const c = document.getElementById('c');
    [...c.children].forEach((el) => (el.__kept = true));
    window.list.setState({ rows });
    await Promise.resolve();
    return [...c.children].map((el) => el.textContent + (el.__kept ? '*' : ''));
  }, rows);
}

test('components and the keyed morph', async (t) => {
  const { backend, page } = await setup(t);
  await openKitPage(page, backend, { body: '<div id="c"></div><div id="d"></div>' });

  await t.test('child matching: keys by key, unkeyed only with unkeyed', async () => {
    const cases = [
      {
        name: 'a new unkeyed child does not take a keyed old one',
        old: [['a', 'p', 'A'], ['b', 'p', 'B']],
        next: [[null, 'p', 'X'], ['a', 'p', 'A']],
        want: ['X', 'A*'],
      },
      {
        name: 'reversed keyed rows are the same elements',
        old: [['a', 'p', 'A'], ['b', 'p', 'B'], ['c', 'p', 'C']],
        next: [['c', 'p', 'C'], ['b', 'p', 'B'], ['a', 'p', 'A']],
        want: ['C*', 'B*', 'A*'],
      },
      {
        name: 'a repeated key renders its first child only',
        old: [['a', 'p', 'A']],
        next: [['a', 'p', 'A1'], ['b', 'p', 'B'], ['a', 'p', 'A2']],
        want: ['A1*', 'B'],
      },
      {
        name: 'unkeyed children match by position, in order, around moved keyed ones',
        old: [[null, 'p', 'u0'], [null, 'p', 'u1'], ['k', 'p', 'K']],
        next: [['k', 'p', 'K'], [null, 'p', 'v1'], [null, 'p', 'v2']],
        want: ['K*', 'v1*', 'v2'],
      },
      {
        name: 'a key on another tag is a new element',
        old: [['a', 'p', 'A']],
        next: [['a', 'li', 'A']],
        want: ['A'],
      },
      {
        name: 'an old duplicate key: the last one is kept',
        old: [['a', 'p', 'first'], ['a', 'p', 'second']],
        next: [['a', 'p', 'again']],
        want: ['again*'],
      },
    ];
    for (const c of cases) {
      await mountList(page, c.old);
      if (c.name.startsWith('an old duplicate')) {
        const kept = await page.evaluate(async () => {
          const c = document.getElementById('c');
          c.children[1].__mark = 'second';
          window.list.setState({ rows: [['a', 'p', 'again']] });
          await Promise.resolve();
          return c.children[0].__mark;
        });
        assert.equal(kept, 'second', c.name);
        continue;
      }
      assert.deepEqual(await rerender(page, c.next), c.want, c.name);
    }
  });

  await t.test('a kept row keeps its identity, listeners, typed text and focus', async () => {
    await page.evaluate(async () => {
      const { defineComponent, html } = window.kit;
      window.list?.destroy();
      window.clicks = [];
      window.rows = defineComponent({
        mountTo: '#c',
        state: () => ({ ids: ['a', 'b', 'c'] }),
        render() {
          return html`<ul>${this.state.ids.map(
            (id) => html`<li key="${id}" ref="row-${id}"><input id="in-${id}" value="${id}"><button onclick="${() => window.clicks.push(id)}">${id}</button></li>`,
          )}</ul>`;
        },
      });
      await new Promise((r) => setTimeout(r, 0));
      window.before = document.getElementById('in-b');
    });
    await page.click('#in-b');
    await page.keyboard.press('End');
    await page.keyboard.type(' typed');
    const r = await page.evaluate(async () => {
      window.rows.setState({ ids: ['c', 'b', 'a', 'd'] });
      await Promise.resolve();
      const input = document.getElementById('in-b');
      return {
        order: [...document.querySelectorAll('#c li')].map((li) => li.getAttribute('data-key')),
        same: input === window.before,
        value: input.value,
        focused: document.activeElement === input,
        caret: input.selectionStart,
        refs: Object.keys(window.rows.refs).sort(),
        refIsRow: window.rows.refs['row-b'] === input.parentElement,
      };
    });
    assert.deepEqual(r, {
      order: ['c', 'b', 'a', 'd'],
      same: true,
      value: 'b typed',
      focused: true,
      caret: 7,
      refs: ['row-a', 'row-b', 'row-c', 'row-d'],
      refIsRow: true,
    });
    await page.click('#c li[data-key="d"] button');
    await page.click('#c li[data-key="a"] button');
    assert.deepEqual(await page.evaluate(() => window.clicks), ['d', 'a'], 'kept and new rows keep the listeners bound through html');
  });

  await t.test('form state follows the render: select options, and a checkbox the member toggled', async () => {
    await page.evaluate(async () => {
      const { defineComponent, html } = window.kit;
      window.rows?.destroy();
      window.form = defineComponent({
        mountTo: '#c',
        state: () => ({ options: ['a', 'b', 'c'], selected: 'a', on: true }),
        render() {
          const s = this.state;
          return html`<select id="s">${s.options.map((o) => html`<option value="${o}" ${o === s.selected ? 'selected' : ''}>${o}</option>`)}</select>
            <input id="cb" type="checkbox" ${s.on ? 'checked' : ''}>`;
        },
      });
      await new Promise((r) => setTimeout(r, 0));
    });
    const step = (fn) =>
      page.evaluate(async (fn) => {
        // eslint-disable-next-line no-new-func
        const s = document.getElementById('s');
        const cb = document.getElementById('cb');
        if (fn === 'pick c') s.value = 'c';
        if (fn === 'drop b') window.form.setState({ options: ['a', 'c', 'd'] });
        if (fn === 'drop c') window.form.setState({ options: ['a', 'd'] });
        if (fn === 'state selects d') window.form.setState({ selected: 'd' });
        if (fn === 'member unticks') cb.click();
        if (fn === 'state off') window.form.setState({ on: false });
        if (fn === 'state on') window.form.setState({ on: true });
        if (fn === 'unrelated render') window.form.setState({ options: [...window.form.state.options] });
        await Promise.resolve();
        return { options: [...s.options].map((o) => o.value).join(''), value: s.value, checked: cb.checked };
      }, fn);
    const table = [
      ['pick c', { options: 'abc', value: 'c', checked: true }],
      ['drop b', { options: 'acd', value: 'c', checked: true }],
      ['drop c', { options: 'ad', value: 'a', checked: true }],
      ['state selects d', { options: 'ad', value: 'd', checked: true }],
      ['member unticks', { options: 'ad', value: 'd', checked: false }],
      ['state on', { options: 'ad', value: 'd', checked: false }],
      ['state off', { options: 'ad', value: 'd', checked: false }],
      ['state on', { options: 'ad', value: 'd', checked: true }],
      ['member unticks', { options: 'ad', value: 'd', checked: false }],
      ['unrelated render', { options: 'ad', value: 'd', checked: false }],
    ];
    for (const [action, want] of table) assert.deepEqual(await step(action), want, action);
  });

  await t.test('one render per microtask; destroyed components do not render', async () => {
    const r = await page.evaluate(async () => {
      const { defineComponent, html } = window.kit;
      window.form?.destroy();
      const counts = { c: 0, d: 0, gone: 0 };
      const make = (sel, name) =>
        defineComponent({
          mountTo: sel,
          state: () => ({ n: 0 }),
          render() {
            counts[name]++;
            return html`<b>${this.state.n}</b>`;
          },
        });
      const one = make('#c', 'c');
      const two = make('#d', 'd');
      await new Promise((r) => setTimeout(r, 0));
      one.setState({ n: 1 });
      one.setState({ n: 2 });
      two.setState({ n: 1 });
      const sync = { ...counts };
      await Promise.resolve();
      const out = { sync, after: { ...counts }, text: document.getElementById('c').textContent };
      one.setState({ n: 3 });
      one.destroy();
      await Promise.resolve();
      out.destroyed = { count: counts.c, children: document.getElementById('c').childNodes.length };
      one.setState({ n: 4 });
      await Promise.resolve();
      out.ignored = counts.c;
      two.destroy();
      return out;
    });
    assert.deepEqual(r, {
      sync: { c: 1, d: 1, gone: 0 },
      after: { c: 2, d: 2, gone: 0 },
      text: '2',
      destroyed: { count: 2, children: 0 },
      ignored: 2,
    });
  });

  await t.test('lifecycle: missing container, bad render, hooks that throw, event bus subscriptions', async () => {
    const logs = [];
    const onConsole = (m) => logs.push(m.text());
    page.on('console', onConsole);
    const r = await page.evaluate(async () => {
      const { defineComponent, html } = window.kit;
      const bus = await import('/js/os-core.js');
      const got = [];
      const lost = defineComponent({ mountTo: '#nowhere', render: () => html`x` });
      await new Promise((r) => setTimeout(r, 0));
      lost.setState({ a: 1 });
      const bad = defineComponent({ mountTo: '#d', render: () => '<b>string</b>' });
      await new Promise((r) => setTimeout(r, 0));
      const badText = document.getElementById('d').innerHTML;
      bad.destroy();
      const live = defineComponent({
        mountTo: '#c',
        state: () => ({ n: 0 }),
        sseEvents: {
          'part-updated'(data) {
            got.push([data.id, this.state.n]);
          },
        },
        render: () => html`<i>live</i>`,
        onMount() {
          throw new Error('mount boom');
        },
        onDestroy() {
          throw new Error('destroy boom');
        },
      });
      await new Promise((r) => setTimeout(r, 0));
      bus.emitSSEEvent('part-updated', { id: 'p1' });
      live.destroy();
      bus.emitSSEEvent('part-updated', { id: 'p2' });
      live.mount();
      const remounted = document.getElementById('c').textContent;
      live.destroy();
      return { got, badText, remounted };
    });
    page.off('console', onConsole);
    assert.deepEqual(r, { got: [['p1', 0]], badText: '', remounted: 'live' });
    for (const text of ['[component] mountTo 容器未找到: #nowhere', '[component] render() 应返回 DocumentFragment，得到: string', '[component] onMount 错误: Error: mount boom', '[component] onDestroy 错误: Error: destroy boom']) {
      assert.ok(logs.some((l) => l.startsWith(text)), `logged: ${text}`);
    }
  });
});
