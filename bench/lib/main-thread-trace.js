// The browser's tracing of the page's top-level tasks, for the benchmarks. On a machine shared
// with other work a task's span grows with the load; its thread time (the time the main thread
// ran, without its waits for a processor) stays what the page did.

const TASK_EVENTS = new Set(['RunTask', 'ThreadControllerImpl::RunTask']);

// Starts tracing through the CDP session `cdp`; `longest()` ends it and answers the longest
// task of the page's main thread in thread time, in ms.
async function startMainThreadTrace(cdp) {
  const events = [];
  const collect = (e) => events.push(...e.value);
  cdp.on('Tracing.dataCollected', collect);
  await cdp.send('Tracing.start', { categories: 'toplevel', transferMode: 'ReportEvents' });
  return {
    async longest() {
      const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
      await cdp.send('Tracing.end');
      await complete;
      cdp.off('Tracing.dataCollected', collect);
      const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
      const byThread = new Map();
      for (const e of events) {
        if (e.ph !== 'X' || !TASK_EVENTS.has(e.name) || !mains.has(`${e.pid}:${e.tid}`)) continue;
        const key = `${e.pid}:${e.tid}`;
        const t = byThread.get(key) || { total: 0, longest: 0 };
        t.total += e.tdur || 0;
        t.longest = Math.max(t.longest, e.tdur || 0);
        byThread.set(key, t);
      }
      // The page's thread is the one that ran the most.
      const busiest = [...byThread.values()].sort((a, b) => b.total - a.total)[0];
      return busiest ? busiest.longest / 1000 : 0;
    },
  };
}

export { startMainThreadTrace };
