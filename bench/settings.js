#!/usr/bin/env node
// Agents-tab benchmark, in one Chromium run against the stand-in backend: 500 tools in 40
// categories and 200 skills, the tenant with 10 and with 100 custom agents, every agent with
// rules and bound skills.
//
// For each size: the time from showing the tab to the drawn list (median over several rounds)
// and the time per agent; the ratio of the per-agent times at 100 and at 10 (aim: at most 1.5:
// the candidate lists are built once per load, not per row) and the longest task while drawing
// (aim: none over 50 ms). Then, once per size, every item opened one per frame: the time spent
// building one form (its rule rows and skill boxes) and the longest task of that phase.
//
// Usage: node bench/settings.js [rounds]

import { startBackend, launchBrowser } from '../tests/web/lib/harness.js';
import { openAs } from '../tests/web/lib/admin-page.js';
import { api, control, until } from '../tests/web/lib/client-page.js';

async function openSettingsWindow(page) {
  await page.click('.navibar-item[data-win="win-setup"]');
  await until(page, () => !document.getElementById('win-setup').classList.contains('hidden'), null, { timeout: 30000, what: 'the settings window' });
}

const rounds = Number(process.argv[2]) || 5;
const SIZES = [10, 100];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const tools = Array.from({ length: 500 }, (_, i) => ({ id: `cat${i % 40}_tool_${i}`, category: `c${i % 40}` }));
const skills = Array.from({ length: 200 }, (_, i) => ({ name: `skill-${i}`, description: `技能 ${i}`, scope: 'system', files: [] }));
const agentsOf = (n) =>
  Array.from({ length: n }, (_, i) => ({
    name: `bench-agent-${i}`,
    description: `智能体 ${i}`,
    mode: i % 10 === 0 ? 'primary' : 'subagent',
    prompt: '按要求完成任务。',
    skills: [`skill-${i % 200}`, `skill-${(i + 7) % 200}`],
    permission: [
      { tool: '*', action: 'deny' },
      { tool: `cat${i % 40}_*`, action: 'allow' },
      { tool: tools[(i * 3) % 500].id, action: 'allow' },
      { tool: `skill-${i % 200}`, action: 'allow' },
    ],
  }));

// One showing of the tab: the time to the drawn list and the longest task meanwhile; with
// `openAll`, then every item opened one per frame (the time spent building the forms, and the
// longest task of that phase).
async function measure(page, n, openAll) {
  return page.evaluate(async ([count, all]) => {
    let longest = 0;
    const obs = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
    });
    obs.observe({ type: 'longtask', buffered: false });
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const settle = () => new Promise((r) => setTimeout(r, 60));
    document.querySelector('#setup-secondary-nav [data-tab="general"]').click();
    // The list of the round before goes first: the count below must see this load's items.
    document.getElementById('agents-list').replaceChildren();
    await settle();
    longest = 0;
    const t0 = performance.now();
    document.querySelector('#setup-secondary-nav [data-tab="agents"]').click();
    await new Promise((resolve) => {
      const check = () => (document.querySelectorAll('#agents-list .agent-item').length === count ? resolve() : requestAnimationFrame(check));
      check();
    });
    await frame();
    const drawn = performance.now() - t0;
    await settle();
    const drawLongest = longest;
    let busy = 0;
    let formLongest = 0;
    if (all) {
      longest = 0;
      for (const header of document.querySelectorAll('#agents-list .agent-header')) {
        const s = performance.now();
        header.click();
        busy += performance.now() - s;
        await frame();
      }
      await settle();
      formLongest = longest;
    }
    obs.disconnect();
    return { drawn, drawLongest, busy, formLongest };
  }, [n, openAll]);
}

async function main() {
  const backend = await startBackend();
  const browser = await launchBrowser();
  try {
    await control(backend, 'settings/tools', tools);
    backend.ctx.state.tenancy.skills = skills;
    const page = await browser.newPage();
    const tokens = await openAs(page, backend, 'bob');
    await openSettingsWindow(page);
    const result = {};
    for (const n of SIZES) {
      const r = await api(backend, '/setup/agents', { method: 'PUT', body: { agents: agentsOf(n) }, token: tokens.accessToken });
      if (r.status !== 200) throw new Error(`agents ${r.status} ${JSON.stringify(r.body)}`);
      await page.reload();
      await openSettingsWindow(page);
      const runs = [];
      for (let i = 0; i < rounds; i++) runs.push(await measure(page, n + 2, false));
      const forms = await measure(page, n + 2, true);
      result[n] = {
        drawn: median(runs.map((x) => x.drawn)),
        perAgentDrawn: median(runs.map((x) => x.drawn / (n + 2))),
        longest: Math.max(...runs.map((x) => x.drawLongest)),
        perAgentForm: forms.busy / (n + 2),
        formLongest: forms.formLongest,
      };
    }
    const [a, b] = SIZES.map((n) => result[n]);
    const figures = {
      'tab shown to list drawn, 10 agents ms': +a.drawn.toFixed(1),
      'tab shown to list drawn, 100 agents ms': +b.drawn.toFixed(1),
      'drawing per agent, 10 agents ms': +a.perAgentDrawn.toFixed(2),
      'drawing per agent, 100 agents ms': +b.perAgentDrawn.toFixed(2),
      'form per agent, 10 agents ms': +a.perAgentForm.toFixed(2),
      'form per agent, 100 agents ms': +b.perAgentForm.toFixed(2),
      'ratio per agent drawn (100/10)': +(b.perAgentDrawn / a.perAgentDrawn).toFixed(2),
      'ratio per agent form (100/10)': +(b.perAgentForm / a.perAgentForm).toFixed(2),
      'longest task while drawing ms': +Math.max(a.longest, b.longest).toFixed(1),
      'longest task while opening every form, 100 agents ms': +b.formLongest.toFixed(1),
    };
    for (const [k, v] of Object.entries(figures)) console.log(`${k}: ${v}`);
  } finally {
    await browser.close();
    await backend.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
