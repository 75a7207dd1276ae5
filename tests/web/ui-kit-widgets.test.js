import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openKitPage } from './lib/ui-kit-page.js';

const BODY = `
  <button id="trigger" style="position:absolute; left:40px; top:40px">排序</button>
  <div id="outside" style="position:absolute; left:500px; top:500px; width:40px; height:40px"></div>
  <div id="w" style="position:absolute; left:40px; top:120px; width:400px"></div>
  <div id="w2" style="position:absolute; left:500px; top:120px; width:400px"></div>`;

const lists = (page) => page.evaluate(() => document.querySelectorAll('#ui-portal .ui-dropdown').length);

test('widgets', async (t) => {
  const { backend, page } = await setup(t);
  await openKitPage(page, backend, { body: BODY });
  const clean = () =>
    page.evaluate(() => {
      for (const id of ['w', 'w2']) document.getElementById(id).replaceChildren();
    });

  await t.test('dropdown: toggles on its trigger, selects, and opens again after Escape', async () => {
    await page.evaluate(() => {
      window.picked = [];
      window.dd = window.kit.createDropdown({
        trigger: document.getElementById('trigger'),
        options: ['按名称', { label: '按时间', id: 't' }],
        onSelect: (o) => window.picked.push(o),
      });
    });
    for (let i = 0; i < 3; i++) await page.click('#trigger');
    assert.equal(await lists(page), 1, 'three trigger clicks leave the list shown');
    await page.click('#ui-portal .ui-dropdown__item >> nth=1');
    assert.deepEqual(await page.evaluate(() => window.picked), [{ label: '按时间', id: 't' }]);
    assert.equal(await lists(page), 0, 'selecting closes the list');
    await page.click('#trigger');
    assert.equal(await lists(page), 1, 'the next trigger click opens it again');
    await page.keyboard.press('Escape');
    assert.equal(await lists(page), 0);
    await page.click('#trigger');
    assert.equal(await lists(page), 1, 'a list closed with Escape opens again');
    await page.click('#outside');
    assert.equal(await lists(page), 0, 'a click outside closes it');
    await page.evaluate(() => window.dd.dispose());
    await page.click('#trigger');
    assert.equal(await lists(page), 0, 'disposed: the trigger opens nothing');
  });

  await t.test('tabs: two sets on one page point at their own panels', async () => {
    await clean();
    const r = await page.evaluate(() => {
      window.changes = [];
      const a = window.kit.createTabs(document.getElementById('w'), {
        items: [{ label: '概览', content: '<b>text</b>' }, { label: '成员', content: document.createElement('table') }],
        onChange: (i, item) => window.changes.push([i, item.label]),
      });
      const b = window.kit.createTabs(document.getElementById('w2'), { items: ['一', '二', '三'], active: 2 });
      const wiring = (tabs) =>
        tabs.buttons.map((btn, i) => document.getElementById(btn.getAttribute('aria-controls')) === tabs.panels[i]);
      window.tabsA = a;
      return {
        a: wiring(a),
        b: wiring(b),
        ids: new Set([...a.panels, ...b.panels].map((p) => p.id)).size,
        textPanel: [a.panels[0].textContent, a.panels[0].children.length],
        nodePanel: a.panels[1].firstChild.tagName,
        active: [a.activeIndex, b.activeIndex, b.buttons[2].getAttribute('aria-selected'), b.panels[2].classList.contains('is-active')],
        roles: [a.buttons[0].parentElement.getAttribute('role'), a.buttons[0].getAttribute('role'), a.panels[0].getAttribute('role')],
      };
    });
    assert.deepEqual(r, {
      a: [true, true],
      b: [true, true, true],
      ids: 5,
      textPanel: ['<b>text</b>', 0],
      nodePanel: 'TABLE',
      active: [0, 2, 'true', true],
      roles: ['tablist', 'tab', 'tabpanel'],
    });
    await page.click('#w .ui-tabs__btn >> nth=1');
    await page.click('#w .ui-tabs__btn >> nth=1');
    const after = await page.evaluate(() => {
      const a = window.tabsA;
      const out = { changes: window.changes, active: a.activeIndex, visible: a.panels.map((p) => getComputedStyle(p).display) };
      a.dispose();
      a.activate(0);
      out.afterDispose = [document.getElementById('w').childNodes.length, window.changes.length];
      return out;
    });
    assert.deepEqual(after, { changes: [[1, '成员']], active: 1, visible: ['none', 'block'], afterDispose: [0, 1] });
  });

  await t.test('slider: pointer, keys and rounding from min', async () => {
    await clean();
    await page.evaluate(() => {
      window.seen = [];
      window.s = window.kit.createSlider(document.getElementById('w'), { min: 5, max: 15, step: 10, value: 5, onChange: (v) => window.seen.push(v) });
    });
    const track = await page.evaluate(() => document.querySelector('#w .ui-slider__track').getBoundingClientRect().toJSON());
    const at = async (f) => {
      await page.mouse.click(track.left + f * track.width, track.top + track.height / 2);
      return page.evaluate(() => window.s.value);
    };
    // Steps count from min: with min 5 and step 10 both ends can be picked.
    assert.deepEqual([await at(0), await at(0.4), await at(0.6), await at(1), await at(0.1)], [5, 5, 15, 15, 5]);
    assert.deepEqual(await page.evaluate(() => window.seen), [15, 5], 'onChange only when the value changes');

    const r = await page.evaluate(() => {
      document.getElementById('w').replaceChildren();
      const seen = [];
      const s = window.kit.createSlider(document.getElementById('w'), { min: 0, max: 1, step: 0.1, value: 0.5, onChange: (v) => seen.push(v) });
      const thumb = document.querySelector('#w .ui-slider__thumb');
      const key = (k) => thumb.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
      key('ArrowRight');
      key('ArrowUp');
      key('ArrowLeft');
      for (let i = 0; i < 10; i++) key('ArrowDown');
      s.setValue(7);
      return {
        seen,
        value: s.value,
        aria: [thumb.getAttribute('aria-valuemin'), thumb.getAttribute('aria-valuemax'), thumb.getAttribute('aria-valuenow'), thumb.getAttribute('role')],
        fill: document.querySelector('#w .ui-slider__fill').style.width,
      };
    });
    assert.deepEqual(r.seen.slice(0, 4), [0.6, 0.7, 0.6, 0.5]);
    assert.equal(r.seen.length, 13, 'each key press reports, also when clamped');
    assert.equal(r.seen.at(-1), 0);
    assert.deepEqual([r.value, r.aria, r.fill], [1, ['0', '1', '1', 'slider'], '100%']);

    // Dragging the thumb follows the pointer.
    await clean();
    await page.evaluate(() => (window.s = window.kit.createSlider(document.getElementById('w'), {})));
    const box = await page.evaluate(() => document.querySelector('#w .ui-slider__track').getBoundingClientRect().toJSON());
    await page.mouse.move(box.left + box.width / 2, box.top + 2);
    await page.mouse.down();
    await page.mouse.move(box.left + box.width * 0.25, box.top + 2);
    await page.mouse.move(box.left - 50, box.top + 2);
    await page.mouse.up();
    assert.equal(await page.evaluate(() => window.s.value), 0);
  });

  await t.test('save button: success, failure with a prefix, and a second click that cancels the first reset', async () => {
    await page.clock.install({ time: new Date('2025-01-06T09:00:00Z') });
    await page.clock.pauseAt(new Date('2025-01-06T09:10:00Z'));
    await clean();
    await page.evaluate(() => {
      window.results = [];
      window.next = () => Promise.resolve();
      window.errors = [];
      window.save = window.kit.createSaveButton(document.getElementById('w'), {
        errorPrefix: '保存失败：',
        onError: (e) => window.errors.push(e.message),
        onClick: () => window.next(),
      });
    });
    const status = () =>
      page.evaluate(() => {
        const b = window.save.button;
        return [window.save.statusEl.dataset.state ?? null, window.save.statusEl.textContent, b.disabled, b.classList.contains('is-loading'), b.textContent];
      });
    // The clock is paused, so only microtasks run: enough of them for the save to finish.
    const settle = () =>
      page.evaluate(async () => {
        for (let i = 0; i < 10; i++) await Promise.resolve();
      });

    await page.evaluate(() => {
      window.next = () => new Promise((r) => (window.finish = r));
      window.save.button.click();
    });
    assert.deepEqual(await status(), ['info', '保存中...', true, true, '保存']);
    await page.evaluate(() => window.save.button.click());
    await page.evaluate(() => window.finish());
    await settle();
    assert.deepEqual(await status(), ['success', '已保存', false, false, '保存']);

    // A second save 1.5 s after the first: the first one's reset (due at 2 s) must not wipe
    // the second one's status.
    await page.clock.runFor(1500);
    await page.evaluate(() => {
      window.next = () => Promise.reject(new Error('网络错误'));
      window.save.button.click();
    });
    await settle();
    assert.deepEqual(await status(), ['error', '保存失败：网络错误', false, false, '保存']);
    assert.deepEqual(await page.evaluate(() => window.errors), ['网络错误']);
    await page.clock.runFor(1000);
    assert.deepEqual((await status()).slice(0, 2), ['error', '保存失败：网络错误'], 'still shown after the first reset was due');
    await page.clock.runFor(4100);
    assert.deepEqual((await status()).slice(0, 2), [null, ''], 'cleared 5 s after the failure');

    const r = await page.evaluate(async () => {
      const w2 = document.getElementById('w2');
      w2.replaceChildren();
      const b = document.createElement('button');
      const st = document.createElement('span');
      w2.append(b, st);
      const h = window.kit.attachSaveButton(b, st, { onClick: () => Promise.reject('plain'), errorFormatter: (e) => `格式化:${e}` });
      b.click();
      for (let i = 0; i < 10; i++) await Promise.resolve();
      const formatted = st.textContent;
      let twice;
      try {
        window.kit.attachSaveButton(b, st, { onClick: () => null });
      } catch (err) {
        twice = err.message;
      }
      h.dispose();
      b.click();
      const afterDispose = st.textContent;
      window.kit.attachSaveButton(b, st, { onClick: () => Promise.resolve() }).dispose();
      return { formatted, twice, afterDispose };
    });
    assert.deepEqual(r, {
      formatted: '格式化:plain',
      twice: '[ui-kit] attachSaveButton: element is already initialised',
      afterDispose: '格式化:plain',
    });
  });

  await t.test('tooltip: shown after the delay, cancelled on leave, clamped, disposed', async () => {
    await clean();
    await page.evaluate(() => {
      const w = document.getElementById('w');
      w.innerHTML = '<button id="tip">复制</button><button id="edge" style="position:fixed; left:0; top:0">x</button>';
      window.tip = window.kit.attachTooltip(document.getElementById('tip'), '<b>复制链接</b>', { placement: 'bottom', delay: 400 });
      window.kit.attachTooltip(document.getElementById('edge'), '靠边的提示文字', { placement: 'top', delay: 0 });
    });
    const tips = () => page.evaluate(() => [...document.querySelectorAll('#ui-portal .ui-tooltip')].map((t) => t.textContent));
    await page.hover('#tip');
    await page.clock.runFor(300);
    assert.deepEqual(await tips(), []);
    await page.mouse.move(600, 600);
    await page.clock.runFor(500);
    assert.deepEqual(await tips(), [], 'leaving before the delay cancels the show');
    await page.hover('#tip');
    await page.clock.runFor(400);
    const shown = await page.evaluate(() => {
      const t = document.querySelector('#ui-portal .ui-tooltip');
      const r = t.getBoundingClientRect();
      const b = document.getElementById('tip').getBoundingClientRect();
      return { text: t.textContent, role: t.getAttribute('role'), gap: Math.round(r.top - b.bottom), centred: Math.abs(r.left + r.width / 2 - (b.left + b.width / 2)) < 1 };
    });
    assert.deepEqual(shown, { text: '<b>复制链接</b>', role: 'tooltip', gap: 6, centred: true });
    await page.evaluate(() => window.tip.dispose());
    assert.deepEqual(await tips(), []);
    await page.hover('#tip');
    await page.clock.runFor(1000);
    assert.deepEqual(await tips(), [], 'disposed: nothing shows');
    await page.focus('#edge');
    await page.clock.runFor(10);
    const edge = await page.evaluate(() => document.querySelector('#ui-portal .ui-tooltip').getBoundingClientRect().toJSON());
    assert.ok(edge.left >= 4 && edge.top >= 4, 'kept 4 px inside the top left corner');
    await page.evaluate(() => document.activeElement.blur());
  });

  await t.test('toggle, input, progress, resize and the action sheet', async () => {
    await clean();
    const r = await page.evaluate(() => {
      const w = document.getElementById('w');
      const seen = [];
      const tg = window.kit.createToggle(w, { label: '通知', onChange: (v) => seen.push(v) });
      tg.el.click();
      tg.el.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
      tg.el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      tg.setChecked(false);
      const toggle = { seen, checked: tg.checked, aria: [tg.el.getAttribute('role'), tg.el.getAttribute('aria-checked'), tg.el.getAttribute('aria-label')], focusable: tg.el.tabIndex };

      const input = document.createElement('input');
      w.appendChild(input);
      const edits = [];
      const h = window.kit.attachInput(input, { onChange: (v) => edits.push(v) });
      input.value = 'ab';
      input.dispatchEvent(new Event('input'));
      h.setInvalid('太短');
      const invalid = [input.className, input.getAttribute('aria-invalid'), input.title];
      h.clearInvalid();
      h.setValue(null);
      const field = { edits, invalid, cleared: [input.className, input.hasAttribute('aria-invalid'), input.hasAttribute('title')], value: h.getValue() };

      const p = window.kit.createProgress(w, { value: 140 });
      const bar = p.el.querySelector('.ui-progress__bar');
      const progress = [bar.style.width, bar.getAttribute('aria-valuenow')];
      p.setValue(-3);
      progress.push(bar.style.width);
      p.setValue(33.4);
      progress.push(bar.getAttribute('aria-valuenow'));
      p.setIndeterminate(true);
      progress.push(p.el.className);
      return { toggle, field, progress };
    });
    assert.deepEqual(r, {
      toggle: { seen: [true, false, true], checked: false, aria: ['switch', 'false', '通知'], focusable: 0 },
      field: { edits: ['ab'], invalid: ['is-invalid', 'true', '太短'], cleared: ['', false, false], value: '' },
      progress: ['100%', '100', '0%', '33', 'ui-progress ui-progress--indeterminate'],
    });

    await page.evaluate(() => {
      const w2 = document.getElementById('w2');
      w2.innerHTML = '<div id="box" style="width:200px; height:100px"></div>';
      window.sizes = [];
      window.rz = window.kit.attachResize(document.getElementById('box'), { handles: 'se w', onResize: (w, h) => window.sizes.push([w, h]) });
    });
    const se = await page.evaluate(() => document.querySelector('#box .ui-resize-handle--se').getBoundingClientRect().toJSON());
    await page.mouse.move(se.left + 4, se.top + 4);
    await page.mouse.down();
    await page.mouse.move(se.left + 34, se.top + 24);
    await page.mouse.up();
    const wH = await page.evaluate(() => document.querySelector('#box .ui-resize-handle--w').getBoundingClientRect().toJSON());
    await page.mouse.move(wH.left + 2, wH.top + 20);
    await page.mouse.down();
    await page.mouse.move(wH.left + 52, wH.top + 20);
    await page.mouse.up();
    const size = await page.evaluate(() => {
      const box = document.getElementById('box');
      const out = { w: box.style.width, h: box.style.height, position: box.style.position, last: window.sizes.at(-1), handles: box.querySelectorAll('.ui-resize-handle').length };
      window.rz.dispose();
      out.afterDispose = box.querySelectorAll('.ui-resize-handle').length;
      return out;
    });
    assert.deepEqual(size, { w: '180px', h: '120px', position: 'relative', last: [180, 120], handles: 2, afterDispose: 0 });

    await page.evaluate(() => {
      window.sheetLog = [];
      window.openSheet = () =>
        window.kit.openActionSheet({
          title: '报告.docx',
          items: [{ label: '打开', icon: 'ri-eye-line', onClick: () => window.sheetLog.push('open') }, { label: '删除', danger: true }],
          onCancel: () => window.sheetLog.push('cancel'),
        });
      window.openSheet();
    });
    const sheet = await page.evaluate(() => {
      const s = document.querySelector('#ui-portal .ui-action-sheet');
      return [...s.children].map((el) => `${el.className}:${el.textContent}`);
    });
    assert.deepEqual(sheet, [
      'ui-action-sheet__title:报告.docx',
      'ui-action-sheet__item:打开',
      'ui-action-sheet__item ui-action-sheet__item--danger:删除',
      'ui-action-sheet__item ui-action-sheet__cancel:取消',
    ]);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => !!document.querySelector('#ui-portal .ui-action-sheet')), true, 'Escape does not close it');
    await page.click('.ui-action-sheet__item >> text=打开');
    await page.evaluate(() => window.openSheet());
    await page.click('.ui-action-sheet__cancel');
    await page.evaluate(() => window.openSheet());
    await page.mouse.click(5, 5);
    assert.deepEqual(await page.evaluate(() => window.sheetLog), ['open', 'cancel', 'cancel', 'cancel']);
    assert.equal(await page.evaluate(() => document.getElementById('ui-portal').children.length), 0);
  });

  await t.test('factories check their options and refuse an element twice', async () => {
    const r = await page.evaluate(() => {
      const k = window.kit;
      const el = document.createElement('button');
      document.body.appendChild(el);
      const attempt = (fn) => {
        try {
          fn();
          return 'ok';
        } catch (err) {
          return err.message;
        }
      };
      const tip = k.attachTooltip(el, 'x');
      const out = [
        attempt(() => k.attachTooltip(el, 'y')),
        attempt(() => k.attachTooltip(el, 'y', { placement: 'middle' })),
        attempt(() => k.createDropdown({ trigger: '#x', options: [] })),
        attempt(() => k.createTabs(document.body, { items: [] })),
        attempt(() => k.createSlider(document.body, { min: 5, max: 5 })),
        attempt(() => k.createFloating({ trigger: null })),
        attempt(() => k.attachResize(el, { handles: 'x' })),
        attempt(() => k.attachInput(document.createElement('div'))),
      ];
      tip.dispose();
      out.push(attempt(() => k.attachTooltip(el, 'again').dispose()));
      el.remove();
      return out;
    });
    assert.deepEqual(r, [
      '[ui-kit] attachTooltip: element is already initialised',
      '[ui-kit] attachTooltip: unknown placement "middle"',
      '[ui-kit] createDropdown: trigger must be an element',
      '[ui-kit] createTabs: items must be a non-empty list',
      '[ui-kit] createSlider: max must be greater than min',
      '[ui-kit] createFloating: trigger must be an element or offer getBoundingClientRect',
      '[ui-kit] attachResize: unknown handle "x"',
      '[ui-kit] attachInput: el must be an input, a textarea or a select',
      'ok',
    ]);
  });
});
