import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openKitPage } from './lib/ui-kit-page.js';
import { frames } from './lib/client-page.js';

const BODY = `
  <button id="t1" style="position:absolute; left:20px; top:20px">one</button>
  <button id="t2" style="position:absolute; left:120px; top:20px">two</button>
  <div id="outside" style="position:absolute; left:400px; top:400px; width:50px; height:50px"></div>
  <div id="box" style="position:relative; left:600px; top:100px; width:200px; height:150px"></div>`;

const portalCount = (page) => page.evaluate(() => document.getElementById('ui-portal').children.length);
const menusOpen = (page) => page.evaluate(() => document.querySelectorAll('#ui-portal .ui-menu').length);

test('overlay stack, floating layers and menus', async (t) => {
  const { backend, page } = await setup(t);
  await openKitPage(page, backend, { body: BODY });
  const reset = () =>
    page.evaluate(async () => {
      const stack = await import('/js/ui-kit/overlay-stack.js');
      while (stack.size()) stack.top().dispose();
      document.getElementById('ui-portal').replaceChildren();
    });

  await t.test('Escape closes only the top layer, one per press', async () => {
    await reset();
    await page.evaluate(() => {
      window.m1 = window.kit.createMenu({ items: [{ label: 'a' }], anchor: document.getElementById('t1') });
      window.m1.open();
      window.modal = window.kit.createModal({ title: 'top', body: 'b' });
    });
    assert.equal(await portalCount(page), 3);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => !!document.querySelector('.ui-modal')), false);
    assert.equal(await menusOpen(page), 1);
    await page.keyboard.press('Escape');
    assert.equal(await menusOpen(page), 0);
    // After Escape disposed the layer, it stays closed.
    await page.evaluate(() => window.m1.open());
    assert.equal(await portalCount(page), 0);
  });

  await t.test('a non-escapable top blocks Escape for every layer below', async () => {
    await reset();
    const left = await page.evaluate(async () => {
      const { createFloating } = window.kit;
      const below = createFloating({ trigger: document.getElementById('t1'), content: 'below' });
      below.open();
      const top = createFloating({ trigger: document.getElementById('t2'), content: 'top', escapable: false });
      top.open();
      window.pair = { below, top };
      return 0;
    });
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    assert.equal(left + (await portalCount(page)), 2);
    await page.evaluate(() => window.pair.top.close());
    await page.keyboard.press('Escape');
    assert.equal(await portalCount(page), 0);
  });

  await t.test('click-outside ignores the opening click, then closes on the next one outside', async () => {
    await reset();
    await page.evaluate(() => {
      const t1 = document.getElementById('t1');
      window.menu = window.kit.createMenu({ items: [{ label: '复制' }], anchor: t1 });
      t1.addEventListener('click', () => window.menu.open(), { once: true });
    });
    await page.click('#t1');
    await frames(page);
    assert.equal(await menusOpen(page), 1, 'still open after its opening click');
    await page.click('#t1');
    assert.equal(await menusOpen(page), 1, 'a click on the trigger is not outside');
    await page.click('#outside');
    assert.equal(await menusOpen(page), 0);
  });

  await t.test('a context menu: item click runs and closes, Escape closes, a second right-click replaces', async () => {
    await reset();
    await page.evaluate(() => {
      window.ran = [];
      window.ctx = window.kit.attachContextMenu(document.getElementById('box'), [
        { type: 'section', label: '操作' },
        { label: '引用', onClick: () => window.ran.push('quote') },
        { type: 'separator' },
        { label: '撤回', danger: true, onClick: () => window.ran.push('revoke') },
      ]);
    });
    await page.click('#box', { button: 'right', position: { x: 10, y: 10 } });
    const shape = await page.evaluate(() => {
      const c = document.querySelector('#ui-portal .ui-floating-container');
      return {
        rows: [...c.querySelector('.ui-menu').children].map((el) => el.className),
        left: parseFloat(c.style.left),
        top: parseFloat(c.style.top),
        box: document.getElementById('box').getBoundingClientRect().toJSON(),
      };
    });
    assert.deepEqual(shape.rows, [
      'ui-menu__section',
      'ui-menu__item',
      'ui-menu__separator',
      'ui-menu__item ui-menu__item--danger',
    ]);
    assert.equal(shape.top, shape.box.top + 10 + 4, 'opened at the pointer, 4 px below');
    await page.click('#box', { button: 'right', position: { x: 100, y: 100 } });
    assert.equal(await portalCount(page), 1, 'the second right-click replaced the first menu');
    await page.click('.ui-menu__item--danger');
    assert.deepEqual(await page.evaluate(() => window.ran), ['revoke']);
    assert.equal(await portalCount(page), 0);
    await page.click('#box', { button: 'right' });
    await page.keyboard.press('Escape');
    assert.equal(await portalCount(page), 0);
    await page.evaluate(() => window.ctx.dispose());
    await page.click('#box', { button: 'right' });
    assert.equal(await portalCount(page), 0, 'disposed: no more menus');
  });

  await t.test('floating layers stay inside the viewport on every edge', async () => {
    await reset();
    await page.setViewportSize({ width: 300, height: 300 });
    // name, anchor point, layer size, placement, the edges that must sit on the 4 px margin
    const cases = [
      ['near the right edge', [290, 100], [200, 50], 'bottom', { right: 296, top: 104 }],
      ['near the left edge', [5, 100], [200, 50], 'bottom', { left: 4, top: 104 }],
      ['above the top', [150, 5], [100, 50], 'top', { top: 4 }],
      ['below the bottom', [150, 295], [100, 50], 'bottom', { bottom: 296 }],
      ['left of the left edge', [10, 150], [100, 50], 'left', { left: 4 }],
      ['wider and taller than the viewport', [150, 150], [400, 400], 'right', { right: 296, bottom: 296 }],
    ];
    for (const [name, [x, y], [w, h], placement, expected] of cases) {
      const got = await page.evaluate(
        ({ x, y, w, h, placement }) => {
          const content = document.createElement('div');
          content.style.cssText = `width:${w}px;height:${h}px`;
          const anchor = { getBoundingClientRect: () => ({ left: x, right: x, top: y, bottom: y, width: 0, height: 0 }) };
          const f = window.kit.createFloating({ trigger: anchor, content, placement });
          f.open();
          const r = f.el.getBoundingClientRect();
          f.dispose();
          return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        },
        { x, y, w, h, placement },
      );
      for (const [edge, at] of Object.entries(expected)) assert.equal(Math.round(got[edge]), at, `${name}: ${edge}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  await t.test('a missing portal fails the widget that needs it, with the portal error', async () => {
    await reset();
    const errors = await page.evaluate(() => {
      const portal = document.getElementById('ui-portal');
      portal.remove();
      const out = [];
      for (const fn of [
        () => window.kit.createModal({ body: 'x' }),
        () => window.kit.openActionSheet({ items: [] }),
        () => window.kit.createMenu({ items: [], anchor: document.body }).open(),
      ]) {
        try {
          fn();
          out.push('created');
        } catch (err) {
          out.push(err.message);
        }
      }
      const inContainer = window.kit.createModal({ body: 'x', container: document.getElementById('box') });
      out.push(inContainer.modal.parentNode.id);
      inContainer.dispose();
      document.body.appendChild(portal);
      return out;
    });
    const msg = '#ui-portal not found in DOM. It must be statically declared in index.html (see Stage 1 §3.7.2).';
    assert.deepEqual(errors, [msg, msg, msg, 'box']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.ui-modal, .ui-modal-backdrop').length), 0);
  });
});

test('modal', async (t) => {
  const { backend, page } = await setup(t);
  await openKitPage(page, backend, { body: BODY });

  await t.test('the focus trap keeps Tab inside and skips hidden controls', async () => {
    await page.evaluate(() => {
      const { html } = window.kit;
      window.trapped = window.kit.createModal({
        title: '重置密码',
        body: html`<input id="f1"><button id="hidden" style="display:none">h</button><input id="f2">`,
        footer: html`<button id="cancel">取消</button><button id="ok">确定</button>`,
      });
      document.getElementById('f1').focus();
    });
    const order = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.className));
    }
    // The close button of the header is the first focusable element.
    assert.deepEqual(order, ['f2', 'cancel', 'ok', 'ui-close ui-modal__close', 'f1', 'ui-close ui-modal__close']);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ok');
    await page.evaluate(() => window.trapped.dispose());
  });

  await t.test('onClose runs exactly once, whichever way the modal closes', async () => {
    const names = ['own handle twice', 'close button then handle', 'backdrop', 'closeModal then Escape'];
    for (const name of names) {
      const r = await page.evaluate((name) => {
        const calls = [];
        const m = window.kit.createModal({ title: 'x', body: 'y', onClose: () => calls.push(1) });
        const ways = {
          'own handle twice': (m) => {
            m.close();
            m.close();
          },
          'close button then handle': (m) => {
            m.headerEl.querySelector('.ui-modal__close').click();
            m.dispose();
          },
          backdrop: (m) => m.backdrop.click(),
          'closeModal then Escape': (m) => {
            window.kit.closeModal(m);
            document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
          },
        };
        ways[name](m);
        return { calls: calls.length, left: document.querySelectorAll('.ui-modal, .ui-modal-backdrop').length };
      }, name);
      assert.deepEqual(r, { calls: 1, left: 0 }, name);
    }
  });

  await t.test('two modals: distinct title ids, is-modal-open until the last one closes', async () => {
    const r = await page.evaluate(() => {
      const a = window.kit.createModal({ title: 'A', body: 'a', size: 'sm' });
      const b = window.kit.createModal({ title: 'B', body: 'b', size: 'lg' });
      const title = (m) => document.getElementById(m.modal.getAttribute('aria-labelledby'))?.textContent;
      const out = {
        titles: [title(a), title(b)],
        classes: [a.modal.className, b.modal.className],
        role: [b.modal.getAttribute('role'), b.modal.getAttribute('aria-modal')],
      };
      b.close();
      out.afterSecond = document.body.classList.contains('is-modal-open');
      a.close();
      out.afterFirst = document.body.classList.contains('is-modal-open');
      return out;
    });
    assert.deepEqual(r, {
      titles: ['A', 'B'],
      classes: ['ui-modal ui-modal--sm', 'ui-modal ui-modal--lg'],
      role: ['dialog', 'true'],
      afterSecond: true,
      afterFirst: false,
    });
  });

  await t.test('without a title there is no header; a string body is markup, a node moves in', async () => {
    const r = await page.evaluate(() => {
      const node = document.createElement('p');
      node.id = 'moved';
      const m = window.kit.createModal({ body: '<b>粗</b>', footer: node });
      const out = {
        header: m.headerEl,
        labelled: m.modal.hasAttribute('aria-labelledby'),
        body: m.bodyEl.innerHTML,
        footerHasNode: m.footerEl.firstChild === node,
      };
      m.dispose();
      return out;
    });
    assert.deepEqual(r, { header: null, labelled: false, body: '<b>粗</b>', footerHasNode: true });
  });

  await t.test('a modal in container mode covers only its container; the page outside stays clickable', async () => {
    const r = await page.evaluate(() => {
      const box = document.getElementById('box');
      window.clicked = 0;
      document.getElementById('t1').addEventListener('click', () => window.clicked++);
      const m = window.kit.createModal({ body: 'inside', container: box });
      const rb = m.backdrop.getBoundingClientRect();
      const bb = box.getBoundingClientRect();
      window.boxed = m;
      return { same: [rb.left, rb.top, rb.width, rb.height].join() === [bb.left, bb.top, bb.width, bb.height].join(), position: m.modal.style.position };
    });
    assert.deepEqual(r, { same: true, position: 'absolute' });
    await page.click('#t1');
    assert.equal(await page.evaluate(() => window.clicked), 1);
    await page.evaluate(() => window.boxed.dispose());
  });

  await t.test('wrong options are refused by name', async () => {
    const r = await page.evaluate(() =>
      [() => window.kit.createModal({ size: 'xl' }), () => window.kit.createModal({ container: 'body' }), () => window.kit.createModal({ body: 42 })].map((fn) => {
        try {
          fn();
          return 'created';
        } catch (err) {
          return `${err.name}: ${err.message}`;
        }
      }),
    );
    assert.deepEqual(r, [
      'UiKitError: [ui-kit] createModal: unknown size "xl"',
      'UiKitError: [ui-kit] createModal: container must be an element',
      'UiKitError: [ui-kit] createModal: body and footer must be a string or a node',
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.ui-modal').length), 0);
  });
});
