import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openKitPage } from './lib/ui-kit-page.js';

const BODY = '<div id="stack" class="ui-banner-container"></div>';

// Mounts a banner in the stack; `window.b` is its handle and `window.log` what it called.
function mount(page, options) {
  return page.evaluate((options) => {
    window.log = [];
    const opts = { ...options };
    if (opts.withCardClick) opts.onClick = () => window.log.push('card');
    if (opts.actions) opts.actions = opts.actions.map((a) => ({ ...a, onClick: () => window.log.push(a.label) }));
    window.b = window.kit.createBanner(opts);
    window.b.el.id = 'banner';
    document.getElementById('stack').appendChild(window.b.el);
  }, options);
}

// Moves the pointer onto the banner at once (page.hover would wait for the slide-in).
async function pointAtBanner(page) {
  const box = await page.evaluate(() => {
    const r = document.getElementById('banner').getBoundingClientRect();
    return { x: r.right - 40, y: r.top + r.height / 2 };
  });
  await page.mouse.move(box.x, box.y);
}

const state = (page) =>
  page.evaluate(() => {
    const el = document.getElementById('banner');
    if (!el) return 'removed';
    if (el.classList.contains('is-dismiss')) return 'dismissed';
    return el.classList.contains('is-show') ? 'shown' : 'hidden';
  });

test('banner countdown, pause and resume (fake clock)', async (t) => {
  const { backend, page } = await setup(t);
  await page.clock.install();
  // CSS transitions run on real time; without them the card is in place at once.
  await openKitPage(page, backend, { body: BODY, head: '<style>.ui-banner { transition: none !important; }</style>' });

  await t.test('hovered after 5 s of 8 s and left 10 s later, it leaves 3 s after the pointer', async () => {
    await page.mouse.move(5, 700);
    await mount(page, { title: '日程提醒', description: '10:00 例会' });
    await page.clock.runFor(20);
    assert.equal(await state(page), 'shown');
    await page.clock.runFor(5000);
    await pointAtBanner(page);
    await page.clock.runFor(10000);
    assert.equal(await state(page), 'shown', 'paused while hovered');
    await page.mouse.move(5, 700);
    await page.clock.runFor(2900);
    assert.equal(await state(page), 'shown');
    await page.clock.runFor(200);
    assert.equal(await state(page), 'dismissed');
    await page.clock.runFor(300);
    assert.equal(await state(page), 'removed');
  });

  await t.test('duration 0 hides the progress track and never leaves on its own', async () => {
    await mount(page, { title: 'sticky', duration: 0 });
    await page.clock.runFor(60000);
    assert.equal(await state(page), 'shown');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#banner .ui-banner__progress')).display), 'none');
    await page.click('#banner .ui-close');
    await page.clock.runFor(300);
    assert.equal(await state(page), 'removed');
  });

  await t.test('an action runs only itself, never the card click; the card click dismisses', async () => {
    await mount(page, { title: 'a', actions: [{ label: '查看', primary: true }, { label: '忽略' }], withCardClick: true });
    await page.clock.runFor(20);
    const classes = await page.evaluate(() => [...document.querySelectorAll('#banner .ui-banner__actions button')].map((b) => b.className));
    assert.deepEqual(classes, ['ui-btn ui-btn--sm ui-btn--primary', 'ui-btn ui-btn--sm ui-btn--ghost']);
    await page.click('#banner .ui-btn--ghost');
    assert.deepEqual(await page.evaluate(() => window.log), ['忽略']);
    assert.equal(await state(page), 'dismissed');
    await page.clock.runFor(300);

    await mount(page, { title: 'b', withCardClick: true });
    await page.clock.runFor(20);
    assert.equal(await page.evaluate(() => document.getElementById('banner').style.cursor), 'pointer');
    await page.click('#banner .ui-banner__title');
    assert.deepEqual(await page.evaluate(() => window.log), ['card']);
    assert.equal(await state(page), 'dismissed');
    await page.clock.runFor(300);

    await mount(page, { title: 'c', withCardClick: true });
    await page.clock.runFor(20);
    await page.click('#banner .ui-close');
    assert.deepEqual(await page.evaluate(() => window.log), [], 'the close button does not reach the card');
  });

  await t.test('the compact form, the escaped texts and the pulsing icon', async () => {
    await page.clock.runFor(300);
    await mount(page, { title: '<img src=x onerror=alert(1)>', subtitle: 'a & b', icon: 'ri-alarm-line', urgent: true });
    await page.clock.runFor(20);
    const r = await page.evaluate(() => {
      const el = document.getElementById('banner');
      return {
        classes: el.className,
        width: Math.round(el.getBoundingClientRect().width),
        body: !!el.querySelector('.ui-banner__body'),
        title: el.querySelector('.ui-banner__title').textContent,
        images: el.querySelectorAll('img').length,
        subtitle: el.querySelector('.ui-banner__subtitle').textContent,
        icon: el.querySelector('.ui-banner__icon').className,
        glyph: el.querySelector('.ui-banner__icon i').className,
        close: el.querySelector('.ui-close').getAttribute('aria-label'),
      };
    });
    assert.deepEqual(r, {
      classes: 'ui-banner ui-banner--compact is-show',
      width: 280,
      body: false,
      title: '<img src=x onerror=alert(1)>',
      images: 0,
      subtitle: 'a & b',
      icon: 'ui-banner__icon is-pulsing',
      glyph: 'ri-alarm-line',
      close: '关闭',
    });
  });
});

test('banner progress bar freezes while hovered and continues from there', async (t) => {
  const { backend, page } = await setup(t);
  await openKitPage(page, backend, { body: BODY });
  await page.mouse.move(5, 700);
  await mount(page, { title: 'x', description: 'y', duration: 1200 });
  await page.evaluate(() => {
    window.t0 = performance.now();
    document.getElementById('banner').addEventListener('mouseenter', () => (window.t1 = performance.now()));
  });
  await page.waitForTimeout(500);
  await pointAtBanner(page);
  const share = () =>
    page.evaluate(() => {
      const bar = document.querySelector('#banner .ui-banner__progress-bar');
      return (bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width) * 100;
    });
  const frozen = await share();
  const expected = await page.evaluate(() => 100 * (1 - (window.t1 - window.t0) / 1200));
  assert.ok(Math.abs(frozen - expected) < 15, `the bar stopped where the countdown stood: ${frozen} vs ${expected}`);
  await page.waitForTimeout(900);
  assert.ok(Math.abs((await share()) - frozen) < 1, 'the bar does not move while hovered');
  assert.equal(await state(page), 'shown', 'past the full duration, but paused');
  await page.mouse.move(5, 700);
  const transition = await page.evaluate(() => document.querySelector('#banner .ui-banner__progress-bar').style.transition);
  const ms = Number(/width (\d+(?:\.\d+)?)ms linear/.exec(transition)[1]);
  const left = await page.evaluate(() => 1200 - (window.t1 - window.t0));
  assert.ok(Math.abs(ms - left) < 100, `resumes with the time that was left: ${ms} ms vs ${left} ms`);
  await page.waitForFunction(() => !document.getElementById('banner'), null, { timeout: 5000 });
});
