import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup } from './lib/harness.js';
import { openBlank } from './lib/client-page.js';

test('service registry and event bus', async (t) => {
  const { backend, page } = await setup(t);
  await openBlank(page, backend);

  await t.test('getters throw until registered, then follow the newest record', async () => {
    const r = await page.evaluate(async () => {
      const core = await import('/js/os-core.js');
      const names = ['fetchWithAuth', 'getAuth', 'getApiUrl', 'getRenderer', 'getNotification',
        'getCurrentSessionId', 'copyToClipboard', 'switchSession'];
      const before = names.map((n) => {
        try {
          core[n]('x');
          return 'no throw';
        } catch (e) {
          return e.message;
        }
      });
      let resolved = 0;
      core.whenReady().then(() => resolved++);
      const rec = (tag) => ({
        fetchWithAuth: (u, o) => `${tag}:fetch:${u}:${o.m}`,
        auth: { tag },
        API_URL: `${tag}-url`,
        renderer: `${tag}-render`,
        notification: { showBanner: tag },
        getCurrentSessionId: () => `${tag}-sid`,
        copyToClipboard: (t) => Promise.resolve(`${tag}:copy:${t}`),
        switchSession: (id) => Promise.resolve(`${tag}:switch:${id}`),
      });
      core.registerOsCore(rec('a'));
      await core.whenReady();
      const first = [core.getAuth().tag, core.getApiUrl(), await core.fetchWithAuth('/u', { m: 1 })];
      core.registerOsCore(rec('b'));
      await core.whenReady();
      await new Promise((r) => setTimeout(r, 0));
      return {
        before,
        first,
        second: [core.getAuth().tag, core.getApiUrl(), core.getRenderer(), core.getNotification().showBanner,
          core.getCurrentSessionId(), await core.copyToClipboard('t'), await core.switchSession('s9')],
        resolved,
      };
    });
    assert.deepEqual(new Set(r.before), new Set(['[os-core] registerOsCore() 尚未调用']));
    assert.deepEqual(r.first, ['a', 'a-url', 'a:fetch:/u:1']);
    assert.deepEqual(r.second, ['b', 'b-url', 'b-render', 'b', 'b-sid', 'b:copy:t', 'b:switch:s9']);
    assert.equal(r.resolved, 1);
  });

  await t.test('exact subscribers first with one argument, then patterns with the type', async () => {
    const calls = await page.evaluate(async () => {
      const { onSSEEvent, offSSEEvent, emitSSEEvent } = await import('/js/os-core.js');
      const calls = [];
      const pattern = (...a) => calls.push(['pattern', a.length, ...a]);
      const exact = (...a) => calls.push(['exact', a.length, ...a]);
      onSSEEvent('handover.*', pattern);
      onSSEEvent('handover.created', exact);
      onSSEEvent('handover.created', exact); // twice under one key: delivered once
      emitSSEEvent('handover.created', 1);
      emitSSEEvent('handover', 2); // not matched by handover.*
      onSSEEvent('plugin.*', pattern);
      emitSSEEvent('plugin.notes.notify', 3);
      emitSSEEvent('plugin', 4);
      offSSEEvent('handover.created', exact);
      offSSEEvent('handover.created', exact); // already gone: ignored
      offSSEEvent('never.subscribed', exact);
      emitSSEEvent('handover.created', 5);
      offSSEEvent('handover.*', pattern);
      offSSEEvent('plugin.*', pattern);
      emitSSEEvent('handover.created', 6);
      return calls;
    });
    assert.deepEqual(calls, [
      ['exact', 1, 1],
      ['pattern', 2, 1, 'handover.created'],
      ['pattern', 2, 3, 'plugin.notes.notify'],
      ['pattern', 2, 5, 'handover.created'],
    ]);
  });

  await t.test('a throwing subscriber is logged and the later ones still run; re-entrant emits deliver at once', async () => {
    const logs = [];
    page.on('console', (m) => m.type() === 'error' && logs.push(m.text()));
    const calls = await page.evaluate(async () => {
      const { onSSEEvent, emitSSEEvent } = await import('/js/os-core.js');
      const calls = [];
      onSSEEvent('t.boom', () => {
        throw new Error('first failed');
      });
      onSSEEvent('t.boom', (d) => {
        calls.push(['second', d]);
        emitSSEEvent('t.inner', d + 1);
      });
      onSSEEvent('t.*', (d, type) => calls.push(['pattern', type, d]));
      onSSEEvent('t.inner', (d) => calls.push(['inner', d]));
      emitSSEEvent('t.boom', 1);
      return calls;
    });
    assert.deepEqual(calls, [
      ['second', 1],
      ['inner', 2],
      ['pattern', 't.inner', 2],
      ['pattern', 't.boom', 1],
    ]);
    assert.ok(logs.some((l) => l.startsWith('[os-core]') && l.includes('t.boom')), logs.join('\n'));
  });
});
