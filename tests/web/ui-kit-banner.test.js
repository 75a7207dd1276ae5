import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openKitPage } from './lib/ui-kit-page.js';
import { eventually } from './lib/client-page.js';

const BODY = '<div id="stack" class="ui-banner-container"></div>';

// Mounts a banner in the stack; `window.b` is its handle and `window.log` what it called.
function mount(page, options) {
  return page.evaluate((options) => {
    window.log = [];
    const opts = { ...options };
    if (opts.withCardClick) opts.onClick = () => window.log.push('card');
    if (opts.actions) opts.actions = opts.actions.map((a) => ({ ...a, onClick: () => window.log.push(a.label) }));
    window.b = window.kit.createBanner(opts);
    // Registered after the banner's own frame callback, so it runs in the same frame as
    // the countdown's start.
    requestAnimationFrame(() => (window.t0 = performance.now()));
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
  await hovered(page, true);
}

// Pointer events reach the page at its next frame; waits until they have (with the fake
// clock, a timer run before that would overtake them).
async function hovered(page, wanted) {
  for (let i = 0; i < 100; i++) {
    if ((await page.evaluate(() => !!document.querySelector('#banner:hover'))) === wanted) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`the banner never became ${wanted ? '' : 'un'}hovered`);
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
  await page.clock.install({ time: new Date('2025-01-06T09:00:00Z') });
  // CSS transitions run on real time; without them the card is in place at once.
  await openKitPage(page, backend, { body: BODY, head: '<style>.ui-banner { transition: none !important; }</style>' });
  // An installed clock still flows with real time; stop it, so only runFor moves it.
  await page.clock.pauseAt(new Date('2025-01-06T09:10:00Z'));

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
    await hovered(page, false);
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

// Real time: the countdown's arithmetic is checked above with the fake clock; this checks
// what the member sees of it, the bar standing still while hovered and moving on after.
test('banner progress bar freezes while hovered and continues from there', async (t) => {
  const { backend, page } = await setup(t);
  await openKitPage(page, backend, { body: BODY });
  await page.mouse.move(5, 700);
  await mount(page, { title: 'x', description: 'y', duration: 3000 });
  const share = () =>
    page.evaluate(() => {
      const bar = document.querySelector('#banner .ui-banner__progress-bar');
      return (bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width) * 100;
    });
  await eventually(async () => assert.ok((await share()) < 90, 'the bar is on its way'));
  await pointAtBanner(page);
  const frozen = await share();
  assert.ok(frozen > 5 && frozen < 95, `frozen part-way, neither reset nor emptied: ${frozen}`);
  // The time is what is tested here: longer than the countdown had left.
  await page.waitForTimeout(2500);
  assert.ok(Math.abs((await share()) - frozen) < 1, 'the bar does not move while hovered');
  assert.equal(await state(page), 'shown', 'past the full duration, but paused');
  await page.mouse.move(5, 700);
  await hovered(page, false);
  const transition = await page.evaluate(() => document.querySelector('#banner .ui-banner__progress-bar').style.transition);
  const ms = Number(/width (\d+(?:\.\d+)?)ms linear/.exec(transition)?.[1]);
  assert.ok(ms > 0 && ms < 3000, `resumes with what was left of the countdown: ${transition}`);
  await eventually(async () => {
    const moving = await share();
    assert.ok(moving < frozen && moving > 0, `continues from where it stood: ${frozen} -> ${moving}`);
  });
  await page.waitForFunction(() => !document.getElementById('banner'), null, { timeout: 6000 });
});
